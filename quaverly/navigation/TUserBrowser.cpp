/*
 * Builds the global user tree from a configuration INI file. LoadTree resets the state of the
 * load, checks the file's name entry and starts at section "Root"; ParseConfigTreeNode picks a
 * parser by category type, and that parser makes the node, inserts it, announces it and, except
 * for song lists, goes through ParseChildren back to ParseConfigTreeNode for the sections below. A
 * false result from any parser travels up and ends the whole load, while children beyond the
 * limits are just left out. The path of open sections and the counters of nodes and key bytes are
 * shared by the whole recursion.
 */
#include "quaverly/navigation/TUserBrowser.h"

#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TEncodedMemIniFile.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TOffLineBrowser.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;
// Limits both the ChildN entries of a section and the MetaInfoN entries of a song list.
const int kMaxChildren = 100;
// The highest pair number, not a count: pairs are numbered from 0, so 21 can be read.
const int kMaxParserPairs = 20;

// Values compare in upper case; only ASCII letters fold, GBK bytes stay.
std::string Upper(std::string AText) {
    for (char& c : AText)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return AText;
}

bool IsBlank(const std::string& AText) {
    // Empty text counts as blank too, since nothing is found in it.
    return AText.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Splits at the first "--"; without one the part before is empty and the
// rest is the whole text.
void SplitAtDashes(const std::string& AText, std::string& ABefore, std::string& AAfter) {
    const size_t n = AText.find("--");
    if (n == std::string::npos) {
        ABefore.clear();
        AAfter = AText;
        return;
    }
    ABefore = AText.substr(0, n);
    AAfter = AText.substr(n + 2);
}

// Each key holds the whole path of captions. A root "Music" gets "%%Music", as a null parent adds
// nothing in front, and its child "New" gets "%%Music%%New".
std::string JoinKey(const TNotifyTreeNode* AParent, const std::string& ACaption) {
    return (AParent ? AParent->Key() : std::string()) + "%%" + ACaption;
}

}  // namespace

bool TUserBrowser::LoadTreeFromFile(const std::string& AFileName) {
    if (!kitholm::FileExists(AFileName)) {
        WriteLogFmt(kError, "GlobalTreeFile:%s is not exist!<TUserBrowser.LoadTreeFromFile>", AFileName.c_str());
        return false;
    }
    TEncodedMemIniFile ini(AFileName, FBrowserManager->Env().DecodeIniLine);
    return LoadTree(ini, AFileName);
}

bool TUserBrowser::LoadTree(TEncodedMemIniFile& ini, const std::string& AFileName) {
    // The path, counters and log flag belong to one load, so a second load gets a full budget and
    // its own message. The tree itself is not emptied here, and nodes inserted before a failure
    // stay in it.
    FReadingPath.clear();
    FNodesMade = 0;
    FKeyBytesMade = 0;
    FBudgetLogged = false;
    // Kept for the message of WithinBudget, which is not given the file name.
    FFileName = AFileName;
    const std::string sName = ini.ReadString("System", "ConfigurationName", "");
    if (sName != "ConfigTree") {
        WriteLogFmt(kError, "GlobalTreeFile:%s is invalid for error CfgName!<TUserBrowser.LoadTreeFromFile>",
                    AFileName.c_str());
        return false;
    }
    WriteLogFmt(kDetail, "GlobalTreeFile:%s read ConfigurationName: %s!<TUserBrowser.LoadTreeFromFile>",
                AFileName.c_str(), sName.c_str());
    WriteLogFmt(kDetail, "GlobalTreeFile:%s read Version: %s!<TUserBrowser.LoadTreeFromFile>", AFileName.c_str(),
                ini.ReadString("System", "Version", "").c_str());
    WriteLogFmt(kDetail, "GlobalTreeFile:%s read UpdateDate: %s!<TUserBrowser.LoadTreeFromFile>", AFileName.c_str(),
                ini.ReadString("System", "UpdateDate", "").c_str());
    // The null parent marks the root. Only static and song-list sections accept it.
    return ParseConfigTreeNode(ini, "Root", nullptr);
}

