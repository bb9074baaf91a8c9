/*
 * Reads the stored songs into memory, keeps them in a linked list with an index from key text to
 * list node, and passes their events on to observers. Open makes the definitions, then loads their
 * items with a cached listing of each folder asked for files; Close frees items before
 * definitions, because items point at their definitions. The list, the index, the counts of valid
 * items and the record of attached files change together in AddRegistration and UnregisterMetaInfo
 * and have to stay in step. Once the load is over, existence checks go to the file system again.
 */
#include "quaverly/metadata/MetaInfoManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIBackupLibManager.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/TLocDirSnapshot.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

// In the default rounding mode halves go to the even neighbour: 1 of 8 songs is 12.5 and gives 12,
// 3 of 8 is 37.5 and gives 38.
int32_t RoundHalfEven(double AValue) {
    return static_cast<int32_t>(std::nearbyint(AValue));
}

// Cuts at the last slash: "/a/b.mp3" gives "/a" and "b.mp3", and "/b.mp3" gives the root "/"
// rather than an empty folder. False means a listing cannot answer for the path, and the caller
// has to take another way.
bool TFolderListing::Split(const std::string& ANative, std::string& AFolder, std::string& AName) {
    const size_t slash = ANative.rfind('/');
    if (slash == std::string::npos) return false;
    AName = ANative.substr(slash + 1);
    AFolder = slash == 0 ? std::string("/") : ANative.substr(0, slash);
    return !AName.empty() && AName != "." && AName != "..";
}

// Drops the listing of the whole folder the path lies in, not just the one name, so the next
// look-up there reads the folder from disk again.
void TFolderListing::Forget(const std::string& APath) {
    std::string folder, name;
    if (Split(kitholm::NativePath(APath), folder, name)) m_Folders.erase(folder);
}

// Lists a folder at the first request and answers from memory afterwards. A folder that could not
// be read is remembered too, with Listed false, so it is not opened again and its files are
// checked one by one.
TFolderListing::TFolder& TFolderListing::Folder(const std::string& ANativeFolder) {
    auto [it, bNew] = m_Folders.try_emplace(ANativeFolder);
    TFolder& f = it->second;
    if (!bNew) return f;
    const int fd = ::open(ANativeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return f;
    // A folder that can be listed but not searched has no file a look-up finds.
    bool ok = ::faccessat(fd, ".", X_OK, 0) == 0;
    // Read straight into one buffer kept for every folder: song folders
    // come by the thousand.
    if (m_Entries.empty()) m_Entries.resize(64 * 1024);
    std::unordered_set<std::string> files;
    while (ok) {
        const ssize_t n = ::getdents64(fd, m_Entries.data(), m_Entries.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the folder; a negative result is an error and makes the names
        // gathered so far worthless.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(m_Entries.data() + at);
            // Entries differ in length, so each one tells where the next begins.
            at += e->d_reclen;
            // Only regular files count. A type the file system does not tell, or a link, is
            // settled by a stat that follows links, so a link to a regular file counts as a file;
            // folders and the like are passed over without that cost.
            if (e->d_type != DT_REG) {
                if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
                struct stat st {};
                if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            }
            files.insert(e->d_name);
        }
    }
    ::close(fd);
    // The names are taken over only after a complete reading: with a partial set, files that exist
    // would be reported as missing.
    if (ok) {
        f.Listed = true;
        f.Files = std::move(files);
    }
    return f;
}

// A listed folder answers for absent files as well as present ones. The file system is asked only
// when the path cannot be split or its folder could not be listed.
bool TFolderListing::FileExists(const std::string& APath) {
    std::string folder, name;
    if (!Split(kitholm::NativePath(APath), folder, name)) return kitholm::FileExists(APath);
    const TFolder& f = Folder(folder);
    return f.Listed ? f.Files.count(name) != 0 : kitholm::FileExists(APath);
}

// Does the work of FileExists for a folder and a name given apart, so that the folder's path is
// converted to its native form once and not again for each of its files.
bool TFolderListing::FileExistsIn(const std::string& AFolder, const std::string& AName) {
    const std::string name = kitholm::NativePath(AName);
    // A name that is no single part of a path, or a folder whose native
    // form may run into the name, takes the whole path's way.
    const unsigned char last = AFolder.empty() ? 0 : static_cast<unsigned char>(AFolder.back());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        last == 0 || last >= 0x80 || last == '\\')
        return FileExists(CombinePath(AFolder, AName));
    // The key is the folder's text as the caller gives it; two spellings of one folder get an
    // entry each, but share a listing when their native forms are equal.
    auto it = m_NativeFolders.find(AFolder);
    if (it == m_NativeFolders.end()) {
        std::string folder, ignored;
        if (!Split(kitholm::NativePath(CombinePath(AFolder, AName)), folder, ignored))
            return FileExists(CombinePath(AFolder, AName));
        it = m_NativeFolders.emplace(AFolder, std::move(folder)).first;
    }
    const TFolder& f = Folder(it->second);
    return f.Listed ? f.Files.count(name) != 0 : kitholm::FileExists(CombinePath(AFolder, AName));
}

