/*
 * Owns the program's download tasks in numbered slots and connects them with the engine.
 * CreateDGTask and LoadTasks fill the slots; the slot number travels in uiGUITaskID and brings
 * each event back to its task. Work on a task runs inside WithBusyTask, so a deletion asked for
 * meanwhile waits until the task's own code has returned. A program upgrade takes two downloads,
 * first the package and then its signature, and the installer is started only after the signature
 * check passes.
 */
#include "quaverly/download/TGUIDGTaskManager.h"

#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "quaverly/download/UpgradeSignature.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"
#include "quaverly/platform/TPrompter.h"

// POSIX leaves the declaration of this variable to the program; StartDetachedProcess passes it on
// so that the child gets the same environment.
extern char** environ;

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;
// Added to both the package's name and its URL. The array counts its closing zero, which is why
// the code subtracts 1 from its sizeof to get four characters.
const char kSignatureSuffix[] = ".sig";
// sTargetFileName's room, as the engine counts it.
const size_t kMaxTargetName = sizeof(stTaskBasicProfile_t::sTargetFileName) - 1;
// A signature file is four short lines; anything longer is not one.
const size_t kMaxSignatureFile = 64 * 1024;

template <size_t N>
std::string FieldText(const char (&AField)[N]) {
    return std::string(AField, strnlen(AField, N));
}

// Refuses a text that does not fit instead of cutting it, since a shortened name or URL would mean
// something else. One byte is kept for the terminator: a char[4] takes three characters, not four.
template <size_t N>
bool PutField(char (&AField)[N], const std::string& AText) {
    if (AText.size() >= N) return false;
    std::memcpy(AField, AText.data(), AText.size());
    AField[AText.size()] = '\0';
    return true;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix. Upper and lower case count as different.
bool EndsWith(const std::string& AText, const std::string& ASuffix) {
    return AText.size() >= ASuffix.size() &&
           AText.compare(AText.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0;
}

// The record of an upgrade download: the package (or its signature) into
// the program's "Upgrade" folder, two parts at once.
bool BuildUpgradeRecord(const std::string& AFolder, const std::string& AName,
                        const std::string& AURL, stTaskInfo_t& ARecord) {
    // Callers pass a freshly allocated record with unset contents, so it is cleared whole before
    // the few needed fields are filled.
    std::memset(&ARecord, 0, sizeof ARecord);
    stTaskBasicProfile_t& b = ARecord.stBasicProfile;
    if (!PutField(b.sTargetFilePath, AFolder) || !PutField(b.sTargetFileName, AName) ||
        !PutField(b.sOriginalURL, AURL))
        return false;
    b.eTaskType = DG_TASKTYPE_URL;
    ARecord.stURLSubtaskProfile.uiMaxConnections = 2;
    ARecord.stURLSubtaskProfile.bStartUrlSubtask = 1;
    ARecord.stTRNSubtaskProfile.bP2SPMode = 1;
    return true;
}

bool ReadSmallFile(const std::string& APath, std::string& AData) {
    int fd = kitholm::OpenFile(APath, O_RDONLY);
    if (fd < 0) return false;
    AData.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        AData.append(buf, static_cast<size_t>(n));
        // Leaving the loop here keeps n above 0, so an oversized file is reported as false just
        // like a read error. With full blocks, 16 of them make exactly 65536 bytes and still pass;
        // the next one ends the loop.
        if (AData.size() > kMaxSignatureFile) break;
    }
    ::close(fd);
    return n == 0;
}

// AName is AStem, or AStem followed by a dot and anything.
bool InStemFamily(std::string_view AName, std::string_view AStem) {
    // The byte after the stem decides: for the stem "setup", "setup.exe" belongs and "setup2.exe"
    // does not. A name shorter than the stem gets past this line and fails the size test below.
    if (AName.size() > AStem.size() && AName[AStem.size()] != '.') return false;
    return AName.size() >= AStem.size() &&
           kitholm::GbkEqualNoCase(AName.substr(0, AStem.size()), AStem);
}

bool Listed(const std::vector<std::string>& AList, const std::string& AName) {
    for (const std::string& s : AList)
        if (kitholm::GbkEqualNoCase(s, AName)) return true;
    return false;
}

// Whether a file of the folder is one that a download of one of ATargets
// writes: its final name, or its unfinished file under any name the target's
// stem may take (the engine names that file with the server's extension
// before the program hears of it).
bool WrittenByTask(const std::vector<std::string>& ATargets, std::string_view AFile) {
    static constexpr std::string_view kUnfinished = ".dg!";
    // The suffix alone is not an unfinished file, since a name must remain in front of it.
    // "film.mkv.dg!" is compared as "film.mkv".
    const bool bUnfinished =
        AFile.size() > kUnfinished.size() &&
        kitholm::GbkEqualNoCase(AFile.substr(AFile.size() - kUnfinished.size()), kUnfinished);
    const std::string_view sFinal =
        bUnfinished ? AFile.substr(0, AFile.size() - kUnfinished.size()) : AFile;
    // A finished file must carry the target's full name. Only an unfinished one is matched by
    // stem, so a foreign "film.mkv" is not credited to a download of "film.avi".
    for (const std::string& sTarget : ATargets)
        if (kitholm::GbkEqualNoCase(sTarget, AFile) ||
            (bUnfinished && DownloadNamesMeet(sTarget, sFinal)))
            return true;
    return false;
}

}  // namespace

