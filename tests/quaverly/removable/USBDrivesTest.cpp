// Which mounts are USB removable drives, over a fixture mount table and sysfs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quaverly/removable/USBDrives.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own mount table and sysfs tree in a temporary folder, handed to the scan
// through m_Paths, so the drives of the machine running the suite play no part. The roots variable
// is cleared before and after, because a value left over would replace the scan.
class USBDrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Dir.ok());
        ::unsetenv(kRemovableRootsVariable);
        m_Paths.MountInfo = m_Dir / "mountinfo";
        m_Paths.SysFs = m_Dir / "sys";
    }
    void TearDown() override { ::unsetenv(kRemovableRootsVariable); }

    static void Put(const std::string& APath, const std::string& AText) {
        fs::create_directories(fs::path(APath).parent_path());
        std::ofstream(APath) << AText << "\n";
    }
    // A disk "major:0" below ABus with its facts and, unless APartition is
    // 0, one partition "major:APartition"; the mounted device's number.
    std::string Disk(const std::string& ABus, const std::string& AName, int AMajor, const char* ARemovable,
                     const char* ASize, const char* AType, int APartition = 1) {
        // The bus is visible in the device's real path alone: a stick sits below "usb1/...", the
        // hard disk below "ata1/...".
        std::string disk = m_Paths.SysFs + "/devices/pci0000:00/" + ABus + "/block/" + AName;
        Put(disk + "/removable", ARemovable);
        Put(disk + "/size", ASize);
        Put(disk + "/device/type", AType);
        std::string dev = disk;
        std::string number = std::to_string(AMajor) + ":0";
        if (APartition > 0) {
            dev = disk + "/" + AName + std::to_string(APartition);
            Put(dev + "/partition", std::to_string(APartition));
            Put(dev + "/size", ASize);
            number = std::to_string(AMajor) + ":" + std::to_string(APartition);
        }
        fs::create_directories(m_Paths.SysFs + "/dev/block");
        // The link leads from the number in the mount table to the device. Major 8 with partition
        // 1 gives "8:1" pointing at sdb/sdb1, while the removable flag and the type lie one folder
        // up, in sdb.
        fs::create_symlink(dev, m_Paths.SysFs + "/dev/block/" + number);
        return number;
    }
    void Mount(const std::string& ANumber, const std::string& APoint) {
        std::ofstream(m_Paths.MountInfo, std::ios::app)
            << "36 25 " << ANumber << " / " << APoint << " rw,nosuid shared:1 - vfat /dev/x rw\n";
    }
    std::vector<std::string> Scan() {
        // The old entry must be gone afterwards, which shows that the scan replaces the list
        // instead of adding to it.
        std::vector<std::string> list{"stale"};
        GetUSBRemovableDrives(list, m_Paths);
        return list;
    }

    qvtest::TempDir m_Dir;
    TUSBScanPaths m_Paths;
};

TEST_F(USBDrivesTest, OnlyAStickWithMediaCountsNotAHardDiskOpticalDriveOrEmptyReader) {
    // Each rejected mount fails for its own reason: sda is on ata and not removable, sdc is on USB
    // but has removable 0, sr0 has type 5, and sdd has size 0. The last two are mounted as whole
    // disks, "11:0" and "12:0".
    Mount(Disk("ata1/host0", "sda", 8, "0", "1000", "0"), "/");
    Mount(Disk("usb1/1-1/host6", "sdb", 9, "1", "1000", "0"), "/media/u/STICK");
    Mount(Disk("usb1/1-2/host7", "sdc", 10, "0", "1000", "0"), "/media/u/USBDISK");
    Mount(Disk("usb1/1-3/host8", "sr0", 11, "1", "1000", "5", 0), "/media/u/CDROM");
    Mount(Disk("usb1/1-4/host9", "sdd", 12, "1", "0", "0", 0), "/media/u/CARD");
    EXPECT_EQ(Scan(), std::vector<std::string>({"/media/u/STICK/"}));
    EXPECT_TRUE(IsUSBRemovableDrive("/media/u/STICK", m_Paths));
    EXPECT_TRUE(IsUSBRemovableDrive("/media/u/STICK/", m_Paths));
    EXPECT_FALSE(IsUSBRemovableDrive("/media/u/USBDISK/", m_Paths));
    EXPECT_FALSE(IsUSBRemovableDrive("/", m_Paths));
}

TEST_F(USBDrivesTest, TwoSticksComeInMountPointOrderAndABlankIsUnescaped) {
    // The mount table writes a blank as octal \040. This stick is mounted first but expected last,
    // so the order comes from the mount points.
    Mount(Disk("usb1/1-1/host6", "sdb", 8, "1", "1000", "0"), "/media/u/Z\\040STICK");
    Mount(Disk("usb1/1-2/host7", "sdc", 9, "1", "1000", "0"), "/media/u/A");
    EXPECT_EQ(Scan(), std::vector<std::string>({"/media/u/A/", "/media/u/Z STICK/"}));
    EXPECT_EQ(DriveListText(Scan()), "/media/u/A/, /media/u/Z STICK/");
    // A device that is no number pair never reaches sysfs; a mount point
    // must be absolute.
    std::ofstream(m_Paths.MountInfo, std::ios::app)
        << "37 25 ../../usb1 / /media/u/B rw - vfat /dev/y rw\n"
        << "38 25 9:1 / media/u/C rw - vfat /dev/z rw\n";
    // One line of three survives: the first has no number pair and the second has the relative
    // point "C".
    EXPECT_EQ(ParseMountInfo(
                  "37 25 ../../usb1 / /media/u/B rw\n38 25 9:1 / C rw\n39 25 9:1 / /D\\011E rw")
                  .size(),
              1u);
    EXPECT_EQ(ParseMountInfo("39 25 9:1 / /D\\011E rw")[0].Point, "/D\tE");
    EXPECT_EQ(Scan().size(), 2u);
}

TEST_F(USBDrivesTest, TheEnvironmentsExistingFoldersReplaceTheScan) {
    Mount(Disk("usb1/1-1/host6", "sdb", 8, "1", "1000", "0"), "/media/u/STICK");
    fs::create_directories(m_Dir / "b");
    fs::create_directories(m_Dir / "a");
    // The roots are given out of order, one does not exist and one already ends in a slash. The
    // result is sorted, drops the missing folder and has a single closing slash on each entry.
    std::string roots = (m_Dir / "b") + ":" + (m_Dir / "missing") + ":" + (m_Dir / "a") + "/";
    ::setenv(kRemovableRootsVariable, roots.c_str(), 1);
    EXPECT_EQ(Scan(), std::vector<std::string>({(m_Dir / "a") + "/", (m_Dir / "b") + "/"}));
}

}  // namespace
