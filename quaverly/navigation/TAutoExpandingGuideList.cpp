/*
 * Runs an unattended pass in two phases over one list of guide nodes. ScanFrom asks the view to
 * expand one category at a time, and NodeActioned, called when an expansion ends, appends the
 * child categories and scans on. Once nothing is left to expand, ArrangeList cuts the list down to
 * categories of songs and DownloadList starts the first batch. From then on DownloadNext moves the
 * cursors to one further song per call. The cursors are plain indexes into FList, so a change in
 * the list's order changes which song they mean.
 */
#include "quaverly/navigation/TAutoExpandingGuideList.h"

#include <algorithm>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;
const int32_t kDownloadsAtOnce = 5;

}  // namespace

void TAutoExpandingGuideList::Add(TGlobalGuideNode* ANode) {
    FList.push_back(ANode);
}

void TAutoExpandingGuideList::Forget(TGlobalGuideNode* ANode) {
    if (ANode == nullptr) return;
    // Entries are nulled rather than erased so that the indexes of the others hold. With {A, B, C}
    // and B forgotten, C stays at index 2 and a cursor on it remains right.
    std::replace(FList.begin(), FList.end(), ANode, static_cast<TGlobalGuideNode*>(nullptr));
}

// Stops at the first entry that needs expanding or is being expanded, so one call asks for one
// expansion at most. NodeActioned picks the scan up again behind the node that finished.
bool TAutoExpandingGuideList::ScanFrom(size_t AFrom, const char* AWhere) {
    for (size_t i = AFrom; i < FList.size(); ++i) {
        TGlobalGuideNode* node = FList[i];
        if (node == nullptr) {
            WriteLogFmt(kError, "Node is nil!%s", AWhere);
            continue;
        }
        switch (node->Info()->NavigateStatus) {
        case TGlobalGuideNodeInfo::kNeverExpanded: {
            WriteLogFmt(kDetail, "Expand a new combo node with:%s!%s", node->Key().c_str(), AWhere);
            TBrowserManagerContext* context = FBrowserManager ? FBrowserManager->Context() : nullptr;
            if (context) context->OnNodeRefresh(node->Info());
            // True even without a context to ask, so the caller goes on to neither arranging nor
            // downloading.
            return true;
        }
        case TGlobalGuideNodeInfo::kExpanding:
            WriteLogFmt(kDetail, "A combo node is expanding with:%s!%s", node->Key().c_str(), AWhere);
            return true;
        case TGlobalGuideNodeInfo::kExpanded:
        case TGlobalGuideNodeInfo::kPartlyExpanded:
            break;
        default:
            // An unknown status is logged and the scan goes on, so one bad entry does not hold up
            // those behind it. ArrangeList drops the entry if its status is still wrong by then.
            WriteLogFmt(kError, "Node Status Error with:%s!%s", node->Key().c_str(), AWhere);
        }
    }
    return false;
}

void TAutoExpandingGuideList::ExpandList() {
    ScanFrom(0, "<TAutoExpandingGuideList.ExpandList>");
}

// The success flag is not read; the node's children decide what is appended. A node that is not in
// the list is ignored, and so is null, because empty entries are skipped before the comparison.
void TAutoExpandingGuideList::NodeActioned(TGlobalGuideNode* ANode, bool /*ASucceeded*/) {
    static const char* const kWhere = "<TAutoExpandingGuideList.NodeActioned>";
    size_t nIndex = FList.size();
    for (size_t i = 0; i < FList.size(); ++i) {
        if (FList[i] == nullptr) {
            WriteLogFmt(kError, "Node is nil!%s", kWhere);
            continue;
        }
        if (FList[i] == ANode) {
            nIndex = i;
            break;
        }
    }
    if (nIndex == FList.size()) return;
    // The first child decides for the whole category: when it is a song, nothing is appended.
    // Otherwise the guide children go to the end, which makes the expansion breadth first. With
    // {A, B} and A yielding A1 and A2 the list becomes {A, B, A1, A2}, so B has its turn before
    // A1.
    if (ANode->ChildCount() > 0 && dynamic_cast<TMusicMetaInfoNode*>(ANode->Child(0)) == nullptr)
        for (int32_t i = 0; i < ANode->ChildCount(); ++i)
            if (auto* child = dynamic_cast<TGlobalGuideNode*>(ANode->Child(i))) FList.push_back(child);
    // The children just appended lie behind nIndex, so this scan covers them too. Downloads begin
    // only when nothing there is waiting or expanding.
    if (ScanFrom(nIndex + 1, kWhere)) return;
    ArrangeList();
    DownloadList();
}

