/*
 * Keeps the tree of song categories, the index from each song to the paths holding it, and the
 * files that store both. Construction finishes a cut write, then loads the tree or builds it from
 * the templates; Start later compares it with the song store and begins listening for changes.
 * Each change goes through a Notify method, which marks the files it touches as dirty and tells
 * the subscribers. FlushAsync turns what is dirty into file contents and hands them to the saver
 * as one turn, and CollectWriteFailures marks again what did not reach the disk. Songs being
 * downloaded again are noted in a file of their own, written ahead of the ordinary saves, so that
 * the next start does not take them for deleted ones.
 */
#include "quaverly/category/TCategoryManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "hash/SHA1.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"
#include "quaverly/category/CategoryFiles.h"
#include "quaverly/category/SubscriberList.h"
#include "quaverly/category/TCMFileSaver.h"
#include "quaverly/category/TCMInheritDTAContext.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfoManager.h"

namespace {

const int32_t kError = 1;

enum class TFileRead { NoFile, Read, Failed };

// A regular file read whole, opened once with no look-up by name before:
// NoFile where kitholm::FileExists would find none. Failed (AError the cause)
// for one that is there but could not be opened or read to its end: AData
// holds what was read before the failure.
TFileRead ReadRegularFile(const std::string& APath, std::string& AData, int& AError) {
    AData.clear();
    // Not blocking: a pipe of that name is no file and must not hang the read.
    const int fd = kitholm::OpenFile(APath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Taken before FileExists, whose own system calls may change errno.
        AError = errno;
        return kitholm::FileExists(APath) ? TFileRead::Failed : TFileRead::NoFile;
    }
    struct stat st {};
    TFileRead result = TFileRead::Read;
    if (::fstat(fd, &st) != 0) {
        AError = errno;
        result = TFileRead::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        // A folder or a pipe can be opened for reading, yet it counts as no file, so the callers
        // treat it as absent and not as damaged.
        result = TFileRead::NoFile;
    } else {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal interrupted the call before it read anything; that is neither an end nor a
            // failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                AError = errno;
                result = TFileRead::Failed;
            }
            // Zero is the end of the file; a negative count has already been recorded as a
            // failure.
            if (n <= 0) break;
            AData.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return result;
}

// Whether a song's folder is there to tell that a file missing from it was
// deleted: it exists and holds something. An unmounted disk leaves its mount
// point as an empty folder.
bool FolderIsThere(const std::string& AFolder) {
    DIR* dir = ::opendir(kitholm::NativePath(AFolder).c_str());
    if (dir == nullptr) return false;
    bool bThere = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        // An empty folder still lists these two entries, so they don't count as content.
        if (name != "." && name != "..") {
            bThere = true;
            break;
        }
    }
    ::closedir(dir);
    return bThere;
}

using TPathList = std::vector<std::string>;

}  // namespace

// The manager's subscription to the store: a registered song that finished
// its required files is filed; a destroyed song leaves every category.
class TCMInheritMetaInfoManagerContext : public TMetaInfoManagerContext {
public:
    TCMInheritMetaInfoManagerContext(TCategoryManager* AOwner, TMetaInfoManager* AStore)
        : TMetaInfoManagerContext(AStore), Owner(AOwner) {}
    void AfterMetaInfoRegister(TMetaInfo* AItem) override {
        if (AItem != nullptr && AItem->IsMandatoryDownloadFinished()) Owner->FileMetaInfo(AItem);
    }
    // Every song, finished or not: one put into a list by hand before it
    // finished must not stay listed once it is gone.
    void OnDestroyMIInstance(TMetaInfo* AItem) override {
        if (AItem == nullptr) return;
        // Cleared first, so that ItemOf no longer hands out the pointer of a song that is going
        // away while the removals below run.
        if (Owner->m_pFilingItem == AItem) Owner->m_pFilingItem = nullptr;
        Owner->RemoveMIFromAllCategories(AItem->MIKey);
    }
    bool BeforeReDownloadMIInstance(TMetaInfo* AItem) override {
        // True means the download may be noted as lost without harm: the note is on the disk, or
        // the song needs none. False means the note could not be written in time.
        return AItem == nullptr || Owner->NoteReDownload(AItem->MIKey);
    }
    void OnReDownloadMIInstance(TMetaInfo* AItem) override {
        if (AItem != nullptr) Owner->RemoveMIForReDownload(AItem->MIKey);
    }
    void BeforeReDownloadMIInstances(const std::vector<TMetaInfo*>& AItems) override {
        // The keys are gathered so that one write notes them all. The call for each single song
        // then finds its note already made, or its key among the refused ones.
        std::vector<TMIKey> keys;
        keys.reserve(AItems.size());
        for (const TMetaInfo* p : AItems)
            if (p != nullptr) keys.push_back(p->MIKey);
        Owner->NoteReDownloads(keys);
    }
    void AfterReDownloadMIInstances(const std::vector<TMetaInfo*>& AItems) override {
        Owner->ForgetReDownloadsKeptFinished(AItems);
    }
    TCategoryManager* Owner;
};

// ------------------------------------------------------------------ context

TCategoryManagerContext::TCategoryManagerContext(TCategoryManager* AManager) : Manager(AManager) {
    // A context subscribes itself when it is made and leaves when it is destroyed. The manager
    // clears Attached if it goes first.
    Attach();
}

TCategoryManagerContext::~TCategoryManagerContext() {
    Detach();
}

bool TCategoryManagerContext::Attach() {
    if (Attached) return true;
    if (Manager == nullptr) return false;
    // Attached is set by Subscribe, not here, so returning it tells whether the manager really
    // took the context.
    Manager->Subscribe(this);
    return Attached;
}

void TCategoryManagerContext::Detach() {
    // After the manager's destructor has cleared Attached, this does not touch Manager, which
    // would point to a destroyed object.
    if (Attached && Manager != nullptr) Manager->Unsubscribe(this);
    Attached = false;
}

// ------------------------------------------------------------ construction

TCategoryManager::TCategoryManager(std::string ADataDir, TPYFastSearchManager* ASearchIndex,
                                   TDownloadingTaskAgent* AAgent, TMetaInfoManager* AStore,
                                   std::string ATemplateFile, std::function<TDateTime()> AClock,
                                   std::function<bool()> AStopLoad)
    : MetaInfoManager(AStore),
      Agent(AAgent),
      SearchIndex(ASearchIndex),
      DataDir(std::move(ADataDir)),
      TemplateFile(std::move(ATemplateFile)),
      m_Clock(AClock ? std::move(AClock) : std::function<TDateTime()>(NowDateTime)),
      m_StopLoad(std::move(AStopLoad)) {
    // File names are appended straight to DataDir everywhere below, so the joining with an empty
    // name has to leave it ready for that. An empty DataDir means a tree that is held in memory
    // only: no saver is made and nothing is marked dirty.
    if (!DataDir.empty()) DataDir = kitholm::JoinPath(DataDir, "");
    if (!DataDir.empty() && !kitholm::DirectoryExists(DataDir)) kitholm::CreateDirectory(DataDir);
    if (!DataDir.empty()) m_pSaver = std::make_unique<TCMFileSaver>(DataDir);
    // Must come before Load, which falls back to the templates when no tree can be read.
    Templates = std::make_unique<TCategoryAutoCfg>(TemplateFile);
    Load();
}

