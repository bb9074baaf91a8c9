// Program download tasks on the real engine: task files, the running limit,
// restarts, refused and already-downloaded URLs.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "DownloadEngineFixture.h"
#include "MetadataFixture.h"
#include "support/GbkNames.h"
#include "quaverly/download/TDGTaskSubscriberContext.h"
#include "quaverly/download/TTLVMessage.h"
#include "platform/PlatformFile.h"

namespace {

using namespace qvtest;

// Adds nothing to the fixture; it only gives these tests their suite name. GoogleTest builds a new
// object for each test, so no directory, server, manager or recorded call carries over from one to
// the next.
struct DGTaskManager : DownloadEngineFixture {};

// Follows one task from its create answer to its removal. The task file exists only between those
// two points, so its contents are read in the middle, before the events that end the task are
// handed over.
TEST_F(DGTaskManager, CreateAnswerWritesTheTaskFileAndTheFinishedTaskLeavesWithIt) {
    const std::string src = SourceBytes(300000, 1);
    http.SetRoute("/a.bin", SHttpResponse::Ok(SHttpBody::Bytes(src)));
    StartService();
    MakeManager(5);
    auto rec = Record(http.Url("/a.bin"), "a.bin");
    rec->stProxyProfile.nAuthType = 1;
    std::strcpy(rec->stProxyProfile.sProxyUser, "user");
    std::strcpy(rec->stProxyProfile.sProxyPassword, "secret");
    TGUIDGTask* task = manager->CreateDGTask(*rec, true, true);
    ASSERT_NE(task, nullptr);
    const int32_t slot = task->GetGUISeq();
    EXPECT_EQ(slot, 1);
    const std::string taskFile = dir / "tasks/a.bin.tsk";
    // Pump tests the condition after each event it hands over, so it returns while the task file
    // is still there. The later events, which end the task and delete the file, stay in the
    // engine's queue until the second Pump.
    ASSERT_TRUE(Pump([&] { return Exists(taskFile); }));

    const std::string data = ReadAll(taskFile);
    // The file is 3 leading bytes, the raw record and 7 trailing bytes, so this size fixes
    // sizeof(stTaskInfo_t) at 109202 - 10 = 109192. A changed field or padding in the record
    // breaks the check, as it would break reading task files already on disk.
    ASSERT_EQ(data.size(), 109202u);
    EXPECT_EQ(data.substr(0, 3), "\x03\xB9\x0B");
    EXPECT_EQ(data.substr(3 + sizeof(stTaskInfo_t)),
              std::string("\x08\x02\x01\x02\xFE\x02\x00", 7));
    // Offset of the password inside the file: the 3 leading bytes, then the profile within the
    // record, then the field within the profile. All 65 bytes there must be zero, and the search
    // after it covers the rest of the file, where a copy in another field would show up.
    const size_t passwordAt =
        3 + offsetof(stTaskInfo_t, stProxyProfile) + offsetof(stProxyProfile_t, sProxyPassword);
    EXPECT_EQ(data.substr(passwordAt, 65), std::string(65, '\0'));
    EXPECT_EQ(data.find("secret"), std::string::npos);

    // Waits on the slot number instead of the pointer, because the manager has let go of the task
    // once the slot reads empty. Nothing after this line uses the task pointer.
    ASSERT_TRUE(Pump([&] { return manager->GetTask(slot) == nullptr; }));
    EXPECT_EQ(ReadAll(dir / "music/a.bin"), src);
    EXPECT_FALSE(Exists(taskFile));
    // The whole log is compared, so a second start or stop notice, or the two in the other order,
    // fails as well as a missing one.
    EXPECT_EQ(factory.calls.log, (std::vector<std::string>{"started", "stopped"}));
    EXPECT_EQ(ReadAll(dir / "engine.log").find("secret"), std::string::npos);
}

// Songs named "<singer>_<song>" with characters whose second byte is '\' or
// '|', each into a folder of its singer's name: each gets its task file
// while it runs and ends identical under its own name there.
TEST_F(DGTaskManager, NamesWithASeparatorAsSecondByteGetTheirTaskFileAndTheirFileWhole) {
    const std::vector<std::string>& names = SecondByteSeparatorNames();
    StartService();
    // The limit equals the number of tasks, so none of them is queued and all the task files can
    // be present during the same stretch of time.
    MakeManager(static_cast<int32_t>(names.size()));
    // Takes the next name in the list, wrapping at the end, so with two or more names folder and
    // song differ and a mix-up between them shows in the path. These strings are GBK, as the
    // record wants them; paths given to the file helpers go through GbkToUtf8 first.
    auto singer = [&](size_t i) { return names[(i + 1) % names.size()]; };
    auto fileOf = [&](size_t i) { return singer(i) + "_" + names[i] + ".mp3"; };
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string route = "/" + std::to_string(i) + ".mp3";
        // Each body has its own seed, so two downloads written to each other's files would not
        // compare equal. At 40000 bytes a second the 120000 bytes take about three seconds, which
        // leaves time to see the task file.
        SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(SourceBytes(120000, static_cast<uint32_t>(i + 20))));
        slow.m_nBytesPerSecond = 40000;
        http.SetRoute(route, slow);
        auto rec = Record(http.Url(route), fileOf(i));
        // The singer's folder, without a separator after it.
        std::snprintf(rec->stBasicProfile.sTargetFilePath, sizeof rec->stBasicProfile.sTargetFilePath,
                      "%s", (dir / "music/" + singer(i)).c_str());
        ASSERT_NE(manager->CreateDGTask(*rec, false, true), nullptr);
    }
    // Each task file is there while its download runs.
    std::set<size_t> seen;
    // The set collects sightings over many polls, so the task files need not all exist at one
    // instant. This is an EXPECT, so if one is missed the finished downloads are still checked
    // below.
    EXPECT_TRUE(Pump([&] {
        for (size_t i = 0; i < names.size(); ++i)
            if (Exists(dir / kitholm::GbkToUtf8("tasks/" + fileOf(i) + ".tsk"))) seen.insert(i);
        return seen.size() == names.size();
    })) << seen.size() << " task files seen";
    ASSERT_TRUE(Pump([&] { return TaskCount() == 0; }));
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(kitholm::GbkToUtf8(fileOf(i)));
        EXPECT_EQ(ReadAll(dir / kitholm::GbkToUtf8("music/" + singer(i) + "/" + fileOf(i))),
                  SourceBytes(120000, static_cast<uint32_t>(i + 20)));
        EXPECT_FALSE(Exists(dir / kitholm::GbkToUtf8("tasks/" + fileOf(i) + ".tsk")));
    }
}