// Two names meet when one is the other's stem, alone or followed by a dot. Both directions are
// tried because either stem may be the shorter: "a.tar.gz" and "a.zip" meet through the stem "a",
// while "ab.zip" and "a.zip" do not. Two empty names meet; one empty name meets nothing else.
bool DownloadNamesMeet(std::string_view AName, std::string_view ACandidate) {
    // Names that meet share the shorter stem as their head: most differ at once.
    if (AName.empty() || ACandidate.empty() ||
        kitholm::AsciiToLower(AName[0]) != kitholm::AsciiToLower(ACandidate[0]))
        return AName.empty() && ACandidate.empty();
    return InStemFamily(AName, kitholm::NameStem(ACandidate)) ||
           InStemFamily(ACandidate, kitholm::NameStem(AName));
}

// The stage of an upgrade is read from the texts instead of a stored flag, so a task loaded from
// its file is recognised too. It works because OnProcessUpgradeEvent refuses a package whose own
// name ends in the suffix.
bool IsUpgradeSignatureTask(const TGUIDGTask& ATask) {
    return ATask.FIsUpgradeTask && EndsWith(ATask.TargetFileName(), kSignatureSuffix) &&
           EndsWith(ATask.OriginalURL(), kSignatureSuffix);
}

bool StartDetachedProcess(const std::string& AGbkPath) {
    std::string sNative = kitholm::NativePath(AGbkPath);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return false;
    // Its own session: the installer outlives the program and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The argument list needs writable characters, so the path is copied with its terminator into
    // a buffer that lives until the spawn call has returned.
    std::vector<char> arg0(sNative.begin(), sNative.end());
    arg0.push_back('\0');
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error number directly, so 0 means that the child was created. The
    // child is not waited for.
    int rc = posix_spawn(&pid, sNative.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

// ---------------------------------------------------------------------------

TGUIDGTaskManager::TGUIDGTaskManager(const std::string& ADir, int32_t ARunningLimit,
                                     TGUIDGTaskContextFactory* AContextFactory,
                                     TDGTaskManagerEnv AEnv)
    : FTaskList(kSlotCount),
      FTaskDir(ADir),
      FRunningLimit(ARunningLimit),
      FGUITaskContextFactory(AContextFactory),
      FEnv(std::move(AEnv)) {
    // The trimmed text is a view into FTaskDir itself, so a separate string is built from it
    // before the assignment replaces the original.
    FTaskDir = std::string(kitholm::TrimTrailingPathSeparators(FTaskDir));
    MakeDirectoryPath(FTaskDir);
}

TGUIDGTaskManager::~TGUIDGTaskManager() {
    FreeAllTasks();
}

// Tasks are deleted directly, not through DeleteTask, so that even finished ones keep their files.
// Each leaves its slot first, and code that runs during its destruction can no longer find it
// there.
void TGUIDGTaskManager::FreeAllTasks() {
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        TGUIDGTask* pTask = GetTask(i);
        if (pTask == nullptr) continue;
        FTaskList.Delete(i);
        delete pTask;
    }
    FTaskList.Reset();
}

void TGUIDGTaskManager::ShowMessage(const char* AUtf8Text, const char* AUtf8Caption,
                                    uint32_t AFlags, const std::string& AArg) {
    // Without a prompter the message is dropped, and callers go on as if it had been shown.
    if (FEnv.Prompter == nullptr) return;
    std::string sText = kitholm::Utf8ToGbk(AUtf8Text);
    // The argument is outside text: put in place, never used as a format.
    size_t nAt = sText.find("%s");
    // Only the first mark is replaced, after the conversion to GBK. AArg goes in unconverted, so
    // it must already be GBK text.
    if (nAt != std::string::npos) sText.replace(nAt, 2, AArg);
    FEnv.Prompter->MessageBox(sText, kitholm::Utf8ToGbk(AUtf8Caption), AFlags);
}

void TGUIDGTaskManager::TerminateProgram() {
    if (FEnv.Terminate) FEnv.Terminate();
}

std::string TGUIDGTaskManager::ProxyPassword() const {
    return FEnv.ProxyPassword ? FEnv.ProxyPassword() : std::string();
}

void TGUIDGTaskManager::FileDownloadedBefore(const std::string& ASavedAs) {
    ShowMessage("当前您要下载的文件曾经下载过，保存为%s!", "系统提示", MB_OK, ASavedAs);
}

void TGUIDGTaskManager::UpgradeFailed(bool AMandatory) {
    // Cleared before the program may end, so that after an optional upgrade fails a later notice
    // can start a new one.
    FUpgrading = false;
    if (AMandatory) TerminateProgram();
}

// Marks ATask as busy while AFn runs. DeleteTask then only notes the wish, because the task's own
// methods may still be on the call stack, and the real deletion follows once AFn is done. The
// previous marks are saved and restored, so such calls may nest.
template <class F>
void TGUIDGTaskManager::WithBusyTask(TGUIDGTask* ATask, F AFn) {
    TGUIDGTask* pOuter = FBusyTask;
    const bool bOuterDelete = FBusyDelete, bOuterFiles = FBusyDeleteFiles;
    FBusyTask = ATask;
    FBusyDelete = false;
    FBusyDeleteFiles = false;
    AFn();
    const bool bDelete = FBusyDelete, bFiles = FBusyDeleteFiles;
    FBusyTask = pOuter;
    FBusyDelete = bOuterDelete;
    FBusyDeleteFiles = bOuterFiles;
    if (!bDelete) return;
    // An outer call is still working on the same task, so the wish is handed up to it. If AFn for
    // task A leads to a nested call for A that deletes it, the inner call sets the outer flags
    // here and the outer one deletes.
    if (pOuter == ATask) {
        FBusyDelete = true;
        FBusyDeleteFiles = FBusyDeleteFiles || bFiles;
        return;
    }
    // The busy mark has been restored by now; otherwise DeleteTask would only note the wish again.
    DeleteTask(ATask, bFiles);
}

TGUIDGTask* TGUIDGTaskManager::GetTask(int32_t ASlot) const {
    return static_cast<TGUIDGTask*>(FTaskList.GetItem(ASlot));
}

// Slots are reused, so a remembered slot number alone may lead to a newer task. The serial from
// AddTask tells them apart.
TGUIDGTask* TGUIDGTaskManager::FindTask(int32_t ASlot, int32_t ASerial) const {
    TGUIDGTask* pTask = GetTask(ASlot);
    return pTask != nullptr && pTask->FSerial == ASerial ? pTask : nullptr;
}

TGUIDGTask* TGUIDGTaskManager::FindTaskByURL(const std::string& AURL) const {
    // Without this test an empty search text would match a listed task that has no URL.
    if (AURL.empty()) return nullptr;
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        TGUIDGTask* pTask = GetTask(i);
        if (pTask != nullptr && SameTextNoCase(pTask->OriginalURL(), AURL)) return pTask;
    }
    return nullptr;
}

