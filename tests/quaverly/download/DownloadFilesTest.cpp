// The files of the download side: task files, blacklists and upgrade
// signatures, read and written without the engine.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MinisignTool.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/download/TMIBlackList.h"
#include "quaverly/download/UpgradeSignature.h"
#include "support/TempDir.h"

namespace {

using qvtest::SlurpFile;

void WriteBytes(const std::string& APath, const std::string& AData) {
    std::ofstream out(APath, std::ios::binary | std::ios::trunc);
    out.write(AData.data(), static_cast<std::streamsize>(AData.size()));
}

std::unique_ptr<stTaskInfo_t> SampleRecord() {
    std::unique_ptr<stTaskInfo_t> p(new stTaskInfo_t{});
    stTaskBasicProfile_t& b = p->stBasicProfile;
    b.nTaskID = 5;
    b.uiTaskSeq = 6;
    b.uiGUITaskID = 7;
    std::strcpy(b.sOriginalURL, "http://127.0.0.1/a.mp3");
    std::strcpy(b.sTargetFileName, "a.mp3");
    p->stProxyProfile.nAuthType = 1;
    std::strcpy(p->stProxyProfile.sProxyUser, "user");
    std::strcpy(p->stProxyProfile.sProxyPassword, "secret");
    return p;
}

// The task file holds the struct byte for byte as it lies in memory, so a change to a member's
// size, order or packing in stTaskInfo_t changes the file format.
std::string Record(const stTaskInfo_t& ARecord) {
    return std::string(reinterpret_cast<const char*>(&ARecord), sizeof ARecord);
}

// Offset of the password in a saved file: one tag byte and two value bytes for the version number
// come first, then the raw record.
constexpr size_t kPasswordAt =
    3 + offsetof(stTaskInfo_t, stProxyProfile) + offsetof(stProxyProfile_t, sProxyPassword);

// Gives each test its own folder and a manager whose password callback answers "configured". The
// sample record holds "secret" instead, so a test can tell whether a loaded password came from the
// file or from the callback.
struct TaskFile : ::testing::Test {
    qvtest::TempDir dir;
    std::unique_ptr<TGUIDGTaskManager> manager;
    void SetUp() override {
        TDGTaskManagerEnv env;
        env.ProxyPassword = [] { return std::string("configured"); };
        manager = std::make_unique<TGUIDGTaskManager>(dir / "tasks", 5, nullptr, env);
    }
};

TEST_F(TaskFile, WritesTheLayoutWithThePasswordZeroed) {
    auto rec = SampleRecord();
    TGUIDGTask task(manager.get(), *rec);
    const std::string path = dir / "tasks/a.mp3.tsk";
    // The two stop reasons force different integer widths. -2 fits one signed byte and is written
    // as 02 FE; 1001 is 0x03E9, needs two bytes and is written as 03 E9 03, low byte first. The
    // trailer is thus 7 or 8 bytes long.
    for (int32_t reason : {-2, 1001}) {
        task.FStopReason = reason;
        ASSERT_TRUE(task.SaveToFile(path));
        std::string data = SlurpFile(path);
        // The trailer holds 08 for a false FIsUpgradeTask, 02 01 for FUpgradeMode 1, the stop
        // reason, and 02 00 for FTaskType 0. The explicit lengths are needed because the last byte
        // is zero and a plain literal would end before it.
        const std::string tail = reason == -2 ? std::string("\x08\x02\x01\x02\xFE\x02\x00", 7)
                                              : std::string("\x08\x02\x01\x03\xE9\x03\x02\x00", 8);
        ASSERT_EQ(data.size(), 3 + sizeof(stTaskInfo_t) + tail.size());
        EXPECT_EQ(data.substr(0, 3), "\x03\xB9\x0B");
        EXPECT_EQ(data.substr(3 + sizeof(stTaskInfo_t)), tail);
        EXPECT_EQ(data.substr(kPasswordAt, 65), std::string(65, '\0'));
        EXPECT_EQ(data.find("secret"), std::string::npos);
        EXPECT_NE(data.find("user"), std::string::npos);
    }
    // The task keeps its password in memory: the engine still needs it.
    EXPECT_STREQ(task.TaskInfo().stProxyProfile.sProxyPassword, "secret");
}

TEST_F(TaskFile, ReadsAnyIntegerFormAndClosesTextsAndTakesTheConfiguredPassword) {
    auto rec = SampleRecord();
    // Every text field filled to its end: no terminator inside the field.
    std::memset(rec->stBasicProfile.sOriginalURL, 'u', sizeof rec->stBasicProfile.sOriginalURL);
    std::memset(rec->stBasicProfile.sTargetFileName, 'n',
                sizeof rec->stBasicProfile.sTargetFileName);
    const std::string path = dir / "x.tsk";
    // The version 3001 is stored here with tag 04 and four bytes, a wider form than the writer
    // picks. The reader must go by the tag, since the record now starts after 5 bytes instead of
    // 3. The trailer stands for true, 0, 1001 and 1, in the order of the fields checked below.
    WriteBytes(path, std::string("\x04\xB9\x0B\x00\x00", 5) + Record(*rec) +
                         std::string("\x09\x02\x00\x03\xE9\x03\x02\x01", 8));
    TGUIDGTask task(manager.get());
    ASSERT_TRUE(task.LoadFromFile(path));
    const stTaskInfo_t& got = task.TaskInfo();
    EXPECT_EQ(got.stBasicProfile.nTaskID, 0);
    EXPECT_EQ(got.stBasicProfile.uiTaskSeq, 0u);
    EXPECT_EQ(got.stBasicProfile.uiGUITaskID, 0u);
    // The expected lengths depend on the field sizes in stTaskBasicProfile_t. Without a forced
    // terminator the text would run on into the neighbouring field, as the file supplies no zero
    // byte there.
    EXPECT_EQ(task.OriginalURL(), std::string(1024, 'u'));
    EXPECT_EQ(task.TargetFileName(), std::string(198, 'n'));
    EXPECT_STREQ(got.stProxyProfile.sProxyPassword, "configured");
    EXPECT_TRUE(task.FIsUpgradeTask);
    EXPECT_EQ(task.FUpgradeMode, 0);
    EXPECT_EQ(task.FStopReason, 1001);
    EXPECT_EQ(task.FTaskType, 1);
    EXPECT_EQ(task.TaskFileName(), path);

    // Without authentication a password left in an old file is not kept.
    rec->stProxyProfile.nAuthType = 0;
    WriteBytes(path, std::string("\x03\xB9\x0B", 3) + Record(*rec) +
                         std::string("\x08\x02\x01\x02\xFE\x02\x00", 7));
    TGUIDGTask plain(manager.get());
    ASSERT_TRUE(plain.LoadFromFile(path));
    EXPECT_STREQ(plain.TaskInfo().stProxyProfile.sProxyPassword, "");
}

TEST_F(TaskFile, RefusesOldVersionsShortFilesAndBadValues) {
    auto rec = SampleRecord();
    const std::string good = Record(*rec);
    const std::string trailer("\x08\x02\x01\x02\xFE\x02\x00", 7);
    // Apart from the empty file, each case damages one thing, so that a refusal has a single
    // cause. The cut at 5000 bytes lies inside the record only while stTaskInfo_t is larger than
    // that. The bad tag puts 05 in place of the 02 before the upgrade mode.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"version 3000", std::string("\x03\xB8\x0B", 3) + good + trailer},
        {"version 0", std::string("\x02\x00", 2) + good + trailer},
        {"cut inside the record", std::string("\x03\xB9\x0B", 3) + good.substr(0, 5000)},
        {"cut before the trailer", std::string("\x03\xB9\x0B", 3) + good + trailer.substr(0, 3)},
        {"bad integer tag",
         std::string("\x03\xB9\x0B", 3) + good + std::string("\x08\x05\x01\x02\xFE\x02\x00", 7)},
        {"empty", std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(dir / "bad.tsk", c.bytes);
        TGUIDGTask task(manager.get());
        EXPECT_FALSE(task.LoadFromFile(dir / "bad.tsk"));
    }
    TGUIDGTask missing(manager.get());
    EXPECT_FALSE(missing.LoadFromFile(dir / "none.tsk"));
    // A running task is never overwritten from a file.
    WriteBytes(dir / "ok.tsk", std::string("\x03\xB9\x0B", 3) + good + trailer);
    TGUIDGTask running(manager.get(), *rec);
    running.FCurrentStatus = tsRunning;
    EXPECT_FALSE(running.LoadFromFile(dir / "ok.tsk"));
}

TEST_F(TaskFile, TargetNamesThatLeaveTheFolderGetNoFile) {
    for (const char* name : {"../escape.mp3", "a/b.mp3", "a\\b.mp3", "..", "bell\x07.mp3"}) {
        SCOPED_TRACE(name);
        auto rec = SampleRecord();
        std::strcpy(rec->stBasicProfile.sTargetFileName, name);
        TGUIDGTask task(manager.get(), *rec);
        EXPECT_FALSE(task.SaveTaskFile());
        EXPECT_TRUE(task.TaskFileName().empty());
    }
    // The task folder is dir/tasks, so "../escape.mp3" with ".tsk" added would land here.
    EXPECT_FALSE(std::ifstream(dir / "escape.mp3.tsk").good());
}

// --- blacklists ---------------------------------------------------------------

TMIKey Key(uint8_t AFill) {
    TMIKey k;
    k.fill(AFill);
    return k;
}

TEST(BlackList, EntriesRoundTripThroughTheLocalFile) {
    qvtest::TempDir dir;
    // The link holds the separator "::" itself. The reader may therefore split a line at its first
    // two separators only and must take the rest as the link.
    const std::string url = "http://h/x::y?a=1";
    {
        TMIBlackListManager lists(dir.path());
        ASSERT_TRUE(lists.Open());
        EXPECT_TRUE(lists.AddToLocal(Key(0xAB), "MIMusic", url, "song"));
        const std::string once = SlurpFile(dir / "localblacklist.dat");
        EXPECT_EQ(once, "ABABABABABABABABABABABABABABABABABABABAB::MIMusic(song)::" + url + "\r\n");
        // A second add of the same entry writes nothing.
        EXPECT_FALSE(lists.AddToLocal(Key(0xAB), "mimusic", url, "SONG"));
        EXPECT_EQ(SlurpFile(dir / "localblacklist.dat"), once);
    }
    TMIBlackListManager again(dir.path());
    ASSERT_TRUE(again.Open());
    EXPECT_TRUE(again.IsBlackListed(Key(0xAB), "MIMusic", url, "song"));
    // Class names fold case; URLs and keys do not.
    EXPECT_TRUE(again.IsBlackListed(Key(0xAB), "mimusic", url, "SONG"));
    EXPECT_FALSE(again.IsBlackListed(Key(0xAB), "MIMusic", "HTTP://h/x::y?a=1", "song"));
    EXPECT_FALSE(again.IsBlackListed(Key(0xAC), "MIMusic", url, "song"));
}

TEST(BlackList, SystemEntriesCountAndDamagedLinesAreSkipped) {
    qvtest::TempDir dir;
    const std::string key = std::string(40, '1');
    // Only two of these lines count. The comment is skipped although it holds separators, as are
    // the empty line and the one with a single separator. The last entry has no line end and must
    // still load.
    WriteBytes(dir / "systemblacklist.dat",
               "# a comment::with::separators\r\n"
               "\r\n" +
                   key + "::Def(f)::http://sys/1\r\n" + key + "::only one separator\n" + key +
                   "::Def(f)::http://sys/2");
    // A read-only local file without a final line end still takes an entry on its own line.
    WriteBytes(dir / "localblacklist.dat", key + "::Def(f)::http://loc/1");
    ::chmod((dir / "localblacklist.dat").c_str(), 0444);
    TMIBlackListManager lists(dir.path());
    ASSERT_TRUE(lists.Open());
    EXPECT_EQ(lists.System().Count(), 2);
    TMIKey k;
    HexStrToMIKey(key, k);
    EXPECT_TRUE(lists.IsBlackListed(k, "Def", "http://sys/1", "f"));
    EXPECT_TRUE(lists.IsBlackListed(k, "Def", "http://sys/2", "f"));
    EXPECT_TRUE(lists.IsBlackListed(k, "Def", "http://loc/1", "f"));
    EXPECT_TRUE(lists.AddToLocal(k, "Def", "http://loc/2", "f"));
    // The old last line gets its missing line end before the new entry is added; otherwise both
    // would read back as one entry with a joined link.
    EXPECT_EQ(SlurpFile(dir / "localblacklist.dat"),
              key + "::Def(f)::http://loc/1\r\n" + key + "::Def(f)::http://loc/2\r\n");
    TMIBlackListManager reread(dir.path());
    ASSERT_TRUE(reread.Open());
    EXPECT_EQ(reread.Local().Count(), 2);
}

// A disk that fills up in the middle of the line: no part of it stays behind
// to be read back as an entry with a cut URL.
TEST(BlackList, AnAppendThatFailsHalfwayLeavesNoPartOfItsLine) {
    qvtest::TempDir dir;
    const std::string first = std::string(40, '1') + "::Def(f)::http://loc/1\r\n";
    WriteBytes(dir / "localblacklist.dat", first);
    TMIBlackListManager lists(dir.path());
    ASSERT_TRUE(lists.Open());
    TMIKey k;
    HexStrToMIKey(std::string(40, '2'), k);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. When the
    // signal is ignored the write fails with EFBIG instead, which is the error this test needs.
    sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes. The hard limit stays, as a process without privileges could not
    // raise it again afterwards.
    rlimit small = old;
    // The first line has 64 bytes, so the limit is 124. The new line needs 88: 40 for the key, 10
    // for the class part with its separators, 36 for the link and 2 for the line end. It would be
    // cut after 10 characters of the link, enough to look like an entry.
    small.rlim_cur = first.size() + 60;  // room for the key and a part of the URL
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The answer is kept and judged later, because a failed ASSERT here would leave the test with
    // the limit and the ignored signal still in force for the tests after it.
    const bool bAdded = lists.AddToLocal(k, "Def", "http://loc/a-rather-long-address.mp3", "f");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(bAdded);  // known for the rest of the run
    EXPECT_TRUE(lists.IsBlackListed(k, "Def", "http://loc/a-rather-long-address.mp3", "f"));
    EXPECT_EQ(SlurpFile(dir / "localblacklist.dat"), first);
    TMIBlackListManager reread(dir.path());
    ASSERT_TRUE(reread.Open());
    EXPECT_EQ(reread.Local().Count(), 1);
}

// A link as the metadata server sent it, whatever it holds, reads back as
// that one entry: a line break in it makes no second entry of another
// song's link. Plain links are written as before, and a '%' in an older
// line's link is the link's own.
TEST(BlackList, ALinkHoldingLineBreaksOrControlBytesReadsBackAsItsOwnEntry) {
    const std::string other = std::string(40, '2');
    const std::string injected = other + "::MI_Music(SongDownloadURL)::http://good/2.mp3";
    // The first three links put each kind of line break before text that has the form of a
    // complete entry. The fourth needs its length of 17 given because of the zero byte inside. The
    // sixth holds a literal "%0A", which must not come back as a line feed.
    const std::string links[] = {
        "http://bad/1.mp3\r\n" + injected,
        "http://bad/1.mp3\n" + injected,
        "http://bad/1.mp3\r" + injected,
        std::string("http://bad/1\0.mp3", 17),
        "http://bad/1.mp3\r",
        "http://bad/1.mp3\t%0A\x7f",
        "http://bad::1.mp3::\n::",
        "\n",
    };
    for (const std::string& link : links) {
        SCOPED_TRACE(::testing::PrintToString(link));
        qvtest::TempDir dir;
        TMIKey k, o;
        HexStrToMIKey(std::string(40, '1'), k);
        HexStrToMIKey(other, o);
        {
            TMIBlackListManager lists(dir.path());
            ASSERT_TRUE(lists.Open());
            ASSERT_TRUE(lists.AddToLocal(k, "MI_Music", link, "SongDownloadURL"));
            ASSERT_TRUE(lists.AddToLocal(k, "MI_Music", "http://plain/1.mp3", "SongDownloadURL"));
        }
        const std::string text = SlurpFile(dir / "localblacklist.dat");
        // A line as an older program wrote it.
        const std::string older = std::string(40, '1') + "::Def(f)::http://h/a%0Ab%25.mp3\r\n";
        WriteBytes(dir / "localblacklist.dat", text + older);
        // Two entries were added, so two line feeds are expected; a third would mean that one from
        // the link reached the file raw.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
        EXPECT_NE(text.find("\r\n" + std::string(40, '1') +
                            "::MI_Music(SongDownloadURL)::http://plain/1.mp3\r\n"),
                  std::string::npos)
            << text;
        TMIBlackListManager reread(dir.path());
        ASSERT_TRUE(reread.Open());
        EXPECT_EQ(reread.Local().Count(), 3);
        // The "%0A" and "%25" of the older line must come back letter for letter, so the reader
        // has to tell such a line from one whose link was encoded.
        EXPECT_TRUE(reread.IsBlackListed(k, "Def", "http://h/a%0Ab%25.mp3", "f"));
        EXPECT_TRUE(reread.IsBlackListed(k, "MI_Music", link, "SongDownloadURL"));
        EXPECT_TRUE(reread.IsBlackListed(k, "MI_Music", "http://plain/1.mp3", "SongDownloadURL"));
        EXPECT_FALSE(reread.IsBlackListed(o, "MI_Music", "http://good/2.mp3", "SongDownloadURL"));
    }
}

// --- upgrade signatures -----------------------------------------------------------

struct Signature : ::testing::Test {
    qvtest::TempDir dir;
    std::string publicKey;
    std::string otherKey;
    void SetUp() override {
        publicKey = qvtest::MakeMinisignKeys(dir.path(), "pub");
        otherKey = qvtest::MakeMinisignKeys(dir.path(), "other");
        ASSERT_FALSE(publicKey.empty());
        ASSERT_FALSE(otherKey.empty());
        WriteBytes(dir / "pkg.bin", std::string(100000, 'p'));
    }
};

TEST_F(Signature, AcceptsPrehashedAndLegacySignaturesOfTheKeyOnly) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        std::string sig =
            qvtest::MinisignSign(dir.path(), "pub", dir / "pkg.bin", dir / "pkg.bin.sig", legacy);
        ASSERT_FALSE(sig.empty());
        TMinisignSignature parsed;
        ASSERT_TRUE(ParseMinisignSignature(sig, parsed));
        EXPECT_EQ(parsed.Prehashed, !legacy);
        EXPECT_EQ(parsed.TrustedComment, "quaverly upgrade");
        EXPECT_TRUE(VerifyMinisignFile(dir / "pkg.bin", sig, publicKey));
        // The key file's two lines are accepted as well as its key line.
        EXPECT_TRUE(VerifyMinisignFile(dir / "pkg.bin", sig, SlurpFile(dir / "pub.pub")));
        EXPECT_FALSE(VerifyMinisignFile(dir / "pkg.bin", sig, otherKey));

