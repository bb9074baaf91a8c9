// Files on a drive reached from its root without following links: a drive
// holding links to the user's own folder and file, and a pipe, must not lead
// any open, write, rename or delete outside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "LogCapture.h"
#include "MetadataFixture.h"
#include "platform/CodePage.h"
#include "quaverly/removable/TDriveFiles.h"
#include "support/GbkNames.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qvtest::ReadFile;
using qvtest::WriteFile;

namespace {

// Each test gets a fresh pair of sibling folders: drive/ is the root handed to TDriveFiles, and
// mine stands for the user's own folder beside it. The drive holds a link at both places a path
// can meet one: as a folder along the way (link) and as the last name (real/linked.mp3).
class DriveFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::InstallLogCapture();
        // Ends in a slash, so tests append names directly, while m_Mine has none and needs
        // "/song.mp3".
        m_Root = m_Dir / "drive/";
        m_Mine = m_Dir / "mine";
        fs::create_directories(m_Root + "real");
        fs::create_directories(m_Mine + "/sub");
        WriteFile(m_Mine + "/song.mp3", "my own");
        WriteFile(m_Root + "real/a.mp3", "on the drive");
        fs::create_directory_symlink(m_Mine, m_Root + "link");
        fs::create_symlink(m_Mine + "/song.mp3", m_Root + "real/linked.mp3");
        ::mkfifo((m_Root + "real/pipe.mp3").c_str(), 0644);
    }
    void TearDown() override { qvtest::RemoveLogCapture(); }

    // Everything in the user's folder is as it was.
    void ExpectMineUntouched() {
        // Catches a truncation or overwrite that the entry count below would miss.
        EXPECT_EQ(ReadFile(m_Mine + "/song.mp3"), "my own");
        int entries = 0;
        for (auto it = fs::recursive_directory_iterator(m_Mine);
             it != fs::recursive_directory_iterator(); ++it)
            ++entries;
        // The two are song.mp3 and sub. The walk is recursive, so a folder made as sub/deeper
        // would give 3, and a removed sub would give 1.
        EXPECT_EQ(entries, 2);
    }

    qvtest::TempDir m_Dir;
    std::string m_Root, m_Mine;
};