// With a limit of 2, the third of three slow downloads has to wait. Each needs about ten seconds
// (400000 bytes at 40000 a second), so neither of the first two should finish by itself and free a
// place before the test stops one.
TEST_F(DGTaskManager, LimitQueuesTheThirdTaskUntilADeleteAnswer) {
    for (const char* path : {"/1", "/2", "/3"}) {
        SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(SourceBytes(400000, path[1])));
        slow.m_nBytesPerSecond = 40000;
        http.SetRoute(path, slow);
    }
    StartService();
    MakeManager(2);
    TGUIDGTask* t[3];
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i + 1);
        t[i] = manager->CreateDGTask(*Record(http.Url("/" + n), n + ".bin"), false, true);
        ASSERT_NE(t[i], nullptr);
    }
    // A queued task is still a created one: the call returned a task and it has a slot, but it is
    // not running. The hit count below confirms that the server got no request for it.
    EXPECT_TRUE(t[2]->FQueued);
    EXPECT_FALSE(t[2]->IsRunning());
    const int32_t firstSlot = t[0]->GetGUISeq();
    ASSERT_TRUE(Pump(
        [&] { return t[0]->FCurrentStatus == tsRunning && t[1]->FCurrentStatus == tsRunning; }));
    EXPECT_EQ(http.HitCount("/3"), 0u);

    // An answer naming another engine task in the same slot is dropped.
    stEventOutputInfo_t stale{};
    // Slot and sequence number match the first task and only the engine's task number is one too
    // high, so that number alone must make the manager ignore the answer. Were it accepted, the
    // first task would count as stopped and the queued one would take its place.
    stale.uiEventCode = ET_STOP_TASK_RSP;
    stale.uiGUITaskID = static_cast<uint32_t>(firstSlot);
    stale.nTaskID = t[0]->TaskInfo().stBasicProfile.nTaskID + 1;
    stale.uiTaskSeq = t[0]->TaskInfo().stBasicProfile.uiTaskSeq;
    manager->OnProcessDGTaskGUIEvent(ET_STOP_TASK_RSP, 0, stale);
    EXPECT_EQ(t[0]->FDesiredStatus, tsRunning);
    EXPECT_TRUE(t[2]->FQueued);

    // Stop only sends the request; the place becomes free when the engine's answer has been handed
    // over by Pump. From then on the first task is looked up by its slot and its pointer is left
    // alone.
    ASSERT_TRUE(t[0]->Stop());
    ASSERT_TRUE(Pump([&] { return manager->GetTask(firstSlot) == nullptr; }));
    EXPECT_FALSE(t[2]->FQueued);
    EXPECT_TRUE(t[2]->IsRunning());
    ASSERT_TRUE(Pump([&] { return t[2]->FCurrentStatus == tsRunning; }));
    // Waits on the server's counter alone, so plain WaitUntil is enough and no further engine
    // events are handed to the manager here.
    EXPECT_TRUE(WaitUntil([&] { return http.HitCount("/3") > 0; }));
}

