#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "support/TempDir.h"

using namespace kitholm;

namespace {

std::string ReadAll(const std::string& nativePath) {
    std::ifstream in(nativePath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char kGbkMusic[] = "\xD2\xF4\xC0\xD6";  // "音乐" in GBK
const char kUtf8Music[] = "\xE9\x9F\xB3\xE4\xB9\x90";

}  // namespace

TEST(CodePage, MapsCp936ExtrasAndRoundTrips) {
    EXPECT_EQ(GbkToUtf8("\x80"), "\xE2\x82\xAC");  // CP936, not plain GBK
    EXPECT_EQ(GbkToUtf8(kGbkMusic), kUtf8Music);
    EXPECT_EQ(Utf8ToGbk(kUtf8Music), kGbkMusic);
    EXPECT_EQ(Utf16ToGbk(GbkToUtf16(kGbkMusic)), kGbkMusic);
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(kUtf8Music)), kUtf8Music);
}

TEST(CodePage, UnmappableAndInvalidBecomeQuestionMarks) {
    // U+1F3B5 has no CP936 form; a lone continuation byte is not UTF-8.
    EXPECT_EQ(Utf8ToGbk("a\xF0\x9F\x8E\xB5" "b"), "a?b");
    EXPECT_EQ(Utf8ToGbk("a\x80" "b"), "a?b");
    // A GBK lead byte cut off at the end of the text, or followed by a byte
    // that cannot end a character: the following byte survives.
    EXPECT_EQ(GbkToUtf8("ab\xD2"), "ab?");
    EXPECT_EQ(GbkToUtf8("a\xE1/b"), "a?/b");
}

TEST(PlatformFile, GbkNamesAreUtf8OnDisk) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string gbkFolder = Utf8ToGbk(dir.path()) + "/" + kGbkMusic;
    ASSERT_TRUE(CreateDirectories(gbkFolder + "/sub\\deeper"));
    EXPECT_TRUE(DirectoryExists(gbkFolder + "/sub/deeper"));

    std::string gbkFile = gbkFolder + "/" + kGbkMusic + ".mp3";
    const char data[] = "tune";
    ASSERT_TRUE(WriteFileAtomic(gbkFile, data, 4));
    std::string native = dir.path() + "/" + kUtf8Music + "/" + kUtf8Music + ".mp3";
    EXPECT_EQ(ReadAll(native), "tune");
    EXPECT_TRUE(FileExists(gbkFile));
    EXPECT_EQ(FileSize(gbkFile), 4);

    auto names = ListDirectory(gbkFolder);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0] == std::string(kGbkMusic) + ".mp3" || names[1] == std::string(kGbkMusic) + ".mp3");
}

// A write cut short (the process killed, the power gone) leaves its temporary
// file beside the target; the next start removes it and nothing else.
TEST(PlatformFile, RemovesTheTemporariesACutWriteLeftAndNothingElse) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string gbkFolder = Utf8ToGbk(dir.path());
    ASSERT_TRUE(WriteFileAtomic(gbkFolder + "/AppManager.dat", "new", 3));
    const std::string sMusic = std::string(kUtf8Music) + ".dat";
    for (const std::string& name :
         {std::string("AppManager.dat.tmp4242_7"), std::string("AppManager.dat.tmp1_12"), sMusic,
          sMusic + ".tmp99_1", std::string("AppManager.dat.tmp"),
          std::string("AppManager.dat.tmp12x_3"), std::string("AppManager.dat.tmp5_"),
          std::string("AppManager.dat.tmp_5"), std::string("AppManager.dat.tmp1_2.bak"),
          std::string("Other.dat.tmp1_2")})
        std::ofstream(dir / name) << "x";

    EXPECT_EQ(RemoveTemporariesOf(gbkFolder + "/AppManager.dat"), 2);
    EXPECT_EQ(RemoveTemporariesOf(gbkFolder + "/" + kGbkMusic + ".dat"), 1);
    EXPECT_EQ(RemoveTemporariesOf(gbkFolder + "/missing/AppManager.dat"), 0);
    std::vector<std::string> names;
    for (const std::string& name : ListDirectory(gbkFolder)) names.push_back(GbkToUtf8(name));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "AppManager.dat", "AppManager.dat.tmp", "AppManager.dat.tmp12x_3",
                         "AppManager.dat.tmp1_2.bak", "AppManager.dat.tmp5_",
                         "AppManager.dat.tmp_5", "Other.dat.tmp1_2", sMusic}));
    EXPECT_EQ(ReadAll(dir / "AppManager.dat"), "new");

    // A folder's own: the temporaries of every file in it, WriteTemporaryFor's too.
    const std::string sLeft = WriteTemporaryFor(gbkFolder + "/" + kGbkMusic + ".dat", "x", 1);
    ASSERT_FALSE(sLeft.empty());
    EXPECT_TRUE(IsTemporaryName(GbkToUtf8(sLeft.substr(gbkFolder.size() + 1)), sMusic));
    EXPECT_EQ(RemoveTemporariesIn(gbkFolder), 2);
    names.clear();
    for (const std::string& name : ListDirectory(gbkFolder)) names.push_back(GbkToUtf8(name));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"AppManager.dat", "AppManager.dat.tmp",
                                        "AppManager.dat.tmp12x_3", "AppManager.dat.tmp1_2.bak",
                                        "AppManager.dat.tmp5_", "AppManager.dat.tmp_5", sMusic}));
}

