/*
 * Relays calls both ways between a metadata-item task and its site task, keeping no state of its
 * own beyond the task pointer. Events and server answers coming in are handed to the task's
 * matching handler, with keys and sizes converted where the types differ. Requests going out pass
 * to the inherited Handle and KRSHandle calls, and their result codes return unchanged. MITask is
 * used without a null check, so it must be valid whenever an event arrives.
 */
#include "quaverly/mitask/TMISGTaskContext.h"

#include <cstring>

#include "quaverly/engineclient/EngineLog.h"

void TMISGTaskContext::OnAfterSGTaskStart() {
    WriteLogFmt(1,
                "MITask(%d,%d), received an unexpected event <TMISGTaskContext.OnAfterSGTaskStart>",
                MITask->TaskIndex, MITask->TaskSeq);
}

void TMISGTaskContext::OnAfterSGTaskStop() {
    WriteLogFmt(1,
                "MITask(%d,%d), received an unexpected event <TMISGTaskContext.OnAfterSGTaskStart>",
                MITask->TaskIndex, MITask->TaskSeq);
}

void TMISGTaskContext::OnNodeCreated(const siftery::stEventOutput_t& AEvent) {
    MITask->OnSiteNodeCreated(AEvent);
}

void TMISGTaskContext::OnNodeActioned(const siftery::stEventOutput_t& AEvent) {
    MITask->OnSiteNodeActioned(AEvent);
}

void TMISGTaskContext::KRSOnCheckURLHealthActioned(const uint8_t* AKey, uint32_t AUserValue,
                                                   int32_t AResult) {
    // An answer without a key cannot be matched to an item and is dropped, before the copy would
    // read through null.
    if (AKey == nullptr) return;
    TMIKey key;
    // Copies exactly key.size() bytes, so AKey must point to at least that many.
    std::memcpy(key.data(), AKey, key.size());
    MITask->OnCheckURLHealthActioned(key, AUserValue, AResult);
}

void TMISGTaskContext::KRSOnQueryMIPropInfoActioned(const TMIKey& AMIKey, int32_t AResult,
                                                    const std::vector<std::string>* ANames,
                                                    const std::vector<std::string>* AValues) {
    MITask->OnQueryMIPropInfoActioned(AMIKey, AResult, ANames, AValues);
}

void TMISGTaskContext::KRSOnMIDPInfoCreated(const TMIKey& AMIKey,
                                            const std::string& AAttachFileName,
                                            const std::string& AURL, int32_t AFileSize,
                                            const std::string& AFileType) {
    // A negative size becomes 0, since a plain cast would turn -1 into 4294967295.
    MITask->OnMIDPInfoCreated(AMIKey, AAttachFileName, AURL,
                              AFileSize > 0 ? static_cast<uint32_t>(AFileSize) : 0, AFileType);
}

void TMISGTaskContext::KRSOnQueryMIDPInfoActioned(const TMIKey& AMIKey,
                                                  const std::string& AAttachFileName) {
    MITask->OnQueryMIDPInfoActioned(AMIKey, AAttachFileName);
}

// TMITask takes 0 as sent, and any other value makes it give up the site query.
int32_t TMISGTaskContext::DoActionNode(const TMIKey& ANodeKey) {
    return HandleDoActionNode(ANodeKey.data());
}

int32_t TMISGTaskContext::GetNodeInfo(const TMIKey& ANodeKey, siftery::stNodeRuntimeInfo_t* AInfo) {
    return HandleGetNodeInfo(ANodeKey.data(), AInfo);
}

int32_t TMISGTaskContext::ManualDestroyNode(const TMIKey& ANodeKey, bool ADeleteSelf) {
    return HandleManualDestroyNode(ANodeKey.data(), ADeleteSelf);
}

int32_t TMISGTaskContext::CheckURLHealth(const TMIKey& AMIKey, uint32_t AUserValue,
                                         const std::string& AURL) {
    return KRSHandleCheckURLHealth(AMIKey.data(), AUserValue, AURL);
}

int32_t TMISGTaskContext::QueryMIPropInfo(const TMIKey& AMIKey,
                                          const std::vector<std::string>& ANames) {
    return KRSHandleQueryMIPropInfo(AMIKey, ANames);
}

// The task asks once for each download point, and 0 again means the question went out.
int32_t TMISGTaskContext::QueryMIDPInfo(const TMIKey& AMIKey, const std::string& AFileName,
                                        int32_t ALimit) {
    return KRSHandleQueryMIDPInfo(AMIKey, AFileName, ALimit);
}
