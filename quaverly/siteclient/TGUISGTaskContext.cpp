/*
 * Carries a context's calls to the task it names, by two routes. Node operations find the task
 * through GuardedTask and call an engine function directly with that task's ids. Metadata requests
 * find it through ReachableTask and become a message object that is built, sent and then given up
 * to the binding. Both routes look the task up again by slot and serial on each call, so no task
 * pointer is held between calls. The manager pointer is held, and even the destructor uses it, so
 * the manager must outlive its contexts.
 */
#include "quaverly/siteclient/TGUISGTaskContext.h"

#include <cstring>
#include <memory>
#include <vector>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/siteclient/TSGTaskQueries.h"

namespace {

const int32_t kError = 1;
const int32_t kDetail = 4;

// The reference points into the task's own record, so use it only while the task is known to be
// alive.
const siftery::stTaskBasicProfile_t& Basic(const TGUISGTask* ATask) {
    return ATask->Record().TaskInfo.stTaskBasicProfile;
}

// Builds and sends a request; the binding owns it once sent.
template <class T, class... Args>
int32_t SendRequest(std::unique_ptr<T> ARequest, Args&&... ABuildArgs) {
    // A failed build skips the send. On either failure ARequest still owns the message and frees
    // it on return; release comes only after a successful Send, because deleting the message then
    // would destroy an object the binding holds.
    if (!ARequest->BuildRequestMsg(std::forward<Args>(ABuildArgs)...) || !ARequest->Send()) return -1;
    ARequest.release();
    return 0;
}

}  // namespace

// A null task leaves a null manager, which makes every later lookup return null. Registration goes
// through the manager's table rather than through ATask itself, so a task that is not yet in the
// table gets no subscriber from here.
TGUISGTaskContext::TGUISGTaskContext(TGUISGTask* ATask)
    : FSlotIndex(ATask ? ATask->SlotIndex() : 0),
      FSerial(ATask ? ATask->Serial() : 0),
      FManager(ATask ? ATask->Owner() : nullptr) {
    if (TGUISGTask* task = GetGUISGTask()) task->AddContext(this);
}

// If the task ended first, the lookup finds nothing and there is no list to leave; a stored task
// pointer would dangle here.
TGUISGTaskContext::~TGUISGTaskContext() {
    if (TGUISGTask* task = GetGUISGTask()) task->RemoveContext(this);
}

TGUISGTask* TGUISGTaskContext::GetGUISGTask() const {
    return FManager ? FManager->FindTask(FSlotIndex, FSerial) : nullptr;
}

// Dereferences FManager unchecked. That holds because the engine calls reach it only after
// GuardedTask has returned a task, which needs a manager.
const TSifteryLib& TGUISGTaskContext::Lib() const {
    return FManager->Lib();
}

std::string TGUISGTaskContext::GetSiteIdentify() const {
    TGUISGTask* task = GetGUISGTask();
    return task ? task->SiteIdentify() : std::string();
}

// The engine is addressed by the uiGUITaskID in the record, not by FSlotIndex. If the two
// differed, the call would act on another task's nodes, so a mismatch is logged and treated like a
// missing task.
TGUISGTask* TGUISGTaskContext::GuardedTask(const char* AOperation) const {
    TGUISGTask* task = GetGUISGTask();
    if (task == nullptr) return nullptr;
    if (Basic(task).uiGUITaskID != static_cast<uint32_t>(FSlotIndex)) {
        WriteLogFmt(kError, "%s Defence Code Check, Invalid GUITask in <TGUISGTaskContext.%s>.", task->Name().c_str(),
                    AOperation);
        return nullptr;
    }
    return task;
}