void TCategoryManager::Load() {
    // While this is set, SaveStructure, SaveMIList and SaveReDownloads do nothing, so that
    // announcing the categories being loaded does not mark them as changed. Code that needs a
    // rewrite during the load sets the dirty marks itself.
    Loading = true;
    LoadedFromFile = false;
    m_UnreadLists.clear();
    m_ReDownloads.clear();
    m_bReDownloadsUnread = false;
    // Done before any file is opened, so that the tree and its lists are read after a cut turn has
    // been put in order.
    if (!DataDir.empty()) FinishCutTurn();
    if (!DataDir.empty() && kitholm::FileExists(DataDir + kCMPersistentFile)) {
        std::string sData;
        int nError = 0;
        const TFileRead read = ReadRegularFile(DataDir + kCMPersistentFile, sData, nError);
        if (read == TFileRead::Failed) {
            // Not damage: it may read at the next start. Until then the tree
            // comes from the templates and no file is written, so none of the
            // lists it names is replaced either.
            WriteLogFmt(kError,
                        "(GUI) %s%s could not be read: %s; it is left as it is, the categories are made from the "
                        "templates and not written until the next start <TCategoryManager.LoadPersistentFile>",
                        DataDir.c_str(), kCMPersistentFile, std::strerror(nError));
            KeepFilesAsTheyAre();
            BuildFromTemplates();
            Loading = false;
            return;
        }
        // If the file has vanished since the check above, the result is NoFile: the tree is built
        // from the templates and nothing is set aside.
        LoadedFromFile = read == TFileRead::Read && LoadPersistentFile(sData);
        if (LoadStopped) {
            // A part of the tree: the files are neither damaged nor to be rebuilt.
            LoadedFromFile = false;
            // Otherwise a later flush could write the partial tree over the complete files.
            KeepFilesAsTheyAre();
            Loading = false;
            return;
        }
        if (!LoadedFromFile) {
            // Reading may have failed halfway. The categories made so far would make the
            // templates' ones look like duplicates, and the dirty marks belong to lists of the
            // dropped tree.
            FreeTree();
            m_DirtyLists.clear();
            if (read == TFileRead::Read) SetAsideDamagedFile(kCMPersistentFile);
        }
    }
    if (LoadedFromFile) {
        ReadReDownloadFile();
    } else {
        // The dirty mark set after this makes the next turn bring the notes file in line with the
        // empty set, which removes it.
        BuildFromTemplates();
        // Songs of an older tree being downloaded again are no longer noted.
        m_bReDownloadsDirty = !DataDir.empty();
    }
    Loading = false;
}

void TCategoryManager::FinishCutTurn() {
    const TCMFileBatch::TCutTurn cut = TCMFileBatch::FinishCutTurn(DataDir);
    if (cut.Noted && cut.Damaged)
        WriteLogFmt(kError,
                    "(GUI) The last write of the category files in %s was cut and its note is "
                    "damaged: the files stay as they were before it <TCategoryManager.Load>",
                    DataDir.c_str());
    else if (cut.Noted)
        WriteLogFmt(
            kError,
            "(GUI) The last write of the category files in %s was cut: %d files put in place "
            "<TCategoryManager.Load>",
            DataDir.c_str(), static_cast<int>(cut.Finished));
    if (cut.Removed > 0)
        WriteLogFmt(
            kError,
            "(GUI) %d temporary files of cut writes removed from %s <TCategoryManager.Load>",
            static_cast<int>(cut.Removed), DataDir.c_str());
}

TCategoryManager::~TCategoryManager() {
    // From here on the Save methods ignore changes, so freeing the tree cannot mark anything as
    // dirty.
    Destroying = true;
    // Contexts may outlive the manager. Clearing the mark keeps their destructors from calling
    // Unsubscribe on it.
    for (TCategoryManagerContext* p : Subscribers) p->Attached = false;
    Subscribers.clear();
    Stop();
    // The last save retries what an earlier one failed on.
    CollectWriteFailures();
    // Collecting has just put the failed files back among the dirty ones and set this mark, which
    // would make FlushAsync refuse. Clearing it gives them their last attempt.
    m_bFlushFailed = false;
    FlushAsync();
    // A disk that does not answer must not hold the close (and the settings'
    // write after it) for ever.
    if (m_pSaver && !m_pSaver->Finish(CloseWriteBound))
        WriteLogFmt(kError,
                    "(GUI) Category files in %s still being written after %lld ms; the close goes on without them "
                    "<TCategoryManager.Destroy>",
                    DataDir.c_str(), static_cast<long long>(CloseWriteBound.count()));
    else
        CollectWriteFailures();
    // Comes after the flush, which builds the file contents from the categories.
    FreeTree();
}

void TCategoryManager::BuildFromTemplates() {
    // One build record serves all roots, so the budget limits the whole tree and a refusal is
    // logged once for all of it.
    TTemplateBuild build;
    for (const auto& pRecord : Templates->RootRecords) {
        const std::string sName = CutGbkText(pRecord->NodeName, kMaxNameBytes);
        if (FindCategory(sName) != nullptr) {
            WriteLogFmt(kError, "(GUI) Category %s made twice from the templates, the second left out "
                        "<TCategoryManager.BuildFromTemplates>", sName.c_str());
            continue;
        }
        TCategory* pRoot = NewCategory(nullptr, sName, true, pRecord.get());
        // Indexed before its children are made, because MakeFromTemplate looks for duplicates
        // through the index.
        IndexCategory(pRoot);
        Roots.push_back(pRoot);
        NotifyCategoryAdded(std::string(), pRoot->Path);
        for (const std::string& sSection : pRecord->StaticChildren) MakeFromTemplate(pRoot, sSection, "", build);
    }
    // Lists left by an older tree under these paths go; the new tree is written.
    if (DataDir.empty() || m_bKeepFiles) return;
    // Set directly, since SaveStructure does nothing while Loading is set.
    m_bStructureDirty = true;
    std::vector<std::string> paths;
    CategoriesByPath.GetKeys(&paths);
    // The new categories have no songs, and SavePersistentFile turns an empty list into a removal.
    // That is how a list file left under the same path disappears.
    m_DirtyLists.insert(paths.begin(), paths.end());
}

// Makes the category without linking, indexing or announcing it; the caller does that and owns the
// result until then. The template's flags are copied, so the category does not refer back to the
// record for them.
TCategory* TCategoryManager::NewCategory(TCategory* AParent, const std::string& AName, bool AIsRoot,
                                         const TCategoryRecord* ATemplate) {
    auto* p = new TCategory(this, AParent, AName, AIsRoot);
    if (ATemplate != nullptr) {
        p->FromTemplate = true;
        p->CanOwnMI = ATemplate->CanOwnMI;
        p->CanOwnChildCategory = ATemplate->CanOwnChildCategory;
        p->KeptMIAfterDispatch = ATemplate->KeptMIAfterDispatch;
        p->RemoveIfEmpty = ATemplate->RemoveIfEmpty;
        p->DeleteMIInstance = ATemplate->DeleteMIInstance;
        p->CanCreateChildCategoryManually = ATemplate->CanCreateChildCategoryManually;
        p->CanBeDeletedManually = ATemplate->CanBeDeletedManually;
        p->CanPlay = ATemplate->CanPlay;
        p->AutoExpand = ATemplate->AutoExpand;
        p->SpecialProperty = ATemplate->SpecialProperty;
        p->SetAcceptRule(ATemplate->AutoNodeAcceptMIRule);
        for (size_t i = 0; i < ATemplate->DynamicChildRules.size(); ++i)
            p->AddDynamicRule(ATemplate->DynamicChildRules[i], ATemplate->DynamicChildTemplates[i]);
    } else {
        // A category made by hand may do everything a user can ask for. KeptMIAfterDispatch,
        // RemoveIfEmpty and DeleteMIInstance keep the defaults of TCategory, and it gets neither
        // an accept rule nor dynamic rules.
        p->CanOwnMI = p->CanOwnChildCategory = p->DispatchToFirstChildOnly = true;
        p->CanCreateChildCategoryManually = p->CanBeDeletedManually = true;
        p->CanPlay = p->AutoExpand = true;
    }
    return p;
}

TCategory* TCategoryManager::CreateCategoryFromTemplate(TCategory* AParent, const std::string& ASection,
                                                        const std::string& AName) {
    // Each call from outside starts with a fresh budget, so an earlier large build does not
    // restrict this one.
    TTemplateBuild build;
    return MakeFromTemplate(AParent, ASection, AName, build);
}

