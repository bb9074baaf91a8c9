/*
 * Builds the sorted list of USB drive roots, without duplicates. When the environment variable is
 * set, its folders are the whole answer; otherwise the mount table is read, split into devices and
 * mount points, and each device is checked through sysfs. A file that cannot be opened reads as
 * empty text, so a failure shows only as a drive missing from the list. Nothing is kept between
 * calls: every query scans again.
 */
#include "quaverly/removable/USBDrives.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"

const char* const kRemovableRootsVariable = "QUAVERLY_REMOVABLE_ROOTS";

namespace {

// Much larger than any system's mount table; a table past it is cut there.
constexpr size_t kMaxMountTable = size_t(8) << 20;

// Tests the half-open range [AFrom, ATo). An empty range is no number, which rejects ":1" and
// "8:".
bool IsNumber(const std::string& AText, size_t AFrom, size_t ATo) {
    if (AFrom >= ATo) return false;
    for (size_t i = AFrom; i < ATo; ++i)
        if (AText[i] < '0' || AText[i] > '9') return false;
    return true;
}

// "major:minor": the device goes into a sysfs path, so it is nothing else.
bool IsDeviceNumber(const std::string& AText) {
    size_t colon = AText.find(':');
    // For "8:17" the ranges are 0 to 1 and 2 to 4. A second colon fails as a non-digit, and the
    // npos test must come first because colon + 1 would otherwise wrap to 0.
    return colon != std::string::npos && IsNumber(AText, 0, colon) &&
           IsNumber(AText, colon + 1, AText.size());
}

std::vector<TMount> ReadMounts(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    std::string text;
    char buffer[65536];
    // Files under /proc report a size of zero, so the text is read block by block until the stream
    // ends instead of being sized first.
    while (in && text.size() < kMaxMountTable) {
        in.read(buffer, sizeof(buffer));
        // The last block is usually short and puts the stream in its fail state, but gcount()
        // still tells how many bytes arrived.
        text.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return ParseMountInfo(text);
}

// A missing attribute gives an empty line, and IsUSBRemovableDevice relies on that: without
// "removable" or "size" the device is refused, without "type" it is not.
std::string ReadFirstLine(const std::string& APath) {
    std::ifstream in(APath);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string RealPath(const std::string& APath) {
    char buf[PATH_MAX];
    if (::realpath(APath.c_str(), buf) == nullptr) return std::string();
    return buf;
}

// "/a/b" gives "/a"; "/a" and a text without a slash give an empty string, which the caller takes
// as no disk.
std::string Parent(const std::string& APath) {
    size_t slash = APath.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : APath.substr(0, slash);
}

// The block device "major:minor" through sysfs.
bool IsUSBRemovableDevice(const std::string& ADevice, const TUSBScanPaths& APaths) {
    // The sysfs entry is a link. Resolved, it reads like ".../usb1/.../block/sdb/sdb1", which
    // shows both the bus and, for a partition, the disk as the parent folder.
    std::string dev = RealPath(APaths.SysFs + "/dev/block/" + ADevice);
    if (dev.empty()) return false;
    // A partition's facts are its disk's.
    std::string disk = kitholm::FileExists(dev + "/partition") ? Parent(dev) : dev;
    if (disk.empty() || disk.find("/usb") == std::string::npos) return false;
    if (ReadFirstLine(disk + "/removable") != "1") return false;
    // SCSI peripheral type 5: a CD or DVD drive.
    if (ReadFirstLine(disk + "/device/type") == "5") return false;
    // An empty card reader slot reports no sectors.
    std::string size = ReadFirstLine(dev + "/size");
    // The size is read from the mounted device itself, so for a partition it is the partition's,
    // unlike the disk's facts tested above.
    return !size.empty() && size != "0";
}

// Roots are compared as whole strings, so both sides must pass through here; empty text becomes
// "/".
std::string WithSlash(std::string APath) {
    if (APath.empty() || APath.back() != '/') APath.push_back('/');
    return APath;
}

// The result says whether the variable is set, not whether a folder was found. Set to empty text
// or to missing folders, it yields no drives and still keeps the real scan from running.
bool FromEnvironment(std::vector<std::string>& AList) {
    const char* roots = std::getenv(kRemovableRootsVariable);
    if (roots == nullptr) return false;
    std::string all(roots);
    size_t start = 0;
    // For "/a:/b" start goes 0, 3, 6 and the loop ends past the size of 5.
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string one = all.substr(start, end - start);
        if (!one.empty()) {
            std::string gbk = kitholm::Utf8ToGbk(one);
            if (kitholm::DirectoryExists(gbk)) AList.push_back(WithSlash(gbk));
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

// The mount table escapes blanks, tabs, new lines and backslashes as octal.
std::string UnescapeMountField(const std::string& AField) {
    std::string out;
    for (size_t i = 0; i < AField.size(); ++i) {
        // An escape is a backslash and three octal digits; the first stops at 3 so that the value
        // fits one byte. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (AField[i] == '\\' && i + 3 < AField.size() && AField[i + 1] >= '0' &&
            AField[i + 1] <= '3' && AField[i + 2] >= '0' && AField[i + 2] <= '7' &&
            AField[i + 3] >= '0' && AField[i + 3] <= '7') {
            out.push_back(static_cast<char>((AField[i + 1] - '0') * 64 + (AField[i + 2] - '0') * 8 +
                                            (AField[i + 3] - '0')));
            // With the loop's own step this passes the whole escape, so a backslash made from
            // "\134" is not read as the start of another one.
            i += 3;
        } else {
            out.push_back(AField[i]);
        }
    }
    return out;
}

std::vector<TMount> ParseMountInfo(const std::string& AText) {
    std::vector<TMount> mounts;
    size_t start = 0;
    while (start < AText.size()) {
        size_t end = AText.find('\n', start);
        if (end == std::string::npos) end = AText.size();
        // Fields are separated by blanks alone: the system escapes blanks,
        // tabs and new lines in a field, not other control characters.
        std::vector<std::string> fields;
        // Five fields are enough: in "36 25 8:17 / /media/My\040Disk rw" field 2 is the device and
        // field 4 the mount point.
        for (size_t i = start; i < end && fields.size() < 5;) {
            // Searched within the line: a text of lines without blanks would
            // otherwise be scanned to its end once a line.
            auto at = std::find(AText.begin() + i, AText.begin() + end, ' ');
            size_t blank = static_cast<size_t>(at - AText.begin());
            // Blanks in a row give no empty field, which would shift the indexes used below.
            if (blank > i) fields.push_back(AText.substr(i, blank - i));
            i = blank + 1;
        }
        // Advanced before the checks, so that a skipped line cannot be read again forever.
        start = end + 1;
        if (fields.size() < 5) continue;
        // Undone only after the split; earlier, a blank in a volume label would cut the mount
        // point short.
        std::string point = UnescapeMountField(fields[4]);
        if (!IsDeviceNumber(fields[2]) || point.empty() || point[0] != '/') continue;
        mounts.push_back({fields[2], point});
    }
    return mounts;
}

// Each call costs a full scan, so a caller with several paths to test does better to fetch the
// list once.
bool IsUSBRemovableDrive(const std::string& ARoot, const TUSBScanPaths& APaths) {
    std::vector<std::string> drives;
    GetUSBRemovableDrives(drives, APaths);
    std::string root = WithSlash(ARoot);
    return std::find(drives.begin(), drives.end(), root) != drives.end();
}

void GetUSBRemovableDrives(std::vector<std::string>& AList, const TUSBScanPaths& APaths) {
    AList.clear();
    if (!FromEnvironment(AList)) {
        for (const TMount& m : ReadMounts(APaths.MountInfo))
            if (IsUSBRemovableDevice(m.Device, APaths)) AList.push_back(WithSlash(kitholm::Utf8ToGbk(m.Point)));
    }
    // unique() drops only neighbours that are equal, so the sort must come first. Duplicates arise
    // when one point is mounted twice or the variable names both "/a" and "/a/".
    std::sort(AList.begin(), AList.end());
    AList.erase(std::unique(AList.begin(), AList.end()), AList.end());
}

std::string DriveListText(const std::vector<std::string>& AList) {
    std::string text;
    for (const std::string& root : AList) {
        if (!text.empty()) text += ", ";
        text += root;
    }
    return text;
}