// The slot number goes into the record because the engine sends it back in its events. When no
// slot is free the number is 0 and the task still belongs to the caller, who must delete it.
bool TGUIDGTaskManager::AddTask(TGUIDGTask* ATask) {
    int32_t nSlot = FTaskList.Add(ATask);
    ATask->FTaskInfo->stBasicProfile.uiGUITaskID = static_cast<uint32_t>(nSlot > 0 ? nSlot : 0);
    ATask->FSerial = ++FSerialCounter;
    return nSlot > 0;
}

// Frees the task, so the caller must not use the pointer afterwards. Within WithBusyTask the
// object lives until the outermost call for it ends, and one request to delete the files is enough
// even if others did not ask.
void TGUIDGTaskManager::DeleteTask(TGUIDGTask* ATask, bool ADeleteFiles) {
    if (ATask == nullptr) return;
    if (ATask == FBusyTask) {
        FBusyDelete = true;
        FBusyDeleteFiles = FBusyDeleteFiles || ADeleteFiles;
        return;
    }
    // A finished task needs no record any more, so its task file goes even when the caller did not
    // ask. This comes before the delete because the paths are kept in the task.
    if (ATask->IsFinished() || ADeleteFiles) ATask->DeleteTaskFiles();
    int32_t nSlot = ATask->GetGUISeq();
    // A task that was never listed has number 0 or one that is not its own; comparing the pointer
    // keeps another task from losing its slot.
    if (nSlot > 0 && GetTask(nSlot) == ATask) FTaskList.Delete(nSlot);
    delete ATask;
}

// IsRunning is also true between the request and the engine's answer, so tasks just being created
// already take up a place.
int32_t TGUIDGTaskManager::GetRunningTaskCount() const {
    int32_t nCount = 0;
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        TGUIDGTask* pTask = GetTask(i);
        if (pTask != nullptr && pTask->IsRunning()) ++nCount;
    }
    return nCount;
}

void TGUIDGTaskManager::RunQueuedTasks() {
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        TGUIDGTask* pTask = GetTask(i);
        if (pTask == nullptr || !pTask->FQueued) continue;
        // Cleared first because RealRun returns at once while the flag is set. If the limit is
        // still reached, Run sets it again: with one free place and slots 3 and 7 waiting, 3
        // starts and 7 goes on waiting.
        pTask->FQueued = false;
        pTask->Run();
    }
}

// Tries "film.mkv.tsk", then "film.mkv~2.tsk", "film.mkv~3.tsk" and so on. A path is held when it
// exists on disk or another task remembers it, because a task takes its path before the file is
// written. AFor does not block itself.
std::string TGUIDGTaskManager::NewTaskFilePath(const std::string& ATargetFileName,
                                               const TGUIDGTask* AFor) const {
    for (int32_t n = 1;; ++n) {
        std::string sPath = CombinePath(
            FTaskDir, ATargetFileName + (n == 1 ? "" : "~" + std::to_string(n)) + ".tsk");
        bool bHeld = kitholm::PathExists(sPath);
        for (int32_t i = 1; !bHeld && i <= kSlotCount; ++i) {
            TGUIDGTask* pTask = GetTask(i);
            bHeld = pTask != nullptr && pTask != AFor && pTask->TaskFileName() == sPath;
        }
        if (!bHeld) return sPath;
    }
}

