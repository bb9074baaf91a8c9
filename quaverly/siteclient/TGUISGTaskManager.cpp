/*
 * Keeps the table of tasks, fills it from parser files and passes engine events to the task they
 * concern. FCurrentSlot and FSerialCounter describe the place for the next task: a record is
 * filled from them, the task is stored there, and MoveToNextFreeSlot then advances both, leaving
 * slot 0 when the table is full. Since a slot can be reused, a task is identified by slot and
 * serial together, and is looked up again after the browser manager has run. Start and stop
 * replies are first checked by the task, then reach the browser manager, and last the task's
 * contexts.
 */
#include "quaverly/siteclient/TGUISGTaskManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/platform/TPrompter.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;

// Copies the smallest of the text length, AMax and ASize - 1, so the NUL always fits; ASize must
// be at least 1. With 300 characters, AMax 256 and ASize 257, it copies 256 and puts the NUL at
// index 256.
void CopyText(char* ADest, size_t ASize, const std::string& AText, size_t AMax) {
    size_t n = std::min({AText.size(), AMax, ASize - 1});
    std::memcpy(ADest, AText.data(), n);
    ADest[n] = '\0';
}

// Windows lists a folder in case-blind name order; the slots follow it.
bool NameBefore(const std::string& A, const std::string& B) {
    // Only A to Z are folded, and bytes compare as unsigned, so bytes above 127 sort after ASCII
    // whatever the locale. "a.psr" comes before "B.psr" here (97 against 98), while a raw
    // comparison would put "B.psr" first (66 against 97).
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
                                        [&](char x, char y) { return fold(x) < fold(y); });
}

// The length test rejects a file named just ".psr" and keeps size() - 4 from wrapping on shorter
// names.
bool EndsWithPsr(const std::string& AName) {
    return AName.size() > 4 && SameTextNoCase(AName.substr(AName.size() - 4), ".psr");
}

}  // namespace

// Built once, on the first call: nine rows of quality and format, three of quality alone, three of
// format alone. RuleName holds the result of Gbk and is compared exactly, so callers must pass
// names in that same encoding.
const std::vector<TMIRuleGUIDefine>& MIRuleGroup() {
    static const std::vector<TMIRuleGUIDefine> kTable = [] {
        // The bounds meet without overlap: 3072 satisfies kHigh but not kNormal, and 1024
        // satisfies kNormal but not kLow. kHigh also has a ceiling, so 9000 satisfies none of the
        // three.
        const char* kHigh = "$Ffksize([SongMirror].Info[FileSize])>=3072,$Ffksize([SongMirror].Info[FileSize])<=8192";
        const char* kNormal = "$Ffksize([SongMirror].Info[FileSize])>=1024,$Ffksize([SongMirror].Info[FileSize])<3072";
        const char* kLow = "$Ffksize([SongMirror].Info[FileSize])<1024";
        // The leading comma joins this term to a size condition, as in
        // "...<=8192,[SongMirror].Info[FileFormat]=MP3". The rows for any quality have no size
        // condition before the term, so they spell it out without the comma.
        const std::string kFormat = ",[SongMirror].Info[FileFormat]=";
        std::vector<TMIRuleGUIDefine> rows;
        const char* kFormats[] = {"MP3", "WMA", "RM"};
        for (const char* f : kFormats) {
            rows.push_back({Gbk((std::string("高质量的") + f + "文件").c_str()), kHigh + kFormat + f});
            rows.push_back({Gbk((std::string("普通质量的") + f + "文件").c_str()), kNormal + kFormat + f});
            rows.push_back({Gbk((std::string("低质量的") + f + "文件").c_str()), kLow + kFormat + f});
        }
        rows.push_back({Gbk("高质量的所有格式文件"), kHigh});
        rows.push_back({Gbk("普通质量的所有格式文件"), kNormal});
        rows.push_back({Gbk("低质量的所有格式文件"), kLow});
        for (const char* f : kFormats)
            rows.push_back({Gbk((std::string("任意质量") + f + "文件").c_str()),
                            std::string("[SongMirror].Info[FileFormat]=") + f});
        return rows;
    }();
    return kTable;
}

