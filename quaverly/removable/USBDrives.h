#pragma once
// Which mounted file systems are USB removable drives. A drive's root is its
// mount point with a trailing '/', GBK. A mount counts when its block device
// (or the disk of its partition) sits on the USB bus, is removable, is not
// an optical drive and has media. Reads the mount table and sysfs; no
// result is an error. Any thread.

#include <string>
#include <vector>

struct TUSBScanPaths {
    // The process's mount table and the sysfs root; fixtures give their own.
    std::string MountInfo = "/proc/self/mountinfo";
    std::string SysFs = "/sys";
};

// One mount of the mount table: its block device ("major:minor") and its
// mount point as the system spells it (UTF-8, escapes undone). The mount
// point carries the drive's volume label, which anyone may have chosen.
struct TMount {
    std::string Device;
    std::string Point;
};
// The mounts of a mount table ("mountinfo" lines); a line that names no
// absolute mount point or no device of two numbers is left out.
std::vector<TMount> ParseMountInfo(const std::string& AText);
// A field of the mount table with its octal escapes ("\040" for a blank,
// and so on) undone.
std::string UnescapeMountField(const std::string& AField);

// The environment variable that replaces the scan: its existing folders
// (separated by ':') are the USB drives.
extern const char* const kRemovableRootsVariable;

// True when ARoot (with or without its trailing '/') is the mount point of a
// USB removable drive.
bool IsUSBRemovableDrive(const std::string& ARoot, const TUSBScanPaths& APaths = TUSBScanPaths());
// Clears the list and fills it with the roots of every USB removable drive,
// in byte order.
void GetUSBRemovableDrives(std::vector<std::string>& AList, const TUSBScanPaths& APaths = TUSBScanPaths());
// The list as one text, the roots separated by ", " (for the logs).
std::string DriveListText(const std::vector<std::string>& AList);

// The USB watcher as its owner holds it (the Qt side implements it).
class TUSBWatcher {
public:
    virtual ~TUSBWatcher() = default;
};