// Gathers the names held in AFolder, by other tasks and by files on disk, and asks for the first
// numbered name that meets none of them. What the creator claims as its own does not count as
// held. An empty result means that no name was found.
std::string TGUIDGTaskManager::FreeTargetName(const std::string& AFolder, const std::string& AName,
                                              const TDGTargetClaims& AClaims) const {
    std::vector<std::string> held;
    // The creator's own downloads there: their files are its own too.
    std::vector<std::string> ownTargets;
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        const TGUIDGTask* pTask = GetTask(i);
        if (pTask == nullptr ||
            !kitholm::SamePathNoCase(FieldText(pTask->TaskInfo().stBasicProfile.sTargetFilePath),
                                     AFolder))
            continue;
        std::string sName = pTask->TargetFileName();
        // The creator's tasks are kept in a separate list, used below to recognise the files those
        // downloads write. Otherwise an unfinished file of its own would push the new name to
        // another number.
        if (std::find(AClaims.OwnTasks.begin(), AClaims.OwnTasks.end(), pTask) !=
            AClaims.OwnTasks.end())
            ownTargets.push_back(std::move(sName));
        else if (!Listed(AClaims.OwnNames, sName))
            held.push_back(std::move(sName));
    }
    for (std::string& sName : kitholm::ListDirectory(AFolder))
        if (!Listed(AClaims.OwnFiles, sName) && !WrittenByTask(ownTargets, sName))
            held.push_back(std::move(sName));
    return kitholm::FreeNumberedName(
        AName,
        [&](const std::string& ACandidate) {
            for (const std::string& sHeld : held)
                if (DownloadNamesMeet(sHeld, ACandidate)) return true;
            // The optional callback is asked last, only for a candidate that no listed task or
            // file has ruled out.
            return AClaims.HeldByOtherRecord && AClaims.HeldByOtherRecord(ACandidate);
        },
        kMaxTargetName);
}

void TGUIDGTaskManager::AttachContext(TGUIDGTask* ATask) {
    if (FGUITaskContextFactory == nullptr) return;
    // The context's constructor has normally stored it already, so this second store changes
    // nothing. When the factory returns null the task has no context, which callers test.
    ATask->SetContext(FGUITaskContextFactory->CreateTaskContext(ATask));
}

// Returns the listed task, or null after the new one has been freed. The checks run before the
// task gets a slot, so up to that point a plain delete is enough.
TGUIDGTask* TGUIDGTaskManager::CreateDGTask(const stTaskInfo_t& ATaskInfo, bool AAskContext,
                                            bool AAutoStart, const TDGTargetClaims* AClaims) {
    const std::string sURL = FieldText(ATaskInfo.stBasicProfile.sOriginalURL);
    // The message uses the URL copied at the top, not the task, because the task is already gone
    // when it is shown.
    auto fail = [&](TGUIDGTask* ATask) -> TGUIDGTask* {
        delete ATask;
        ShowMessage("创建 %s 任务失败", "系统错误", MB_OK, sURL);
        return nullptr;
    };
    TGUIDGTask* pTask = new TGUIDGTask(this, ATaskInfo);
    // A start mode of 1 leaves the task listed but idle; only mode 0 goes on to Run at the end.
    if (!AAutoStart) pTask->FStartMode = 1;
    if (FGUITaskContextFactory == nullptr) {
        WriteLogFmt(kError, "Defence Code Check, FGUITaskContextFactory is nil for URL %s",
                    sURL.c_str());
        return fail(pTask);
    }
    AttachContext(pTask);
    if (pTask->Context() == nullptr) {
        WriteLogFmt(kError, "TaskManager create TaskContextFactory failed for URL %s",
                    sURL.c_str());
        return fail(pTask);
    }
    // The context has refused the download itself, so no error message follows.
    if (AAskContext && !pTask->Context()->OnDGTaskCreating()) {
        delete pTask;
        return nullptr;
    }
    if (sURL.empty()) {
        WriteLog(kError, "TaskManager cannot create task with URL is null");
        return fail(pTask);
    }
    // The new task is not listed yet, so the search cannot find the task itself.
    if (TGUIDGTask* pOther = FindTaskByURL(sURL)) {
        ShowMessage("已经有名为%s的下载任务正在下载当前链接对应的资源，下载任务取消!", "友情提示",
                    MB_OK | MB_ICONINFORMATION, pOther->TargetFileName());
        delete pTask;
        return nullptr;
    }
    if (AClaims != nullptr) {
        // Before the task is listed: its own name is not another's.
        stTaskBasicProfile_t& b = pTask->FTaskInfo->stBasicProfile;
        const std::string sFolder = FieldText(b.sTargetFilePath);
        const std::string sWanted = FieldText(b.sTargetFileName);
        const std::string sFree = FreeTargetName(sFolder, sWanted, *AClaims);
        if (sFree.empty()) {
            WriteLogFmt(kError, "TaskManager finds no free file name for %s in %s", sWanted.c_str(),
                        sFolder.c_str());
            return fail(pTask);
        }
        if (sFree != sWanted) {
            WriteLogFmt(kInfo, "TaskManager names the file %s in %s, since %s is held",
                        sFree.c_str(), sFolder.c_str(), sWanted.c_str());
            // The result needs no test: kMaxTargetName, the limit given to the search, is the
            // longest text PutField accepts for this field.
            PutField(b.sTargetFileName, sFree);
        }
    }
    if (!AddTask(pTask)) return fail(pTask);
    WriteLogFmt(kInfo, "GUIDGTask(%u) create successfully for URL(%s)",
                pTask->FTaskInfo->stBasicProfile.uiGUITaskID, sURL.c_str());
    // Run also succeeds when the task has to wait for a place, so only a refusal by the engine
    // leads here. The task holds a slot by now and has to go through DeleteTask.
    if (pTask->FStartMode == 0 && !pTask->Run()) {
        DeleteTask(pTask, true);
        ShowMessage("创建 %s 任务失败", "系统错误", MB_OK, sURL);
        return nullptr;
    }
    return pTask;
}