TCategory* TCategoryManager::MakeFromTemplate(TCategory* AParent, const std::string& ASection,
                                              const std::string& AName, TTemplateBuild& ABuild) {
    const TCategoryRecord* pTemplate = Templates->FindRecord(ASection);
    if (pTemplate == nullptr || AParent == nullptr) return nullptr;
    // Depth limits how far the recursion nests and the budget limits how many categories it makes
    // in total. Without the second, templates that fan out at each level could multiply far beyond
    // what the depth suggests.
    if (AParent->Depth >= kMaxDepth || ABuild.Budget <= 0) {
        // Logged once a build: the refusals can come by the thousand.
        if (!ABuild.Refused)
            WriteLogFmt(kError, "(GUI) Category template [%s] not made under %s: the templates %s "
                        "<TCategoryManager.CreateCategoryFromTemplate>", ASection.c_str(), AParent->Path.c_str(),
                        ABuild.Budget <= 0 ? "make too many categories" : "nest too deep");
        ABuild.Refused = true;
        return nullptr;
    }
    // A name given by the caller wins over the template's own. It is cut before the duplicate
    // check, so two long names that differ only past the limit count as the same category.
    const std::string sName = CutGbkText(AName.empty() ? pTemplate->NodeName : AName, kMaxNameBytes);
    // A name holding "/" could give the path of another category.
    if (FindCategory(AParent->Path + "/" + sName) != nullptr) return nullptr;
    std::unique_ptr<TCategory> pNew(NewCategory(AParent, sName, false, pTemplate));
    if (!AParent->AddChild(pNew)) return nullptr;
    // Charged before the static children are made, so they draw on what is left.
    --ABuild.Budget;
    // AddChild puts the new category last; the pointer is taken from there because the parent now
    // owns it.
    TCategory* p = AParent->Children.back().get();
    IndexCategory(p);
    NotifyCategoryAdded(AParent->Path, p->Path);
    for (const std::string& sSection : pTemplate->StaticChildren) MakeFromTemplate(p, sSection, "", ABuild);
    return p;
}

// The index does not own what it points to. A category has to leave it before it is freed, or
// FindCategory would return a dead pointer.
void TCategoryManager::IndexCategory(TCategory* ACategory) {
    CategoriesByPath.Add(ACategory->Path, ACategory);
}

// Takes the category out of the index and, for a root, out of Roots. It frees nothing: the caller
// still has to delete a root or have the parent remove a child.
void TCategoryManager::ForgetCategory(TCategory* ACategory) {
    CategoriesByPath.Remove(ACategory->Path);
    if (ACategory->IsRoot || ACategory->Parent == nullptr) Roots.erase(std::remove(Roots.begin(), Roots.end(), ACategory), Roots.end());
}

void TCategoryManager::FreeTree() {
    // Every song's list of paths is found through a category holding it:
    // walking the tree costs the songs filed, scanning costs every bucket.
    std::vector<const TCategory*> pending(Roots.begin(), Roots.end());
    // m_nMIPathLists counts the lists still allocated, so the walk ends as soon as the last one is
    // freed, even if categories remain to be visited.
    while (!pending.empty() && m_nMIPathLists > 0) {
        const TCategory* p = pending.back();
        pending.pop_back();
        for (const TCMMIItem& item : p->MIItems) ExtractMIPathList(MIKeyToHexStr(item.Key));
        for (const auto& pChild : p->Children) pending.push_back(pChild.get());
    }
    // Lists that no category led to are found by going through the whole table.
    if (m_nMIPathLists > 0) {
        std::vector<std::string> keys;
        CategoriesByMI.GetKeys(&keys);
        for (const std::string& s : keys) ExtractMIPathList(s);
    }
    // Deleting a root also frees everything below it, since each category owns its children.
    for (TCategory* p : Roots) delete p;
    Roots.clear();
    CategoriesByPath.Clear();
}

// The table stores untyped pointers and cannot free the lists itself. The counter has to fall with
// each list freed, because FreeTree relies on it to know when it is done.
void TCategoryManager::ExtractMIPathList(const std::string& AKey) {
    auto* pList = static_cast<TPathList*>(CategoriesByMI.Extract(AKey));
    if (pList == nullptr) return;
    delete pList;
    --m_nMIPathLists;
}

// ------------------------------------------------------------------- start

void TCategoryManager::Start() {
    // The loop works on a copy of the keys, because removing a song from its last category also
    // removes its entry from the table.
    std::vector<std::string> keys;
    CategoriesByMI.GetKeys(&keys);
    // A file missing from a folder that is away (a disk not mounted yet, a
    // share down) was not deleted: its song keeps its categories. Each folder
    // is looked at once; the count of songs kept, by folder.
    std::map<std::string, bool> folderThere;
    std::map<std::string, int> keptAway;
    int nKeptUnnoted = 0;
    for (const std::string& sKey : keys) {
        TMIKey key{};
        HexStrToMIKey(sKey, key);
        TMetaInfo* pItem = MetaInfoManager != nullptr ? MetaInfoManager->GetMetaInfoByMIKey(key) : nullptr;
        // A song downloaded again has no file until its download completes,
        // and is in none of the categories made from the templates meanwhile
        // (the program may have ended before the lists said so); one that
        // completed while nobody listened is filed now.
        if (pItem != nullptr && m_ReDownloads.count(sKey) != 0) {
            // Decided by the song's own state, not by its file: while the download is unfinished,
            // only the hand-made categories keep it and the checks below are passed over.
            if (!pItem->IsMandatoryDownloadFinished()) {
                LeaveTemplateCategories(key);
                continue;
            }
            FileMetaInfo(pItem);
        }
        TMIAttachedFile* pFile = pItem != nullptr ? pItem->GetAttachedFile("SongDownloadURL") : nullptr;
        // A song the store does not know, or one without this attached file, skips all the reasons
        // for keeping it and is removed from every category below.
        if (pFile != nullptr) {
            // The store's load has just listed most of these folders.
            if (MetaInfoManager->ListedAtLoad(pFile->LocalDir, pFile->FileName) ||
                kitholm::FileExists(pFile->GetLocalFileName()))
                continue;
            // Without a folder name there is nothing to look at, so a missing file cannot be put
            // down to a folder that is away.
            if (!pFile->LocalDir.empty()) {
                auto it = folderThere.find(pFile->LocalDir);
                if (it == folderThere.end())
                    it = folderThere.emplace(pFile->LocalDir, FolderIsThere(pFile->LocalDir)).first;
                if (!it->second) {
                    ++keptAway[pFile->LocalDir];
                    continue;
                }
            }
            // It may be a song being downloaded again, which the unread notes name.
            if (m_bReDownloadsUnread) {
                ++nKeptUnnoted;
                continue;
            }
        }
        // Reached when the song is unknown or its file is gone from a folder that is there.
        // Hand-made lists lose it too.
        RemoveMIFromAllCategories(key);
    }
    for (const auto& [sFolder, nSongs] : keptAway)
        WriteLogFmt(kError,
                    "(GUI) Folder %s is missing or empty: its %d songs not found there keep their categories "
                    "<TCategoryManager.Start>",
                    sFolder.c_str(), nSongs);
    if (nKeptUnnoted > 0)
        WriteLogFmt(kError,
                    "(GUI) %d songs whose files are not found keep their categories: %s%s could not be read "
                    "<TCategoryManager.Start>",
                    nKeptUnnoted, DataDir.c_str(), kCMReDownloadFile);
    // Runs after the clean-up above, so songs just dropped for a missing file are tested again by
    // the same rule and not filed back, and before the subscription, so no song is filed from two
    // sides at once.
    FileUnfiledSongs();
    if (MetaInfoManager != nullptr && !MIManagerSubscriber) {
        // The test above makes a second Start harmless: the existing subscriptions stay and no
        // second set is made.
        MIManagerSubscriber = std::make_unique<TCMInheritMetaInfoManagerContext>(this, MetaInfoManager);
        MIManagerSubscriber->AttachToManager();
    }
    if (Agent != nullptr && !AgentSubscriber) AgentSubscriber = std::make_unique<TCMInheritDTAContext>(this, Agent);
}