TEST_F(DriveFilesTest, LinksAndPathsOutsideTheRootAreRefused) {
    TDriveFiles drive(m_Root);
    // Try answers true when the operation got through, so a correct refusal is false in every row.
    struct TCase {
        const char* What;
        std::function<bool()> Try;
    } cases[] = {
        {"write through a link folder",
         [&] {
             // Should the open wrongly succeed, the descriptor is closed before the row reports
             // it.
             int fd = drive.OpenFile(m_Root + "link/new.mp3", O_WRONLY | O_CREAT | O_TRUNC);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"truncate a linked file",
         [&] {
             // Without O_CREAT the target must already exist. Following the link would empty
             // song.mp3, which the check after the row sees.
             int fd = drive.OpenFile(m_Root + "real/linked.mp3", O_WRONLY | O_TRUNC);
             return fd >= 0 && ::close(fd) == 0;
         }},
        {"read a linked file",
         [&] {
             std::string data;
             // The limit of 1048576 bytes is far above the 6 bytes of the file, so its size cannot
             // be the reason for the refusal.
             return drive.ReadFile(m_Root + "link/song.mp3", 1 << 20, data);
         }},
        {"delete through a link folder",
         [&] { return drive.DeleteFile(m_Root + "link/song.mp3"); }},
        {"make folders through a link",
         [&] { return drive.MakeFolders(m_Root + "link/sub/deeper"); }},
        {"rename into a link folder",
         [&] { return drive.Rename(m_Root + "real/a.mp3", m_Root + "link/a.mp3"); }},
        {"rename out of a link folder",
         [&] { return drive.Rename(m_Root + "link/song.mp3", m_Root + "real/song.mp3"); }},
        {"remove a folder through a link", [&] { return drive.RemoveFolder(m_Root + "link/sub"); }},
        {"remove a link as a folder", [&] { return drive.RemoveFolder(m_Root + "link"); }},
        {"write a file through a link folder",
         [&] { return drive.WriteFileAtomic(m_Root + "link/song.mp3", "replaced"); }},
        {"list a link folder", [&] { return !drive.List(m_Root + "link").empty(); }},
        {"climb out by ..", [&] { return drive.DeleteFile(m_Root + "real/../../mine/song.mp3"); }},
        {"another root", [&] { return drive.DeleteFile(m_Mine + "/song.mp3"); }},
        {"open a pipe",
         [&] {
             std::string data;
             // Nothing ever writes to this pipe, so a plain blocking open for reading would hang
             // the test instead of failing it.
             return drive.ReadFile(m_Root + "real/pipe.mp3", 1 << 20, data);
         }},
    };
    // The rows share one drive and run in order, with the user's folder checked after each, so the
    // first failure belongs to the row that did the damage.
    for (const TCase& c : cases) {
        EXPECT_FALSE(c.Try()) << c.What;
        ExpectMineUntouched();
    }
    // The line names the link itself, not the path asked for: a request for link/new.mp3 is logged
    // as link.
    EXPECT_TRUE(qvtest::LogHas(
        m_Root + "link on the drive is a symbolic link, refused <TDriveFiles.Resolve>"));
    EXPECT_TRUE(qvtest::LogHas(
        m_Root + "real/linked.mp3 on the drive is a symbolic link, refused <TDriveFiles.Resolve>"));
    // A link itself may go; what it names stays.
    EXPECT_TRUE(drive.IsLink(m_Root + "real/linked.mp3"));
    EXPECT_TRUE(drive.DeleteFile(m_Root + "real/linked.mp3"));
    ExpectMineUntouched();
}

TEST_F(DriveFilesTest, FilesAndFoldersBelowTheRootWork) {
    TDriveFiles drive(m_Root);
    ASSERT_TRUE(drive.MakeFolders(m_Root + "x/y/z"));
    EXPECT_TRUE(fs::is_directory(m_Root + "x/y/z"));
    ASSERT_TRUE(drive.WriteFileAtomic(m_Root + "x/y/z/d.desc", "bytes"));
    std::string data;
    // Starts as true so that the check below proves a successful read clears it.
    bool tooLarge = true;
    // The limit is inclusive: "bytes" is 5 bytes long, so 5 reads it whole, while 4 below fails
    // and sets tooLarge.
    ASSERT_TRUE(drive.ReadFile(m_Root + "x/y/z/d.desc", 5, data, &tooLarge));
    EXPECT_EQ(data, "bytes");
    EXPECT_FALSE(tooLarge);
    EXPECT_FALSE(drive.ReadFile(m_Root + "x/y/z/d.desc", 4, data, &tooLarge));
    EXPECT_TRUE(tooLarge);
    EXPECT_TRUE(drive.FileExists(m_Root + "x/y/z/d.desc"));
    // Renaming the folder carries z and d.desc along, so the steps after this use x/w.
    EXPECT_TRUE(drive.Rename(m_Root + "x/y", m_Root + "x/w"));
    EXPECT_EQ(drive.List(m_Root + "x/w/z"), std::vector<std::string>{"d.desc"});
    EXPECT_TRUE(drive.DeleteFile(m_Root + "x/w/z/d.desc"));
    EXPECT_TRUE(drive.RemoveFolder(m_Root + "x/w/z"));
    // Only z was removed, so x still holds w.
    EXPECT_FALSE(drive.RemoveFolder(m_Root + "x"));  // not empty
    EXPECT_TRUE(drive.SyncFolder(m_Root + "x"));
    EXPECT_TRUE(drive.SyncFileSystem());
    EXPECT_TRUE(drive.AtOrBelow(m_Root));
    // A backslash counts as a separator here, as a slash does.
    EXPECT_TRUE(drive.AtOrBelow(m_Root + "x\\w"));
    // The folder that contains the root is above it.
    EXPECT_FALSE(drive.AtOrBelow(m_Dir.path()));
}

// A folder or file whose name holds a character with '\' or '|' as its
// second byte is one name on the drive, made, written, listed, renamed and
// removed where it belongs.
TEST_F(DriveFilesTest, NamesWithASeparatorAsSecondByteAreWholeFoldersAndFiles) {
    TDriveFiles drive(m_Root);
    for (const std::string& n : qvtest::SecondByteSeparatorNames()) {
        // TDriveFiles is given the GBK name n, while the name on disk is its UTF-8 form u, so the
        // direct file system checks use u.
        const std::string u = kitholm::GbkToUtf8(n);
        SCOPED_TRACE(u);
        // The same name twice, so it is tried both in the middle of a path and at its end.
        const std::string folder = m_Root + n + "/" + n;
        ASSERT_TRUE(drive.MakeFolders(folder));
        EXPECT_TRUE(fs::is_directory(m_Root + u + "/" + u));
        ASSERT_TRUE(drive.WriteFileAtomic(folder + "/" + n + ".mp3", "tune"));
        EXPECT_EQ(ReadFile(m_Root + u + "/" + u + "/" + u + ".mp3"), "tune");
        EXPECT_EQ(drive.List(folder), std::vector<std::string>{n + ".mp3"});
        // The backslash between folder and file is a real separator and must still split the path,
        // unlike the one inside a character.
        EXPECT_TRUE(drive.FileExists(folder + "\\" + n + ".mp3"));
        ASSERT_TRUE(drive.Rename(folder + "/" + n + ".mp3", folder + "/" + n + n + ".mp3"));
        // Reaches the same folder by handle, one name at a time. The calls on held then take bare
        // names instead of full paths.
        TDriveFolder held = drive.Folder(m_Root + n).Child(n);
        ASSERT_TRUE(held.IsOpen());
        EXPECT_EQ(held.List(), std::vector<std::string>{n + n + ".mp3"});
        EXPECT_TRUE(held.DeleteFile(n + n + ".mp3"));
        EXPECT_TRUE(drive.RemoveFolder(folder));
        // The inner folder had to go first, since a folder that is not empty is not removed.
        EXPECT_TRUE(drive.RemoveFolder(m_Root + n));
    }
    // Nothing was made or left anywhere else.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(m_Root)) left.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    // These are the two entries SetUp made. A name cut at its second byte could leave a stray
    // entry beside them.
    EXPECT_EQ(left, (std::vector<std::string>{"link", "real"}));
}

}  // namespace