// An engine entry that was not loaded gives -1 instead of a call through a null pointer. The first
// three arguments are the same for each node operation; the ## drops the comma when no others
// follow. The macro evaluates Basic(task) several times, so pass a plain variable as task.
#define QV_SG_CALL(task, fn, ...)                                                                 \
    (Lib().fn ? Lib().fn(Basic(task).nTaskID, Basic(task).uiTaskSeq, Basic(task).uiGUITaskID, \
                         ##__VA_ARGS__)                                                         \
              : -1)

int32_t TGUISGTaskContext::HandleCreateRootNode() {
    TGUISGTask* task = GuardedTask("HandleCreateRootNode");
    if (task == nullptr) return -1;
    WriteLogFmt(kDetail, "TaskContext HandleCreateRootNode be called for %s", task->Name().c_str());
    if (task->TaskType() == siftery::SG_TASKTYPE_CHECKHEALTH) {
        WriteLogFmt(kDetail, "Bypass SG_CHECKHEALTH_TASK on HandleCreateRootNode call for %s", task->Name().c_str());
        return 0;
    }
    return QV_SG_CALL(task, GuiTaskCreateRootNode);
}

int32_t TGUISGTaskContext::HandleDoActionNode(const uint8_t* AKey) {
    TGUISGTask* task = GuardedTask("HandleDoActionNode");
    if (task == nullptr) return -1;
    WriteLogFmt(kDetail, "TaskContext HandleDoActionNode be called for %s", task->Name().c_str());
    return QV_SG_CALL(task, GuiTaskDoActionNode, AKey);
}

int32_t TGUISGTaskContext::HandleLockSiteInfo() {
    TGUISGTask* task = GuardedTask("HandleLockSiteInfo");
    return task ? QV_SG_CALL(task, GuiTaskLockSiteInfo) : -1;
}

int32_t TGUISGTaskContext::HandleUnLockSiteInfo() {
    TGUISGTask* task = GuardedTask("HandleUnLockSiteInfo");
    return task ? QV_SG_CALL(task, GuiTaskUnLockSiteInfo) : -1;
}

int32_t TGUISGTaskContext::HandleGetNodeInfo(const uint8_t* AKey, siftery::stNodeRuntimeInfo_t* ANodeInfo) {
    TGUISGTask* task = GuardedTask("HandleGetNodeInfo");
    if (task == nullptr) return -1;
    WriteLogFmt(kDetail, "TaskContext HandleGetNodeInfo be called for %s", task->Name().c_str());
    // The size is that of the structure, not of the pointer.
    return QV_SG_CALL(task, GuiTaskGetNodeInfo, AKey, ANodeInfo, static_cast<uint32_t>(sizeof(*ANodeInfo)));
}

int32_t TGUISGTaskContext::HandleGetNodeInfoVarByName(const uint8_t* AKey, const char* AName, char* AValue,
                                                      uint32_t ASize, uint32_t* ALength) {
    TGUISGTask* task = GuardedTask("HandleGetNodeInfoVarByName");
    if (task == nullptr) return -1;
    // The engine writes into this local buffer, told its full 1025 bytes, so a small ASize never
    // limits or endangers the engine's own write.
    std::vector<char> buf(1025, '\0');
    uint32_t nLength = 0;
    int32_t nResult = QV_SG_CALL(task, GuiTaskGetNodeInfoVarByName, AKey, AName, buf.data(), 1025u, &nLength);
    if (nResult != 0) return nResult;
    // The caller's buffer bounds the copy, not the engine's.
    if (AValue != nullptr && ASize > 0) {
        // For a 40-character value and ASize 16, n is 40, is cut to 15, and the NUL goes to
        // AValue[15]. The ASize > 0 test above matters because ASize - 1 would wrap to a huge
        // number at 0.
        size_t n = strnlen(buf.data(), buf.size());
        if (n > ASize - 1) n = ASize - 1;
        std::memcpy(AValue, buf.data(), n);
        AValue[n] = '\0';
    }
    // This is the length the engine reported, not the number of bytes copied, so after a cut it
    // can exceed the text in AValue.
    if (ALength != nullptr) *ALength = nLength;
    return 0;
}

int32_t TGUISGTaskContext::HandleGetNodeInfoVarByName(const TMIKey& ANodeKey, const char* AName, char* AValue,
                                                      uint32_t ASize) {
    return HandleGetNodeInfoVarByName(ANodeKey.data(), AName, AValue, ASize, nullptr);
}

int32_t TGUISGTaskContext::HandleManualDestroyNode(const uint8_t* AKey, bool ADeleteSelf) {
    TGUISGTask* task = GuardedTask("HandleManualDestroyNode");
    if (task == nullptr) return -1;
    WriteLogFmt(kDetail, "TaskContext HandleManualDestroyNode be called for %s, bDeleteSelf=%s", task->Name().c_str(),
                ADeleteSelf ? "True" : "False");
    return ADeleteSelf ? QV_SG_CALL(task, GuiTaskManualDestroyNode, AKey)
                       : QV_SG_CALL(task, GuiTaskManualDestroyAllChildNode, AKey);
}

int32_t TGUISGTaskContext::HandleSGTaskManualCreateChildNode(const uint8_t* AParentKey,
                                                             const std::string& AChildCfgName, const char* AInput,
                                                             uint32_t AInputLength) {
    TGUISGTask* task = GuardedTask("HandleSGTaskManualCreateChildNode");
    if (task == nullptr) return -1;
    WriteLogFmt(kDetail, "TaskContext HandleSGTaskManualCreateChildNode be called for %s", task->Name().c_str());
    return QV_SG_CALL(task, GuiTaskManualCreateNode, AParentKey, AChildCfgName.c_str(), AInput, AInputLength);
}

int32_t TGUISGTaskContext::KRSHandleCheckURLHealth(const uint8_t* AKey, uint32_t AUserValue,
                                                   const std::string& AURL) {
    TGUISGTask* task = GuardedTask("KRSHandleCheckURLHealth");
    if (task == nullptr) return -1;
    WriteLogFmt(kDetail, "TaskContext called GuiURLCheckHealth for %s", task->Name().c_str());
    return QV_SG_CALL(task, GuiURLCheckHealth, AKey, AURL.c_str(), AUserValue);
}

#undef QV_SG_CALL

// Unlike GuardedTask this logs nothing: an unreachable server is an ordinary state, and the caller
// just gets -1.
TGUISGTask* TGUISGTaskContext::ReachableTask() const {
    TGUISGTask* task = GetGUISGTask();
    return task != nullptr && task->IsKRSServerReachable() ? task : nullptr;
}

int32_t TGUISGTaskContext::KRSHandleQuerySubCategory(const std::string& ASite, const std::string& ACategory,
                                                     TDateTime ALastUpdateTime) {
    TGUISGTask* task = ReachableTask();
    if (task == nullptr) return -1;
    // The comparison is exact, including case. The system query carries no site name, only the
    // category.
    if (ASite == "KRSSystem")
        return SendRequest(std::make_unique<TSGTaskQuerySubSysCategoryMsg>(task, ACategory, 0, 0, ALastUpdateTime));
    return SendRequest(std::make_unique<TSGTaskQuerySubCategoryMsg>(task, ASite, ACategory, 0, 0, ALastUpdateTime));
}

int32_t TGUISGTaskContext::KRSHandleQuerySubMetaInfo(const std::string& ASite, const std::string& ACategory,
                                                     TDateTime ALastUpdateTime,
                                                     const std::vector<std::string>& ANames) {
    TGUISGTask* task = ReachableTask();
    if (task == nullptr) return -1;
    return SendRequest(
        std::make_unique<TSGTaskQuerySubMetaInfoMsg>(task, ASite, ACategory, ANames, 0, 0, ALastUpdateTime));
}

int32_t TGUISGTaskContext::KRSHandleQueryMIPropInfo(const TMIKey& AMIKey, const std::vector<std::string>& ANames) {
    TGUISGTask* task = ReachableTask();
    if (task == nullptr) return -1;
    return SendRequest(std::make_unique<TSGTaskQueryMIPropInfo>(task, AMIKey, ANames));
}

int32_t TGUISGTaskContext::KRSHandleQueryMIDPInfo(const TMIKey& AMIKey, const std::string& AAttachFileName,
                                                  int32_t ALimit) {
    TGUISGTask* task = ReachableTask();
    if (task == nullptr) return -1;
    return SendRequest(std::make_unique<TSGTaskQueryMIDPInfoMsg>(task, AMIKey, AAttachFileName, 0, ALimit));
}

int32_t TGUISGTaskContext::KRSHandleADRReport(const std::string& AText) {
    TGUISGTask* task = ReachableTask();
    if (task == nullptr) return -1;
    // The text is an argument of BuildRequestMsg, not of the constructor as the other requests'
    // data are, so SendRequest forwards it.
    return SendRequest(std::make_unique<TSGTaskADRReportMsg>(task), AText);
}