void TCategoryManager::FileUnfiledSongs() {
    if (MetaInfoManager == nullptr) return;
    // A song's record says it is complete as soon as its download ends; the
    // lists that file it are written later, and a program ended in between
    // left it out of them. Each song's own list of categories tells, with no
    // walk over the categories.
    static const std::string kSongFile = "SongDownloadURL";
    // Gathered first and filed afterwards, so that filing does not happen in the middle of the
    // walk over the store's list.
    std::vector<TMetaInfo*> unfiled;
    for (const TMetaInfoListItem* p = MetaInfoManager->MetaInfoList.Head; p != nullptr;
         p = p->Next) {
        TMetaInfo* pItem = p->Item;
        if (pItem == nullptr) continue;
        // Most songs that are not complete say so by their song's file, at
        // less cost than the look-up.
        const TMIAttachedFile* pFile = pItem->GetAttachedFile(kSongFile);
        if (pFile != nullptr && pFile->Mandatory && pFile->HoldsDownloadUnfinished()) continue;
        // Only categories made from templates count. A song that is merely in a hand-made list
        // still needs to be filed.
        if (IsInCategoryOfKind(pItem->MIKey, true) || !pItem->IsMandatoryDownloadFinished()) continue;
        // Its file gone since the store's load: dropped above, not filed.
        if (pFile != nullptr && !MetaInfoManager->ListedAtLoad(pFile->LocalDir, pFile->FileName) &&
            !kitholm::FileExists(pFile->GetLocalFileName()))
            continue;
        unfiled.push_back(pItem);
    }
    for (TMetaInfo* pItem : unfiled) FileMetaInfo(pItem);
    if (!unfiled.empty())
        WriteLogFmt(
            kError,
            "(GUI) %d complete songs were in none of the library's own categories and are filed "
            "<TCategoryManager.Start>",
            static_cast<int>(unfiled.size()));
}

// Answers for one kind at a time: a song in one template category and one hand-made list gives
// true for either value of AFromTemplate. It stops at the first match, and paths that no longer
// lead to a category are ignored.
bool TCategoryManager::IsInCategoryOfKind(const TMIKey& AKey, bool AFromTemplate) const {
    const auto* pList =
        static_cast<const TPathList*>(CategoriesByMI.ValueOf(MIKeyToHex(AKey).View()));
    if (pList == nullptr) return false;
    return std::any_of(pList->begin(), pList->end(), [&](const std::string& APath) {
        const TCategory* p = FindCategory(APath);
        return p != nullptr && p->FromTemplate == AFromTemplate;
    });
}

void TCategoryManager::Stop() {
    // Dropping the subscribers ends the listening; the tree and its unsaved changes stay as they
    // are, and Start can subscribe again.
    MIManagerSubscriber.reset();
    AgentSubscriber.reset();
}

// ------------------------------------------------------------------ filing

void TCategoryManager::FileMetaInfo(TMetaInfo* AItem) {
    if (AItem == nullptr) return;
    // A finished download no longer needs its note. This comes before the filing, so the note ends
    // even if no category accepts the song.
    if (AItem->IsMandatoryDownloadFinished()) EndReDownload(AItem->MIKey);
    FileMI(AItem->MIKey);
}

void TCategoryManager::FileMI(const TMIKey& AKey) {
    // The song being filed is remembered so that ItemOf can answer without asking the store at
    // each category. The outer values are put back at the end, which lets one filing run inside
    // another without losing the first one's song.
    TMetaInfo* pOuterItem = m_pFilingItem;
    const TMIKey outerKey = m_FilingKey;
    m_pFilingItem = ItemOf(AKey);
    m_FilingKey = AKey;
    // The roots may grow while a song is filed; the ones there now are offered it.
    const std::vector<TCategory*> roots = Roots;
    for (TCategory* p : roots)
        if (p->FromTemplate) p->FileMI(AKey);
    m_pFilingItem = pOuterItem;
    m_FilingKey = outerKey;
}

TMetaInfo* TCategoryManager::ItemOf(const TMIKey& AKey) const {
    // The key is compared as well, because a question about some other song can come while one is
    // being filed. If the filed song was destroyed meanwhile the pointer is null and the store is
    // asked.
    if (m_pFilingItem != nullptr && m_FilingKey == AKey) return m_pFilingItem;
    return MetaInfoManager != nullptr ? MetaInfoManager->GetMetaInfoByMIKey(AKey) : nullptr;
}

const TCMOperand& TCategoryManager::NodeNameOperand(const TCategoryRecord* ATemplate) {
    // The operand is parsed once per template record. The record's address serves as the key,
    // which works because the records are not replaced while the manager uses them.
    auto it = m_NodeNameOperands.find(ATemplate);
    if (it == m_NodeNameOperands.end()) it = m_NodeNameOperands.emplace(ATemplate, ParseCMOperand(ATemplate->NodeName)).first;
    return it->second;
}

bool TCategoryManager::CreateCategory(const std::string& AParentPath, const std::string& AName) {
    // A name typed by hand is refused when too long, not cut as a template's name is, so the
    // caller never gets a category with another name than it asked for.
    if (AName.size() > kMaxNameBytes) return false;
    if (AParentPath.empty()) {
        if (FindCategory(AName) != nullptr) return false;
        TCategory* p = NewCategory(nullptr, AName, true, nullptr);
        IndexCategory(p);
        Roots.push_back(p);
        NotifyCategoryAdded(std::string(), p->Path);
        return true;
    }
    TCategory* pParent = FindCategory(AParentPath);
    // The depth test matches the one in MakeFromTemplate and keeps the tree within what
    // ReadCategory accepts; a deeper tree would be taken for damaged at the next load.
    if (pParent == nullptr || !pParent->CanOwnChildCategory || pParent->Depth >= kMaxDepth) return false;
    if (FindCategory(pParent->Path + "/" + AName) != nullptr) return false;
    std::unique_ptr<TCategory> pNew(NewCategory(pParent, AName, false, nullptr));
    if (!pParent->AddChild(pNew)) return false;
    TCategory* p = pParent->Children.back().get();
    IndexCategory(p);
    NotifyCategoryAdded(pParent->Path, p->Path);
    return true;
}

void TCategoryManager::EmptySubtree(TCategory* ACategory, std::vector<std::pair<std::string, std::string>>& APairs) {
    // The parent goes into the list before its children, so the removals are later announced from
    // the top down. The paths are copied, as the categories are gone by then.
    APairs.emplace_back(ACategory->Parent != nullptr ? ACategory->Parent->Path : std::string(), ACategory->Path);
    while (!ACategory->MIItems.empty()) ACategory->RemoveMI(ACategory->MIItems.front().Key);
    // The children are only emptied here. They stay linked until the caller frees the whole
    // subtree.
    for (const auto& pChild : ACategory->Children) EmptySubtree(pChild.get(), APairs);
}

void TCategoryManager::DeleteCategory(const std::string& APath) {
    TCategory* p = FindCategory(APath);
    if (p == nullptr) return;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The songs are announced while the subtree is whole, then the categories.
    EmptySubtree(p, pairs);
    // Read now, since p is freed before the parent is looked at again.
    TCategory* pParent = p->Parent;
    // All paths leave the index before any category is freed, so no look-up made by a subscriber
    // can reach a freed one.
    for (const auto& pair : pairs) CategoriesByPath.Remove(pair.second);
    if (pParent == nullptr) {
        Roots.erase(std::remove(Roots.begin(), Roots.end(), p), Roots.end());
        delete p;
    } else {
        pParent->RemoveChild(p);
    }
    for (const auto& pair : pairs) NotifyCategoryRemoved(pair.first, pair.second);
    // Losing this child may have emptied a parent that is marked to go when empty. For a deleted
    // root the parent is null and nothing happens.
    RemoveEmptyUpwards(pParent);
}

void TCategoryManager::AddMIToCategory(const std::string& APath, const TMIKey& AKey) {
    TCategory* p = FindCategory(APath);
    // Adds the song directly, without asking the category's accept rule; CanOwnMI is the only
    // condition. An unknown path is ignored.
    if (p != nullptr && p->CanOwnMI) p->AddMI(AKey, Now());
}

void TCategoryManager::RemoveMIFromCategory(const std::string& APath, const TMIKey& AKey) {
    TCategory* p = FindCategory(APath);
    if (p == nullptr) return;
    p->RemoveMI(AKey);
    RemoveEmptyUpwards(p);
}