// Rules are written in the order of ARuleNames. A name not in the table is skipped silently, a
// repeated name writes its rule again, and an empty list gives a count of 0.
void GetRealRulesFromRuleGroup(const std::vector<std::string>& ARuleNames,
                               siftery::stDynamicNodeConfigInfo_t& AInfo) {
    uint32_t nCount = 0;
    for (const std::string& name : ARuleNames)
        for (const TMIRuleGUIDefine& row : MIRuleGroup()) {
            // Testing the count before the copy stops writing once SG_MAX_META_INFO_RULE_NUM rules
            // are stored; further names are dropped.
            if (row.RuleName != name || nCount >= siftery::SG_MAX_META_INFO_RULE_NUM) continue;
            CopyText(AInfo.szMetaInfoRules[nCount], sizeof(AInfo.szMetaInfoRules[nCount]), row.RuleText, 512);
            ++nCount;
        }
    AInfo.uiMetaInfoRuleNum = nCount;
}

TGUISGTaskManager::TGUISGTaskManager(const TSifteryLib& ALib, TPrompter& APrompter, std::string AParserFolder,
                                     std::string AFileFilter, int32_t AStartupType)
    : FLib(ALib),
      FPrompter(APrompter),
      FFileFilter(std::move(AFileFilter)),
      FParserFolder(std::move(AParserFolder)),
      FStartupType(AStartupType) {}

TGUISGTaskManager::~TGUISGTaskManager() {
    for (auto& task : FTasks)
        if (task) {
            // Finalize runs while the task is still in the table. reset then empties the slot
            // before the destructor runs, so a lookup made during destruction finds null, not a
            // half-destroyed task.
            task->Finalize();
            task.reset();
        }
}

// The serial tells apart tasks that used the same slot: a context holding (3, 7) gets null once
// slot 3 holds serial 12.
TGUISGTask* TGUISGTaskManager::FindTask(int32_t ASlotIndex, int32_t ASerial) const {
    TGUISGTask* task = GetTaskBySlot(ASlotIndex);
    return task != nullptr && task->Serial() == ASerial ? task : nullptr;
}

TGUISGTask* TGUISGTaskManager::GetTaskBySlot(int32_t ASlotIndex) const {
    // Slots count from 1 and index 0 stays unused, so FTasks needs kMaxTasks + 1 entries.
    if (ASlotIndex < 1 || ASlotIndex > kMaxTasks) return nullptr;
    return FTasks[static_cast<size_t>(ASlotIndex)].get();
}

// Reads the current slot and serial but does not advance them; AddTask does that once the task is
// stored. SlotIndex and uiGUITaskID must get the same value, because
// TGUISGTaskContext::GuardedTask refuses a task where they differ.
void TGUISGTaskManager::FillRecord(TGUISGTaskRecord& ARecord, const std::string& ASiteIdentify,
                                   const std::string& AFileName, int32_t ATaskType) const {
    std::memset(&ARecord, 0, sizeof ARecord);
    ARecord.SlotIndex = FCurrentSlot;
    ARecord.Serial = FSerialCounter;
    ARecord.Status = TGUISGTask::STATUS_STOPPED;
    siftery::stTaskBasicProfile_t& basic = ARecord.TaskInfo.stTaskBasicProfile;
    basic.uiGUITaskID = static_cast<uint32_t>(FCurrentSlot);
    CopyText(basic.sParserGlobalName, sizeof basic.sParserGlobalName, ASiteIdentify, 256);
    CopyText(basic.sParserFileName, sizeof basic.sParserFileName, AFileName, 256);
    basic.uiConnTimeOut = 90;
    basic.eTaskType = ATaskType;
    basic.eStartupType = FStartupType;
    ARecord.TaskInfo.stDirectSubtaskProfile.nMaxConnPerGroup = 10;
    ARecord.TaskInfo.stDirectSubtaskProfile.nRetryTimes = 3;
}

// Searches upward from the slot after the current one and wraps to 1 once, so a slot just freed is
// normally not the next one used. From 0 the search starts at slot 1. The serial rises only when a
// slot is found.
void TGUISGTaskManager::MoveToNextFreeSlot() {
    int32_t nSlot = FCurrentSlot;
    bool bWrapped = false;
    for (;;) {
        ++nSlot;
        if (nSlot > kMaxTasks) {
            // Passing the end a second time means that slots 1 to kMaxTasks were all tried and are
            // taken.
            if (bWrapped) {
                FCurrentSlot = 0;
                return;
            }
            bWrapped = true;
            nSlot = 1;
        }
        if (!FTasks[static_cast<size_t>(nSlot)]) {
            FCurrentSlot = nSlot;
            ++FSerialCounter;
            return;
        }
    }
}