// Looks only at what has been listed already and never reads the disk. False therefore means "not
// known to be there", not "missing".
bool TFolderListing::ListedIn(const std::string& AFolder, const std::string& AName) const {
    auto native = m_NativeFolders.find(AFolder);
    if (native == m_NativeFolders.end()) return Listed(CombinePath(AFolder, AName));
    const std::string name = kitholm::NativePath(AName);
    if (name.empty() || name.find('/') != std::string::npos)
        return Listed(CombinePath(AFolder, AName));
    auto it = m_Folders.find(native->second);
    return it != m_Folders.end() && it->second.Listed && it->second.Files.count(name) != 0;
}

// As in ListedIn, a folder that was never listed, or could not be, gives false.
bool TFolderListing::Listed(const std::string& APath) const {
    std::string folder, name;
    if (!Split(kitholm::NativePath(APath), folder, name)) return false;
    auto it = m_Folders.find(folder);
    return it != m_Folders.end() && it->second.Listed && it->second.Files.count(name) != 0;
}

// Answers from the listing kept since the load, so a file made or deleted later does not change
// the result. Without a kept listing, as before Open has finished or after Close, it is false.
bool TMetaInfoManager::ListedAtLoad(const std::string& APath) const {
    return KeptListing && KeptListing->Listed(APath);
}

bool TMetaInfoManager::ListedAtLoad(const std::string& AFolder, const std::string& AName) const {
    return KeptListing && KeptListing->ListedIn(AFolder, AName);
}

// LoadListing is set only while Open reads the store; at other times the file system is asked, so
// that files which come and go later are seen.
bool TMetaInfoManager::AttachedFileExists(const std::string& APath) {
    return LoadListing ? LoadListing->FileExists(APath) : kitholm::FileExists(APath);
}

bool TMetaInfoManager::AttachedFileExists(const std::string& AFolder, const std::string& AName) {
    return LoadListing ? LoadListing->FileExistsIn(AFolder, AName)
                       : kitholm::FileExists(CombinePath(AFolder, AName));
}

// Frees the nodes only. The loop ends because Delete moves Head on to the next node.
TMetaInfoList::~TMetaInfoList() {
    while (Head) Delete(Head);
}

// The returned node is what the key index stores, so it must stay at its address until Delete
// frees it.
TMetaInfoListItem* TMetaInfoList::Append(TMetaInfo* AItem) {
    auto* node = new TMetaInfoListItem;
    node->Item = AItem;
    node->Prev = Tail;
    if (Tail)
        Tail->Next = node;
    else
        Head = node;
    Tail = node;
    ++Count;
    return node;
}

// The item itself is not freed. Index entries that point at the node have to be removed as well,
// or a later look-up would read freed memory.
void TMetaInfoList::Delete(TMetaInfoListItem* ANode) {
    if (ANode->Prev)
        ANode->Prev->Next = ANode->Next;
    else
        Head = ANode->Next;
    if (ANode->Next)
        ANode->Next->Prev = ANode->Prev;
    else
        Tail = ANode->Prev;
    --Count;
    delete ANode;
}

// A second call changes nothing and succeeds; without a manager it fails and the observer stays
// unattached.
bool TMetaInfoManagerContext::AttachToManager() {
    if (Attached) return true;
    if (!Manager) return false;
    Manager->AddContext(this);
    Attached = true;
    return true;
}