        std::string tampered = sig;
        // One letter changes and the length stays. The signature over the file still fits, so only
        // minisign's second signature, which covers the trusted comment, can reveal it.
        tampered.replace(tampered.find("quaverly upgrade"), 8, "Quaverly");
        EXPECT_FALSE(VerifyMinisignFile(dir / "pkg.bin", tampered, publicKey)) << "trusted comment";
        // The size stays at 100000 bytes and only the last one differs, so comparing the size or
        // the start alone would not notice.
        WriteBytes(dir / "changed.bin", std::string(99999, 'p') + "q");
        EXPECT_FALSE(VerifyMinisignFile(dir / "changed.bin", sig, publicKey));
        EXPECT_FALSE(VerifyMinisignFile(dir / "missing.bin", sig, publicKey));
    }
}

TEST_F(Signature, MalformedTextsAreRefused) {
    std::string sig =
        qvtest::MinisignSign(dir.path(), "pub", dir / "pkg.bin", dir / "pkg.bin.sig", false);
    // The texts fail at different points: nothing at all, the first line only, half of a real
    // signature, and four lines with too little data. In the last one the base64 gives 2 and 3
    // bytes, while an Ed25519 signature alone has 64.
    const std::string lines[] = {"", "untrusted comment: x", sig.substr(0, sig.size() / 2),
                                 "untrusted comment: x\nRWQ=\ntrusted comment: t\nAAAA\n"};
    for (const std::string& text : lines) {
        TMinisignSignature parsed;
        EXPECT_FALSE(ParseMinisignSignature(text, parsed));
        EXPECT_FALSE(VerifyMinisignFile(dir / "pkg.bin", text, publicKey));
    }
    TMinisignPublicKey key;
    EXPECT_FALSE(ParseMinisignPublicKey("", key));
    EXPECT_FALSE(ParseMinisignPublicKey(publicKey.substr(1), key));
    // A real signature must be refused as well when there is no key; an empty key must not mean
    // that the check is skipped.
    EXPECT_FALSE(VerifyMinisignFile(dir / "pkg.bin", sig, ""));
}

}  // namespace