void TUserBrowser::NodeDoCommand(const std::string& ANodeKey, TCommandParam& ACommand) {
    TNotifyTreeNode* node = FBrowserManager->GlobalUserTree().FindNode(ANodeKey);
    if (node == nullptr) {
        WriteLog(kError, "Node is not exist!<TUserBrowser.NodeDoCommand>");
        return;
    }
    // Deleting a guide node is done by the tree. Every other command, and a delete for another
    // type of node, goes to the node itself.
    if (dynamic_cast<TGlobalGuideNode*>(node) && ACommand.CommandType == TCommandParam::kDelete)
        FBrowserManager->GlobalUserTree().DeleteNodeByKey(ANodeKey);
    else
        node->DoCommand(ACommand);
}

// Counts a node only once the tree has taken it. On false the caller still owns the node and has
// to free it.
bool TUserBrowser::Insert(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode) {
    if (!FBrowserManager->GlobalUserTree().AddNode(AParent, ANode)) return false;
    ++FNodesMade;
    FKeyBytesMade += static_cast<int64_t>(ANode->Key().size());
    return true;
}

// Asked before each node below the root is made. The key total may therefore pass its limit by one
// key. Keys are counted as well as nodes because each key repeats its parent's, so deep trees with
// long captions need far more memory than the number of nodes shows.
bool TUserBrowser::WithinBudget(const char* ATag) {
    if (FNodesMade < kMaxNodes && FKeyBytesMade < kMaxKeyBytes) return true;
    // Every section still open asks again on the way out, so the flag keeps this to one message
    // per load.
    if (!FBudgetLogged)
        WriteLogFmt(kError,
                    "GlobalTreeFile:%s makes more than %d nodes or %lld bytes of keys, the rest "
                    "left out!%s",
                    FFileName.c_str(), static_cast<int>(kMaxNodes),
                    static_cast<long long>(kMaxKeyBytes), ATag);
    FBudgetLogged = true;
    return false;
}

// Called after Insert has succeeded, so the listener sees a node that is already in the tree.
// Without a context nobody is told.
void TUserBrowser::NotifyCreate(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode) {
    if (TBrowserManagerContext* context = FBrowserManager->Context()) context->OnNodeCreate(AParent, ANode);
}

bool TUserBrowser::ParseConfigTreeNode(TEncodedMemIniFile& AIni, const std::string& ASection,
                                       TGlobalGuideNode* AParent) {
    // While a section is being parsed, the path holds it and all the sections above it;
    // ParseChildren relies on this to find loops and measure depth.
    FReadingPath.push_back(ASection);
    // The destructor takes the section off again on each of the returns below. A section left
    // behind would make later siblings that name it look like loops.
    struct TPop {
        std::vector<std::string>& Path;
        ~TPop() { Path.pop_back(); }
    } pop{FReadingPath};
    const std::string sType = Upper(AIni.ReadString(ASection, "CategoryType", ""));
    // A section without CategoryType is static. That includes a section that does not exist, which
    // then fails for its missing caption.
    if (sType.empty() || sType == "STATIC") return ParseStaticNode(AIni, ASection, AParent);
    if (sType == "DYNAMIC") return ParseComboNode(AIni, ASection, AParent);
    if (sType == "METAINFO") return ParseMetaInfoNode(AIni, ASection, AParent);
    if (sType == "KESTRUM") return ParseKestrumNode(AIni, ASection, AParent);
    // An unknown type ends the load rather than skipping the section.
    WriteLogFmt(kError, "CategoryType %s is unknown in %s<TUserBrowser.ParseConfigTreeNode>", sType.c_str(),
                ASection.c_str());
    return false;
}

