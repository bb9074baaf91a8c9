#pragma once
// A browser manager over a folder of the test's own: the navigation
// configuration written as the program stores it (scrambled GBK from UTF-8
// INI text), the offline cache's main file and folder, Siftery's data
// folder, and a view context that records what the navigation tells it.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SiteTaskFixture.h"
#include "platform/CodePage.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TUserBrowser.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "support/TempDir.h"

namespace qvtest {

inline std::string G(const char* AUtf8) {
    return kitholm::Utf8ToGbk(AUtf8);
}

// What the view hears.
class TRecordingView : public TBrowserManagerContext {
public:
    using TBrowserManagerContext::TBrowserManagerContext;
    void SetReportTaskContext(TGUISGTaskContext* AContext) override { ReportContext = AContext; }
    void OnNodeCreate(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode) override {
        Created.push_back((AParent ? AParent->Key() : std::string("-")) + ">" + ANode->Key());
    }
    void OnNodeUpdate(TNotifyTreeNode* ANode, int32_t AKind) override {
        Updates.push_back(ANode->Key() + ":" + std::to_string(AKind));
    }
    void OnUploadStatus(const TKRSUploadStatus&) override { ++UploadStatuses; }
    void OnSearchNodeCreated(const std::string& ARoot, const std::string& ACaption) override {
        Searches.push_back(ARoot + ":" + ACaption);
    }
    std::vector<std::string> Created;  // "<parent key or ->><key>"
    std::vector<std::string> Updates;  // "<key>:<kind>"
    std::vector<std::string> Searches;
    int UploadStatuses = 0;
    TGUISGTaskContext* ReportContext = nullptr;
};

// Public: table cases reach the fixture from their own functions.
class NavigationFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(Dir.ok());
        ASSERT_NE(RealSiftery().abcd, nullptr);
        Env.DecodeIniLine = RealSiftery().abcd;
        Env.Prompter = &Prompter;
        NavFile = Dir / "navigate_quaverly.dat";
        OffLineFile = Dir / "offline_quaverly.dat";
        OffLineFolder = Dir / "quaverly";
        SGData = Dir / "sgdata";
    }
    // A fresh manager (the old one closed and freed first).
    TBrowserManager& Make() {
        View.reset();
        BM.reset();
        BM = std::make_unique<TBrowserManager>(nullptr, nullptr, Env);
        View = std::make_unique<TRecordingView>(BM.get());
        return *BM;
    }
    bool Open(const std::string& AUtf8Ini) {
        if (!BM) Make();
        EXPECT_TRUE(WriteNavigationFile(NavFile, AUtf8Ini));
        return BM->Open(View.get(), NavFile, OffLineFile, OffLineFolder, SGData);
    }
    TNotifyTreeNode* Find(const std::string& AKey) { return BM->GlobalUserTree().FindNode(AKey); }
    TGlobalGuideNode* Guide(const std::string& AKey) { return dynamic_cast<TGlobalGuideNode*>(Find(AKey)); }
    TMusicMetaInfoNode* Song(const std::string& AKey) { return dynamic_cast<TMusicMetaInfoNode*>(Find(AKey)); }
    // Every key of the tree below ANode (itself first), depth first.
    static void Keys(TNotifyTreeNode* ANode, std::vector<std::string>& AKeys) {
        if (ANode == nullptr) return;
        AKeys.push_back(ANode->Key());
        for (int32_t i = 0; i < ANode->ChildCount(); ++i) Keys(ANode->Child(i), AKeys);
    }
    static void WriteText(const std::string& APath, const std::string& AText) {
        std::filesystem::create_directories(std::filesystem::path(APath).parent_path());
        std::ofstream(APath, std::ios::binary) << AText;
    }
    static std::string ReadText(const std::string& APath) {
        std::ifstream in(APath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir Dir;
    TScriptedPrompter Prompter{IDOK};
    TBrowserManagerEnv Env;
    std::string NavFile, OffLineFile, OffLineFolder, SGData;
    std::unique_ptr<TBrowserManager> BM;
    std::unique_ptr<TRecordingView> View;
};

}  // namespace qvtest