void TMetaInfoManagerContext::DetachFromManager() {
    if (!Attached) return;
    if (Manager) Manager->RemoveContext(this);
    Attached = false;
}

TMetaInfoManager::TMetaInfoManager(const std::string& AWorkDir, TMetaInfoHost* AHost,
                                   const TMIMusicSettings* ASettings)
    : WorkDir(AWorkDir),
      BackupLib(std::make_unique<TMIBackupLibManager>(this)),
      Host(AHost),
      Settings(ASettings) {}

// Close writes no backup; an owner that wants one calls StopStore before the manager goes.
TMetaInfoManager::~TMetaInfoManager() {
    Close();
}

// Calls the operation for each observer while allowing observers to leave the list, or be
// destroyed, during their own call. Indexes are used because a removal or an addition would
// invalidate iterators; an observer added at the end during the round is reached too.
template <class F>
void TMetaInfoManager::NotifyContexts(F AOperation) {
    for (size_t i = 0; i < Contexts.size();) {
        TMetaInfoManagerContext* c = Contexts[i];
        if (!c) {
            ++i;
            continue;
        }
        // The size before the call shows whether someone left. With A, B and C in the list, A
        // removing itself puts B at index 0, so the index stays and B is next; were it raised, B
        // would be skipped. If B removes C instead, B keeps its place and the index goes on.
        size_t n = Contexts.size();
        AOperation(c);
        // The observer may be gone: only its place in the list is looked at.
        if (Contexts.size() < n && (i >= Contexts.size() || Contexts[i] != c)) continue;
        ++i;
    }
}

// Clearing frees the earlier definitions, so no item that points at one may be left when this
// runs.
bool TMetaInfoManager::InitAllMetaInfoDefines() {
    MetaInfoDefines.clear();
    MetaInfoDefines.push_back(std::make_unique<TMIMusicDefine>(this));
    return true;
}

bool TMetaInfoManager::Open() {
    WriteLog(2, "Try to open meta info manager <TMetaInfoManager.Open>");
    if (!InitAllMetaInfoDefines()) {
        WriteLog(1, "Init all meta info define failed <TMetaInfoManager.Open>");
        return false;
    }
    LoadStopped = false;
    // Songs of one folder share its listing while they load.
    if (ListFoldersAtLoad) LoadListing = std::make_unique<TFolderListing>();
    // BeginLoad and EndLoad enclose the reading of all definitions, and EndLoad is reached for a
    // stopped load too.
    RecordedFiles.BeginLoad();
    for (const auto& define : MetaInfoDefines) {
        if (UnifiedIOMode) {
            Loading = true;
            ReadAllMetaInfoFromUnidiedIOFile(define.get());
            Loading = false;
        } else {
            ReadAllMetaInfoFromFile(define.get());
        }
    }
    RecordedFiles.EndLoad();
    // The move leaves LoadListing null: AttachedFileExists goes back to the disk, while
    // ListedAtLoad can still tell what the load saw.
    KeptListing = std::move(LoadListing);
    // The songs read before the stop remain registered although Open fails; Close frees them.
    if (LoadStopped) {
        WriteLog(2, "Open meta info manager stopped before the load's end <TMetaInfoManager.Open>");
        return false;
    }
    if (BackupLib && BackupLibEnabled) {
        WriteLog(2, "Try to open MIBackupLibManager <TMetaInfoManager.Open>");
        BackupLib->StartIndexing();
    }
    WriteLog(2, "Open meta info manager successfully <TMetaInfoManager.Open>");
    return true;
}

// Takes the store down without unregistering item by item, and tells the observers nothing itself.
// The order matters: indexing stops first, then the index and the items go, and the definitions
// last.
void TMetaInfoManager::Close() {
    KeptListing.reset();
    WriteLog(2, "Try to close meta info manager <TMetaInfoManager.Close>");
    // The indexing thread reads the definitions freed below.
    if (BackupLib) BackupLib->StopIndexing();
    // Every item goes: the index is emptied at once rather than key by key.
    MIKeyIndex.Clear();
    // The counts are otherwise lowered by UnregisterMetaInfo, which is not called here.
    for (const auto& define : MetaInfoDefines) define->ValidMICount = 0;
    RecordedFiles.Clear();
    while (TMetaInfoListItem* node = MetaInfoList.Head) {
        TMetaInfo* item = node->Item;
        MetaInfoList.Delete(node);
        // The item is in no index any more, so it must not pass for a registered one while it is
        // deleted.
        item->HasMIKey = false;
        item->RecordedIn = nullptr;
        delete item;
    }
    MetaInfoDefines.clear();
    WriteLog(2, "Close meta info manager finished <TMetaInfoManager.Close>");
}