void TCategoryManager::RemoveEmptyUpwards(TCategory* ACategory) {
    // A category whose list could not be read may be empty in this run only.
    while (ACategory != nullptr && ACategory->IsEmpty() && ACategory->RemoveIfEmpty &&
           m_UnreadLists.count(ACategory->Path) == 0) {
        // The parent and both paths are copied out first, because the announcement comes after the
        // category is freed. The loop then goes on with the parent, which may have become empty
        // through this removal.
        TCategory* pParent = ACategory->Parent;
        const std::string sPath = ACategory->Path;
        const std::string sParentPath = pParent != nullptr ? pParent->Path : std::string();
        ForgetCategory(ACategory);
        if (pParent != nullptr)
            pParent->RemoveChild(ACategory);
        else
            delete ACategory;
        NotifyCategoryRemoved(sParentPath, sPath);
        ACategory = pParent;
    }
}

void TCategoryManager::RemoveMIFromAllCategories(const TMIKey& AKey) {
    // A song that leaves everything needs no note either. This also covers a song that is
    // destroyed while it is being downloaded again.
    EndReDownload(AKey);
    const auto* pList = static_cast<const TPathList*>(CategoriesByMI.ValueOf(MIKeyToHexStr(AKey)));
    if (pList == nullptr) return;
    // Copied, because each removal shortens the original list and the last one frees it.
    const TPathList paths = *pList;
    // Goes by path and not by pointer: removing the song from one category can take away that
    // category and its parents, and a path that is gone is simply not found.
    for (const std::string& s : paths) RemoveMIFromCategory(s, AKey);
}

bool TCategoryManager::NoteReDownload(const TMIKey& AKey) {
    // Its command's write failed: one write a command, not one a song.
    if (!m_RefusedReDownloads.empty() && m_RefusedReDownloads.count(MIKeyToHexStr(AKey)) != 0)
        return false;
    // Without a set for refused keys, a failure here is reported only through the result.
    return NoteOnDisk({AKey}, nullptr);
}

bool TCategoryManager::NoteReDownloads(const std::vector<TMIKey>& AKeys) {
    // The refusals of the previous command end here, so its songs can be tried again.
    m_RefusedReDownloads.clear();
    return NoteOnDisk(AKeys, &m_RefusedReDownloads);
}

void TCategoryManager::ForgetReDownloadsKeptFinished(const std::vector<TMetaInfo*>& AItems) {
    m_RefusedReDownloads.clear();
    // A song still finished after the command was not downloaded again after all, so its note is
    // withdrawn. One that is unfinished keeps it until its download ends.
    for (TMetaInfo* p : AItems)
        if (p != nullptr && p->IsMandatoryDownloadFinished()) EndReDownload(p->MIKey);
}

bool TCategoryManager::NoteOnDisk(const std::vector<TMIKey>& AKeys,
                                  std::set<std::string>* ARefused) {
    // Every note stays on the disk until the song leaves the notes: a song
    // noted before needs no write.
    std::vector<std::string> added;
    for (const TMIKey& key : AKeys) {
        // Only songs in hand-made categories need a note. Start would take their missing file for
        // a deletion and remove them from lists that no rule could fill again; template categories
        // are refilled by filing.
        if (!IsInCategoryOfKind(key, false)) continue;
        std::string sKey = MIKeyToHexStr(key);
        // Only keys that are new in this call are gathered, so a failed write takes back these
        // alone and leaves older notes standing.
        if (m_ReDownloads.insert(sKey).second) added.push_back(std::move(sKey));
    }
    // Notes this run does not write (unread at the start, or a store that
    // did not load whole) leave the start keeping songs as it finds them.
    if (added.empty() || !MayWriteReDownloads()) return true;
    TCMFileSaver::TFiles files;
    // This turn holds the notes file alone. Other changes wait for the next flush, which keeps the
    // wait below short.
    files[kCMReDownloadFile] = ReDownloadFileEntry();
    // The submitted contents are the current set, so an ordinary flush need not write it again
    // unless something changes or the write fails.
    m_bReDownloadsDirty = false;
    // Behind the turn under way, if any: a write of the notes never overtakes another.
    const uint64_t nTurn = m_pSaver->SubmitAsync(std::move(files));
    // A turn number of zero means that nothing was queued, and it is handled like a write that did
    // not finish in time.
    const bool bDone = nTurn != 0 && m_pSaver->WaitForTurn(nTurn, NoteWriteBound);
    if (bDone) {
        // Finishing a turn does not mean it succeeded. Collecting records the number of the last
        // turn whose notes failed: if turn 5 failed and this is turn 6, the numbers differ and the
        // songs count as noted.
        CollectWriteFailures();
        if (m_nReDownloadsFailedTurn != nTurn) return true;
    } else {
        WriteLogFmt(kError,
                    "(GUI) Category file %s%s still being written after %lld ms; the songs it "
                    "notes are not downloaded again <TCategoryManager.NoteReDownload>",
                    DataDir.c_str(), kCMReDownloadFile,
                    static_cast<long long>(NoteWriteBound.count()));
    }
    // Not noted after all; the notes as they stand are written again later,
    // over a late write of this one.
    for (const std::string& sKey : added) {
        // Taken back, so that the set again matches what the callers were told.
        m_ReDownloads.erase(sKey);
        if (ARefused != nullptr) ARefused->insert(sKey);
    }
    m_bReDownloadsDirty = true;
    return false;
}

void TCategoryManager::RemoveMIForReDownload(const TMIKey& AKey) {
    // Usually the song was noted before the download began and this costs no write. The result is
    // not used, because at this point the song has to leave the template categories either way.
    NoteReDownload(AKey);
    LeaveTemplateCategories(AKey);
}

void TCategoryManager::LeaveTemplateCategories(const TMIKey& AKey) {
    // Works on a copy of the paths and looks each one up again, since removing the song may delete
    // categories along the way. Hand-made categories keep it.
    for (const std::string& s : CategoriesOfMI(AKey)) {
        const TCategory* p = FindCategory(s);
        if (p == nullptr || p->FromTemplate) RemoveMIFromCategory(s, AKey);
    }
}

void TCategoryManager::EndReDownload(const TMIKey& AKey) {
    // The emptiness test spares the conversion to text in the usual case. The file is marked only
    // if the song really was noted.
    if (!m_ReDownloads.empty() && m_ReDownloads.erase(MIKeyToHexStr(AKey)) != 0) SaveReDownloads();
}

TCategory* TCategoryManager::FindCategory(const std::string& APath) const {
    return static_cast<TCategory*>(CategoriesByPath.ValueOf(APath));
}

std::vector<std::string> TCategoryManager::CategoriesOfMI(const TMIKey& AKey) const {
    const auto* pList = static_cast<const TPathList*>(CategoriesByMI.ValueOf(MIKeyToHexStr(AKey)));
    return pList != nullptr ? *pList : TPathList();
}

TCategory* TCategoryManager::FindFirstCategoryOfMI(const TMIKey& AKey) const {
    const auto* pList = static_cast<const TPathList*>(CategoriesByMI.ValueOf(MIKeyToHexStr(AKey)));
    // The first path is the one recorded earliest among those still holding the song. Null is
    // returned for a song in no category.
    return pList != nullptr && !pList->empty() ? FindCategory(pList->front()) : nullptr;
}

void TCategoryManager::FillTreeView(TCMTreeSink& ATree) const {
    struct TWalk {
        static void Children(TCMTreeSink& ATree, void* ANode, const TCategory* ACategory) {
            for (const auto& c : ACategory->Children)
                Children(ATree, ATree.AddNode(ANode, c->Name, c.get()), c.get());
        }
    };
    // A root is shown by its path and everything below it by its name. Each node carries the
    // category's pointer, which is good only as long as that category exists.
    for (TCategory* p : Roots) TWalk::Children(ATree, ATree.AddNode(nullptr, p->Path, p), p);
}

bool TCategoryManager::Subscribe(TCategoryManagerContext* AContext) {
    if (!AddSubscriber(Subscribers, AContext)) return false;
    // A context made for another manager can be listed here, but its Attached mark speaks of its
    // own manager and is left alone.
    if (AContext->Manager == this) AContext->Attached = true;
    return true;
}