// Call only with a nonzero FCurrentSlot and a record just made by FillRecord, so that the record
// and the table agree on slot and serial. On failure both counters stay as they were, and the next
// task gets the same slot. AInitFailed is a format string given one text argument, so it may hold
// at most one %s.
bool TGUISGTaskManager::AddTask(TGUISGTaskRecord& ARecord, const char* AInitFailed, const std::string& AFile) {
    auto task = std::make_unique<TGUISGTask>(this);
    if (task->Initialize(ARecord) != 0) {
        WriteLogFmt(kError, AInitFailed, AFile.c_str());
        task->Finalize();
        return false;
    }
    // Saved for the log line, since MoveToNextFreeSlot changes both.
    const int32_t nSlot = FCurrentSlot;
    const int32_t nSerial = FSerialCounter;
    // The slot must be filled before the search moves on; otherwise a search that wraps could
    // offer this same slot again.
    FTasks[static_cast<size_t>(nSlot)] = std::move(task);
    MoveToNextFreeSlot();
    ++FTaskCount;
    WriteLogFmt(kInfo, "(GUI) SGTaskManager create a new task(%d, %u) Success with FileName:%s <TGUISGTaskManager.LoadFromFile>",
                nSlot, static_cast<uint32_t>(nSerial), AFile.c_str());
    return true;
}

// Returns 0 as soon as one file has become a task, even if others were skipped. With no .psr file,
// or none that loads, the user sees a message and the result is -1.
int32_t TGUISGTaskManager::LoadFromFile() {
    std::vector<std::string> names;
    for (std::string& name : kitholm::ListDirectory(FParserFolder))
        if (EndsWithPsr(name)) names.push_back(std::move(name));
    if (names.empty()) {
        FPrompter.MessageBox(Gbk("搜索引擎解析器目录下没有解析器配置文件！"), Gbk("系统"), MB_OK);
        WriteLogFmt(kError,
                    "(GUI)SGTaskManager Cannot find any parser configuration file with path:%s in "
                    "<TGUISGTaskManager.LoadFromFile>",
                    FParserFolder.c_str());
        return -1;
    }
    std::sort(names.begin(), names.end(), NameBefore);
    bool bAny = false;
    for (const std::string& name : names) {
        const std::string sPath = CombinePath(FParserFolder, name);
        // A folder whose name ends in .psr passes the name test, so it is dropped here.
        if (kitholm::DirectoryExists(sPath)) continue;
        // "*.*" switches the filter off. Anything else is compared as one whole file name without
        // regard to case, not as a pattern.
        if (FFileFilter != "*.*" && !SameTextNoCase(name, FFileFilter)) continue;
        // A full table ends the loading. Going on with slot 0 would store a task at the unused
        // index, where no lookup finds it.
        if (FCurrentSlot == 0) break;
        // The engine is told 256 bytes; the extra byte is set to NUL after the call, so the text
        // ends even if all 256 are used.
        char szIdentify[257] = {};
        int32_t nResult = FLib.GuiSGGetSiteIdentifyFromPsrFile
                              ? FLib.GuiSGGetSiteIdentifyFromPsrFile(sPath.c_str(), szIdentify, 256)
                              : -1;
        szIdentify[256] = '\0';
        // A file whose identity cannot be read would run as a nameless site.
        if (nResult != 0 || szIdentify[0] == '\0') {
            WriteLogFmt(kError,
                        "(GUI) SGTaskManager cannot read the site identify of File %s, skipped "
                        "<TGUISGTaskManager.LoadFromFile>!",
                        sPath.c_str());
            continue;
        }
        TGUISGTaskRecord record;
        FillRecord(record, szIdentify, sPath, siftery::SG_TASKTYPE_PARSING);
        if (AddTask(record,
                    "(GUI) Defence Code Check, TGUISGTask.Initialize failed for File %s in "
                    "<TGUISGTaskManager.LoadFromFile>!",
                    sPath))
            bAny = true;
    }
    if (bAny) return 0;
    FPrompter.MessageBox(Gbk("搜索引擎解析器目录下解析器配置文件都加载失败！"), Gbk("系统"), MB_OK);
    WriteLogFmt(kError, "(GUI) SGTaskManager LoadFromFile Cannot load any parser configuration file with path:%s",
                FParserFolder.c_str());
    return -1;
}