// The definition stays the manager's. The pointer is good until the definitions are cleared by
// Close or by another Open.
TMetaInfoDefine* TMetaInfoManager::GetMetaInfoDefine(const std::string& AID) {
    for (const auto& d : MetaInfoDefines)
        if (SameTextNoCase(d->DefineID, AID)) return d.get();
    return nullptr;
}

// Refuses an item whose key text is taken, be it as another song's own key or as its secondary
// one. After true the store holds the item and Close deletes it; after false it is still the
// caller's.
bool TMetaInfoManager::RegisterMetaInfo(TMetaInfo* AItem) {
    if (!AItem) return false;
    const TMIKeyHex text = MIKeyToHex(AItem->MIKey);
    if (MIKeyIndex.ValueOf(text.View())) return false;
    AddRegistration(AItem, text);
    return true;
}

// The part both ways of registering share. The caller has made sure that the key text is free,
// since it is added here without a check.
void TMetaInfoManager::AddRegistration(TMetaInfo* AItem, const TMIKeyHex& AText) {
    TMetaInfoListItem* node = MetaInfoList.Append(AItem);
    MIKeyIndex.Add(AText.View(), node);
    ++AItem->Define->ValidMICount;
    RecordedFiles.AddItem(AItem);
    TMIKey secondary{};
    // The secondary key is a second entry for the same node, so the song is also found without its
    // extra key. An entry that is already there stays, whether it is a song's own key or an
    // earlier song's secondary one.
    if (AItem->Define->CalcSecondaryMIKey(AItem, secondary)) {
        const TMIKeyHex text = MIKeyToHex(secondary);
        if (!MIKeyIndex.ValueOf(text.View())) MIKeyIndex.Add(text.View(), node);
    }
    // A copy of the list is walked, and each observer is looked for in the live list before its
    // call, because an earlier one may have removed or destroyed it. Unlike in NotifyContexts, an
    // observer that joins during the round is not told.
    std::vector<TMetaInfoManagerContext*> present = Contexts;
    for (TMetaInfoManagerContext* c : present) {
        if (!c) continue;
        bool still = false;
        for (TMetaInfoManagerContext* x : Contexts) still = still || x == c;
        if (still) c->AfterMetaInfoRegister(AItem);
    }
}

bool TMetaInfoManager::RegisterLoadedMetaInfo(TMetaInfo* AItem) {
    if (!AItem) return false;
    // The stored songs come in the order the file system lists them: a
    // song's own key goes before another song's secondary key, so that the
    // song with the unknown singer is there at every start, listed first or
    // not, as it was before the restart. The key is looked up once: the
    // index holds one entry of a text.
    const TMIKeyHex text = MIKeyToHex(AItem->MIKey);
    auto* node = static_cast<TMetaInfoListItem*>(MIKeyIndex.ValueOf(text.View()));
    // Equal keys mean the same song twice, and the later one is refused. Otherwise the node has
    // this text only as its secondary key and gives way: if X was read first and holds K2 as
    // secondary, then Y with own key K2 takes the entry over, and X is still found by its own key.
    if (node && node->Item->MIKey == AItem->MIKey) return false;
    if (node) MIKeyIndex.Remove(text.View());
    AddRegistration(AItem, text);
    return true;
}

