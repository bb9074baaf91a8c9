// The mount table, whose mount points carry the volume labels of whatever
// drives are plugged in: every mount read names a device of two numbers
// (it goes into a sysfs path) and an absolute mount point, and a label
// escaped as the system escapes it reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "quaverly/removable/USBDrives.h"

namespace {

// The system's escaping of a mount table field.
std::string Escape(const std::string& AText) {
    std::string out;
    for (unsigned char c : AText) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[5];
            std::snprintf(octal, sizeof(octal), "\\%03o", c);
            out += octal;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool IsDeviceNumber(const std::string& AText) {
    size_t colon = AText.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == AText.size()) return false;
    for (size_t i = 0; i < AText.size(); ++i)
        if (i != colon && (AText[i] < '0' || AText[i] > '9')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const TMount& mount : ParseMountInfo(text))
        if (!IsDeviceNumber(mount.Device) || mount.Point.empty() || mount.Point[0] != '/')
            __builtin_trap();
    if (UnescapeMountField(text).size() > text.size()) __builtin_trap();
    if (UnescapeMountField(Escape(text)) != text) __builtin_trap();
    // A drive labelled with the input, mounted below /media.
    std::string point = "/media/u/" + text;
    std::vector<TMount> mounts = ParseMountInfo("36 25 8:1 / " + Escape(point) +
                                                " rw,nosuid shared:1 - vfat /dev/sdb1 rw\n");
    if (mounts.size() != 1 || mounts[0].Point != point || mounts[0].Device != "8:1")
        __builtin_trap();
    return 0;
}