// Takes the next free slot like a parser task, but with a fixed identity: no file is looked for in
// the parser folder and no site identify is read.
int32_t TGUISGTaskManager::CreateKestrumSearchTask() {
    if (FCurrentSlot == 0) {
        WriteLog(kError, "(GUI) Defence Code Check, TGUISGTask.Create failed!in <TGUISGTaskManager.CreateKestrumSearchTask>!");
        return -1;
    }
    TGUISGTaskRecord record;
    FillRecord(record, "checkhealth", "checkhealth.psr", siftery::SG_TASKTYPE_CHECKHEALTH);
    return AddTask(record, "(GUI) Defence Code Check, TGUISGTask.Initialize failed in <TGUISGTaskManager.CreateKestrumSearchTask>!",
                   "checkhealth.psr")
               ? 0
               : -1;
}

// Stops at the first task that refuses; those before it stay started and those after it are not
// tried. 0 means the requests were accepted, not that the tasks run, which is known only when
// ET_CREATE_AND_START_RSP arrives.
int32_t TGUISGTaskManager::StartAllTask() {
    for (int32_t i = 1; i <= kMaxTasks; ++i) {
        TGUISGTask* task = FTasks[static_cast<size_t>(i)].get();
        if (task != nullptr && task->Start() != 0) return -1;
    }
    return 0;
}

void TGUISGTaskManager::ProcessSGEvent(const siftery::stEventOutput_t& AEvent) {
    // The event carries no serial that is checked here, so the slot alone picks the task. An id
    // outside the table or of an empty slot gives null, and the known event types are then dropped
    // without a log.
    TGUISGTask* task = GetTaskBySlot(static_cast<int32_t>(AEvent.uiGUITaskID));
    switch (AEvent.EventType) {
        case siftery::ET_RUNTIME_NODE_CREATED:
            if (task) task->NotifyNodeCreated(AEvent);
            break;
        case siftery::ET_RUNTIME_NODE_ACTIONED:
            if (task) task->NotifyNodeActioned(AEvent);
            break;
        case siftery::ET_CREATE_AND_START_RSP:
            // The follow-up steps run only when the task accepts the reply and reports success;
            // the stop reply below works the same way.
            if (task && task->ProcessCreateAndStartRespEvent(AEvent) == 0) DoAfterTaskStartSuccess(task);
            break;
        case siftery::ET_STOP_AND_DELETE_RSP:
            if (task && task->ProcessStopAndDeleteRespEvent(AEvent) == 0) DoAfterTaskStopSuccess(task);
            break;
        case siftery::ET_MANUAL_CREATE_CHILD_ACTIONED:
            if (task) task->NotifyManualCreateChildActioned(AEvent);
            break;
        case siftery::ET_RUNTIME_NODE_RELEASED:
            if (task) task->NotifyNodeReleased(AEvent);
            break;
        case siftery::ET_SITE_CFG_FILE_UPGRADED:
            if (task && OnSiteCfgFileUpgraded) OnSiteCfgFileUpgraded();
            break;
        case siftery::ET_REGEX_EXCEPTION_ALARM:
            if (task && OnRegexExceptionAlarm) OnRegexExceptionAlarm();
            break;
        case siftery::ET_CHECK_HEALTH_RSP:
            // The key passed on points into AEvent, so a context that needs it after the call must
            // copy it.
            if (task)
                task->NotifyCheckURLHealthActioned(AEvent.stNodeEventInfo.MetaInfoAccessCode,
                                                   AEvent.stNodeEventInfo.UserValue, AEvent.nReturnCode);
            break;
        default:
            WriteLogFmt(kError, "Defence Code Check, v_pstEventInfo.EventType = %d in <TGUISGTaskManager.ProcessSGEvent>.",
                        static_cast<int32_t>(AEvent.EventType));
            break;
    }
}

void TGUISGTaskManager::BeginSGEventBatch() {
    if (FBrowserManager) FBrowserManager->SGEventBatchBegin();
}