// Takes the item out of the store without deleting it, so the caller has it afterwards. Its key
// must still be the one it was registered with.
bool TMetaInfoManager::UnregisterMetaInfo(TMetaInfo* AItem) {
    if (!AItem) return false;
    const TMIKeyHex text = MIKeyToHex(AItem->MIKey);
    auto* node = static_cast<TMetaInfoListItem*>(MIKeyIndex.ValueOf(text.View()));
    // Only the item's own entry: a refused twin must not take the registered one's.
    if (!node || node->Item != AItem) return false;
    MIKeyIndex.Remove(text.View());
    --AItem->Define->ValidMICount;
    TMIKey secondary{};
    // The secondary key is worked out again from the item's present values, so the primary ones
    // must not have changed since registration. The entry is removed only if it leads to this
    // node, as it may belong to another song.
    if (AItem->Define->CalcSecondaryMIKey(AItem, secondary)) {
        const TMIKeyHex sec = MIKeyToHex(secondary);
        auto* other = static_cast<TMetaInfoListItem*>(MIKeyIndex.ValueOf(sec.View()));
        if (other == node) MIKeyIndex.Remove(sec.View());
    }
    MetaInfoList.Delete(node);
    RecordedFiles.RemoveItem(AItem);
    return true;
}

// The key may match through a secondary entry, so the item returned can have a MIKey other than
// AKey. Callers that need the exact song compare the keys.
TMetaInfo* TMetaInfoManager::GetMetaInfoByMIKey(const TMIKey& AKey) {
    auto* node = static_cast<TMetaInfoListItem*>(MIKeyIndex.ValueOf(MIKeyToHex(AKey).View()));
    return node ? node->Item : nullptr;
}

TMetaInfo* TMetaInfoManager::GetMetaInfoByMIKeyText(const std::string& AText) {
    auto* node = static_cast<TMetaInfoListItem*>(MIKeyIndex.ValueOf(AText));
    return node ? node->Item : nullptr;
}

// The copy is not registered: the store neither lists nor frees it, and the caller owns it.
TMetaInfo* TMetaInfoManager::DuplicateMetaInfoInstance(TMetaInfo* AItem) {
    if (!AItem) return nullptr;
    WriteLogFmt(2, "MetaInfoKey=%s MetaInfoDefineID=%s<TMetaInfoManager.DuplicateMetaInfoInstance>",
                AItem->GetMIKeyText().c_str(), AItem->Define->DefineID.c_str());
    TMetaInfoDefine* define = GetMetaInfoDefine(AItem->Define->DefineID);
    if (!define) {
        WriteLogFmt(1,
                    "Can not find metainfo define by metainfodefineid=%s "
                    "<TMetaInfoManager.DuplicateMetaInfoInstance>",
                    AItem->Define->DefineID.c_str());
        return nullptr;
    }
    TMetaInfo* copy = define->CreateMetaInfo();
    copy->Assign(*AItem);
    WriteLog(2,
             "successfully duplicated one metainfo instance "
             "<TMetaInfoManager.DuplicateMetaInfoInstance>");
    return copy;
}

// Adds to the list without emptying it. Songs that have a task are left out even when unfinished.
void TMetaInfoManager::GetUnfinishedMetaInfoList(std::vector<TMetaInfo*>& AList) {
    for (TMetaInfoListItem* node = MetaInfoList.Head; node; node = node->Next)
        if (!node->Item->MITask && !node->Item->IsMandatoryDownloadFinished())
            AList.push_back(node->Item);
}

// An observer is entered once however often it is added, so it gets each event once. The list does
// not own it.
bool TMetaInfoManager::AddContext(TMetaInfoManagerContext* AContext) {
    for (TMetaInfoManagerContext* c : Contexts)
        if (c == AContext) return true;
    Contexts.push_back(AContext);
    return true;
}

bool TMetaInfoManager::RemoveContext(TMetaInfoManagerContext* AContext) {
    for (size_t i = 0; i < Contexts.size(); ++i)
        if (Contexts[i] == AContext) {
            // Later observers move down one place, which is the shift NotifyContexts looks for
            // after each call.
            Contexts.erase(Contexts.begin() + i);
            return true;
        }
    return false;
}

void TMetaInfoManager::NotifyLoadProgress(TMetaInfoDefine* ADefine, int32_t ACount,
                                          uint16_t APercent) {
    NotifyContexts(
        [&](TMetaInfoManagerContext* c) { c->OnLoadProgress(ADefine, ACount, APercent); });
}

void TMetaInfoManager::NotifyDestroyMIInstance(TMetaInfo* AItem) {
    NotifyContexts([&](TMetaInfoManagerContext* c) { c->OnDestroyMIInstance(AItem); });
}

void TMetaInfoManager::NotifyDestroyAttachedFile(TMetaInfo* AItem, TMIAttachedFile* AFile) {
    NotifyContexts([&](TMetaInfoManagerContext* c) { c->OnDestroyAttachedFile(AItem, AFile); });
}