bool TCategoryManager::Unsubscribe(TCategoryManagerContext* AContext) {
    if (!RemoveSubscriber(Subscribers, AContext)) return false;
    if (AContext->Manager == this) AContext->Attached = false;
    return true;
}

// ----------------------------------------------------------- announcements

void TCategoryManager::NotifyMIAdded(const std::string& APath, const TMIKey& AKey) {
    SaveMIList(APath);
    // Subscribers are told before the song's list of paths is updated, so CategoriesOfMI does not
    // yet include APath when called from inside the announcement.
    NotifySubscribers(Subscribers, [&](TCategoryManagerContext* p) { p->OnCategoryMIAdded(APath, AKey); });
    const TMIKeyHex key = MIKeyToHex(AKey);
    auto* pList = static_cast<TPathList*>(CategoriesByMI.ValueOf(key.View()));
    if (pList == nullptr) {
        pList = new TPathList;
        CategoriesByMI.Add(key.View(), pList);
        ++m_nMIPathLists;
    }
    // The path is kept once however often the addition is announced, which lets NotifyMIRemoved
    // and the walks over the list treat each path as a single holding.
    if (std::find(pList->begin(), pList->end(), APath) == pList->end()) pList->push_back(APath);
}

void TCategoryManager::NotifyMIRemoved(const std::string& APath, const TMIKey& AKey) {
    SaveMIList(APath);
    // The reverse of the addition: the song's list still includes APath while the subscribers are
    // told.
    NotifySubscribers(Subscribers, [&](TCategoryManagerContext* p) { p->OnCategoryMIRemoved(APath, AKey); });
    const std::string sKey = MIKeyToHexStr(AKey);
    auto* pList = static_cast<TPathList*>(CategoriesByMI.ValueOf(sKey));
    if (pList == nullptr) return;
    pList->erase(std::remove(pList->begin(), pList->end(), APath), pList->end());
    // An empty list is freed at once, so having an entry in the table means being in some
    // category. Start and FreeTree rely on that.
    if (pList->empty()) ExtractMIPathList(sKey);
}

void TCategoryManager::NotifyCategoryAdded(const std::string& AParentPath, const std::string& APath) {
    SaveStructure();
    NotifySubscribers(Subscribers,
                      [&](TCategoryManagerContext* p) { p->OnCategoryAdded(AParentPath, APath); });
}

void TCategoryManager::NotifyCategoryRemoved(const std::string& AParentPath, const std::string& APath) {
    // Besides the tree file, the list of the removed path is marked. The category is out of the
    // index by now, so the flush finds none under this path and writes a removal.
    SaveStructure();
    // Its list file goes at the next flush.
    SaveMIList(APath);
    NotifySubscribers(Subscribers,
                      [&](TCategoryManagerContext* p) { p->OnCategoryRemoved(AParentPath, APath); });
}

// ------------------------------------------------------------------ saving

void TCategoryManager::SaveStructure() {
    if (Loading || Destroying || DataDir.empty() || m_bKeepFiles) return;
    m_bStructureDirty = true;
    // A new change is what allows another attempt after a failed write; until then FlushAsync
    // refuses.
    m_bFlushFailed = false;
}

void TCategoryManager::SaveMIList(const std::string& APath) {
    if (Loading || Destroying || DataDir.empty() || m_bKeepFiles) return;
    m_DirtyLists.insert(APath);
    m_bFlushFailed = false;
}

void TCategoryManager::SaveReDownloads() {
    if (Loading || Destroying || DataDir.empty() || m_bKeepFiles) return;
    m_bReDownloadsDirty = true;
    m_bFlushFailed = false;
}

bool TCategoryManager::MayWriteReDownloads() const {
    // Also tells NoteOnDisk that the saver exists, since one is made whenever DataDir is not
    // empty.
    return !Loading && !Destroying && !DataDir.empty() && !m_bKeepFiles && !m_bReDownloadsUnread;
}

std::optional<std::string> TCategoryManager::ReDownloadFileEntry() const {
    // An empty set is stored as no file at all. To the saver, an entry without contents means that
    // the file is to be removed.
    if (m_ReDownloads.empty()) return std::nullopt;
    return ReDownloadFileData();
}

void TCategoryManager::KeepFilesAsTheyAre() {
    // With this set, the Save methods and FlushAsync leave the disk alone for good, while the tree
    // in memory goes on working. The marks made so far are dropped, as they would describe a tree
    // that must not replace the stored one.
    m_bKeepFiles = true;
    m_DirtyLists.clear();
    m_bStructureDirty = false;
    m_bReDownloadsDirty = false;
}

bool TCategoryManager::FlushAsync() {
    if (m_bKeepFiles) return true;
    // Failures are collected first, because they put files back among the dirty ones. As long as a
    // failure stands without a newer change, false is returned and nothing is submitted.
    if (!CollectWriteFailures() || m_bFlushFailed) return false;
    if (!HasUnsavedChanges()) return true;
    return SavePersistentFile(false);
}

bool TCategoryManager::Flush() {
    const bool bOk = FlushAsync();
    // Waits for all turns, including earlier ones, so the failures collected next cover what
    // FlushAsync has just handed over.
    if (m_pSaver) m_pSaver->WaitIdle();
    return CollectWriteFailures() && bOk;
}

uint64_t TCategoryManager::BytesWritten() const {
    return m_pSaver ? m_pSaver->BytesWritten() : 0;
}

bool TCategoryManager::CollectWriteFailures() {
    if (!m_pSaver) return true;
    const std::vector<TCMFileFailure> failed = m_pSaver->TakeFailed();
    int nWithTurn = 0;
    for (const TCMFileFailure& f : failed) {
        const std::string& sFile = f.Name;
        // These files had no fault of their own but were held back with the turn that failed. They
        // are counted for one summary line instead of being logged singly.
        if (f.WithTurn)
            ++nWithTurn;
        else
            WriteLogFmt(kError,
                        "(GUI) Category file %s%s could not be written: %s "
                        "<TCategoryManager.SavePersistentFile>",
                        DataDir.c_str(), sFile.c_str(), std::strerror(f.Error));
        // The whole turn is written again: its files change together.
        if (sFile == kCMPersistentFile) {
            // Marked directly and not through SaveStructure, which would clear m_bFlushFailed and
            // so invite a retry at every idle turn.
            m_bStructureDirty = true;
        } else if (sFile == kCMReDownloadFile) {
            // Kept as the highest number seen, so that NoteOnDisk can tell a failure of its own
            // turn from one of an earlier turn.
            m_nReDownloadsFailedTurn = std::max(m_nReDownloadsFailedTurn, f.Turn);
            if (!m_bReDownloadsUnread) m_bReDownloadsDirty = true;
        } else if (auto it = m_PathOfFile.find(sFile); it != m_PathOfFile.end()) {
            m_DirtyLists.insert(it->second);
        }
    }
    if (nWithTurn > 0)
        WriteLogFmt(kError,
                    "(GUI) %d other category files in %s left as they were with their write "
                    "<TCategoryManager.SavePersistentFile>",
                    nWithTurn, DataDir.c_str());
    // Tried again after the next change, not at every idle turn.
    if (!failed.empty()) m_bFlushFailed = true;
    return failed.empty();
}

std::string TCategoryManager::MIListFileName(const std::string& APath) const {
    // The engines' CalculateSHA is this digest; taken here directly, since the
    // last save runs after the store and the engines are gone.
    TMIKey digest{};
    SHA1Digest(APath.data(), APath.size(), digest.data());
    // The name depends on nothing but the category's path. The loader can therefore find the list
    // without its name being stored, and a category under another path has another file.
    return MIKeyToHexStr(digest);
}