void TGUISGTaskManager::EndSGEventBatch() {
    if (FBrowserManager) FBrowserManager->SGEventBatchEnd();
}

// The rules go to the engine first, so they are set before the browser or a context hears of the
// start and begins work on nodes. Without a PreferredRules callback an empty list is sent, which
// sets a rule count of 0.
void TGUISGTaskManager::DoAfterTaskStartSuccess(TGUISGTask* ATask) {
    const int32_t nSlot = ATask->SlotIndex();
    const int32_t nSerial = ATask->Serial();
    if (!ATask->IsCheckHealthTask())
        DynamicAllSGTaskNodeConfigInfo(ATask, PreferredRules ? PreferredRules() : std::vector<std::string>());
    WriteLogFmt(kInfo, "(GUI) SGTaskManager do after task(%d,%u) start called in <TGUISGTaskManager.DoAfterTaskStartSuccess>!",
                nSlot, static_cast<uint32_t>(nSerial));
    if (FBrowserManager) FBrowserManager->SGTaskStarted(ATask);
    // The browser may have ended the task meanwhile (a freed slot): look again.
    if (TGUISGTask* task = FindTask(nSlot, nSerial)) task->NotifyAfterSGTaskStart();
}

void TGUISGTaskManager::DoAfterTaskStopSuccess(TGUISGTask* ATask) {
    // Slot and serial are copied first because ATask may no longer exist once the browser manager
    // returns. If it is gone, its contexts are not told of the stop.
    const int32_t nSlot = ATask->SlotIndex();
    const int32_t nSerial = ATask->Serial();
    WriteLogFmt(kInfo, "(GUI) SGTaskManager do after task(%d,%u) stop called in <TGUISGTaskManager.DoAfterTaskStopSuccess>!",
                nSlot, static_cast<uint32_t>(nSerial));
    if (FBrowserManager) FBrowserManager->SGTaskStopped(ATask);
    if (TGUISGTask* task = FindTask(nSlot, nSerial)) task->NotifyAfterSGTaskStop();
}

// Logs the names asked for and then the rules found, so the two lists can differ: with one known
// and one unknown name the log shows RuleDesc0 and RuleDesc1 but only RealRules0. True means the
// engine entry exists and returned 0.
bool TGUISGTaskManager::DynamicAllSGTaskNodeConfigInfo(TGUISGTask* ATask, const std::vector<std::string>& ARuleNames) {
    if (ATask == nullptr) return false;
    for (size_t i = 0; i < ARuleNames.size(); ++i)
        WriteLogFmt(kInfo, "(GUI) RuleDesc%d = %s <TGUISGTaskManager.DynamicAllSGTaskNodeConfigInfo>",
                    static_cast<int>(i), ARuleNames[i].c_str());
    siftery::stDynamicNodeConfigInfo_t info{};
    CopyText(info.szMetaInfoTypeID, sizeof info.szMetaInfoTypeID, "MI_Music", 256);
    GetRealRulesFromRuleGroup(ARuleNames, info);
    for (uint32_t i = 0; i < info.uiMetaInfoRuleNum; ++i)
        WriteLogFmt(kInfo, "(GUI) RealRules%d = %s <TGUISGTaskManager.DynamicAllSGTaskNodeConfigInfo>",
                    static_cast<int>(i), info.szMetaInfoRules[i]);
    const siftery::stTaskBasicProfile_t& basic = ATask->Record().TaskInfo.stTaskBasicProfile;
    return FLib.GuiTaskSetDynamicNodeCfgInfo &&
           FLib.GuiTaskSetDynamicNodeCfgInfo(basic.nTaskID, basic.uiTaskSeq, basic.uiGUITaskID, &info) == 0;
}

// Sends the same rules to each occupied slot. The result is true whatever the single calls return,
// so it does not tell whether a given task took the rules.
bool TGUISGTaskManager::UpdateAllSGTaskNodeConfigInfo(const std::vector<std::string>& ARuleNames) {
    for (int32_t i = 1; i <= kMaxTasks; ++i)
        if (TGUISGTask* task = FTasks[static_cast<size_t>(i)].get()) DynamicAllSGTaskNodeConfigInfo(task, ARuleNames);
    return true;
}
