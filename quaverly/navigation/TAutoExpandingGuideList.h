#pragma once
// The auto-run list: categories expanded one after another without the user,
// then the songs under them downloaded, five at a time, one more each time a
// song's task stops or fails. It never expands or downloads anything itself:
// it asks the view, through the browser-manager context, to select (expand) a
// category, to delete a song's earlier data or to download a song.
//
// The list holds guide nodes it does not own; a node deleted from the tree
// leaves an empty entry behind (Forget), which every step passes over.
//
// User-interface thread only.

#include <cstdint>
#include <string>
#include <vector>

class TBrowserManager;
class TGlobalGuideNode;
class TMusicMetaInfoNode;

class TAutoExpandingGuideList {
public:
    // The manager gives the context, the configuration and the task manager;
    // without one nothing is asked of anybody.
    explicit TAutoExpandingGuideList(TBrowserManager* AManager = nullptr) : FBrowserManager(AManager) {}
    virtual ~TAutoExpandingGuideList() = default;

    // Appends the node (no duplicate check).
    void Add(TGlobalGuideNode* ANode);
    // Empties every entry of the node; the tree is about to free it.
    void Forget(TGlobalGuideNode* ANode);
    // Starts or resumes the expansion (the auto-run button).
    void ExpandList();
    // The node's expansion ended, successfully or not.
    virtual void NodeActioned(TGlobalGuideNode* ANode, bool ASucceeded);
    // A song's task stopped or failed: the next song, or the end of the run.
    // The keys are the song's parent and the song (not used).
    void DownloadNext(const std::string& AParentKey = std::string(), const std::string& ANodeKey = std::string());

    // The steps, public for the view and the tests.
    // Keeps the expanded categories whose children are songs.
    void ArrangeList();
    // Starts up to five songs, or ends the run when there is none.
    void DownloadList();
    // Advances (category, song) by one song; false at the end or when the
    // pair is inconsistent.
    bool NextCursor(int32_t& ACategory, int32_t& ASong);
    // Moves the cursors to the next song to download; false when none.
    bool GetNextCursor();

    const std::vector<TGlobalGuideNode*>& Nodes() const { return FList; }
    int32_t ExpandNodeCursor() const { return FExpandNodeCursor; }
    int32_t MICursor() const { return FMICursor; }
    void SetCursors(int32_t ACategory, int32_t ASong) {
        FExpandNodeCursor = ACategory;
        FMICursor = ASong;
    }
    bool BreakPointReached() const { return FBreakPointReached; }
    // The song at the cursors, or null.
    TMusicMetaInfoNode* CurrentSong() const;

private:
    // Scans from AFrom as ExpandList does; true when it asked for an expansion
    // or found one running, false when it reached the end.
    bool ScanFrom(size_t AFrom, const char* AWhere);

    TBrowserManager* FBrowserManager;
    std::vector<TGlobalGuideNode*> FList;  // "ExpandingLeafNodelist"
    int32_t FMICursor = -1;
    int32_t FExpandNodeCursor = -1;
    bool FBreakPointReached = false;
};
