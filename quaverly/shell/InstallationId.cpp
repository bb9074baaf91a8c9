/*
 * Turns a disk serial and a channel text into one text: a number, a dash and the serial with its
 * characters shifted. The serial comes from udev when built in, then from sysfs, then from the
 * file-system id, and a fixed text takes over if all of them are empty. The number is summed from
 * the lower-case serial and the tail is made from the upper-case one, so the case changes are part
 * of the result. Nothing is stored; the same serial and channel give the same text again.
 */
#include "quaverly/shell/InstallationId.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"

#ifdef QV_HAVE_UDEV
#include <libudev.h>
#endif

namespace {

// Used when the serial or the channel is blank. Both enter the result, so changing one changes the
// text of every installation that falls back on it: "qvnodisk" ends up as "DIABQVFX".
const char* const kNoDiskText = "qvnodisk";
const char* const kNoChannelText = "qvnochannel0";

std::string TrimSpaces(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string Upper(std::string s) {
    for (char& c : s) c = kitholm::AsciiToUpper(c);
    return s;
}

// Expects lower-case text: 'b' is 11, but 'B' would count 1001 like any punctuation mark.
int32_t CharValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c == ' ') return 1000;
    return 1001;
}

// Characters past nMax carry no weight, and their order does not matter: "ab1" and "1ba" both give
// 10 + 11 + 1 = 22.
int32_t SumValues(const std::string& s, size_t nMax) {
    int32_t n = 0;
    for (size_t i = 0; i < s.size() && i < nMax; ++i) n += CharValue(s[i]);
    return n;
}

std::string ReadFirstLine(const std::string& APath) {
    std::ifstream in(APath);
    std::string s;
    std::getline(in, s);
    return s;
}

// Disks in the order the kernel names them; loop, ram, optical and
// removable devices are no installation's disk.
std::string SysfsDiskSerial(const std::string& ASysRoot) {
    std::string sBlock = ASysRoot + "/block";
    std::vector<std::string> names = kitholm::ListDirectory(sBlock);
    // Sorting makes the choice independent of the order in which the folder is listed; "nvme0n1"
    // comes before "sda".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("sr", 0) == 0 ||
            name.rfind("zram", 0) == 0 || name.rfind("dm-", 0) == 0)
            continue;
        std::string sDir = sBlock + "/" + name;
        // Only an explicit 0 counts as a fixed disk; a missing attribute reads as empty and skips
        // the device too.
        if (TrimSpaces(ReadFirstLine(sDir + "/removable")) != "0") continue;
        // The first place with any text wins. A disk without one passes the turn to the next disk
        // instead of ending the search.
        for (const char* rel : {"/device/serial", "/serial", "/device/vpd_pg80"}) {
            std::string s = TrimSpaces(ReadFirstLine(sDir + rel));
            if (!s.empty()) return s;
        }
    }
    return {};
}

}  // namespace

void SwapBytePairs(char* ABuffer, size_t ALength) {
    for (size_t i = 0; i + 1 < ALength; i += 2) std::swap(ABuffer[i], ABuffer[i + 1]);
}

// Knows upper-case letters only, so the caller raises the case first; a lower-case letter would
// become '_'. "WD-7A" gives "JQ_2N". Applied twice it restores digits and letters, but not what
// became '_'.
void RotateSerialText(std::string& AText) {
    for (char& c : AText) {
        if (c >= '0' && c <= '4')
            c = static_cast<char>(c + 5);
        else if (c >= '5' && c <= '9')
            c = static_cast<char>(c - 5);
        else if (c >= 'A' && c <= 'M')
            c = static_cast<char>(c + 13);
        else if (c >= 'N' && c <= 'Z')
            c = static_cast<char>(c - 13);
        else
            c = '_';
    }
}