bool TUserBrowser::ParseChildren(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* ANode,
                                 const char* ATag) {
    // Numbering has to be without gaps: with Child1 and Child3 but no Child2, only Child1 is read.
    for (int n = 1; n <= kMaxChildren; ++n) {
        const std::string sKey = "Child" + std::to_string(n);
        const std::string sChild = AIni.ReadString(ASection, sKey, "");
        if (sChild.empty()) {
            WriteLogFmt(kDetail, "Read a Cfg child node:%s failed for Node: %s!%s", sKey.c_str(), ANode->Key().c_str(),
                        ATag);
            return true;
        }
        // Running out of budget is a success for the caller: the tree made so far is kept.
        if (!WithinBudget(ATag)) return true;
        // Section names compare as the INI file does, without letter case.
        bool bLoop = false;
        // The path includes the current section, so one that names itself is caught as well as a
        // longer loop such as Root, A, Root. The same section may still appear under different
        // parents; only the budget limits how far that multiplies.
        for (const std::string& sAbove : FReadingPath)
            bLoop = bLoop || SameTextNoCase(sAbove, sChild);
        if (bLoop) {
            WriteLogFmt(kError,
                        "Cfg child node:%s of Node: %s names a section that holds it, left out!%s",
                        sChild.c_str(), ANode->Key().c_str(), ATag);
            continue;
        }
        // The path holds the root to the current node, so its size is the child's depth with the
        // root at 0. A child at exactly kMaxDepth is still made. This also bounds the recursion.
        if (static_cast<int32_t>(FReadingPath.size()) > kMaxDepth) {
            WriteLogFmt(kError,
                        "Cfg child node:%s of Node: %s lies deeper than %d levels, left out!%s",
                        sChild.c_str(), ANode->Key().c_str(), static_cast<int>(kMaxDepth), ATag);
            continue;
        }
        if (!ParseConfigTreeNode(AIni, sChild, ANode)) return false;
    }
    return true;
}

// An unknown view type is logged and read as normal, so it never fails the load. AKey serves only
// for the message.
uint8_t TUserBrowser::ReadViewType(TEncodedMemIniFile& AIni, const std::string& ASection, const std::string& AKey,
                                   const char* ATag) {
    const std::string sView = Upper(AIni.ReadString(ASection, "GUIViewType", "Normal"));
    if (sView == "NORMAL") return TGlobalGuideNode::kViewNormal;
    if (sView == "SMALLTREEVIEW") return TGlobalGuideNode::kViewSmallTree;
    WriteLogFmt(kError, "(Node:%s) read GUIViewType failed! for ViewType: %s!%s", AKey.c_str(), sView.c_str(), ATag);
    return TGlobalGuideNode::kViewNormal;
}

bool TUserBrowser::ParseStaticNode(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* AParent) {
    static const char* const kTag = "<TUserBrowser.ParseStaticNode>";
    const std::string sCaption = AIni.ReadString(ASection, "Caption", "");
    if (sCaption.empty()) {
        WriteLogFmt(kError, "Caption is null in %s%s", ASection.c_str(), kTag);
        return false;
    }
    const std::string sKey = JoinKey(AParent, sCaption);
    auto* node = new TGlobalGuideNode(sKey, TGlobalGuideNodeInfo::kStatic, sCaption);
    node->SetUserBrowser(this);
    node->ViewType = ReadViewType(AIni, ASection, sKey, kTag);
    // Only the root section decides this, and it is set before the root is announced. Any value
    // other than "true", in whatever letter case, hides the root.
    if (AParent == nullptr) {
        if (TBrowserManagerContext* context = FBrowserManager->Context())
            context->RootVisible = Upper(AIni.ReadString(ASection, "RootVisible", "True")) == "TRUE";
    }
    // The node belongs to this method until the tree accepts it, hence the delete on refusal.
    if (!Insert(AParent, node)) {
        delete node;
        return false;
    }
    NotifyCreate(AParent, node);
    WriteLogFmt(kDetail, "Insert a new Node:%s into GlobalUserTree Success!%s", sKey.c_str(), kTag);
    // Children come last because they need this node in the tree as their parent and its key as
    // the start of theirs.
    return ParseChildren(AIni, ASection, node, kTag);
}

