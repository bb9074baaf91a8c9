#pragma once
// The program's side of Siftery's tasks: one site task per rule file of the
// parser folder and the check-health task, kept in a fixed table of 1000
// slots, started at start-up, and the dispatch of every Siftery event to the
// task it names. When a site task has started, its preferred-file rules are
// pushed into it and the browser manager makes its navigation browser.
//
// A task is named by slot and serial inside the program (a reused slot gets
// a new serial), by the slot alone in Siftery's events, and by the engine's
// (index, sequence, slot) in every call into Siftery.
//
// User-interface thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/siteclient/TGUISGTask.h"

class TKRSBinding;
class TGUISGTask;
class TPrompter;

// Who makes a site task's navigation browser once the task has started and
// drops it when the task stops (the navigation's browser manager).
class TSGTaskBrowsers {
public:
    virtual void SGTaskStarted(TGUISGTask* ATask) = 0;
    virtual void SGTaskStopped(TGUISGTask* ATask) = 0;
    // Around a batch of events dispatched at one turn: what the events
    // change in the browsers' views reaches them once, at the end.
    virtual void SGEventBatchBegin() {}
    virtual void SGEventBatchEnd() {}

protected:
    ~TSGTaskBrowsers() = default;
};

// One row of the rule-group table: a preferred-file rule name as the
// configuration holds it, and the rule text Siftery evaluates.
struct TMIRuleGUIDefine {
    std::string RuleName;  // GBK
    std::string RuleText;
};

// The fixed table of 15 rules, names in GBK.
const std::vector<TMIRuleGUIDefine>& MIRuleGroup();

// Fills the rule count and texts of AInfo from the rule names, in name
// order, each name matching a row exactly (case matters); unknown names are
// dropped, at most ten rules are kept. The rest of AInfo is left as it is.
void GetRealRulesFromRuleGroup(const std::vector<std::string>& ARuleNames,
                               siftery::stDynamicNodeConfigInfo_t& AInfo);

class TGUISGTaskManager {
public:
    enum { kMaxTasks = 1000 };

    // AParserFolder: the folder of the rule files (GBK). AFileFilter "*.*"
    // loads every rule file, another text only the file of that name (case
    // ignored). AStartupType goes into every task record. The library table
    // and the prompter outlive the manager.
    TGUISGTaskManager(const TSifteryLib& ALib, TPrompter& APrompter, std::string AParserFolder,
                      std::string AFileFilter, int32_t AStartupType);
    // Finalises and frees every task.
    ~TGUISGTaskManager();
    TGUISGTaskManager(const TGUISGTaskManager&) = delete;
    TGUISGTaskManager& operator=(const TGUISGTaskManager&) = delete;

    // One site task per rule file ("*.psr", case ignored, in name order);
    // 0 when at least one was made, else -1 after a message box.
    int32_t LoadFromFile();
    // The check-health task; 0 or -1.
    int32_t CreateKestrumSearchTask();
    // Starts every task in slot order; -1 at the first refusal.
    int32_t StartAllTask();

    // Dispatches one event to the task its slot names.
    void ProcessSGEvent(const siftery::stEventOutput_t& AEvent);
    // Around the events dispatched at one turn (brackets nest): the browser
    // manager's views change once for all of them.
    void BeginSGEventBatch();
    void EndSGEventBatch();

    // Pushes the rules of the names into the task; true when Siftery took them.
    bool DynamicAllSGTaskNodeConfigInfo(TGUISGTask* ATask, const std::vector<std::string>& ARuleNames);
    // The same for every task; true.
    bool UpdateAllSGTaskNodeConfigInfo(const std::vector<std::string>& ARuleNames);

    // The task in the slot when its serial matches; null otherwise and for a
    // slot outside 1..1000.
    TGUISGTask* FindTask(int32_t ASlotIndex, int32_t ASerial) const;
    // The task in the slot, whatever its serial (events name the slot only).
    TGUISGTask* GetTaskBySlot(int32_t ASlotIndex) const;

    // Event 115 and event 117; nothing happens while unset.
    std::function<void()> OnSiteCfgFileUpgraded;
    std::function<void()> OnRegexExceptionAlarm;
    // The configuration's preferred-file rule names, asked at each site
    // task's start; none while unset.
    std::function<std::vector<std::string>()> PreferredRules;
    // The browser manager that makes and drops the tasks' navigation
    // browsers (not owned; none: the tasks run without a view).
    void SetBrowserManager(TSGTaskBrowsers* ABrowserManager) { FBrowserManager = ABrowserManager; }

    // The metadata-server binding the tasks' requests and listeners are made
    // with (not owned; none: they have no engine instance).
    void SetKRSBinding(TKRSBinding* ABinding) { FKRSBinding = ABinding; }
    TKRSBinding* KRSBinding() const { return FKRSBinding; }

    const TSifteryLib& Lib() const { return FLib; }
    int32_t CurrentSlot() const { return FCurrentSlot; }
    int32_t TaskCount() const { return FTaskCount; }
    const std::string& ParserFolder() const { return FParserFolder; }

private:
    // Makes, initialises and stores one task; false (logged with the given
    // texts) when it cannot.
    bool AddTask(TGUISGTaskRecord& ARecord, const char* AInitFailed, const std::string& AFile);
    void MoveToNextFreeSlot();
    void FillRecord(TGUISGTaskRecord& ARecord, const std::string& ASiteIdentify,
                    const std::string& AFileName, int32_t ATaskType) const;
    void DoAfterTaskStartSuccess(TGUISGTask* ATask);
    void DoAfterTaskStopSuccess(TGUISGTask* ATask);

    const TSifteryLib& FLib;
    TPrompter& FPrompter;
    std::string FFileFilter;
    std::string FParserFolder;
    int32_t FCurrentSlot = 1;
    int32_t FSerialCounter = 1;
    int32_t FTaskCount = 0;
    std::array<std::unique_ptr<TGUISGTask>, kMaxTasks + 1> FTasks;
    int32_t FStartupType;
    TSGTaskBrowsers* FBrowserManager = nullptr;
    TKRSBinding* FKRSBinding = nullptr;
};