// Plays a program exit in the middle of a download: the manager goes first, then the service, and
// both are made anew over the same directory. At 100000 bytes a second the 600000 bytes last about
// six seconds, so the exit falls inside the download.
TEST_F(DGTaskManager, FreedManagerKeepsTaskFilesAndReloadedTasksResumeStopped) {
    const std::string src = SourceBytes(600000, 9);
    SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(src));
    slow.m_nBytesPerSecond = 100000;
    http.SetRoute("/big.bin", slow);
    StartService();
    MakeManager(5);
    TGUIDGTask* task = manager->CreateDGTask(*Record(http.Url("/big.bin"), "big.bin"), false, true);
    ASSERT_NE(task, nullptr);
    // Mid-download: running, and its file information recorded.
    ASSERT_TRUE(Pump([&] {
        // Running alone is not enough: the nonzero download status shows that the file information
        // has reached the record too. Without it the exit could come before there is anything to
        // resume from.
        return task->FCurrentStatus == tsRunning && task->TaskInfo().stBasicProfile.eDownloadStatus != 0;
    }));
    // Freeing the manager is not the same as deleting its tasks: the task file must outlive it,
    // since LoadTasks has nothing else to rebuild the task from. The task pointer is not used
    // after this.
    manager.reset();
    EXPECT_TRUE(Exists(dir / "tasks/big.bin.tsk"));
    // The program ends and starts again.
    StopService();
    StartService();
    MakeManager(5);
    manager->LoadTasks();
    ASSERT_EQ(TaskCount(), 1u);
    TGUIDGTask* loaded = manager->GetTask(1);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->FCurrentStatus, tsStopped);
    EXPECT_EQ(loaded->FDesiredStatus, tsStopped);
    // The engine's task number and sequence belong to the earlier service run and mean nothing to
    // the new one, so loading clears them. The slot number is given out again by the new manager,
    // starting at 1.
    EXPECT_EQ(loaded->TaskInfo().stBasicProfile.nTaskID, 0);
    EXPECT_EQ(loaded->TaskInfo().stBasicProfile.uiTaskSeq, 0u);
    EXPECT_EQ(loaded->TaskInfo().stBasicProfile.uiGUITaskID, 1u);
    EXPECT_EQ(loaded->TaskFileName(), dir / "tasks/big.bin.tsk");
    // Loading leaves the task stopped, so an explicit Run is what starts it. Comparing the whole
    // file afterwards would reveal a gap or overlap where the two runs meet.
    ASSERT_TRUE(loaded->Run());
    ASSERT_TRUE(Pump([&] { return manager->GetTask(1) == nullptr; }));
    EXPECT_EQ(ReadAll(dir / "music/big.bin"), src);
    EXPECT_FALSE(Exists(dir / "tasks/big.bin.tsk"));
}