void TMetaInfoManager::NotifyMIDPCheckFinished(TMetaInfo* AItem, const std::string& AName) {
    NotifyContexts([&](TMetaInfoManagerContext* c) { c->OnMIDPCheckFinished(AItem, AName); });
}

// Passes the update on only for the item the index holds under its key; a copy, or a song still
// being read, stays silent.
void TMetaInfoManager::NotifyMetaInfoUpdated(TMetaInfo* AItem) {
    // A twin refused at registration has the key of a registered item.
    if (!AItem || !AItem->HasMIKey || GetMetaInfoByMIKey(AItem->MIKey) != AItem) return;
    NotifyContexts([&](TMetaInfoManagerContext* c) { c->AfterMetaInfoUpdated(AItem); });
}

bool TMetaInfoManager::NotifyBeforeReDownload(TMetaInfo* AItem) {
    bool bAgreed = true;
    NotifyContexts([&](TMetaInfoManagerContext* c) {
        // The call stands before the "&&" so that every observer is asked even after one has
        // refused. One refusal is enough for false; with no observers the answer is true.
        bAgreed = c->BeforeReDownloadMIInstance(AItem) && bAgreed;
    });
    return bAgreed;
}

void TMetaInfoManager::NotifyBeforeReDownload(const std::vector<TMetaInfo*>& AItems) {
    NotifyContexts([&](TMetaInfoManagerContext* c) { c->BeforeReDownloadMIInstances(AItems); });
}

void TMetaInfoManager::NotifyAfterReDownload(const std::vector<TMetaInfo*>& AItems) {
    NotifyContexts([&](TMetaInfoManagerContext* c) { c->AfterReDownloadMIInstances(AItems); });
}

void TMetaInfoManager::NotifyReDownload(TMetaInfo* AItem) {
    NotifyContexts([&](TMetaInfoManagerContext* c) { c->OnReDownloadMIInstance(AItem); });
}

// With a drive set, being inside it decides alone and the library folders are not looked at.
// Otherwise the path must lie in one of the definition's folders, and without a definition nothing
// may be deleted.
bool TMetaInfoManager::MayDeleteFile(TMetaInfoDefine* ADefine, const std::string& APath) {
    // A drive's store never reaches past its drive, whatever its settings say.
    if (!RelocateDrive.empty()) return IsPathInside(APath, RelocateDrive);
    if (!ADefine) return false;
    for (const std::string& root : ADefine->GetLibraryFolders())
        if (IsPathInside(APath, root)) return true;
    return false;
}

bool TMetaInfoManager::AnyOtherRecordNames(const TMetaInfo* AExcept, const std::string& AFolder,
                                           const std::string& AName) const {
    return RecordedFiles.AnyOtherNamed(AExcept, AFolder, AName);
}

bool TMetaInfoManager::AnyOtherRecordNamesMeeting(
    const TMetaInfo* AExcept, const std::string& AFolder, const std::string& ACandidate,
    const std::function<bool(const std::string&)>& AMeets) const {
    return RecordedFiles.AnyOtherInStemFamily(AExcept, AFolder, ACandidate, AMeets);
}

int32_t TMetaInfoManager::RecordsNaming(const std::string& APath) const {
    return RecordedFiles.CountNaming(APath);
}

// True for a record that is to leave the store. With DropIncomplete an unfinished mandatory
// download is enough; otherwise a record with all its mandatory properties stays, and one lacking
// some goes if it has a file or an empty primary value.
bool TMetaInfoManager::DroppedAtLoad(TMetaInfo* AItem) {
    if (DropIncomplete && !AItem->IsMandatoryDownloadFinished()) return true;
    if (AItem->IsAllMPropReady()) return false;
    // Only a download the user started makes a record, and its link comes
    // with its file when its task has asked for it: a song that waited in the
    // queue, or whose question the program ended before, names its song and
    // has no file yet; it stays to be started again. A record with a file
    // but no link, or without its song's name, is of no use.
    if (AItem->GetAttachedFileCount() > 0) return true;
    for (int32_t i = 0; i < AItem->Define->GetPropertyCount(); ++i) {
        const TMIPropertyDefine* pProp = AItem->Define->GetProperty(i);
        if (pProp->PrimaryKey && AItem->GetPropValue(pProp->Name).empty()) return true;
    }
    return false;
}

