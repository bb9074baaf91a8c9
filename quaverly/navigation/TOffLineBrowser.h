#pragma once
// The offline cache of the global user tree, so that metadata-server
// categories show at once: a main file with one line per cached category
// (key, parent key or "NULL", caption, data-file name or "NULL", last-update
// time) and, in the offline folder, one song file per song category (song,
// singer, MIKey as 40 hexadecimal digits, node identity). Lines are GBK,
// ended by CR LF, their fields joined by "--".
//
// Fields are escaped so that captions from the server cannot break a line:
// '\' is written "\\", '-' "\-", CR "\r", LF "\n"; fields split at "--" not
// escaped, and an unknown escape reads as written (files of the older,
// unescaped form read the same unless a field held "--" or '\'). A data-file
// name is the category's key with the characters a file name cannot hold
// turned into '_'; a name whose file would pass 200 bytes on disk keeps its
// start, '_' and 16 hexadecimal digits of its SHA-1 (the main file records
// the name used).
//
// The offline browser also holds the check-health task's navigate browser,
// through which server categories and their songs query the server.
//
// User-interface thread only.

#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/navigation/TNotifyTreeView.h"

class TBrowserManager;
class TGlobalGuideNode;
class TNavigateBrowser;
class TOffLineGuideNode;

class TOffLineBrowser {
public:
    // Levels of categories below the cache's root that it keeps: a main file
    // nesting deeper is refused, and a deeper part of the tree is not saved.
    static constexpr int32_t kMaxDepth = 200;

    // AFolder: the folder of the song files.
    explicit TOffLineBrowser(TBrowserManager* AManager, std::string AFolder = std::string());
    ~TOffLineBrowser();
    TOffLineBrowser(const TOffLineBrowser&) = delete;
    TOffLineBrowser& operator=(const TOffLineBrowser&) = delete;

    TBrowserManager* BrowserManager() const { return FBrowserManager; }
    // The check-health task's browser, through which server categories query.
    TNavigateBrowser* ServerQueryBrowser = nullptr;
    // True while a cache is loaded and kept.
    bool Loaded = false;
    TNotifyTreeView& OffLineTree() { return FOffLineTree; }
    const std::string& Folder() const { return FFolder; }

    // Reads the main file into the offline tree; Loaded tells whether every
    // line was read.
    void LoadGuideTreeFromFile(const std::string& AFileName);
    // Puts the cached children of a configured server category into the
    // global user tree; false when the category is not cached, or a song
    // file cannot be read or holds a song twice.
    bool CreateChildFromOffLineData(TGlobalGuideNode* AServerNode);
    // The cached time of the node with the guide node's key, 0 when none.
    TDateTime GetReferOffLineNodeLastUpdateTime(TGlobalGuideNode* ANode);
    // Whether the cache holds the category of that key.
    bool IsCached(const std::string& AKey) const;
    // Writes a song category the cache lacked, just fetched from the server,
    // into the cache: its song file, then its line in the main file after
    // lines for the server categories above it that the cache lacks too (so
    // that each of them reads back as a category of categories). Nothing
    // while a run builds a new cache, which is written whole at stop.
    void AddToOffLineData(TGlobalGuideNode* ANode);
    // Rewrites a category's song file from the server's song-record strings
    // (child type 2; nothing for 1) and keeps the answer's time.
    void UpdateOffLineData(const std::string& AKey, const std::vector<std::string>& ASongs, int32_t AChildType,
                           TDateTime AUpdateTime);
    // Writes the whole global user tree down to kMaxDepth: the main file and
    // AFolder's song files.
    void SaveGlobalTreeToFile(const std::string& AFileName, const std::string& AFolder);

    // One line of the main file into the offline tree; false when it is not
    // a complete line, its category would lie deeper than kMaxDepth, its key
    // is that of its parent or of one of the parent's ancestors, or the tree
    // refuses it.
    bool ProcessTextLineToBuildTree(const std::string& ALine);

    // The cache's line format.
    static std::string EscapeField(const std::string& AText);
    // Splits an escaped line into at most AMaxFields unescaped fields; the
    // last field takes the rest of the line, "--" included.
    static std::vector<std::string> SplitLine(const std::string& ALine, size_t AMaxFields);
    // The data-file name of a key as it is stored (without ".dat").
    static std::string DataFileNameOf(const std::string& AKey);
    // False for a name the reader refuses to open.
    static bool IsSafeDataFileName(const std::string& AName);

private:
    bool CreateOffLineGuideChild(TNotifyTreeNode* AOffLineNode, TGlobalGuideNode* AParent);
    bool CreateOffLineMetaInfoChild(TOffLineGuideNode* AOffLineNode, TGlobalGuideNode* AGuideNode);
    // The lines of ANode's subtree, depth first, walked with a stack of its
    // own; false, and no further lines, at the first node that cannot be written.
    bool DumpNodeInfoToFile(TNotifyTreeNode* ANode, std::vector<std::string>& ALines, const std::string& AFolder);
    // One node's line (and song file); ADescend tells whether its children
    // have lines of their own.
    bool DumpOneNode(TNotifyTreeNode* ANode, std::vector<std::string>& ALines,
                     const std::string& AFolder, bool& ADescend);

    TBrowserManager* FBrowserManager;
    std::string FFolder;
    // The main file the cache was read from.
    std::string FFileName;
    TNotifyTreeView FOffLineTree;
};
