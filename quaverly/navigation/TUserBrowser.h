#pragma once
// The browser of the navigation configuration: it builds the configured top
// of the global user tree (static categories, configured song lists, combo
// categories over the site tasks' nodes, metadata-server categories filled
// from the offline cache) and passes the view's commands to the nodes.
//
// Configuration grammar (values compare in upper case): [System]
// "ConfigurationName" must be exactly "ConfigTree"; every other section is a
// category, [Root] the first. "CategoryType" STATIC (or empty), DYNAMIC,
// METAINFO or KESTRUM; "Caption" required; "Child1".."Child100" name child
// sections up to the first gap; DYNAMIC: "RescanHours" (> 5, default 24),
// "ParserSiteIdentifyN"/"ParserNodeNameN" for N from 0, "IsSearchIF";
// KESTRUM: "ReferSite", "ReferCategory", "ChildType" (METAINFO or CATEGORY);
// METAINFO: "MetaInfo1".."MetaInfo100" as "song--singer--40 hex digits".
// Keys join the parent's key and the caption with "%%".
//
// A child that names a section being read above it (a section naming
// itself, or a loop of sections) is left out with a log line, and so is one
// deeper than kMaxDepth; a file whose sections, read once for every
// reference, would make more than kMaxNodes nodes or kMaxKeyBytes of keys is
// read that far, and the rest left out with a log line.
//
// User-interface thread only.

#include <cstdint>
#include <string>
#include <vector>

class TBrowserManager;
class TCommandParam;
class TEncodedMemIniFile;
class TGlobalGuideNode;
class TNotifyTreeNode;

class TUserBrowser {
public:
    // Levels of categories below [Root].
    static constexpr int32_t kMaxDepth = 200;
    // What one configuration may make: its sections can refer to one another
    // so that a small file describes a tree without end.
    static constexpr int32_t kMaxNodes = 20000;
    static constexpr int64_t kMaxKeyBytes = 8 << 20;

    explicit TUserBrowser(TBrowserManager* AManager) : FBrowserManager(AManager) {}
    TBrowserManager* BrowserManager() const { return FBrowserManager; }

    // Builds the configured part of the global user tree; false, with a log
    // line, at the first failing category (what was added before stays).
    bool LoadTreeFromFile(const std::string& AFileName);
    // The same over a decoded file (AFileName names it in log lines).
    bool LoadTree(TEncodedMemIniFile& AIni, const std::string& AFileName);
    // Deletes a guide node on command type 7, else passes the command on.
    void NodeDoCommand(const std::string& ANodeKey, TCommandParam& ACommand);

private:
    bool ParseConfigTreeNode(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* AParent);
    bool ParseStaticNode(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* AParent);
    bool ParseComboNode(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* AParent);
    bool ParseKestrumNode(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* AParent);
    bool ParseMetaInfoNode(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* AParent);
    bool ParseChildren(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* ANode,
                       const char* ATag);
    uint8_t ReadViewType(TEncodedMemIniFile& AIni, const std::string& ASection, const std::string& AKey,
                         const char* ATag);
    // Inserts into the tree, counting it against the budget; on false the
    // caller still owns the node.
    bool Insert(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode);
    // False, logged once a load, when the load made all it may.
    bool WithinBudget(const char* ATag);
    void NotifyCreate(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode);

    TBrowserManager* FBrowserManager;
    // The sections being read, [Root] first.
    std::vector<std::string> FReadingPath;
    int32_t FNodesMade = 0;
    int64_t FKeyBytesMade = 0;
    bool FBudgetLogged = false;
    std::string FFileName;
};
