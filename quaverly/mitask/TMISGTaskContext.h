#pragma once
// A metadata-item task's subscription to its site-grab task: the site's
// node events and the metadata server's answers reach the task through it,
// and the task reaches the site's nodes and the server through it.
// User-interface thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "quaverly/mitask/TMITask.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"

class TMISGTaskContext : public TGUISGTaskContext, public TMISiteTaskAccess {
public:
    // Registers with the site task on behalf of the metadata-item task.
    TMISGTaskContext(TGUISGTask* ASiteTask, TMITask* ATask)
        : TGUISGTaskContext(ASiteTask), MITask(ATask) {}

    void OnAfterSGTaskStart() override;
    void OnAfterSGTaskStop() override;
    void OnNodeCreated(const siftery::stEventOutput_t& AEvent) override;
    void OnNodeActioned(const siftery::stEventOutput_t& AEvent) override;
    void KRSOnCheckURLHealthActioned(const uint8_t* AKey, uint32_t AUserValue,
                                     int32_t AResult) override;
    void KRSOnQueryMIPropInfoActioned(const TMIKey& AMIKey, int32_t AResult,
                                      const std::vector<std::string>* ANames,
                                      const std::vector<std::string>* AValues) override;
    void KRSOnMIDPInfoCreated(const TMIKey& AMIKey, const std::string& AAttachFileName,
                              const std::string& AURL, int32_t AFileSize,
                              const std::string& AFileType) override;
    void KRSOnQueryMIDPInfoActioned(const TMIKey& AMIKey,
                                    const std::string& AAttachFileName) override;

    TMISGNodeVars& NodeVars() override { return *this; }
    int32_t DoActionNode(const TMIKey& ANodeKey) override;
    int32_t GetNodeInfo(const TMIKey& ANodeKey, siftery::stNodeRuntimeInfo_t* AInfo) override;
    int32_t ManualDestroyNode(const TMIKey& ANodeKey, bool ADeleteSelf) override;
    int32_t CheckURLHealth(const TMIKey& AMIKey, uint32_t AUserValue,
                           const std::string& AURL) override;
    int32_t QueryMIPropInfo(const TMIKey& AMIKey, const std::vector<std::string>& ANames) override;
    int32_t QueryMIDPInfo(const TMIKey& AMIKey, const std::string& AFileName,
                          int32_t ALimit) override;

    TMITask* MITask;
};