// The checks that can refuse the section come before the node is made, so these early returns have
// nothing to free.
bool TUserBrowser::ParseComboNode(TEncodedMemIniFile& AIni, const std::string& ASection, TGlobalGuideNode* AParent) {
    static const char* const kTag = "<TUserBrowser.ParseComboNode>";
    const std::string sCaption = AIni.ReadString(ASection, "Caption", "");
    if (sCaption.empty()) {
        WriteLogFmt(kError, "Caption is null in %s%s", ASection.c_str(), kTag);
        return false;
    }
    const int32_t nRescan = AIni.ReadInteger(ASection, "RescanHours", 24);
    // 6 hours is the smallest value accepted; a missing entry gives 24. Anything lower ends the
    // whole load.
    if (nRescan <= 5) {
        WriteLogFmt(kError, "RescanHours <= %d%s", 5, kTag);
        return false;
    }
    // The parent is dereferenced below for its search flag, so a null one has to be refused here.
    if (AParent == nullptr) {
        WriteLogFmt(kError, "RootNode canot is Dynamic Node in %s%s", ASection.c_str(), kTag);
        return false;
    }
    const std::string sKey = JoinKey(AParent, sCaption);
    auto* node = new TGlobalGuideNode(sKey, TGlobalGuideNodeInfo::kCombo, sCaption);
    node->SetComboUserBrowser(this, nRescan);
    node->ViewType = ReadViewType(AIni, ASection, sKey, kTag);
    // Overrides the view type just read from the file.
    if (FBrowserManager->Env().BackupOfflineData) node->ViewType = TGlobalGuideNode::kViewNormal;
    // Pairs start at 0, unlike children, and the first one lacking either half ends the list.
    for (int n = 0; n <= kMaxParserPairs; ++n) {
        const std::string sSite = AIni.ReadString(ASection, "ParserSiteIdentify" + std::to_string(n), "");
        const std::string sName = AIni.ReadString(ASection, "ParserNodeName" + std::to_string(n), "");
        if (sSite.empty() || sName.empty()) break;
        WriteLogFmt(kDetail, "Parser%s-(ParserSiteIdentify:%s,ParserNodeName:%s) is inserted for Node: %s!%s",
                    std::to_string(n).c_str(), sSite.c_str(), sName.c_str(), sKey.c_str(), kTag);
        node->AddParserReferNode(sSite, sName);
    }
    TGlobalGuideNodeInfo* info = node->Info();
    info->BackupFlag = Upper(AIni.ReadString(ASection, "IsBackupOfflineData", "False")) == "TRUE";
    // A search interface sets both flags. Any other dynamic node takes over its parent's
    // SearchFlag but not its SearchInterfaceFlag.
    if (Upper(AIni.ReadString(ASection, "IsSearchIF", "False")) == "TRUE") {
        info->SearchFlag = true;
        info->SearchInterfaceFlag = true;
    } else {
        info->SearchFlag = AParent->Info()->SearchFlag;
    }
    if (!Insert(AParent, node)) {
        delete node;
        return false;
    }
    // Registered only after the insertion, since a refused node is deleted and the maps would be
    // left with its address. A node with several pairs is registered once for each.
    for (int32_t i = 0; i < node->GetParserReferNodeCount(); ++i) {
        const TParserReferNode* refer = node->GetParserReferNode(i);
        FBrowserManager->ParserToGuideMap().Add(refer->ParserSiteIdentify + "%%" + refer->ParserNodeName, node);
        FBrowserManager->AddToParserToGuideLink(refer->ParserSiteIdentify, node);
    }
    NotifyCreate(AParent, node);
    FBrowserManager->SetSearchParent(node);
    WriteLogFmt(kDetail, "Insert a new Node:%s into GlobalUserTree Success!%s", sKey.c_str(), kTag);
    return ParseChildren(AIni, ASection, node, kTag);
}

