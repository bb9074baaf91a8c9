/*
 * Checks that an installation identifier is built from a disk serial and a channel name as a
 * number summed over both, a dash, then the serial with its characters shifted. Stub sources
 * supply the serials there, while the disk look-up reads a fake sysfs tree in a temporary folder.
 */
#include "quaverly/shell/InstallationId.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

// The lambda keeps its own copy, since the parameter is gone once this returns.
TDiskSerialSource Serial(const std::string& s) {
    return [s] { return s; };
}

void WriteText(const std::string& APath, const std::string& AText) {
    std::filesystem::create_directories(std::filesystem::path(APath).parent_path());
    // The temporary stream closes at the end of the statement, so the text is written before a
    // reader opens the file.
    std::ofstream(APath) << AText;
}

}  // namespace

TEST(InstallationIdTest, ComputesTheServersIdentifier) {
    // In ABC123 letters count from A = 10: 33 for ABC, 6 for the digits and 33 for channel abc
    // make 72, and 72 * 7777 = 559944.
    struct {
        std::string serial, channel, expected;
    } cases[] = {
        {"ABC123", "abc", "559944-NOP678"},
        // Volume serial fallback: digits move five, letters thirteen.
        {"1A2B3C4D", "abc", std::to_string((1 + 10 + 2 + 11 + 3 + 12 + 4 + 13 + 33) * 7777) + "-6N7O8P9Q"},
        // Inner space: 1000 in the sum and '_' in the text; outer spaces trimmed.
        {"  AB 12  ", "abc", std::to_string((10 + 11 + 1000 + 1 + 2 + 33) * 7777) + "-NO_67"},
        {"x-y", "abc", std::to_string((33 + 1001 + 34 + 33) * 7777) + "-K_L"},
    };
    for (const auto& c : cases) {
        std::string id;
        MakeInstallationID(c.channel, id, Serial(c.serial));
        EXPECT_EQ(id, c.expected) << c.serial;
    }
}

TEST(InstallationIdTest, FallbacksAndChannelsAndWrapping) {
    std::string sEmptyDisk, sFallbackDisk, sEmptyChannel, sFallbackChannel;
    // A serial of spaces trims to nothing and then counts as "qvnodisk".
    MakeInstallationID("abc", sEmptyDisk, Serial("   "));
    MakeInstallationID("abc", sFallbackDisk, Serial("qvnodisk"));
    EXPECT_EQ(sEmptyDisk, sFallbackDisk);
    MakeInstallationID("", sEmptyChannel, Serial("ABC"));
    MakeInstallationID("qvnochannel0", sFallbackChannel, Serial("ABC"));
    EXPECT_EQ(sEmptyChannel, sFallbackChannel);

    std::string s3, s7, s7Again;
    GetInstallationID(3, s3, Serial("WD-123"));
    GetInstallationID(7, s7, Serial("WD-123"));
    MakeInstallationID("brivexct7", s7Again, Serial("WD-123"));
    EXPECT_NE(s3, s7);
    EXPECT_EQ(s7, s7Again);

    // Twenty unknown characters: (20 * 1001 + 33) * 7777 overflows 32 bits and wraps.
    std::string id;
    // Only twenty of the 25 characters enter the sum, yet the text keeps all 25.
    MakeInstallationID("abc", id, Serial(std::string(25, '#')));
    int64_t wrapped = static_cast<int32_t>(static_cast<uint32_t>((20 * 1001 + 33) * 7777LL));
    EXPECT_EQ(id, std::to_string(wrapped) + "-" + std::string(25, '_'));
}

TEST(InstallationIdTest, ReadsTheFirstFixedDiskFromSysfs) {
    qvtest::TempDir sys;
    WriteText(sys / "block/loop0/removable", "0\n");
    // loop0 is marked fixed and sorts before nvme0n1, so the removable flag alone would not keep
    // it out.
    WriteText(sys / "block/loop0/device/serial", "LOOPSERIAL\n");
    WriteText(sys / "block/sda/removable", "1\n");  // a stick plugged in first
    WriteText(sys / "block/sda/device/serial", "STICK\n");
    WriteText(sys / "block/sdb/removable", "0\n");
    WriteText(sys / "block/sdb/device/vpd_pg80", "  S3Z9NB0K123456 \n");
    WriteText(sys / "block/nvme0n1/removable", "0\n");
    WriteText(sys / "block/nvme0n1/device/serial", "NVME-SERIAL\n");
    std::string s;
    ReadIdeSerialNumber(s, sys.path());
    EXPECT_EQ(s, "NVME-SERIAL");  // nvme0n1 sorts before sdb

    std::filesystem::remove_all(sys / "block/nvme0n1");
    ReadIdeSerialNumber(s, sys.path());
    EXPECT_EQ(s, "S3Z9NB0K123456");

    qvtest::TempDir empty;
    // s still holds the last serial, so finding no disk must clear it.
    ReadIdeSerialNumber(s, empty.path());
    EXPECT_EQ(s, "");
    std::string vol = ReadVolumeSerial(empty.path());
    EXPECT_EQ(vol.size(), 8u);
    EXPECT_EQ(vol.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(InstallationIdTest, SwapsBytePairsOfTheAtaSerialField) {
    char field[] = "BAC D1 2";
    SwapBytePairs(field, 8);
    EXPECT_STREQ(field, "AB C1D2 ");
    // 9 + 5 wraps to 4 and N wraps to A; lower case becomes '_', so "x-y" can only give K_L above
    // if it is upper-cased first.
    std::string t = "09AMNZaz-";
    RotateSerialText(t);
    EXPECT_EQ(t, "54NZAM___");
}
