#include "quaverly/removable/USBDrives.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"

const char* const kRemovableRootsVariable = "QUAVERLY_REMOVABLE_ROOTS";

namespace {

struct TMount {
    std::string Device;  // "major:minor"
    std::string Point;   // as the system spells it (UTF-8)
};

// The mount table escapes blanks, tabs, new lines and backslashes as octal.
std::string Unescape(const std::string& AField) {
    std::string out;
    for (size_t i = 0; i < AField.size(); ++i) {
        if (AField[i] == '\\' && i + 3 < AField.size() &&
            AField[i + 1] >= '0' && AField[i + 1] <= '3' && AField[i + 2] >= '0' && AField[i + 2] <= '7' &&
            AField[i + 3] >= '0' && AField[i + 3] <= '7') {
            out.push_back(static_cast<char>((AField[i + 1] - '0') * 64 + (AField[i + 2] - '0') * 8 +
                                            (AField[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(AField[i]);
        }
    }
    return out;
}

std::vector<TMount> ReadMounts(const std::string& AFile) {
    std::vector<TMount> mounts;
    std::ifstream in(AFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        mounts.push_back({device, Unescape(point)});
    }
    return mounts;
}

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

std::string Parent(const std::string& APath) {
    size_t slash = APath.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : APath.substr(0, slash);
}

// The block device "major:minor" through sysfs.
bool IsUSBRemovableDevice(const std::string& ADevice, const TUSBScanPaths& APaths) {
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
    return !size.empty() && size != "0";
}

std::string WithSlash(std::string APath) {
    if (APath.empty() || APath.back() != '/') APath.push_back('/');
    return APath;
}

bool FromEnvironment(std::vector<std::string>& AList) {
    const char* roots = std::getenv(kRemovableRootsVariable);
    if (roots == nullptr) return false;
    std::string all(roots);
    size_t start = 0;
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