// The file information answer rewrites the task file, under the target's new
// name when the engine renamed it. A write that fails there (the disk full)
// leaves the record that was written before, as a crash at that moment
// would: the task is still resumed at the next start.
TEST_F(DGTaskManager, TheTaskFileStaysUntilItsReplacementIsWritten) {
    // The first two cases differ only in whether the write works, so they show which of the two
    // names survives. In the third, old and new task file are the same path, where writing
    // straight over the old record would destroy it.
    struct Case {
        const char* what;
        const char* route;
        const char* name;     // as the task is created
        const char* renamed;  // as the engine names it
        bool bWriteFails;
    } cases[] = {
        {"renamed, the write fails", "/one.mp3", "one", "one.mp3", true},
        {"renamed", "/two.mp3", "two", "two.mp3", false},
        {"same name, the write fails", "/three.mp3", "three.mp3", "three.mp3", true},
    };
    StartService();
    MakeManager(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        http.SetRoute(c.route, SHttpResponse::Ok(SHttpBody::Bytes(SourceBytes(50000, 4))));
        TGUIDGTask* task = manager->CreateDGTask(*Record(http.Url(c.route), c.name), false, true);
        ASSERT_NE(task, nullptr);
        const int32_t slot = task->GetGUISeq();
        const std::string before = dir / ("tasks/" + std::string(c.name) + ".tsk");
        const std::string after = dir / ("tasks/" + std::string(c.renamed) + ".tsk");
        // Every event up to the file information answer, which is kept.
        stEventOutputInfo_t info{};
        // Does by hand what Pump does, except that it holds back the file information answer
        // instead of passing it on. The limit on file size can then be set around that one call.
        // An empty queue returns false, which makes WaitUntil try again.
        ASSERT_TRUE(WaitUntil([&] {
            for (;;) {
                stEventOutputInfo_t ev{};
                Fetchery().GuiResponse(&ev, sizeof ev, 0);
                if (ev.uiEventCode == 0 || ev.nReturnCode == GUIFETCH_OUTPUTQUEUE) return false;
                if (ev.uiEventCode == ET_FILEINFO_COME) {
                    info = ev;
                    return true;
                }
                manager->OnProcessDGTaskGUIEvent(ev.uiEventCode, ev.nReturnCode, ev);
            }
        }));
        // The create answer, handed over in the loop above, has already written a record under the
        // first name. That is the record a failing rewrite must leave alone.
        ASSERT_TRUE(Exists(before));
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write returns an error instead, and that is the failure wanted here.
        sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered, so the process may raise it again afterwards. It applies
        // to the whole process, the engine's writes included, which is why it is lifted right
        // after the one call.
        rlimit small = old;
        // A task file has 109202 bytes and cannot be written whole under this limit, while the
        // 50000 bytes of the song stay well below it.
        small.rlim_cur = 100000;  // below a task file, above the song's files
        if (c.bWriteFails) {
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        manager->OnProcessDGTaskGUIEvent(info.uiEventCode, info.nReturnCode, info);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
        // The task takes the engine's name even if saving fails; only the path of its task file
        // stays behind. In the first case the target is then one.mp3 while the task file is still
        // one.tsk.
        EXPECT_EQ(task->TargetFileName(), c.renamed);
        const std::string kept = c.bWriteFails ? before : after;
        EXPECT_EQ(task->TaskFileName(), kept);
        // Reads the record back through a separate task object, so the checks see what is on disk
        // and not what the live task holds in memory.
        TGUIDGTask reread(manager.get());
        ASSERT_TRUE(reread.LoadFromFile(kept));
        EXPECT_EQ(reread.TargetFileName(), c.bWriteFails ? c.name : c.renamed);
        EXPECT_EQ(reread.OriginalURL(), http.Url(c.route));
        // The old path may be gone only in the second case, where two.tsk gives way to
        // two.mp3.tsk. In the first the write failed, and in the third both names are the same
        // path.
        EXPECT_EQ(Exists(before), c.bWriteFails || before == after);
        // Lets the task finish so that it deletes its task file. The file must go whichever of the
        // two names it ended up with, or it would be loaded as a task at the next start.
        ASSERT_TRUE(Pump([&] { return manager->GetTask(slot) == nullptr; }));
        EXPECT_FALSE(Exists(kept));
    }
}

TEST_F(DGTaskManager, UnreadableTaskFilesAreDroppedAndAReadOneKeepsItsName) {
    auto rec = Record("http://127.0.0.1:9/x.bin", "x.bin");
    // Nonzero numbers, so that the checks after loading can tell cleared or reassigned fields from
    // fields that were zero from the start.
    rec->stBasicProfile.nTaskID = 5;
    rec->stBasicProfile.uiTaskSeq = 6;
    rec->stBasicProfile.uiGUITaskID = 7;
    const std::string record(reinterpret_cast<const char*>(rec.get()), sizeof(stTaskInfo_t));
    const std::string trailer("\x08\x02\x01\x02\xFE\x02\x00", 7);
    MakeManager(5);
    // Right in length and trailer but different in the second byte, so the leading bytes alone
    // must lead to its rejection. The next file has the accepted leading bytes, but its record
    // stops after 4000 bytes.
    std::ofstream(dir / "tasks/old.tsk", std::ios::binary)
        << std::string("\x03\xB8\x0B", 3) + record + trailer;
    std::ofstream(dir / "tasks/cut.tsk", std::ios::binary)
        << std::string("\x03\xB9\x0B", 3) + record.substr(0, 4000);
    // A second accepted form, with five leading bytes instead of three before the same record and
    // trailer. The loader has to find the record at the right offset for each form.
    std::ofstream(dir / "tasks/kept.tsk", std::ios::binary)
        << std::string("\x04\xB9\x0B\x00\x00", 5) + record + trailer;
    ::mkdir((dir / "tasks/folder.tsk").c_str(), 0755);
    manager->LoadTasks();
    EXPECT_FALSE(Exists(dir / "tasks/old.tsk"));
    EXPECT_FALSE(Exists(dir / "tasks/cut.tsk"));
    // Counts one task out of four directory entries: two files are rejected and deleted, and the
    // folder whose name ends like a task file yields no task.
    ASSERT_EQ(TaskCount(), 1u);
    TGUIDGTask* task = manager->GetTask(1);
    EXPECT_EQ(task->TaskInfo().stBasicProfile.nTaskID, 0);
    EXPECT_EQ(task->TaskInfo().stBasicProfile.uiGUITaskID, 1u);
    // The task writes and deletes the file it came from, not one named after its target.
    ASSERT_TRUE(task->SaveTaskFile());
    EXPECT_FALSE(Exists(dir / "tasks/x.bin.tsk"));
    // The second argument asks for the task file to be deleted too. It has to go by the path the
    // task was loaded from, since no file named after the target was ever written.
    manager->DeleteTask(task, true);
    EXPECT_FALSE(Exists(dir / "tasks/kept.tsk"));
}

// Needs no service, as the tasks are never run; saving is called directly. The first half repeats
// a URL under another target name, the second repeats a target name under another URL, and only
// the repeated URL is refused.
TEST_F(DGTaskManager, KnownURLIsRefusedAndOneTargetNameKeepsTwoTaskFiles) {
    MakeManager(5);
    TGUIDGTask* first =
        manager->CreateDGTask(*Record("http://Host/Same.mp3", "same.mp3"), false, false);
    ASSERT_NE(first, nullptr);
    // Host and path differ from the first URL only in letter case, and the target name is a
    // different one, so the match must come from a comparison of URLs that ignores case.
    EXPECT_EQ(manager->CreateDGTask(*Record("http://host/same.MP3", "other.mp3"), false, false),
              nullptr);
    ASSERT_EQ(prompter.Prompts().size(), 1u);
    EXPECT_TRUE(Prompted("已经有名为same.mp3的下载任务正在下载当前链接对应的资源，下载任务取消!"));
    EXPECT_EQ(prompter.Prompts()[0].Caption, kitholm::Utf8ToGbk("友情提示"));
    EXPECT_EQ(TaskCount(), 1u);

    TGUIDGTask* second =
        manager->CreateDGTask(*Record("http://host/two.mp3", "same.mp3"), false, false);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(first->SaveTaskFile());
    ASSERT_TRUE(second->SaveTaskFile());
    EXPECT_EQ(first->TaskFileName(), dir / "tasks/same.mp3.tsk");
    // The second task file gets ~2 before its extension because same.mp3.tsk is taken. With one
    // shared path the later save would overwrite the first task's record, and deleting either task
    // would remove it for both.
    EXPECT_EQ(second->TaskFileName(), dir / "tasks/same.mp3~2.tsk");
    manager->DeleteTask(second, true);
    EXPECT_FALSE(Exists(dir / "tasks/same.mp3~2.tsk"));
    EXPECT_TRUE(Exists(dir / "tasks/same.mp3.tsk"));
}

TEST_F(DGTaskManager, AlreadyDownloadedAnswerTellsEveryOpenSubscriberAndRemovesTheTask) {
    http.SetRoute("/done.bin", SHttpResponse::Ok(SHttpBody::Bytes(SourceBytes(50000, 3))));
    StartService();
    MakeManager(5);
    TGUIDGTask* task =
        manager->CreateDGTask(*Record(http.Url("/done.bin"), "done.bin"), false, true);
    ASSERT_NE(task, nullptr);
    // The first task has to be gone before the URL is used again. Otherwise the second create
    // would be refused as a running duplicate and never reach the engine's own answer.
    ASSERT_TRUE(Pump([&] { return manager->GetTask(1) == nullptr; }));

    TGUIDGTask* again =
        manager->CreateDGTask(*Record(http.Url("/done.bin"), "done.bin"), false, true);
    ASSERT_NE(again, nullptr);
    const int32_t slot = again->GetGUISeq();
    std::vector<std::string> seen;
    TestSubscriber s1(manager.get(), seen, "s1"), s2(manager.get(), seen, "s2"),
        s3(manager.get(), seen, "s3");
    // Closes its subscription from inside the notification, so the manager's list changes while it
    // is being walked. The s2 entry in the log shows that the next subscriber is still reached.
    s1.closeInCallback = true;
    s1.Open(again);
    s2.Open(again);
    s3.Open(again);
    // Opened and closed before any event is handed over, so it must leave no trace in the log.
    s3.Close();
    ASSERT_TRUE(Pump([&] { return manager->GetTask(slot) == nullptr; }));
    const std::string saved = dir / "music/done.bin";
    // The failed create is also reported as a stop to whoever still follows the task.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"s1 exists " + saved, "s2 exists " + saved, "s2 stopped"}));
    EXPECT_TRUE(Prompted("当前您要下载的文件曾经下载过，保存为" + saved + "!"));
    EXPECT_FALSE(s1.IsOpened());
    EXPECT_EQ(s2.GetDGTask(), nullptr);
}

}  // namespace