bool TUserBrowser::ParseKestrumNode(TEncodedMemIniFile& AIni, const std::string& ASection,
                                    TGlobalGuideNode* AParent) {
    static const char* const kTag = "<TUserBrowser.ParseKestrumNode>";
    const std::string sCaption = AIni.ReadString(ASection, "Caption", "");
    if (sCaption.empty()) {
        WriteLogFmt(kError, "Caption is null in %s%s", ASection.c_str(), kTag);
        return false;
    }
    if (AParent == nullptr) {
        WriteLogFmt(kError, "RootNode canot is Kestrum Node in %s%s", ASection.c_str(), kTag);
        return false;
    }
    const std::string sKey = JoinKey(AParent, sCaption);
    // Held by a unique_ptr because several checks below can return before the tree takes the node.
    auto node = std::make_unique<TGlobalGuideNode>(sKey, TGlobalGuideNodeInfo::kKestrum, sCaption);
    node->ViewType = ReadViewType(AIni, ASection, sKey, kTag);
    if (FBrowserManager->Env().BackupOfflineData) node->ViewType = TGlobalGuideNode::kViewNormal;
    const std::string sSite = AIni.ReadString(ASection, "ReferSite", "");
    const std::string sCategory = AIni.ReadString(ASection, "ReferCategory", "");
    // Both references are required; a blank one ends the load.
    if (IsBlank(sSite)) {
        WriteLogFmt(kError, "(Node:%s) read ReferSite failed!%s", sKey.c_str(), kTag);
        return false;
    }
    if (IsBlank(sCategory)) {
        WriteLogFmt(kError, "(Node:%s) read ReferCategory failed!%s", sKey.c_str(), kTag);
        return false;
    }
    // Songs are the default. Unlike the view type, an unknown child type ends the load.
    const std::string sChildType = Upper(AIni.ReadString(ASection, "ChildType", "MetaInfo"));
    int32_t nChildType;
    if (sChildType == "METAINFO") {
        nChildType = TGlobalGuideNode::kChildSongs;
    } else if (sChildType == "CATEGORY") {
        nChildType = TGlobalGuideNode::kChildCategories;
    } else {
        WriteLogFmt(kError, "(Node:%s) vChildType is invalid!%s", sKey.c_str(), kTag);
        return false;
    }
    node->Info()->BackupFlag = Upper(AIni.ReadString(ASection, "IsBackupOfflineData", "False")) == "TRUE";
    // May be null; it is passed on as it is and tested before the cache is used below.
    TOffLineBrowser* offline = FBrowserManager->OffLineBrowser();
    node->SetOffLineBrowser(offline, sSite, sCategory, nChildType);
    // The pointer is only lent to Insert. Releasing it before the result is known would leak a
    // refused node, and not releasing it afterwards would free a node the tree holds.
    if (!Insert(AParent, node.get())) return false;
    TGlobalGuideNode* pNode = node.release();
    // Shares the map with the dynamic nodes, whose keys join site and name with "%%"; the "$$"
    // keeps the two sorts of key apart.
    FBrowserManager->ParserToGuideMap().Add(sSite + "$$" + sCategory, pNode);
    if (FBrowserManager->Env().AutoRunAllSuggest && FBrowserManager->AutoExpandingList())
        FBrowserManager->AutoExpandingList()->Add(pNode);
    NotifyCreate(AParent, pNode);
    WriteLogFmt(kDetail, "Insert a new Node:%s into GlobalUserTree Success!<TUserBrowser.ParseKESTRUMNode>",
                sKey.c_str());
    // The node has to be in the tree by now, because the cached children are created under it.
    // Without a loaded cache it starts with just the ChildN entries read below.
    if (offline && offline->Loaded) {
        // The cache leaves out a category that had no children when it was
        // saved: the category stays empty rather than failing the start.
        if (offline->OffLineTree().FindNode(sKey) == nullptr) {
            WriteLogFmt(kInfo, "(Node:%s) is not in the offline cache, left without children!%s", sKey.c_str(), kTag);
        } else if (!offline->CreateChildFromOffLineData(pNode)) {
            WriteLogFmt(kError, "(Node:%s) Set KestrumNode failed for load offline data file!%s", sKey.c_str(), kTag);
            return false;
        }
    }
    return ParseChildren(AIni, ASection, pNode, "<TUserBrowser.ParseKESTRUMNode>");
}