// Positions in FList change here while the cursors are left as they are, so this belongs before
// the first GetNextCursor of a run.
void TAutoExpandingGuideList::ArrangeList() {
    static const char* const kWhere = "<TAutoExpandingGuideList.ArrangeList>";
    std::vector<TGlobalGuideNode*> kept;
    for (TGlobalGuideNode* node : FList) {
        if (node == nullptr) {
            WriteLogFmt(kError, "Node is nil!%s", kWhere);
            continue;
        }
        const uint8_t nStatus = node->Info()->NavigateStatus;
        if (nStatus != TGlobalGuideNodeInfo::kExpanded && nStatus != TGlobalGuideNodeInfo::kPartlyExpanded) {
            WriteLogFmt(kError, "Node Status Error with:%s!%s", node->Key().c_str(), kWhere);
        } else if (node->ChildCount() == 0) {
            WriteLogFmt(kError, "Node without childs with:%s!%s", node->Key().c_str(), kWhere);
        } else if (dynamic_cast<TMusicMetaInfoNode*>(node->Child(0)) == nullptr) {
            WriteLogFmt(kDetail, "Node(%s) child is Guide node so will be filted!%s", node->Key().c_str(), kWhere);
        } else {
            kept.push_back(node);
        }
    }
    FList.swap(kept);
}

bool TAutoExpandingGuideList::NextCursor(int32_t& ACategory, int32_t& ASong) {
    // Both cursors at -1 mean that the run has not started. One of them alone at -1 is no position
    // at all.
    if ((ACategory == -1) != (ASong == -1)) {
        WriteLog(kError, "FMICursor and FExpandNodecursor status error in <TAutoExpandingGuideList.NextCursor>!");
        return false;
    }
    // The first position is given without checking that the category has children; GetNextCursor
    // checks that itself. On an empty list the result is false although both arguments now hold 0,
    // which is why GetNextCursor passes copies.
    if (ACategory == -1) {
        ACategory = 0;
        ASong = 0;
        return !FList.empty();
    }
    if (ACategory < 0 || static_cast<size_t>(ACategory) >= FList.size()) return false;
    TGlobalGuideNode* category = FList[ACategory];
    // A category emptied or shrunk since the list was arranged ends here too.
    const int32_t nChildren = category ? category->ChildCount() : 0;
    // Categories with 2 and 3 songs give (0,0), (0,1), (1,0), (1,1), (1,2) and then false, with
    // the pair left at (1,2). An empty category still yields its position 0.
    if (ASong + 1 >= nChildren) {
        if (static_cast<size_t>(ACategory) + 1 >= FList.size()) {
            WriteLog(kDetail, "Scan List to End now!<TAutoExpandingGuideList.NextCursor>");
            return false;
        }
        ++ACategory;
        ASong = 0;
    } else {
        ++ASong;
    }
    return true;
}

TMusicMetaInfoNode* TAutoExpandingGuideList::CurrentSong() const {
    if (FExpandNodeCursor < 0 || static_cast<size_t>(FExpandNodeCursor) >= FList.size()) return nullptr;
    TGlobalGuideNode* category = FList[FExpandNodeCursor];
    if (category == nullptr || FMICursor < 0 || FMICursor >= category->ChildCount()) return nullptr;
    return dynamic_cast<TMusicMetaInfoNode*>(category->Child(FMICursor));
}