namespace {

// Uses the engine's message builder on a 64-byte array owned by the test. Lengths are compared
// with bounds and not exact values: more than the 4 bytes of the number, then at least 5 more for
// the text, which leaves the size of the tags open.
TEST(TLVMessage, BuildsIntoTheCallersBufferAndRefusesWhatDoesNotFit) {
    ASSERT_NE(qvtest::Fetchery().tlv_CreateInstance, nullptr);
    uint8_t buffer[64] = {};
    TTLVMessage msg(qvtest::Fetchery());
    ASSERT_TRUE(msg.Init(sizeof buffer, buffer));
    EXPECT_TRUE(msg.SetTagUIntValue(1, 0x01020304));
    const int32_t afterUInt = msg.GetLength();
    EXPECT_GT(afterUInt, 4);
    EXPECT_TRUE(msg.SetTagStrValue(2, 5, "hello"));
    EXPECT_GE(msg.GetLength(), afterUInt + 5);
    // Finding the text in the test's own array shows that the message is built in place and not in
    // a buffer of the library.
    EXPECT_NE(std::string(reinterpret_cast<char*>(buffer), sizeof buffer).find("hello"),
              std::string::npos);
    // At 100 bytes the value is longer than the whole 64-byte buffer, so it must be refused
    // however much the earlier fields have used.
    const std::string big(100, 'x');
    EXPECT_FALSE(msg.SetTagStrValue(3, static_cast<uint32_t>(big.size()), big.data()));
}

// A song's download may end on any name its stem takes: the engine adds the
// server's extension or puts it in place of the name's own.
TEST(DownloadNames, ANameMeetsEveryNameItsStemMayTake) {
    // Four bytes in GBK, two for each character. The last row of the table cuts it after three, in
    // the middle of the second character, and that fragment must not pass for the same name.
    const std::string song = kitholm::Utf8ToGbk("誠實");
    struct Case {
        std::string held, candidate;
        bool meet;
    } cases[] = {
        {"Hello", "Hello", true},
        {"Hello.mp3", "Hello", true},
        {"Hello.mp3.dg!", "Hello", true},
        {"HELLO.MP3", "hello", true},
        {"Hello.lrc", "Hello.mp3", true},
        {"Hello", "Hello.Live", true},
        {"Hello(2).mp3", "Hello", false},
        {"HelloWorld.mp3", "Hello", false},
        {"Hello.mp3", "Hello(2)", false},
        {song + ".mp3", song, true},
        {song.substr(0, 3) + ".mp3", song, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held + " / " + c.candidate);
        EXPECT_EQ(DownloadNamesMeet(c.held, c.candidate), c.meet);
        // Tests the same pair the other way round, so each row also checks that the order of the
        // arguments makes no difference.
        EXPECT_EQ(DownloadNamesMeet(c.candidate, c.held), c.meet);
    }
    // Pairs of different characters that lowercasing byte by byte would make equal. In GBK, 丄 is
    // 81 41 and 乤 is 81 61, whose second bytes are the ASCII codes of A and a; case may be folded
    // only on single-byte letters.
    for (const auto& [a, b] : SecondByteCaseTwins())
        EXPECT_FALSE(DownloadNamesMeet(a + ".mp3", b)) << a << " / " << b;
}

// The store asks whether a record holds a new download's name only of the
// recorded names the candidate may meet, from its index: every name that
// meets it is among them, whatever its case, dots or characters.
TEST(DownloadNames, TheStoreFindsEveryRecordedNameACandidateMeets) {
    TempDir home;
    TTestHost host;
    TMetaInfoManager store(home.path(), &host);
    ASSERT_TRUE(store.InitAllMetaInfoDefines());
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    const std::string folder = home / "songs/", song = kitholm::Utf8ToGbk("誠實");
    const std::vector<std::string> names = {"Hello.mp3",
                                            "HELLO.lrc",
                                            "Hello(2).mp3",
                                            "HelloWorld.mp3",
                                            "hello.mp3.dg!",
                                            "Mr. X.mp3",
                                            "Mr",
                                            ".lrc",
                                            "a.b.c",
                                            song + ".mp3",
                                            "sub/Hello.mp3",
                                            "..",
                                            kitholm::Utf8ToGbk("丄.mp3")};
    int n = 0;
    for (const std::string& name : names) {
        TMIKey key{};
        const std::string title = "S" + std::to_string(n++);
        // A running title gives each record its own key, so the names sit in separate records.
        // With one key for all, later names could end up in the same record.
        music->CalcMIKeyFromValues({title, "X"}, key);
        TMetaInfo* item =
            music->CreateMetaInfoWithMIKey(key, {"SongName=" + title, "SingerName=X"});
        ASSERT_NE(item, nullptr);
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        file->LocalDir = folder;
        file->FileName = name;
    }
    for (const std::string& candidate : {std::string("Hello"),
                                         std::string("hello.MP3"),
                                         std::string("Hello(2)"),
                                         std::string("Hello(3).mp3"),
                                         std::string("Hello.mp3.dg!"),
                                         std::string("Mr. X"),
                                         std::string("Mr. Y.mp3"),
                                         std::string("Mr.mp3"),
                                         std::string("MR"),
                                         std::string(".lrc"),
                                         std::string(".LRC.x"),
                                         std::string("a"),
                                         std::string("a.b"),
                                         std::string("a.B.c.d"),
                                         std::string("a.c"),
                                         song,
                                         song.substr(0, 2),
                                         song + ".lrc",
                                         kitholm::Utf8ToGbk("乤"),
                                         kitholm::Utf8ToGbk("丄"),
                                         std::string("sub"),
                                         std::string("x/Hello"),
                                         std::string(".."),
                                         std::string("Bye")}) {
        SCOPED_TRACE(candidate);
        bool expected = false;
        // The expected answer comes from comparing the candidate with each recorded name in turn.
        // The store gets the same comparison as a callback, so a difference can only come from the
        // names its index leaves out or from how it matches the folder.
        for (const std::string& name : names)
            expected = expected || DownloadNamesMeet(name, candidate);
        auto meets = [&](const std::string& AName) { return DownloadNamesMeet(AName, candidate); };
        EXPECT_EQ(store.AnyOtherRecordNamesMeeting(nullptr, folder, candidate, meets), expected);
        // The same folder spelt in capitals, with two backslashes and a dot at its end. Folders
        // have to be compared in a normal form, or a record would be missed because of its
        // spelling.
        EXPECT_EQ(store.AnyOtherRecordNamesMeeting(nullptr, home / "SONGS\\\\.", candidate, meets),
                  expected);
        EXPECT_FALSE(store.AnyOtherRecordNamesMeeting(nullptr, home / "other", candidate, meets));
    }
}

// A task made with the creator's claims gets the first name that no file,
// other task in its folder or other record holds; the creator's own other
// file and task leave it its name, and a task made without claims keeps its own.
TEST_F(DGTaskManager, ANewSongDownloadTakesTheFirstNameNobodyElseHolds) {
    StartService();
    MakeManager(5);
    const std::string music = dir / "music";
    ::mkdir(music.c_str(), 0755);
    // 98 characters whose second byte is '\\': numbered, it must lose one whole.
    std::string longName;
    // Two bytes for each character, 196 in all. Adding "(2)" would make 199, which the name field
    // cannot take, so the last table row expects 97 characters and the number: 194 + 3 = 197
    // bytes, with no character cut in half.
    for (int i = 0; i < 98; ++i) longName += kitholm::Utf8ToGbk("誠");
    struct Case {
        const char* what;
        std::vector<std::string> files;  // in the folder
        std::vector<std::string> tasks;  // other tasks' targets, "other/" for another folder
        TDGTargetClaims claims;
        bool withClaims;
        std::string wanted, got;
        // The tasks made for `tasks` are the creator's own.
        bool ownTasks = false;
    };
    TDGTargetClaims none;
    TDGTargetClaims ownLyric;
    // Here the lyric's task is not listed in OwnTasks, so the names in the claims must be enough
    // to keep the task and its file from blocking the song.
    ownLyric.OwnNames = {"Hello.lrc"};
    ownLyric.OwnFiles = {"Hello.lrc"};
    TDGTargetClaims recorded;
    // Holds only the plain name, so the search stops at the first numbered one, Hello(2).
    recorded.HeldByOtherRecord = [](const std::string& AName) { return AName == "Hello"; };
    // A number goes before the extension, and each numbered name has to pass the same checks. In
    // the third row HELLO.MP3 blocks Hello, Hello(2).lrc blocks Hello(2), and Hello(3) is the
    // first one free.
    const Case cases[] = {
        {"free", {}, {}, none, true, "Hello", "Hello"},
        {"a person's file", {"Hello.mp3"}, {}, none, true, "Hello", "Hello(2)"},
        {"a file in another case",
         {"HELLO.MP3", "Hello(2).lrc"},
         {},
         none,
         true,
         "Hello",
         "Hello(3)"},
        {"another task", {}, {"Hello"}, none, true, "Hello", "Hello(2)"},
        {"a task in another folder", {}, {"other/Hello"}, none, true, "Hello", "Hello"},
        {"its own lyric", {"Hello.lrc"}, {"Hello.lrc"}, ownLyric, true, "Hello", "Hello"},
        // Its record names the lyric otherwise by now: the task is still its own.
        {"its own lyric's task", {}, {"Hello.lrc"}, none, true, "Hello", "Hello", true},
        // The engine named the unfinished files with the server's extension.
        {"its own song's unfinished file",
         {"Hello.mp3.dg!"},
         {"Hello"},
         none,
         true,
         "Hello.lrc",
         "Hello.lrc",
         true},
        {"its own lyric's unfinished file",
         {"Hello.lrc.dg!"},
         {"Hello.lrc"},
         none,
         true,
         "Hello",
         "Hello",
         true},
        {"a person's file beside its own download's",
         {"Hello.mp3.dg!", "Hello.lrc"},
         {"Hello"},
         none,
         true,
         "Hello.lrc",
         "Hello(2).lrc",
         true},
        {"an unfinished file of no download of its own",
         {"Hello.mp3.dg!"},
         {"other/Hello"},
         none,
         true,
         "Hello.lrc",
         "Hello(2).lrc",
         true},
        {"another record", {}, {}, recorded, true, "Hello", "Hello(2)"},
        {"no claims", {"Hello.mp3"}, {"Hello"}, none, false, "Hello", "Hello"},
        {"a name that fills its field",
         {},
         {longName},
         none,
         true,
         longName,
         longName.substr(0, 2 * 97) + "(2)"},
    };
    int route = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& f : c.files)
            std::ofstream(kitholm::NativePath(music + "/" + f)) << "x";
        std::vector<TGUIDGTask*> others;
        for (const std::string& t : c.tasks) {
            const bool elsewhere = t.rfind("other/", 0) == 0;
            // A fresh URL for each task, because a URL that another task already has would be
            // refused before its name was looked at. No route is set for these, as the tasks are
            // created without being started.
            auto rec =
                Record(http.Url("/t" + std::to_string(++route)), elsewhere ? t.substr(6) : t);
            if (elsewhere)
                std::snprintf(rec->stBasicProfile.sTargetFilePath,
                              sizeof rec->stBasicProfile.sTargetFilePath, "%s",
                              (dir / "other/").c_str());
            others.push_back(manager->CreateDGTask(*rec, false, false));
            ASSERT_NE(others.back(), nullptr);
        }
        auto rec = Record(http.Url("/t" + std::to_string(++route)), c.wanted);
        // Copied because the table is constant and the pointers to the creator's own tasks exist
        // only now, after the loop above has made them.
        TDGTargetClaims claims = c.claims;
        if (c.ownTasks) claims.OwnTasks.assign(others.begin(), others.end());
        TGUIDGTask* task =
            manager->CreateDGTask(*rec, false, false, c.withClaims ? &claims : nullptr);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->TargetFileName(), c.got);
        // The cases share one manager and one folder, so tasks and files are removed after each. A
        // leftover would hold a name and shift the number the next case expects.
        manager->DeleteTask(task, true);
        for (TGUIDGTask* other : others) manager->DeleteTask(other, true);
        for (const std::string& f : c.files) ::unlink(kitholm::NativePath(music + "/" + f).c_str());
    }
}

}  // namespace