void ReadIdeSerialNumber(std::string& AText, const std::string& ASysRoot) {
    AText.clear();
#ifdef QV_HAVE_UDEV
    // udev describes the running machine, so another root must go straight to the sysfs scan.
    if (ASysRoot == "/sys") {
        if (udev* pUdev = udev_new()) {
            udev_enumerate* pEnum = udev_enumerate_new(pUdev);
            udev_enumerate_add_match_subsystem(pEnum, "block");
            udev_enumerate_add_match_property(pEnum, "DEVTYPE", "disk");
            udev_enumerate_scan_devices(pEnum);
            std::vector<std::pair<std::string, std::string>> disks;
            for (udev_list_entry* e = udev_enumerate_get_list_entry(pEnum); e; e = udev_list_entry_get_next(e)) {
                udev_device* dev = udev_device_new_from_syspath(pUdev, udev_list_entry_get_name(e));
                if (!dev) continue;
                const char* removable = udev_device_get_sysattr_value(dev, "removable");
                const char* serial = udev_device_get_property_value(dev, "ID_SERIAL_SHORT");
                const char* name = udev_device_get_sysname(dev);
                // The three texts belong to dev. The pair copies name and serial into strings,
                // which has to happen before dev is released.
                if (removable && std::string(removable) == "0" && serial && *serial && name)
                    disks.emplace_back(name, serial);
                udev_device_unref(dev);
            }
            udev_enumerate_unref(pEnum);
            udev_unref(pUdev);
            // Pairs sort by name first, so the front is the first-named disk among those that have
            // a serial.
            std::sort(disks.begin(), disks.end());
            if (!disks.empty()) {
                AText = disks.front().second;
                return;
            }
        }
    }
#endif
    // Reached without udev, with another root, or when udev found no fixed disk with a serial.
    AText = SysfsDiskSerial(ASysRoot);
}

std::string ReadVolumeSerial(const std::string& AHome) {
    struct statvfs st {};
    if (::statvfs(kitholm::NativePath(AHome).c_str(), &st) != 0) return {};
    char buf[16];
    // An id of 0x1A2B3C4D5E leaves "2B3C4D5E". Smaller values are padded with zeros, so the text
    // has eight digits.
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(st.f_fsid & 0xFFFFFFFFu));
    return buf;
}

// May still leave the text empty when both sources fail; MakeInstallationID covers that case.
void GetDiskSerialNumber(std::string& AText) {
    ReadIdeSerialNumber(AText);
    if (!AText.empty()) return;
    AText = ReadVolumeSerial(kitholm::ProgramFolder());
}

void MakeInstallationID(const std::string& AChannelText, std::string& AText,
                        const TDiskSerialSource& ASource) {
    std::string sSerial;
    // A given source is final: if it returns nothing, the fixed text is used and the machine's own
    // disk is not asked.
    if (ASource)
        sSerial = ASource();
    else
        GetDiskSerialNumber(sSerial);
    std::string S = kitholm::AsciiLowered(TrimSpaces(sSerial));
    if (S.empty()) S = kNoDiskText;
    std::string C = kitholm::AsciiLowered(TrimSpaces(AChannelText));
    if (C.empty()) C = kNoChannelText;
    // At most 20 and 12 characters of at most 1001 each are summed, so N cannot exceed 32032 *
    // 7777 = 249112864 and is not negative.
    int32_t A = SumValues(S, 20);
    int32_t B = SumValues(C, 12);
    // 32-bit signed arithmetic that wraps, as the servers expect.
    int32_t N = static_cast<int32_t>(static_cast<uint32_t>(A + B) * 7777u);
    std::string T = Upper(TrimSpaces(S));
    RotateSerialText(T);
    // For serial "AB12" and channel "c1" the sums are 24 and 13, N is 37 * 7777 = 287749, and the
    // text is "287749-NO67".
    AText = std::to_string(N) + "-" + T;
}

void GetInstallationID(int32_t AChannel, std::string& AText, const TDiskSerialSource& ASource) {
    // Only 12 characters are summed later: the prefix leaves room for four digits of the channel,
    // and of the text for channel 3 just "tollamyquend" counts.
    std::string sChannel = AChannel == 3 ? std::string("tollamyquendalmusic")
                                         : "brivexct" + std::to_string(AChannel);
    MakeInstallationID(sChannel, AText, ASource);
}
