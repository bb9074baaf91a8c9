#include "quaverly/metadata/MetaInfoManager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIBackupLibManager.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/TRecordReadAhead.h"
#include "platform/PlatformFile.h"

int32_t RoundHalfEven(double AValue) {
    return static_cast<int32_t>(std::nearbyint(AValue));
}

bool TFolderListing::Split(const std::string& ANative, std::string& AFolder, std::string& AName) {
    const size_t slash = ANative.rfind('/');
    if (slash == std::string::npos) return false;
    AName = ANative.substr(slash + 1);
    AFolder = slash == 0 ? std::string("/") : ANative.substr(0, slash);
    return !AName.empty() && AName != "." && AName != "..";
}

void TFolderListing::Forget(const std::string& APath) {
    std::string folder, name;
    if (Split(kitholm::NativePath(APath), folder, name)) m_Folders.erase(folder);
}

bool TFolderListing::FileExists(const std::string& APath) {
    std::string folder, name;
    if (!Split(kitholm::NativePath(APath), folder, name)) return kitholm::FileExists(APath);
    auto [it, bNew] = m_Folders.try_emplace(folder);
    TFolder& f = it->second;
    // A folder that can be listed but not searched has no file a look-up finds.
    if (bNew && ::access(folder.c_str(), X_OK) == 0) {
        if (DIR* dir = ::opendir(folder.c_str())) {
            f.Listed = true;
            while (struct dirent* e = ::readdir(dir)) {
                if (e->d_type != DT_REG) {
                    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
                    struct stat st {};
                    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
                }
                f.Files.insert(e->d_name);
            }
            ::closedir(dir);
        }
    }
    return f.Listed ? f.Files.count(name) != 0 : kitholm::FileExists(APath);
}

bool TFolderListing::Listed(const std::string& APath) const {
    std::string folder, name;
    if (!Split(kitholm::NativePath(APath), folder, name)) return false;
    auto it = m_Folders.find(folder);
    return it != m_Folders.end() && it->second.Listed && it->second.Files.count(name) != 0;
}

bool TMetaInfoManager::ListedAtLoad(const std::string& APath) const {
    return KeptListing && KeptListing->Listed(APath);
}

bool TMetaInfoManager::AttachedFileExists(const std::string& APath) {
    return LoadListing ? LoadListing->FileExists(APath) : kitholm::FileExists(APath);
}

TMetaInfoList::~TMetaInfoList() {
    while (Head) Delete(Head);
}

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

TMetaInfoManager::~TMetaInfoManager() {
    Close();
}

template <class F>
void TMetaInfoManager::NotifyContexts(F AOperation) {
    for (size_t i = 0; i < Contexts.size();) {
        TMetaInfoManagerContext* c = Contexts[i];
        if (!c) {
            ++i;
            continue;
        }
        size_t n = Contexts.size();
        AOperation(c);
        // The observer may be gone: only its place in the list is looked at.
        if (Contexts.size() < n && (i >= Contexts.size() || Contexts[i] != c)) continue;
        ++i;
    }
}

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
    // Songs of one folder share its listing while they load.
    if (ListFoldersAtLoad) LoadListing = std::make_unique<TFolderListing>();
    for (const auto& define : MetaInfoDefines) {
        if (UnifiedIOMode) {
            Loading = true;
            ReadAllMetaInfoFromUnidiedIOFile(define.get());
            Loading = false;
        } else {
            ReadAllMetaInfoFromFile(define.get());
        }
    }
    KeptListing = std::move(LoadListing);
    if (BackupLib && BackupLibEnabled) {
        WriteLog(2, "Try to open MIBackupLibManager <TMetaInfoManager.Open>");
        BackupLib->StartIndexing();
    }
    WriteLog(2, "Open meta info manager successfully <TMetaInfoManager.Open>");
    return true;
}

void TMetaInfoManager::Close() {
    KeptListing.reset();
    WriteLog(2, "Try to close meta info manager <TMetaInfoManager.Close>");
    // The indexing thread reads the definitions freed below.
    if (BackupLib) BackupLib->StopIndexing();
    while (TMetaInfoListItem* node = MetaInfoList.Head) {
        TMetaInfo* item = node->Item;
        // An item whose key no longer finds its node still leaves the list.
        if (!item->HasMIKey || !UnregisterMetaInfo(item)) MetaInfoList.Delete(node);
        item->HasMIKey = false;
        delete item;
    }
    MetaInfoDefines.clear();
    WriteLog(2, "Close meta info manager finished <TMetaInfoManager.Close>");
}

TMetaInfoDefine* TMetaInfoManager::GetMetaInfoDefine(const std::string& AID) {
    for (const auto& d : MetaInfoDefines)
        if (SameTextNoCase(d->DefineID, AID)) return d.get();
    return nullptr;
}

bool TMetaInfoManager::RegisterMetaInfo(TMetaInfo* AItem) {
    if (!AItem || GetMetaInfoByMIKey(AItem->MIKey)) return false;
    TMetaInfoListItem* node = MetaInfoList.Append(AItem);
    MIKeyIndex.Add(MIKeyToHexStr(AItem->MIKey), node);
    ++AItem->Define->ValidMICount;
    TMIKey secondary{};
    if (AItem->Define->CalcSecondaryMIKey(AItem, secondary)) {
        std::string text = MIKeyToHexStr(secondary);
        if (!MIKeyIndex.ValueOf(text)) MIKeyIndex.Add(text, node);
    }
    std::vector<TMetaInfoManagerContext*> present = Contexts;
    for (TMetaInfoManagerContext* c : present) {
        if (!c) continue;
        bool still = false;
        for (TMetaInfoManagerContext* x : Contexts) still = still || x == c;
        if (still) c->AfterMetaInfoRegister(AItem);
    }
    return true;
}