// Searches on copies of the cursors, and only take stores them. A search that finds nothing
// therefore leaves the cursors on the last song taken, and a later call searches again from there.
bool TAutoExpandingGuideList::GetNextCursor() {
    static const char* const kWhere = "<TAutoExpandingGuideList.GetNextCursor>";
    // Without a manager the defaults apply: no break point and no offline-library mode.
    const TBrowserManagerEnv empty;
    const TBrowserManagerEnv& env = FBrowserManager ? FBrowserManager->Env() : empty;
    TBrowserManagerContext* context = FBrowserManager ? FBrowserManager->Context() : nullptr;
    int32_t nCategory = FExpandNodeCursor;
    int32_t nSong = FMICursor;
    auto take = [&](TMusicMetaInfoNode* ASong, bool ADeleteFirst) {
        // The cursors are stored before the delete request, so a view that calls CurrentSong while
        // handling it gets the song just chosen.
        FExpandNodeCursor = nCategory;
        FMICursor = nSong;
        if (ADeleteFirst && context) context->OnAutoRunDeleteNode(ASong);
        return true;
    };
    for (;;) {
        if (!NextCursor(nCategory, nSong)) return false;
        TGlobalGuideNode* category = FList[nCategory];
        // Only songs are read as songs: a category's later children may be
        // categories, and a category may have been emptied since.
        auto* song = category && nSong < category->ChildCount()
                         ? dynamic_cast<TMusicMetaInfoNode*>(category->Child(nSong))
                         : nullptr;
        if (song == nullptr) continue;
        TMusicNodeInfo* info = song->MusicInfo();
        // In a resumed run songs are passed over until both keys match, and the matching song then
        // goes through the checks below like any other. The flag stays set, so later calls do not
        // look for the break point again. If no song matches, the search runs to the end of the
        // list.
        if (env.AutoRunAllSuggest && !env.AutoRunBreakPointerGuide.empty() && !FBreakPointReached) {
            if (category->Key() != env.AutoRunBreakPointerGuide || song->Key() != env.AutoRunBreakPointerMI) continue;
            FBreakPointReached = true;
        }
        if (env.BackupOfflineData && !category->IsBackupOfflineData()) continue;
        song->UpdateUnInitNode();
        if (TMITask* task = song->MITask(); task && task->AutoRunCounter != 0) continue;
        switch (info->Status) {
        case TMusicMetaInfoNode::kUnInit:
            return take(song, false);
        case TMusicMetaInfoNode::kFailed:
            return take(song, true);
        case TMusicMetaInfoNode::kDownloading:
        case TMusicMetaInfoNode::kQueued:
        case 6:
            WriteLogFmt(kError, "MetaInfo Node(%s) status is error in %s!", song->Key().c_str(), kWhere);
            continue;
        case TMusicMetaInfoNode::kStopped:
        case TMusicMetaInfoNode::kComplete: {
            // Outside the offline-library mode a complete song is finished with, while a stopped
            // one is downloaded again after its earlier data is deleted.
            if (!env.BackupOfflineData) {
                if (info->Status == TMusicMetaInfoNode::kComplete) continue;
                return take(song, true);
            }
            TMetaInfo* item = song->MetaInfo();
            if (!info->SongMIContext || item == nullptr) {
                WriteLogFmt(kError,
                            "Defence Code Check, MetaInfo Node(%s) cannot find MIContext in actd_Client %s!",
                            song->Key().c_str(), kWhere);
                return false;
            }
            // With the default interval of 720, a song saved 720 hours ago is still passed over;
            // at 721 it is deleted and fetched again.
            if (env.OffLineMetaInfoScanInterval >= HoursBetween(item->SaveDate, NowDateTime())) continue;
            return take(song, true);
        }
        default:
            continue;
        }
    }
}

void TAutoExpandingGuideList::DownloadList() {
    if (FList.empty()) return;
    TBrowserManagerContext* context = FBrowserManager ? FBrowserManager->Context() : nullptr;
    for (int32_t i = 0; i < kDownloadsAtOnce; ++i) {
        if (!GetNextCursor()) {
            WriteLog(kInfo, "There is no metainfo need down!<TAutoExpandingGuideList.DownloadList>");
            if (context) context->OnAutoExpandFinished();
            return;
        }
        // GetNextCursor has just stored the cursors, so CurrentSong is the song it found.
        if (context) context->OnAutoRunDownloadNode(CurrentSong());
    }
}

void TAutoExpandingGuideList::DownloadNext(const std::string& /*AParentKey*/, const std::string& /*ANodeKey*/) {
    if (FList.empty()) {
        WriteLog(kInfo, "Expandlist is 0 for download!<TAutoExpandingGuideList.DownloadNext>");
        return;
    }
    TBrowserManagerContext* context = FBrowserManager ? FBrowserManager->Context() : nullptr;
    if (GetNextCursor()) {
        if (context) context->OnAutoRunDownloadNode(CurrentSong());
        return;
    }
    WriteLog(kDetail, "There is no metainfo need down!<TAutoExpandingGuideList.DownloadNext>");
    TMITaskManager* tasks = FBrowserManager ? FBrowserManager->MITaskManager() : nullptr;
    // Finding no further song does not yet end the run, since songs started earlier may still be
    // downloading. The end is reported only when the task manager counts no unfinished running
    // task, or when there is no task manager.
    if ((tasks == nullptr || tasks->GetUnfinishedRunningTaskCount() == 0) && context) context->OnAutoExpandFinished();
}
