#pragma once
// The navigation's view of one running site task (or of the check-health
// task, which carries the metadata-server queries): its task context hears
// the task's node events and the server's answers and turns them into guide
// and song nodes of the global user tree, or into commands for the nodes
// already there. Its metadata-manager context tells song nodes when their
// metadata item goes.
//
// Access keys: the engine task index in decimal, "%%", the node's access
// code as 40 upper-case hexadecimal digits. Parser keys: site identify,
// "%%", node name. Server keys: refer site, "$$", category name.
//
// User-interface thread only.

#include <memory>
#include <string>
#include <vector>

#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"

class TBrowserManager;
class TGlobalGuideNode;
class TNavigateBrowser;

// The browser's subscriber of its task.
class TNavigateTaskContext : public TGUISGTaskContext {
public:
    TNavigateTaskContext(TGUISGTask* ATask, TNavigateBrowser* ABrowser)
        : TGUISGTaskContext(ATask), FBrowser(ABrowser) {}
    TNavigateBrowser* Browser() const { return FBrowser; }

    void OnNodeCreated(const siftery::stEventOutput_t& AEvent) override;
    void OnNodeActioned(const siftery::stEventOutput_t& AEvent) override;
    void OnManualNodeCreateChildActioned(const siftery::stEventOutput_t& AEvent) override;
    void OnNodeReleased(const siftery::stEventOutput_t& AEvent) override;
    void KRSOnSubCategoryCreated(const std::string& ASite, const std::string& ACategory, int32_t AOrderIndex,
                                 const std::string& ASubCategory, int32_t AChildType) override;
    void KRSOnQuerySubCategoryActioned(const std::string& ASite, const std::string& ACategory, int32_t AResult,
                                       TDateTime AUpdateTime) override;
    void KRSOnSubMetaInfoCreated(const std::string& ASite, const std::string& ACategory, int32_t AOrderIndex,
                                 const TMIKey& AMIKey, const std::vector<std::string>& AValues) override;
    void KRSOnQuerySubMetaInfoActioned(const std::string& ASite, const std::string& ACategory, int32_t AResult,
                                       TDateTime AUpdateTime) override;

private:
    TNavigateBrowser* FBrowser;
};

// Tells song nodes that their metadata item is about to go.
class TBrowserMIManagerContext : public TMetaInfoManagerContext {
public:
    TBrowserMIManagerContext(TMetaInfoManager* AManager, TNavigateBrowser* ABrowser)
        : TMetaInfoManagerContext(AManager), FBrowser(ABrowser) {}
    void OnDestroyMIInstance(TMetaInfo* AItem) override;

private:
    TNavigateBrowser* FBrowser;
};

class TNavigateBrowser {
public:
    // Registers its task context, attaches its metadata-manager context and
    // asks for the site's root node (nothing for the check-health task).
    TNavigateBrowser(TGUISGTask* ATask, TBrowserManager* AManager);
    ~TNavigateBrowser();
    TNavigateBrowser(const TNavigateBrowser&) = delete;
    TNavigateBrowser& operator=(const TNavigateBrowser&) = delete;

    TNavigateTaskContext* TaskContext() const { return FTaskContext.get(); }
    TBrowserManager* BrowserManager() const { return FBrowserManager; }
    // The task's display name, empty when the task is gone.
    std::string TaskName() const;
    // The access key of a node of AEvent's task.
    static std::string AccessKey(const siftery::stEventOutput_t& AEvent, const uint8_t* AAccessCode);

    void ProcessCreateNodeEvent(const siftery::stEventOutput_t& AEvent);
    void ProcessNodeActionedEvent(const siftery::stEventOutput_t& AEvent);
    // The guide node bound to the released node is new again.
    void ProcessNodeReleasedEvent(const siftery::stEventOutput_t& AEvent);
    // 1 when the node was placed, else 0.
    int32_t InsertParserNodeOnUserTree(const siftery::stEventOutput_t& AEvent, TGlobalGuideNode* AParent);
    int32_t UpdateComboNodeOnUserTree(const siftery::stEventOutput_t& AEvent, TGlobalGuideNode* ACombo);
    void KRSOnSubCategoryCreated(const std::string& ASite, const std::string& ACategory, int32_t AOrderIndex,
                                 const std::string& ASubCategory, int32_t AChildType);
    void KRSOnQuerySubCategoryActioned(const std::string& ASite, const std::string& ACategory, int32_t AResult,
                                       TDateTime AUpdateTime);
    void KRSOnSubMetaInfoCreated(const std::string& ASite, const std::string& ACategory, int32_t AOrderIndex,
                                 const TMIKey& AMIKey, const std::vector<std::string>& AValues);
    void KRSOnQuerySubMetaInfoActioned(const std::string& ASite, const std::string& ACategory, int32_t AResult,
                                       TDateTime AUpdateTime);

private:
    // The server category of site "$$" category, or null.
    TGlobalGuideNode* FindServerCategory(const std::string& ASite, const std::string& ACategory) const;
    void SendServerActioned(const std::string& ASite, const std::string& ACategory, int32_t AResult,
                            TDateTime AUpdateTime, const char* ATag);

    std::unique_ptr<TNavigateTaskContext> FTaskContext;
    std::unique_ptr<TBrowserMIManagerContext> FMIManagerContext;
    TBrowserManager* FBrowserManager;
};