bool TMetaInfoManager::UnregisterMetaInfo(TMetaInfo* AItem) {
    if (!AItem) return false;
    std::string text = MIKeyToHexStr(AItem->MIKey);
    auto* node = static_cast<TMetaInfoListItem*>(MIKeyIndex.ValueOf(text));
    // Only the item's own entry: a refused twin must not take the registered one's.
    if (!node || node->Item != AItem) return false;
    MIKeyIndex.Remove(text);
    --AItem->Define->ValidMICount;
    TMIKey secondary{};
    if (AItem->Define->CalcSecondaryMIKey(AItem, secondary)) {
        std::string sec = MIKeyToHexStr(secondary);
        auto* other = static_cast<TMetaInfoListItem*>(MIKeyIndex.ValueOf(sec));
        if (other == node) MIKeyIndex.Remove(sec);
    }
    MetaInfoList.Delete(node);
    return true;
}

TMetaInfo* TMetaInfoManager::GetMetaInfoByMIKey(const TMIKey& AKey) {
    return GetMetaInfoByMIKeyText(MIKeyToHexStr(AKey));
}

TMetaInfo* TMetaInfoManager::GetMetaInfoByMIKeyText(const std::string& AText) {
    auto* node = static_cast<TMetaInfoListItem*>(MIKeyIndex.ValueOf(AText));
    return node ? node->Item : nullptr;
}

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

void TMetaInfoManager::GetUnfinishedMetaInfoList(std::vector<TMetaInfo*>& AList) {
    for (TMetaInfoListItem* node = MetaInfoList.Head; node; node = node->Next)
        if (!node->Item->MITask && !node->Item->IsMandatoryDownloadFinished())
            AList.push_back(node->Item);
}

bool TMetaInfoManager::AddContext(TMetaInfoManagerContext* AContext) {
    for (TMetaInfoManagerContext* c : Contexts)
        if (c == AContext) return true;
    Contexts.push_back(AContext);
    return true;
}

bool TMetaInfoManager::RemoveContext(TMetaInfoManagerContext* AContext) {
    for (size_t i = 0; i < Contexts.size(); ++i)
        if (Contexts[i] == AContext) {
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

bool TMetaInfoManager::MayDeleteFile(TMetaInfoDefine* ADefine, const std::string& APath) {
    // A drive's store never reaches past its drive, whatever its settings say.
    if (!RelocateDrive.empty()) return IsPathInside(APath, RelocateDrive);
    if (!ADefine) return false;
    for (const std::string& root : ADefine->GetLibraryFolders())
        if (IsPathInside(APath, root)) return true;
    return false;
}

void TMetaInfoManager::ReadAllMetaInfoFromFile(TMetaInfoDefine* ADefine) {
    WriteLogFmt(2,
                "Try to load all meta info stored in disk, MetaInfoDefine(%s) "
                "<TMetaInfoManager.ReadAllMetaInfoFromFile>",
                ADefine->DefineID.c_str());
    std::vector<std::string> keys;
    ADefine->RestoreAllLocDirs(keys);
    int32_t n = static_cast<int32_t>(keys.size());
    NotifyLoadProgress(ADefine, n, 0);
    // The record files are read ahead while the ones read are parsed.
    std::vector<std::string> paths;
    std::unique_ptr<TRecordReadAhead> ahead;
    if (ReadAheadThreads > 0 && n > 1) {
        paths.reserve(keys.size());
        for (const std::string& key : keys) paths.push_back(CombinePath(ADefine->GetLocDir(key), key + ".mfd"));
        ahead = std::make_unique<TRecordReadAhead>(paths, ReadAheadThreads);
    }
    int32_t lastPercent = 0;
    for (int32_t i = 0; i < n; ++i) {
        TMetaInfo* item = ADefine->CreateMetaInfo();
        if (item) {
            item->MIKeyText = keys[i];
            const char* data = nullptr;
            size_t size = 0;
            const bool loaded = ahead && ahead->Get(static_cast<size_t>(i), data, size)
                                    ? item->LoadFromRecord(data, size)
                                    : item->LoadFromFile();
            if (ahead) ahead->Done(static_cast<size_t>(i));
            if (!loaded) {
                item->HasMIKey = false;
                delete item;
            } else if (!item->IsAllMPropReady() ||
                       (DropIncomplete && !item->IsMandatoryDownloadFinished())) {
                item->NotifyBeforeDestroy();
                if (LoadListing)
                    for (int32_t k = 0; k < item->GetAttachedFileCount(); ++k)
                        LoadListing->Forget(item->GetAttachedFileByIndex(k)->GetLocalFileName());
                item->DestroyAllAttachedFilesOnDisk();
                item->DestroyMIFile();
                item->HasMIKey = false;
                delete item;
            } else if (!RegisterMetaInfo(item)) {
                item->HasMIKey = false;
                delete item;
            }
        } else if (ahead) {
            ahead->Done(static_cast<size_t>(i));
        }
        int32_t percent = RoundHalfEven((i + 1) * 100.0 / n);
        if (percent != lastPercent) {
            lastPercent = percent;
            NotifyLoadProgress(ADefine, n, static_cast<uint16_t>(percent));
        }
    }
    NotifyLoadProgress(ADefine, n, 100);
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

void TMetaInfoManager::StopStore(bool ABackupOfflineData) {
    if (ABackupOfflineData) SaveAllMetaInfoToBackupDataFile();
    Close();
}