void TGUIDGTaskManager::LoadTasks() {
    if (FGUITaskContextFactory == nullptr) {
        WriteLog(kError, "Defence Code Check, FGUITaskContextFactory is nil");
        return;
    }
    for (const std::string& sName : kitholm::ListDirectory(FTaskDir)) {
        // The size test protects the subtraction and skips a file named just ".tsk".
        if (sName.size() <= 4 || !SameTextNoCase(sName.substr(sName.size() - 4), ".tsk"))
            continue;
        const std::string sPath = CombinePath(FTaskDir, sName);
        if (!kitholm::FileExists(sPath)) continue;
        TGUIDGTask* pTask = new TGUIDGTask(this);
        if (!pTask->LoadFromFile(sPath)) {
            WriteLogFmt(kInfo, "TaskManager drop task file %s which cannot be read", sName.c_str());
            // LoadFromFile has remembered the path, so the unreadable file is removed and does not
            // come up again at the next start.
            DeleteTask(pTask, true);
            continue;
        }
        AttachContext(pTask);
        if (pTask->Context() == nullptr) {
            // A plain delete leaves the task file on disk. Here, and when no slot is free, loading
            // ends and the remaining files wait for another start.
            delete pTask;
            break;
        }
        if (!AddTask(pTask)) {
            delete pTask;
            break;
        }
        if (!pTask->Context()->OnDGTaskLoaded()) DeleteTask(pTask, true);
    }
    // A second pass, after the folder has been read, resumes upgrade downloads; other loaded tasks
    // are not started here.
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        TGUIDGTask* pTask = GetTask(i);
        if (pTask == nullptr || !pTask->FIsUpgradeTask) continue;
        if (FUpgradeContext != nullptr) {
            FUpgradeContext->Close();
            FUpgradeContext->Open(pTask);
        }
        FUpgrading = true;
        if (pTask->IsFinished()) {
            // Finished before the program ended: no engine answer will come.
            WithBusyTask(pTask, [&] {
                int32_t nResult = 0;
                bool bDeleteFiles = false;
                // Takes the place of the delete answer that would normally lead to this step. It
                // runs under WithBusyTask because the handler goes on using the task after it may
                // have asked for other work.
                HandleUpgradeDelete(pTask, nResult, bDeleteFiles);
                if (nResult == 2) DeleteTask(pTask, bDeleteFiles);
            });
            continue;
        }
        // A signature task added by the step above may sit in a later slot and be met again here.
        // Its Run then returns at once, as it is already requested or queued.
        pTask->Run();
    }
}

void TGUIDGTaskManager::SaveAllTasks() {
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        TGUIDGTask* pTask = GetTask(i);
        if (pTask == nullptr || pTask->TargetFileName().empty()) continue;
        try {
            pTask->SaveTaskFile();
        } catch (const std::exception&) {
            // The first file that cannot be created ends the walk; tasks in later slots keep the
            // records they wrote before.
            break;
        }
    }
}

void TGUIDGTaskManager::SetUpgradeContext(TDGTaskSubscriberContext* ASub) {
    FUpgradeContext = ASub;
    if (ASub == nullptr) return;
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        TGUIDGTask* pTask = GetTask(i);
        if (pTask == nullptr || !pTask->FIsUpgradeTask) continue;
        // Closing before each Open moves the subscriber along, so with several upgrade tasks it
        // ends up on the one in the highest slot.
        ASub->Close();
        ASub->Open(pTask);
    }
}

int32_t TGUIDGTaskManager::DeleteSeedFile(const std::string& AText) {
    return FEnv.Lib->GuiDeleteSeedFile(AText.c_str());
}

void TGUIDGTaskManager::OnTimerEvent() {
    for (int32_t i = 1; i <= kSlotCount; ++i) {
        TGUIDGTask* pTask = GetTask(i);
        // A subscriber may delete the task while it is told of the progress; the busy mark puts
        // that off until OnTimer has returned.
        if (pTask != nullptr) WithBusyTask(pTask, [&] { pTask->OnTimer(); });
    }
}