// Makes a static category and puts the songs listed in the section directly under it. ChildN
// entries are not read here, so nothing below it recurses.
bool TUserBrowser::ParseMetaInfoNode(TEncodedMemIniFile& AIni, const std::string& ASection,
                                     TGlobalGuideNode* AParent) {
    static const char* const kTag = "<TUserBrowser.ParseMetaInfoNode>";
    const std::string sCaption = AIni.ReadString(ASection, "Caption", "");
    if (sCaption.empty()) {
        WriteLogFmt(kError, "Caption is null in %s%s", ASection.c_str(), kTag);
        return false;
    }
    const std::string sKey = JoinKey(AParent, sCaption);
    auto* category = new TGlobalGuideNode(sKey, TGlobalGuideNodeInfo::kStatic, sCaption);
    category->SetUserBrowser(this);
    if (!Insert(AParent, category)) {
        delete category;
        return false;
    }
    NotifyCreate(AParent, category);
    WriteLogFmt(kDetail, "Insert a new Node:%s into GlobalUserTree Success!%s", sKey.c_str(), kTag);
    // The budget is part of the loop condition: when it is used up, the songs made so far stay and
    // the method still returns true.
    for (int n = 1; n <= kMaxChildren && WithinBudget(kTag); ++n) {
        const std::string sEntry = "MetaInfo" + std::to_string(n);
        const std::string sValue = AIni.ReadString(ASection, sEntry, "");
        if (sValue.empty()) {
            WriteLogFmt(kDetail, "Read a Cfg metainfo node:%s failed for Node: %s!%s", sEntry.c_str(), sKey.c_str(),
                        kTag);
            return true;
        }
        std::string sSong, sRest, sSinger, sMIKey;
        // "Song--Singer--KEY" splits into "Song" and "Singer--KEY", and the second split gives
        // "Singer" and "KEY". With a single "--" the second split finds none, so the singer comes
        // out empty and the entry is refused with vSingerName. Further dashes stay in the last
        // part.
        SplitAtDashes(sValue, sSong, sRest);
        SplitAtDashes(sRest, sSinger, sMIKey);
        // Names the first blank part. Only a value of nothing but white space matches the first
        // test, as an empty one has already ended the list.
        const char* szMissing = IsBlank(sValue)    ? "vMetaInfoValue"
                                : IsBlank(sSong)   ? "vSongName"
                                : IsBlank(sSinger) ? "vSingerName"
                                : IsBlank(sMIKey)  ? "vMetaInfoKey"
                                                   : nullptr;
        if (szMissing != nullptr) {
            WriteLogFmt(kError, "(Node:%s) %s is null!%s", sKey.c_str(), szMissing, kTag);
            return false;
        }
        // The singer is part of the key, so songs with the same title by different singers under
        // one category get different keys.
        const std::string sSongKey = sKey + "%%" + sSong + "%%" + sSinger;
        auto* song = new TMusicMetaInfoNode(sSongKey, sSong);
        song->SetToConfigNode(this, sSong, sSinger, sMIKey);
        // One refused song ends the load, just as a malformed entry does; the songs before it
        // remain in the tree.
        if (!Insert(category, song)) {
            delete song;
            return false;
        }
        NotifyCreate(category, song);
        WriteLogFmt(kDetail, "Insert a new Node:%s into GlobalUserTree Success!%s", sSongKey.c_str(), kTag);
    }
    return true;
}