// Writes the tree when it changed and every list that changed since the last
// turn (AWithLists: every list of the tree, as a full save).
bool TCategoryManager::SavePersistentFile(bool AWithLists) {
    // Nothing is stored without a folder, and there is no saver to call. The marks are cleared so
    // that the changes do not count as unsaved.
    if (DataDir.empty()) {
        m_DirtyLists.clear();
        m_bStructureDirty = false;
        m_bReDownloadsDirty = false;
        return true;
    }
    if (AWithLists) {
        std::vector<std::string> paths;
        CategoriesByPath.GetKeys(&paths);
        m_DirtyLists.insert(paths.begin(), paths.end());
        m_bStructureDirty = true;
    }
    TCMFileSaver::TFiles files;
    for (const std::string& sPath : m_DirtyLists) {
        // It could not be read at the start: what this run holds of it is not all it had.
        if (m_UnreadLists.count(sPath) != 0) continue;
        const std::string sFile = MIListFileName(sPath);
        // Remembered even for a removal, because that can fail as well and then has to be traced
        // back to its path.
        m_PathOfFile[sFile] = sPath;
        const TCategory* p = FindCategory(sPath);
        // A category that is gone and one that holds no songs are treated alike: neither keeps a
        // list file.
        if (p != nullptr && !p->MIItems.empty())
            files[sFile] = MIListFileData(p);
        else
            files[sFile] = std::nullopt;
    }
    // The tree and the lists that changed go into one turn, so they reach the disk together.
    if (m_bStructureDirty) files[kCMPersistentFile] = PersistentFileData();
    if (m_bReDownloadsDirty && !m_bReDownloadsUnread)
        files[kCMReDownloadFile] = ReDownloadFileEntry();
    // Cleared when the turn is handed over, not when it is written. CollectWriteFailures sets the
    // marks again for whatever fails, and changes made in the meantime start new ones.
    m_DirtyLists.clear();
    m_bStructureDirty = false;
    m_bReDownloadsDirty = false;
    // The contents were built above on the calling thread and are moved into the saver, so it has
    // no need to look at the tree while it writes.
    m_pSaver->SubmitAsync(std::move(files));
    return true;
}

std::string TCategoryManager::PersistentFileData() const {
    TCMFileWriter writer;
    writer.WriteShortText(kCMMarker);
    writer.WriteShortText(kCMVersion);
    writer.WriteInteger(static_cast<int32_t>(Roots.size()));
    for (const TCategory* p : Roots) WriteCategory(writer, p);
    return writer.Data();
}

void TCategoryManager::WriteCategory(TCMFileWriter& AWriter, const TCategory* ACategory) const {
    const TCategory& c = *ACategory;
    // The path is written for each category, but ReadCategory only reads past it and builds the
    // path anew from the parent and the name.
    AWriter.WriteShortText(c.Path);
    AWriter.WriteShortText(c.Name);
    // The order of these twelve flags is the file format: ReadCategory takes them back by
    // position, f[0] to f[11]. A flag added or moved here has to be changed there in the same way.
    for (bool b : {c.IsRoot, c.FromTemplate, c.DispatchToFirstChildOnly, c.KeptMIAfterDispatch, c.RemoveIfEmpty,
                   c.CanOwnMI, c.CanOwnChildCategory, c.DeleteMIInstance, c.CanCreateChildCategoryManually,
                   c.CanBeDeletedManually, c.CanPlay, c.AutoExpand})
        AWriter.WriteBool(b);
    AWriter.WriteInteger(c.Tag);
    AWriter.WriteShortText(c.SpecialProperty);
    AWriter.WriteShortText(c.AcceptRule->Text);
    AWriter.WriteInteger(static_cast<int32_t>(c.DynamicRules.size()));
    for (const auto& pRule : c.DynamicRules) {
        AWriter.WriteShortText(pRule->Text);
        AWriter.WriteShortText(pRule->ChildTemplate);
    }
    // The children follow their parent directly, each with its own subtree, so the count is all
    // the reader needs to find where the subtree ends.
    AWriter.WriteInteger(static_cast<int32_t>(c.Children.size()));
    for (const auto& pChild : c.Children) WriteCategory(AWriter, pChild.get());
}

std::string TCategoryManager::MIListFileData(const TCategory* ACategory) const {
    TCMFileWriter writer;
    writer.WriteShortText(kCMMarker);
    writer.WriteShortText(kCMVersion);
    writer.WriteInteger(static_cast<int32_t>(ACategory->MIItems.size()));
    for (const TCMMIItem& item : ACategory->MIItems) {
        // The key is written as raw bytes without a length, so the reader depends on the same key
        // size.
        writer.WriteBytes(item.Key.data(), item.Key.size());
        writer.WriteShortText(CMTimeToText(item.AddedTime));
    }
    return writer.Data();
}

std::string TCategoryManager::ReDownloadFileData() const {
    TCMFileWriter writer;
    writer.WriteShortText(kCMMarker);
    writer.WriteShortText(kCMVersion);
    writer.WriteInteger(static_cast<int32_t>(m_ReDownloads.size()));
    for (const std::string& sKey : m_ReDownloads) {
        // The set holds keys as text, while the file holds them as raw bytes, as the song lists
        // do.
        TMIKey key{};
        HexStrToMIKey(sKey, key);
        writer.WriteBytes(key.data(), key.size());
    }
    return writer.Data();
}

// ----------------------------------------------------------------- reading

bool TCategoryManager::LoadPersistentFile(const std::string& AData) {
    TCMFileReader reader(AData);
    std::string sMarker, sVersion;
    int32_t nRoots = 0;
    bool bOk = reader.ReadShortText(sMarker) && reader.ReadShortText(sVersion) && reader.ReadInteger(nRoots) &&
               nRoots >= 0;
    // Ends at the first category that cannot be read. The categories made before it stay in the
    // tree, and Load frees them when this returns false.
    for (int32_t i = 0; bOk && i < nRoots; ++i) bOk = ReadCategory(reader, nullptr, 0, false);
    // Only logged: the tree itself was read in full, so the surplus does not make it damaged.
    if (bOk && !reader.AtEnd())
        WriteLogFmt(kError, "(GUI) %s%s has bytes after its tree, left unread <TCategoryManager.LoadPersistentFile>",
                    DataDir.c_str(), kCMPersistentFile);
    return bOk;
}

void TCategoryManager::SetAsideDamagedFile(const std::string& AName) {
    const std::string sPath = DataDir + AName;
    // Moved out of the way so that the tree built from the templates, saved later under the same
    // name, does not overwrite it. An older file set aside earlier is replaced.
    const bool bMoved = kitholm::MoveFileReplace(sPath, sPath + ".bad");
    WriteLogFmt(kError, "(GUI) %s is damaged, %s; the categories are made from the templates "
                "<TCategoryManager.LoadPersistentFile>",
                sPath.c_str(), bMoved ? "set aside as .bad" : "and could not be set aside");
}