void TGUIDGTaskManager::OnProcessDGTaskGUIEvent(uint32_t ACode, int32_t AResult,
                                                stEventOutputInfo_t& AEvent) {
    if (ACode == ET_UPGRADE_INFO_COME) {
        std::unique_ptr<stAutoUpgradeInfo_t> pInfo(new stAutoUpgradeInfo_t{});
        if (FEnv.Lib->GuiGetUpgradeInfo(pInfo.get(), sizeof(stAutoUpgradeInfo_t)) == 0)
            OnProcessUpgradeEvent(*pInfo);
        return;
    }
    if (ACode == ET_TIMER_NOTIFY) {
        OnTimerEvent();
        return;
    }
    WriteLogFmt(kDetail, "TaskManager OnProcessDGTaskGUIEvent for EventCode=%d",
                static_cast<int>(ACode));
    // The number is compared unsigned before the cast, so a huge value cannot become a negative
    // slot. Slots start at 1, which leaves 0 for an event that belongs to no task.
    const int32_t nSlot = AEvent.uiGUITaskID <= static_cast<uint32_t>(kSlotCount)
                              ? static_cast<int32_t>(AEvent.uiGUITaskID)
                              : 0;
    TGUIDGTask* pTask = GetTask(nSlot);
    if (pTask == nullptr) return;
    if (!pTask->OwnsEvent(ACode, AEvent)) {
        // An answer for an engine task this slot no longer stands for.
        WriteLogFmt(kInfo, "TaskManager drop event %d of DGTask(%d, %u) for GUITask(GUISeq=%d)",
                    static_cast<int>(ACode), AEvent.nTaskID, AEvent.uiTaskSeq, nSlot);
        return;
    }
    WriteLogFmt(kDetail, "TaskManager find event belong GUITask(GUISeq=%d)", nSlot);
    WithBusyTask(pTask, [&] {
        int32_t nResult = pTask->OnProcessDGTaskGUIEvent(ACode, AResult, AEvent);
        bool bDeleteFiles = false;
        // Comes before the result is acted on, because for an upgrade the handler may change it
        // and also decides about the files.
        if (ACode == ET_DELETE_TASK_RSP && pTask->FIsUpgradeTask)
            HandleUpgradeDelete(pTask, nResult, bDeleteFiles);
        if (nResult == 2) {
            DeleteTask(pTask, bDeleteFiles);
        } else if (nResult == 3) {
            if (pTask->Context() != nullptr) {
                // A task with result 3 gets no delete answer handled, so its context is told here.
                // The value it puts into bRemove is not used: the task goes in any case.
                bool bRemove = true;
                pTask->Context()->OnDGTaskStopped(bRemove);
            }
            DeleteTask(pTask, true);
        }
    });
    // After the delete, so that the task that ended no longer counts.
    if (ACode == ET_DELETE_TASK_RSP) RunQueuedTasks();
}

// --- upgrades -------------------------------------------------------------------

void TGUIDGTaskManager::ShowUpgradeDownloadFailed(const std::string& AURL) {
    ShowMessage("下载系统升级包失败,请从 %s 下载最新的安装程序包后,重新安装本软件", "系统提示",
                MB_OK | MB_ICONERROR | MB_SYSTEMMODAL, AURL);
}