// Starts over with a new item, so that nothing a snapshot's record has set mixes with what the
// file says. AItem is a reference: the caller's pointer follows to the new item, and must not be
// copied before the call.
bool TMetaInfoManager::ReloadFromItemFile(TMetaInfoDefine* ADefine, TMetaInfo*& AItem) {
    TMetaInfo* fresh = ADefine->CreateMetaInfo();
    if (!fresh) return false;
    // The key text is all the new item takes over, and it has to be moved before the old item is
    // deleted.
    fresh->MIKeyText = std::move(AItem->MIKeyText);
    AItem->HasMIKey = false;
    delete AItem;
    AItem = fresh;
    return AItem->LoadFromFile();
}

// Lists the keys of a definition's folders, then reads, judges and registers the items one by one.
// Each created item ends in one of three ways: registered, deleted from memory, or set aside as
// dropped until the loop is over.
void TMetaInfoManager::ReadAllMetaInfoFromFile(TMetaInfoDefine* ADefine) {
    WriteLogFmt(2,
                "Try to load all meta info stored in disk, MetaInfoDefine(%s) "
                "<TMetaInfoManager.ReadAllMetaInfoFromFile>",
                ADefine->DefineID.c_str());
    std::vector<std::string> keys;
    // Folders unchanged since their snapshots are read from those.
    std::unique_ptr<TLocDirLoad> load;
    if (FolderSnapshots)
        load = std::make_unique<TLocDirLoad>(ADefine->GetMIStoreDir() + "StartCache/");
    ADefine->RestoreAllLocDirs(keys, load.get());
    // A stop can come while the folders are still being listed; no item exists yet, so there is
    // nothing to free.
    if (LoadStopped) {
        WriteLogFmt(2,
                    "Load stopped while %d meta info were listed "
                    "<TMetaInfoManager.ReadAllMetaInfoFromFile>",
                    static_cast<int32_t>(keys.size()));
        return;
    }
    int32_t n = static_cast<int32_t>(keys.size());
    // With no keys the loop does not run, so nothing is divided by zero, and observers get 0 and
    // then 100.
    NotifyLoadProgress(ADefine, n, 0);
    int32_t lastPercent = 0;
    std::string_view record;
    // The songs the load drops; a load stopped early deletes none of their files.
    std::vector<std::unique_ptr<TMetaInfo>> droppedItems;
    for (int32_t i = 0; i < n; ++i) {
        TMetaInfo* item = ADefine->CreateMetaInfo();
        if (item) {
            // The key is the item's from here on: the list does not need it again.
            item->MIKeyText = std::move(keys[i]);
            const std::string& key = item->MIKeyText;
            bool loaded = false;
            if (!load) {
                loaded = item->LoadFromFile();
            } else if (load->Record(i, ADefine->GetLocDir(key), key + ".mfd", record)) {
                loaded = item->LoadFromRecord(record);
            } else {
                const std::string path = CombinePath(ADefine->GetLocDir(key), key + ".mfd");
                WriteLogFmt(1, "Exception: Cannot open file %s <TMetaInfo.LoadFromFile>",
                            path.c_str());
            }
            bool dropped = loaded && DroppedAtLoad(item);
            // A snapshot only stands in for the item file: the file decides
            // whether the song goes or loads at all.
            if ((dropped || !loaded) && load && load->FromSnapshot()) {
                WriteLogFmt(2,
                            "%s is %s in its locdir's snapshot, read again from its file "
                            "<TMetaInfoManager.ReadAllMetaInfoFromFile>",
                            item->MIKeyText.c_str(), loaded ? "incomplete" : "unreadable");
                // Must come before the new reading: the snapshot's word on this item is given up,
                // whatever the file then says.
                load->Distrust(static_cast<size_t>(i));
                loaded = ReloadFromItemFile(ADefine, item);
                dropped = loaded && DroppedAtLoad(item);
            }
            // An item that cannot be read leaves memory only; its file stays on disk.
            if (!loaded) {
                item->HasMIKey = false;
                delete item;
            } else if (dropped) {
                // Observers hear of it while the item is still whole. Its item file goes now, its
                // attached files after the loop.
                item->NotifyBeforeDestroy();
                item->DestroyMIFile();
                item->HasMIKey = false;
                // Its files go once every song is read: one read later may name them.
                droppedItems.emplace_back(item);
            } else if (!RegisterLoadedMetaInfo(item)) {
                // The song is in the store already, so this second record is only freed from
                // memory.
                item->HasMIKey = false;
                delete item;
            }
        }
        // Called for each index in turn, also when no item could be created or kept.
        if (load) load->Done(static_cast<size_t>(i));
        // With 200 songs the first three give 0.5, 1.0 and 1.5, rounded to 0, 1 and 2. Observers
        // are told, and the stop request is looked at, only when the whole percent changes, so at
        // most a hundred times for a large store.
        int32_t percent = RoundHalfEven((i + 1) * 100.0 / n);
        if (percent != lastPercent) {
            lastPercent = percent;
            NotifyLoadProgress(ADefine, n, static_cast<uint16_t>(percent));
            // The folder being read takes no snapshot: the load's end abandons it.
            if (StopLoadHere()) {
                WriteLogFmt(2,
                            "Load stopped after %d of %d meta info "
                            "<TMetaInfoManager.ReadAllMetaInfoFromFile>",
                            i + 1, n);
                return;
            }
        }
    }
    for (const std::unique_ptr<TMetaInfo>& item : droppedItems) {
        // The listing still names the files about to be deleted. Their folders are dropped from it
        // first, so a later look-up lists them anew.
        if (LoadListing)
            for (int32_t k = 0; k < item->GetAttachedFileCount(); ++k)
                LoadListing->Forget(item->GetAttachedFileByIndex(k)->GetLocalFileName());
        item->DestroyAllAttachedFilesOnDisk();
    }
    NotifyLoadProgress(ADefine, n, 100);
    if (load)
        WriteLogFmt(2,
                    "%d locdir(s) read from their snapshots, %d from their files "
                    "<TMetaInfoManager.ReadAllMetaInfoFromFile>",
                    load->FromSnapshots(), load->FromFiles());
    if (load && load->ChangedFiles() > 0)
        WriteLogFmt(2,
                    "%d item file(s) changed since their locdir's snapshot, read from themselves "
                    "<TMetaInfoManager.ReadAllMetaInfoFromFile>",
                    load->ChangedFiles());
    // The number is that of the keys listed, including songs that were dropped, refused or
    // unreadable.
    WriteLogFmt(2, "Loaded %d meta info from disk <TMetaInfoManager.ReadAllMetaInfoFromFile>", n);
}