// A file a write cut short left, or a pipe, a device or a link someone put
// at a temporary's name: the write must neither block on it nor go through
// it to another file.
TEST(PlatformFile, AFreshFileReplacesWhateverStandsAtItsName) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string outside = dir / "outside";
    struct {
        const char* szWhat;
        void (*Make)(const std::string& native, const std::string& outside);
    } cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}},
        {"an old file", [](const std::string& n, const std::string&) { std::ofstream(n) << "old contents"; }},
        {"a pipe", [](const std::string& n, const std::string&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }},
        {"a link", [](const std::string& n, const std::string& o) { ASSERT_EQ(::symlink(o.c_str(), n.c_str()), 0); }},
        {"a dangling link",
         [](const std::string& n, const std::string& o) {
             ASSERT_EQ(::symlink((o + ".none").c_str(), n.c_str()), 0);
         }},
        {"a second name of another file",
         [](const std::string& n, const std::string& o) { ASSERT_EQ(::link(o.c_str(), n.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        std::ofstream(outside) << "outside";
        const std::string gbk = Utf8ToGbk(dir.path()) + "/" + kGbkMusic + ".new";
        const std::string native = dir.path() + "/" + kUtf8Music + ".new";
        c.Make(native, outside);
        const int fd = CreateFreshFile(gbk, O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, "new", 3), 3);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        ::close(fd);
        EXPECT_EQ(ReadAll(native), "new");
        EXPECT_EQ(ReadAll(outside), "outside");
        EXPECT_FALSE(PathExists(Utf8ToGbk(outside) + ".none"));
        ::unlink(native.c_str());
    }
    // A folder is nobody's temporary: it stays, and the call fails.
    ASSERT_TRUE(CreateDirectory(dir / "folder"));
    std::ofstream(dir / "folder/song") << "x";
    EXPECT_EQ(CreateFreshFile(dir / "folder", O_WRONLY), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(ReadAll(dir / "folder/song"), "x");
    // The same below an open folder.
    const int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int fd = CreateFreshFileAt(dfd, "pipe", O_RDWR);
    ::close(dfd);
    ASSERT_GE(fd, 0);
    struct stat st {};
    EXPECT_TRUE(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
    ::close(fd);
}

TEST(PlatformFile, MoveReplacesTargetAndWorksAcrossFileSystems) {
    qvtest::TempDir a;
    ASSERT_TRUE(a.ok());
    std::ofstream(a / "from") << "new";
    std::ofstream(a / "to") << "old contents";
    ASSERT_TRUE(MoveFileReplace(a / "from", a / "to"));
    EXPECT_EQ(ReadAll(a / "to"), "new");
    EXPECT_FALSE(PathExists(a / "from"));
    EXPECT_FALSE(MoveFileReplace(a / "missing", a / "to"));

    // /dev/shm is a tmpfs on most machines; use it when it is another file system.
    qvtest::TempDir b("/dev/shm");
    struct stat sa {}, sb {};
    if (!b.ok() || ::stat(a.path().c_str(), &sa) != 0 || ::stat(b.path().c_str(), &sb) != 0 ||
        sa.st_dev == sb.st_dev) {
        GTEST_SKIP() << "no second file system to move across";
    }
    std::string big(3 * 65536 + 17, 'x');
    std::ofstream(b / "song") << big;
    ASSERT_TRUE(MoveFileReplace(b / "song", a / "to"));
    EXPECT_EQ(ReadAll(a / "to"), big);
    EXPECT_FALSE(PathExists(b / "song"));
}

// A move to a free name never replaces what stands there, a dangling link
// included (it would be followed by nobody, but it is a name taken).
TEST(PlatformFile, MoveWithoutReplaceLeavesATakenNameAlone) {
    qvtest::TempDir a;
    ASSERT_TRUE(a.ok());
    std::ofstream(a / "from") << "new";
    std::ofstream(a / "taken") << "theirs";
    ASSERT_EQ(::symlink((a / "nowhere").c_str(), (a / "link").c_str()), 0);
    for (const char* szTo : {"taken", "link"}) {
        errno = 0;
        EXPECT_FALSE(MoveFileNoReplace(a / "from", a / szTo)) << szTo;
        EXPECT_EQ(errno, EEXIST) << szTo;
    }
    EXPECT_EQ(ReadAll(a / "taken"), "theirs");
    EXPECT_FALSE(PathExists(a / "nowhere"));
    ASSERT_TRUE(MoveFileNoReplace(a / "from", a / "free"));
    EXPECT_EQ(ReadAll(a / "free"), "new");
    EXPECT_FALSE(PathExists(a / "from"));
}

// What the sync hook saw: each synced folder, and whether the moved file was
// under its new name by then.
struct SSyncSeen {
    ino_t ino;
    bool bTargetThere;
};
std::mutex g_syncLock;
std::vector<SSyncSeen> g_syncedFolders;
std::string g_syncTarget;

void RecordFolderSync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::lock_guard<std::mutex> guard(g_syncLock);
    g_syncedFolders.push_back({st.st_ino, ::access(g_syncTarget.c_str(), F_OK) == 0});
}

TEST(PlatformFile, MoveSyncsTheTargetFolderOnceTheNameIsInPlace) {
    qvtest::TempDir a;
    ASSERT_TRUE(a.ok());
    qvtest::TempDir shm("/dev/shm");
    struct SCase {
        const char* szName;
        std::string from;
    };
    std::vector<SCase> cases = {{"same file system", a / "from"}};
    struct stat sa {}, sb {};
    if (shm.ok() && ::stat(a.path().c_str(), &sa) == 0 && ::stat(shm.path().c_str(), &sb) == 0 &&
        sa.st_dev != sb.st_dev)
        cases.push_back({"across file systems", shm / "from"});
    ASSERT_TRUE(CreateDirectory(a / "sub"));
    struct stat sub {};
    ASSERT_EQ(::stat((a / "sub").c_str(), &sub), 0);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        std::ofstream(c.from) << "song";
        {
            std::lock_guard<std::mutex> guard(g_syncLock);
            g_syncedFolders.clear();
            g_syncTarget = a / "sub/to";
        }
        ::unlink(g_syncTarget.c_str());
        SetSyncHook(&RecordFolderSync);
        const bool bMoved = MoveFileReplace(c.from, a / "sub/to");
        SetSyncHook(nullptr);
        ASSERT_TRUE(bMoved);
        std::lock_guard<std::mutex> guard(g_syncLock);
        bool bSynced = false;
        for (const SSyncSeen& seen : g_syncedFolders)
            bSynced = bSynced || (seen.ino == sub.st_ino && seen.bTargetThere);
        EXPECT_TRUE(bSynced);
    }
}

TEST(PlatformFile, ExecutableDirectoryEndsWithSlash) {
    std::string dir = ExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(ExecutablePath().rfind(dir, 0), 0u);
}