void TGUIDGTaskManager::OnProcessUpgradeEvent(const stAutoUpgradeInfo_t& AUpgradeInfo) {
    // One upgrade at a time: a notice is also ignored while the program still serves objects to
    // others.
    if (FUpgrading || (FEnv.ServerObjectCount && FEnv.ServerObjectCount() > 0)) return;
    const std::string sVersion = FieldText(AUpgradeInfo.sVersion);
    const std::string sPackage = FieldText(AUpgradeInfo.sPackageName);
    const std::string sURL = FieldText(AUpgradeInfo.sDownloadURL);
    const uint32_t nMode = AUpgradeInfo.eUpgradeMode;
    const uint32_t nAsk = MB_OKCANCEL | MB_ICONINFORMATION | MB_SYSTEMMODAL;
    // Mode 0 is an offer, and a refusal simply keeps the program running. Mode 1 is mandatory, so
    // a refusal ends the program, and another value ends it without a question. With no prompter
    // the answer counts as a refusal.
    if (nMode == 0) {
        if (FEnv.Prompter == nullptr ||
            FEnv.Prompter->MessageBox(
                kitholm::Utf8ToGbk("系统已有最新版本，如想获得更好的体验，我们强烈建议您升级到最新"
                                   "版本，确定吗？\n\r版本信息：") +
                    sVersion,
                kitholm::Utf8ToGbk("系统提示"), nAsk) != IDOK)
            return;
    } else if (nMode == 1) {
        if (FEnv.Prompter == nullptr ||
            FEnv.Prompter->MessageBox(
                kitholm::Utf8ToGbk("系统已有最新版本，并不再支持当前版本，我们需要您升级到最新版本"
                                   "，确定吗？\n\r版本信息：") +
                    sVersion,
                kitholm::Utf8ToGbk("系统提示"), nAsk) != IDOK) {
            TerminateProgram();
            return;
        }
    } else {
        TerminateProgram();
        return;
    }
    // The folder text ends in a slash, and the upgrade code relies on it by joining file names
    // without a separator. ProgramFolder must end in one too.
    const std::string sFolder = FEnv.ProgramFolder + "Upgrade/";
    std::unique_ptr<stTaskInfo_t> pRecord(new stTaskInfo_t);
    // The package name becomes a path: only a bare name that is not itself a signature's.
    if (!IsBareFileName(sPackage) || EndsWith(sPackage, kSignatureSuffix) || sURL.empty() ||
        !BuildUpgradeRecord(sFolder, sPackage, sURL, *pRecord)) {
        WriteLog(kError,
                 "System upgrade package name or URL is not usable "
                 "<TGUIDGTaskManager.OnProcessUpgradeEvent>");
        ShowMessage("创建升级任务失败", "系统错误", MB_OK);
        if (nMode == 1) TerminateProgram();
        return;
    }
    WriteLog(kInfo,
             "System need upgrade, try to download upgrade package "
             "<TGUIDGTaskManager.OnProcessUpgradeEvent>");
    FUpgrading = true;
    MakeDirectoryPath(sFolder);
    // Leftovers of an earlier upgrade are removed first, so an old package or signature cannot be
    // mistaken for the new download.
    kitholm::DeleteFile(sFolder + sPackage);
    kitholm::DeleteFile(sFolder + sPackage + kSignatureSuffix);
    // The engine would otherwise answer that it has these files already.
    FEnv.Lib->GuiDeleteSeedFile(sURL.c_str());
    FEnv.Lib->GuiDeleteSeedFile((sURL + kSignatureSuffix).c_str());

    TGUIDGTask* pTask = new TGUIDGTask(this, *pRecord);
    AttachContext(pTask);
    if (!AddTask(pTask)) {
        FUpgrading = false;
        delete pTask;
        return;
    }
    // These fields must be set before the save and the run: the task file carries them, and
    // LoadTasks and the event code pick out upgrade tasks by the flag.
    pTask->FIsUpgradeTask = true;
    pTask->FUpgradeMode = static_cast<int32_t>(nMode);
    if (FUpgradeContext == nullptr) pTask->SetTaskType(1);
    SaveAllTasks();
    if (FUpgradeContext != nullptr) {
        FUpgradeContext->Close();
        FUpgradeContext->Open(pTask);
    }
    if (!pTask->Run()) {
        ShowMessage("创建升级任务失败", "系统错误", MB_OK);
        // The subscriber is closed while the task still exists, since DeleteTask frees it. The
        // files are deleted separately because DeleteTask is called without the request for it.
        if (FUpgradeContext != nullptr) FUpgradeContext->Close();
        pTask->DeleteTaskFiles();
        DeleteTask(pTask, false);
        FUpgrading = false;
        if (nMode == 1) TerminateProgram();
    }
}

// Second stage: fetches "setup.run.sig" for a package "setup.run", from the package's URL with the
// same suffix. False means that the longer texts did not fit, no slot was free or the engine
// refused, and the caller then gives up the upgrade.
bool TGUIDGTaskManager::StartSignatureDownload(TGUIDGTask* APackageTask) {
    const stTaskBasicProfile_t& b = APackageTask->TaskInfo().stBasicProfile;
    std::unique_ptr<stTaskInfo_t> pRecord(new stTaskInfo_t);
    if (!BuildUpgradeRecord(FieldText(b.sTargetFilePath),
                            APackageTask->TargetFileName() + kSignatureSuffix,
                            APackageTask->OriginalURL() + kSignatureSuffix, *pRecord))
        return false;
    // An old signature would belong to another package, so it goes before the new one is
    // requested.
    kitholm::DeleteFile(FieldText(b.sTargetFilePath) + APackageTask->TargetFileName() +
                        kSignatureSuffix);
    FEnv.Lib->GuiDeleteSeedFile(FieldText(pRecord->stBasicProfile.sOriginalURL).c_str());
    TGUIDGTask* pTask = new TGUIDGTask(this, *pRecord);
    AttachContext(pTask);
    if (!AddTask(pTask)) {
        delete pTask;
        return false;
    }
    pTask->FIsUpgradeTask = true;
    // Mode and type are inherited, so a failure in this stage is treated as strictly as one in the
    // package stage.
    pTask->FUpgradeMode = APackageTask->FUpgradeMode;
    pTask->FTaskType = APackageTask->FTaskType;
    if (FUpgradeContext != nullptr) {
        // The subscriber moves from the package task, which is about to be removed, to the
        // signature task.
        FUpgradeContext->Close();
        FUpgradeContext->Open(pTask);
    }
    if (!pTask->Run()) {
        if (FUpgradeContext != nullptr) FUpgradeContext->Close();
        DeleteTask(pTask, true);
        return false;
    }
    return true;
}