// Reads one category and, through recursion, all below it. With ASkip the bytes are still read but
// nothing is made, because the next sibling begins only where this subtree ends.
bool TCategoryManager::ReadCategory(TCMFileReader& AReader, TCategory* AParent, int32_t ADepth, bool ASkip) {
    if (ADepth > kMaxDepth) return false;
    // Each category reads its song list file: the unit a stop waits for.
    if (m_StopLoad && m_StopLoad()) {
        // Tells Load that the false result comes from a stop, so that the file is not set aside as
        // damaged.
        LoadStopped = true;
        return false;
    }
    std::string sPath, sName, sSpecial, sAccept;
    // Filled in the order in which WriteCategory writes the flags.
    bool f[12];
    int32_t nTag = 0, nRules = 0;
    if (!AReader.ReadShortText(sPath) || !AReader.ReadShortText(sName)) return false;
    for (bool& b : f)
        if (!AReader.ReadBool(b)) return false;
    if (!AReader.ReadInteger(nTag) || !AReader.ReadShortText(sSpecial) || !AReader.ReadShortText(sAccept) ||
        !AReader.ReadInteger(nRules) || nRules < 0)
        return false;
    std::vector<std::pair<std::string, std::string>> rules;
    // Rules are added to a growing list instead of reserving nRules places, so a false count ends
    // at the first failed read and does not ask for memory up front.
    for (int32_t i = 0; i < nRules; ++i) {
        std::string sRule, sTemplate;
        if (!AReader.ReadShortText(sRule) || !AReader.ReadShortText(sTemplate)) return false;
        rules.emplace_back(std::move(sRule), std::move(sTemplate));
    }

    TCategory* p = nullptr;
    if (!ASkip) {
        // A category flagged as a root becomes one even when it is stored inside another.
        const bool bRoot = f[0] || AParent == nullptr;
        // For a parent with the path "A" and the name "B" this gives "A/B", the same form
        // CreateCategory and MakeFromTemplate check for duplicates.
        const std::string sNewPath = bRoot ? sName : AParent->Path + "/" + sName;
        if (FindCategory(sNewPath) != nullptr) {
            WriteLogFmt(kError, "(GUI) Category %s stored twice, the second left out <TCategoryManager.ReadCategory>",
                        sNewPath.c_str());
            ASkip = true;
        } else {
            std::unique_ptr<TCategory> pNew(new TCategory(this, bRoot ? nullptr : AParent, sName, bRoot));
            TCategory& c = *pNew;
            c.FromTemplate = f[1];
            c.DispatchToFirstChildOnly = f[2];
            c.KeptMIAfterDispatch = f[3];
            c.RemoveIfEmpty = f[4];
            c.CanOwnMI = f[5];
            c.CanOwnChildCategory = f[6];
            c.DeleteMIInstance = f[7];
            c.CanCreateChildCategoryManually = f[8];
            c.CanBeDeletedManually = f[9];
            c.CanPlay = f[10];
            c.AutoExpand = f[11];
            c.Tag = nTag;
            c.SpecialProperty = sSpecial;
            c.SetAcceptRule(sAccept);
            for (const auto& r : rules) c.AddDynamicRule(r.first, r.second);
            if (bRoot) {
                p = pNew.release();
                // The list is looked up by the category's path, which is complete once the
                // category is linked to its parent.
                ReadMIListFile(p);
                IndexCategory(p);
                Roots.push_back(p);
                NotifyCategoryAdded(std::string(), p->Path);
            } else if (AParent->AddChild(pNew)) {
                p = AParent->Children.back().get();
                ReadMIListFile(p);
                IndexCategory(p);
                NotifyCategoryAdded(AParent->Path, p->Path);
            } else {
                // The parent did not take it, so its subtree has no place either and is read
                // without being made.
                ASkip = true;
            }
        }
    }
    int32_t nChildren = 0;
    // For a skipped category p is null. That is harmless, since ASkip is then set for the children
    // and their parent is not used.
    if (!AReader.ReadInteger(nChildren) || nChildren < 0) return false;
    for (int32_t i = 0; i < nChildren; ++i)
        if (!ReadCategory(AReader, p, ADepth + 1, ASkip)) return false;
    return true;
}

void TCategoryManager::ReadReDownloadFile() {
    const std::string sFile = DataDir + kCMReDownloadFile;
    std::string sData;
    int nError = 0;
    const TFileRead read = ReadRegularFile(sFile, sData, nError);
    if (read == TFileRead::NoFile) return;
    // After a failed read the unread mark has two effects: the notes file is not written in this
    // run, and Start keeps songs whose files are missing, because one of them might be named in
    // it.
    if (read == TFileRead::Failed) {
        // Not damage: it may read at the next start.
        m_bReDownloadsUnread = true;
        WriteLogFmt(kError,
                    "(GUI) %s could not be read: %s; it is left as it is and not written until the next start "
                    "<TCategoryManager.ReadReDownloadFile>",
                    sFile.c_str(), std::strerror(nError));
        return;
    }
    TCMFileReader reader(sData);
    std::string sMarker, sVersion;
    int32_t nCount = 0;
    bool bOk = reader.ReadShortText(sMarker) && reader.ReadShortText(sVersion) && reader.ReadInteger(nCount) &&
               nCount >= 0;
    // Each key read before a damaged place is already in the set, and a key stored twice counts
    // once.
    for (int32_t i = 0; bOk && i < nCount; ++i) {
        TMIKey key{};
        bOk = reader.ReadBytes(key.data(), key.size());
        if (bOk) m_ReDownloads.insert(MIKeyToHexStr(key));
    }
    if (bOk) return;
    // What read stays noted; the file is written again whole.
    WriteLogFmt(kError, "(GUI) %s is damaged, %d songs being downloaded again kept <TCategoryManager.ReadReDownloadFile>",
                sFile.c_str(), static_cast<int>(m_ReDownloads.size()));
    m_bReDownloadsDirty = true;
}

void TCategoryManager::ReadMIListFile(TCategory* ACategory) {
    const std::string sFile = DataDir + MIListFileName(ACategory->Path);
    std::string sData;
    int nError = 0;
    const TFileRead read = ReadRegularFile(sFile, sData, nError);
    if (read == TFileRead::NoFile) return;
    // Not damage: it may read at the next start. The category holds what was
    // read, and the file is neither rewritten nor deleted in this run.
    const bool bUnread = read == TFileRead::Failed;
    if (bUnread) {
        // The mark also keeps RemoveEmptyUpwards from deleting the category and SavePersistentFile
        // from touching its file, since the songs in memory may be only some of those stored.
        m_UnreadLists.insert(ACategory->Path);
        WriteLogFmt(kError,
                    "(GUI) Song list %s of %s could not be read: %s; it is left as it is and not written until the "
                    "next start <TCategoryManager.ReadMIListFile>",
                    sFile.c_str(), ACategory->Path.c_str(), std::strerror(nError));
    }
    // After a failed read this works on the part that did arrive, so the category can still show
    // those songs.
    TCMFileReader reader(sData);
    std::string sMarker, sVersion;
    int32_t nCount = 0;
    // An empty file or one cut within its head counts as damaged, and its category starts without
    // songs.
    bool bDamaged = !reader.ReadShortText(sMarker) || !reader.ReadShortText(sVersion) ||
                    !reader.ReadInteger(nCount) || nCount < 0;
    bool bRewrite = bDamaged;
    for (int32_t i = 0; !bDamaged && i < nCount; ++i) {
        TMIKey key{};
        std::string sTime;
        if (!reader.ReadBytes(key.data(), key.size()) || !reader.ReadShortText(sTime)) {
            // The songs before the broken entry stay. The count in the file is not trusted
            // further, and the rewrite stores the number really kept.
            bDamaged = bRewrite = true;
            break;
        }
        TDateTime time = 0;
        if (!CMTextToTime(sTime, time)) {
            WriteLogFmt(kError, "(GUI) Unreadable time \"%s\" in %s, taken as now <TCategoryManager.ReadMIListFile>",
                        sTime.c_str(), sFile.c_str());
            // The song matters more than its time, so it stays and is dated now. The rewrite
            // stores the new time; otherwise it would move on at each start.
            time = Now();
            bRewrite = true;
        }
        ACategory->AddMI(key, time);
    }
    if (bDamaged && !bUnread)
        WriteLogFmt(kError, "(GUI) Song list %s of %s is damaged, %d songs kept <TCategoryManager.ReadMIListFile>",
                    sFile.c_str(), ACategory->Path.c_str(), static_cast<int>(ACategory->MIItems.size()));
    if (ACategory->SpecialProperty == "KeepRecentWeek") {
        const TDateTime now = Now();
        // The limit is the day number of the current weekday, so the list reaches back about to
        // the start of the week. If CMDayOfWeek gives 3, a song added 2.9 days ago stays and one
        // added 3.5 days ago goes.
        const int32_t nDays = CMDayOfWeek(now);
        // One pass: removing the old songs one by one would walk the list for
        // each, and a long list keeps its old songs at its end.
        const size_t nOld = ACategory->RemoveMIIf(
            [&](const TCMMIItem& AItem) { return now - AItem.AddedTime > nDays; });
        // Songs dropped for their age make the stored list outdated, even if the file itself was
        // read without trouble.
        bRewrite = bRewrite || nOld > 0;
    }
    // Inserted directly, because SaveMIList does nothing during the load. For a list that could
    // not be read the mark has no effect, as SavePersistentFile passes over it.
    if (bRewrite) m_DirtyLists.insert(ACategory->Path);
}