void TMetaInfoManager::SaveAllMetaInfoToBackupDataFile() {
    if (!BackupLibEnabled || !BackupLib) {
        WriteLog(2,
                 "currently does not support MIBackupLibManager, exit "
                 "<TMetaInfoManager.SaveAllMetaInfoToBackupDataFile>");
        return;
    }
    WriteLog(2,
             "Try to write all meta info into backup file "
             "<TMetaInfoManager.SaveAllMetaInfoToBackupDataFile>");
    for (const auto& define : MetaInfoDefines) {
        // Each definition has its own try, so a failure with one is logged and the next is still
        // saved.
        try {
            BackupLib->SaveToLibFile(define.get(), MetaInfoList);
        } catch (const std::exception& e) {
            WriteLogFmt(1, "Exception: %s <TMetaInfoManager.SaveAllMetaInfoToBackupDataFile>",
                        e.what());
        }
    }
    WriteLog(2,
             "Write meta info backup finished <TMetaInfoManager.SaveAllMetaInfoToBackupDataFile>");
}

// The backup has to come before Close, which frees the items and definitions it is written from.
void TMetaInfoManager::StopStore(bool ABackupOfflineData) {
    // A part of the store would replace the whole one of the last run.
    if (ABackupOfflineData && !LoadStopped) SaveAllMetaInfoToBackupDataFile();
    Close();
}

// Once the answer is yes it stays so, and the callback is not asked again until Open resets the
// flag. Without a callback the load runs to its end.
bool TMetaInfoManager::StopLoadHere() {
    if (!LoadStopped && StopLoadRequested && StopLoadRequested()) LoadStopped = true;
    return LoadStopped;
}