// Takes either task of the upgrade. For a signature task the suffix is cut off to get the
// package's name and URL; for a package task, whose signature download could not begin, they are
// used as they are.
void TGUIDGTaskManager::FailUpgradeCheck(TGUIDGTask* ASignatureTask) {
    const std::string sFolder =
        FieldText(ASignatureTask->TaskInfo().stBasicProfile.sTargetFilePath);
    std::string sSignature = ASignatureTask->TargetFileName();
    std::string sPackage = sSignature;
    std::string sURL = ASignatureTask->OriginalURL();
    if (IsUpgradeSignatureTask(*ASignatureTask)) {
        // Takes off four characters: "setup.run.sig" has 13 and leaves the 9 of "setup.run".
        sPackage.resize(sPackage.size() - (sizeof kSignatureSuffix - 1));
        sURL.resize(sURL.size() - (sizeof kSignatureSuffix - 1));
    }
    // Both files go, so a package that did not pass its check does not stay in the folder.
    kitholm::DeleteFile(sFolder + sPackage);
    kitholm::DeleteFile(sFolder + sPackage + kSignatureSuffix);
    WriteLogFmt(kError,
                "System upgrade package failed its check, StopReason=%d "
                "<TGUIDGTaskManager.FailUpgradeCheck>",
                ASignatureTask->FStopReason);
    if (ASignatureTask->FUpgradeMode != 1) {
        ShowMessage("升级包校验失败，本次升级已取消!", "系统提示", MB_OK | MB_ICONERROR);
        return;
    }
    ShowUpgradeDownloadFailed(sURL);
    TerminateProgram();
}

// Chooses the next step when the engine has let go of an upgrade task. A finished package leads to
// its signature, a finished signature to the installer, and an unfinished signature fails the
// check. An unfinished package ends the program only in mode 1; otherwise the result the task gave
// stands.
void TGUIDGTaskManager::HandleUpgradeDelete(TGUIDGTask* ATask, int32_t& AResult,
                                            bool& ADeleteFiles) {
    // For a finished task this removes only the task file, so the package stays in place for the
    // signature stage.
    ADeleteFiles = true;
    const bool bSignature = IsUpgradeSignatureTask(*ATask);
    if (ATask->IsFinished()) {
        // The task has done its part, so it is removed even if its context asked to keep it.
        AResult = 2;
        if (!bSignature) {
            // The package is complete: its signature comes next.
            if (!StartSignatureDownload(ATask)) FailUpgradeCheck(ATask);
            return;
        }
        if (RunUpgradeInstaller(ATask))
            TerminateProgram();
        else
            FailUpgradeCheck(ATask);
        return;
    }
    if (bSignature) {
        AResult = 2;
        FailUpgradeCheck(ATask);
        return;
    }
    if (ATask->FUpgradeMode == 1) {
        WriteLogFmt(kInfo,
                    "System need upgrade, but download upgrade package failed, StopReason=%d",
                    ATask->FStopReason);
        ShowUpgradeDownloadFailed(ATask->OriginalURL());
        TerminateProgram();
    }
}

// The order matters: the signature is read and checked against the package before the file is made
// executable or started. A false return sends the caller to FailUpgradeCheck, which deletes both
// files.
bool TGUIDGTaskManager::RunUpgradeInstaller(TGUIDGTask* ATask) {
    if (!IsUpgradeSignatureTask(*ATask)) return false;
    const std::string sFolder = FieldText(ATask->TaskInfo().stBasicProfile.sTargetFilePath);
    const std::string sSignatureFile = sFolder + ATask->TargetFileName();
    const std::string sPackage =
        sSignatureFile.substr(0, sSignatureFile.size() - (sizeof kSignatureSuffix - 1));
    std::string sSignature;
    // Without a key no check is possible, so the upgrade is refused instead of going on unchecked.
    if (FEnv.UpgradePublicKey.empty()) {
        WriteLog(kError,
                 "No upgrade public key is configured, upgrade package cannot be verified "
                 "<TGUIDGTaskManager.RunUpgradeInstaller>");
        return false;
    }
    if (!ReadSmallFile(sSignatureFile, sSignature) || sSignature.size() > kMaxSignatureFile ||
        !VerifyMinisignFile(sPackage, sSignature, FEnv.UpgradePublicKey)) {
        WriteLog(kError,
                 "Upgrade package signature check failed <TGUIDGTaskManager.RunUpgradeInstaller>");
        return false;
    }
    struct stat st {};
    // The owner's execute bit is added to the mode the file already has, so its other permissions
    // stay as they were.
    if (::stat(kitholm::NativePath(sPackage).c_str(), &st) != 0 ||
        ::chmod(kitholm::NativePath(sPackage).c_str(), st.st_mode | S_IXUSR) != 0)
        return false;
    ShowMessage("已准备好最新版本的安装包，点击确定开始升级!", "升级提示", MB_OK);
    // The environment can supply its own way to start the installer; otherwise it runs as a
    // separate process in its own session.
    bool bStarted =
        FEnv.StartInstaller ? FEnv.StartInstaller(sPackage) : StartDetachedProcess(sPackage);
    WriteLogFmt(kInfo, "Upgrade installer %s <TGUIDGTaskManager.RunUpgradeInstaller>",
                bStarted ? "started" : "could not be started");
    return true;
}
