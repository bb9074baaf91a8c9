#pragma once
// The one way the program works with a Siftery task. A context is bound to
// one task for its life: it registers with the task, hears the task's events
// through its virtual slots (all empty here; subscribers override what they
// need), and offers Siftery's node operations and the metadata-server
// requests for that task only. It never keeps the task object: every call
// finds the task again by (slot, serial), so a context that outlives its
// task, or whose slot was reused, finds nothing and gets -1.
//
// Metadata-server requests go out only through the check-health task, and
// only while the metadata server is connected.
//
// User-interface thread only. Strings and lists handed to slots 5 to 12
// belong to the caller and live only for the call.

#include <cstdint>
#include <string>
#include <vector>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/MetaInfoHost.h"

class TGUISGTask;
class TGUISGTaskManager;

class TGUISGTaskContext : public TMISGNodeVars {
public:
    // Registers with the task when it is alive; a dead task leaves the
    // context unregistered and every operation -1.
    explicit TGUISGTaskContext(TGUISGTask* ATask);
    ~TGUISGTaskContext() override;
    TGUISGTaskContext(const TGUISGTaskContext&) = delete;
    TGUISGTaskContext& operator=(const TGUISGTaskContext&) = delete;

    // The live task, or null.
    TGUISGTask* GetGUISGTask() const;
    int32_t SlotIndex() const { return FSlotIndex; }
    int32_t Serial() const { return FSerial; }
    TGUISGTaskManager* Manager() const { return FManager; }
    // The task's site identify ("checkhealth" for the check-health task);
    // empty when the task is gone.
    std::string GetSiteIdentify() const;

    // Event slots, in slot order.
    virtual void OnAfterSGTaskStart() {}
    virtual void OnAfterSGTaskStop() {}
    virtual void OnNodeCreated(const siftery::stEventOutput_t& /*AEvent*/) {}
    virtual void OnNodeActioned(const siftery::stEventOutput_t& /*AEvent*/) {}
    virtual void OnManualNodeCreateChildActioned(const siftery::stEventOutput_t& /*AEvent*/) {}
    // The site let go of the node's children to make room in its store (119).
    virtual void OnNodeReleased(const siftery::stEventOutput_t& /*AEvent*/) {}
    virtual void KRSOnSubCategoryCreated(const std::string& /*ASite*/, const std::string& /*ACategory*/,
                                         int32_t /*AOrderIndex*/, const std::string& /*ASubCategory*/,
                                         int32_t /*AChildType*/) {}
    // AResult 0 complete, -1 failed (AUpdateTime 0 then).
    virtual void KRSOnQuerySubCategoryActioned(const std::string& /*ASite*/,
                                               const std::string& /*ACategory*/,
                                               int32_t /*AResult*/, TDateTime /*AUpdateTime*/) {}
    // AValues in the order of the property names asked for.
    virtual void KRSOnSubMetaInfoCreated(const std::string& /*ASite*/, const std::string& /*ACategory*/,
                                         int32_t /*AOrderIndex*/, const TMIKey& /*AMIKey*/,
                                         const std::vector<std::string>& /*AValues*/) {}
    virtual void KRSOnQuerySubMetaInfoActioned(const std::string& /*ASite*/,
                                               const std::string& /*ACategory*/,
                                               int32_t /*AResult*/, TDateTime /*AUpdateTime*/) {}
    // Every context of the task hears every answer; the one that recognises
    // the key owns the user value's referent.
    virtual void KRSOnCheckURLHealthActioned(const uint8_t* /*AKey*/, uint32_t /*AUserValue*/,
                                             int32_t /*AResult*/) {}
    // ANames and AValues are null when the query failed.
    virtual void KRSOnQueryMIPropInfoActioned(const TMIKey& /*AMIKey*/, int32_t /*AResult*/,
                                              const std::vector<std::string>* /*ANames*/,
                                              const std::vector<std::string>* /*AValues*/) {}
    virtual void KRSOnMIDPInfoCreated(const TMIKey& /*AMIKey*/, const std::string& /*AAttachFileName*/,
                                      const std::string& /*AURL*/, int32_t /*AFileSize*/,
                                      const std::string& /*AFileType*/) {}
    virtual void KRSOnQueryMIDPInfoActioned(const TMIKey& /*AMIKey*/,
                                            const std::string& /*AAttachFileName*/) {}

    // Node operations: the engine's result, -1 when the task is gone or is
    // not the one this context names. Keys are 20-byte access codes.
    // The check-health task has no root: 0 and nothing is called.
    int32_t HandleCreateRootNode();
    int32_t HandleDoActionNode(const uint8_t* AKey);
    int32_t HandleLockSiteInfo() override;
    int32_t HandleUnLockSiteInfo() override;
    int32_t HandleGetNodeInfo(const uint8_t* AKey, siftery::stNodeRuntimeInfo_t* ANodeInfo);
    // The variable's value (at most ASize bytes with its NUL) into AValue,
    // its length into ALength; nothing is written unless the result is 0.
    int32_t HandleGetNodeInfoVarByName(const uint8_t* AKey, const char* AName, char* AValue,
                                       uint32_t ASize, uint32_t* ALength);
    int32_t HandleGetNodeInfoVarByName(const TMIKey& ANodeKey, const char* AName, char* AValue,
                                       uint32_t ASize) override;
    // ADeleteSelf false removes only the node's children.
    int32_t HandleManualDestroyNode(const uint8_t* AKey, bool ADeleteSelf);
    int32_t HandleSGTaskManualCreateChildNode(const uint8_t* AParentKey, const std::string& AChildCfgName,
                                              const char* AInput, uint32_t AInputLength);
    // The answer comes back as slot 9 of every context of the task, with
    // AUserValue unchanged.
    int32_t KRSHandleCheckURLHealth(const uint8_t* AKey, uint32_t AUserValue, const std::string& AURL);

    // Metadata-server requests: 0 sent (the answer arrives through slots 5
    // to 12 of every context of the task), -1 when the task is gone, the
    // server is not reachable through it, or the request cannot be built or sent.
    // Site "KRSSystem" asks the server's own categories.
    int32_t KRSHandleQuerySubCategory(const std::string& ASite, const std::string& ACategory,
                                      TDateTime ALastUpdateTime);
    int32_t KRSHandleQuerySubMetaInfo(const std::string& ASite, const std::string& ACategory,
                                      TDateTime ALastUpdateTime, const std::vector<std::string>& ANames);
    int32_t KRSHandleQueryMIPropInfo(const TMIKey& AMIKey, const std::vector<std::string>& ANames);
    // ALimit 0 asks for every download point.
    int32_t KRSHandleQueryMIDPInfo(const TMIKey& AMIKey, const std::string& AAttachFileName,
                                   int32_t ALimit);
    int32_t KRSHandleADRReport(const std::string& AText);

private:
    // The live task when it is the one this context names; logs the
    // mismatch under AOperation.
    TGUISGTask* GuardedTask(const char* AOperation) const;
    // The live task when the metadata server is reachable through it.
    TGUISGTask* ReachableTask() const;
    const TSifteryLib& Lib() const;

    int32_t FSlotIndex;
    int32_t FSerial;
    TGUISGTaskManager* FManager;
};
