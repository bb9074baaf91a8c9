#include "quaverly/removable/TRSWorkerMsg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/removable/TRSCategoryManager.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/removable/TRemovableStorageWorker.h"
#include "platform/PlatformFile.h"

namespace {

bool AtOrBelow(const std::string& APath, const std::string& ARoot) {
    return IsPathInside(CombinePath(APath, "x"), ARoot);
}

bool IsFolderOf(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder) {
    return ADevice && ADevice->CategoryManager && ADevice->CategoryManager->Root->Contains(AFolder);
}

TRSCategoryItem* FindFolderListing(TRSCategoryItem* AFolder, const std::string& AKeyText) {
    if (AFolder->HasItem(AKeyText)) return AFolder;
    for (const auto& child : AFolder->Children)
        if (TRSCategoryItem* found = FindFolderListing(child.get(), AKeyText)) return found;
    return nullptr;
}

// A copy's name beside its target until the drive is synced; the pattern
// never names a song.
std::string TemporaryNameFor(const std::string& ATarget) {
    static std::atomic<uint32_t> s_Counter{0};
    return ATarget + "." + std::to_string(::getpid()) + "_" + std::to_string(++s_Counter) + ".qvcopy";
}

// Copies without syncing; the caller syncs the drive once for many copies.
bool CopyUnsynced(const std::string& ASource, const std::string& ATarget) {
    int in = kitholm::OpenFile(ASource, O_RDONLY);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    int out = kitholm::OpenFile(ATarget, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    bool inKernel = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n;
        if (inKernel) {
            n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // Another file system kind: by hand from where it stopped.
                inKernel = false;
                buffer.resize(1 << 16);
                continue;
            }
        } else {
            n = ::read(in, buffer.data(), buffer.size());
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    n = -1;
                    errno = EIO;
                    break;
                }
                done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
    }
    // The drive starts writing now; the sync of the run then mostly waits for less.
    if (ok) ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (!ok) kitholm::DeleteFile(ATarget);
    return ok;
}

// Makes all data written to the drive's file system durable.
bool SyncDrive(const std::string& ARoot) {
    int fd = kitholm::OpenFile(ARoot, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

// Removes an empty folder of the drive; anything else stays.
void RemoveEmptyDirectory(const std::string& APath) {
    ::rmdir(kitholm::NativePath(APath).c_str());
}

}  // namespace

TRSWorkerMsg::~TRSWorkerMsg() = default;

bool TRSWorkerMsg::AcquireDevice(TRemovableStorageWorker& AWorker, const char* AClass) {
    TRemovableStorageManager* manager = AWorker.Manager;
    m_pDevice = manager->AcquireDevice(DeviceRSID);
    bool folderKnown = false;
    if (m_pDevice) {
        std::lock_guard<std::recursive_mutex> guard(manager->Lock);
        folderKnown = IsFolderOf(m_pDevice, Folder);
    }
    if (m_pDevice && folderKnown) return true;
    WriteLogFmt(2, "the device %s changed, ignore the msg <%s.ProcessMsg>", DeviceRSID.c_str(), AClass);
    ReleaseDevice(AWorker);
    return false;
}

void TRSWorkerMsg::ReleaseDevice(TRemovableStorageWorker& AWorker) {
    if (m_pDevice) AWorker.Manager->ReleaseDevice(m_pDevice);
    m_pDevice = nullptr;
}

TRemovableStorageDevice* TRSWorkerMsg::DeviceForGUI(TRemovableStorageWorker& AWorker, const char* AClass) {
    TRemovableStorageDevice* device = AWorker.Manager->FindDeviceByRSID(DeviceRSID);
    if (!device || !IsFolderOf(device, Folder)) {
        WriteLogFmt(1, "the device %s is not exist <%s.SynchronizeGUI>", DeviceRSID.c_str(), AClass);
        return nullptr;
    }
    return device;
}

// ---------------------------------------------------------------- export

TRSExportMIMsg::TRSExportMIMsg(TRemovableStorageDevice* ADevice, TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
    std::string key = AItem->GetMIKeyText();
    MetaInfo = AFolder->TakeFailed(key);
    if (MetaInfo)
        MetaInfo->Assign(*AItem);
    else if (ADevice->MetaInfoManager)
        MetaInfo = ADevice->MetaInfoManager->DuplicateMetaInfoInstance(AItem);
    FolderPath = AFolder->GetFullPath();
    if (MetaInfo) AFolder->AddPending(MetaInfo);
}

TRSExportMIMsg::~TRSExportMIMsg() {
    if (!MetaInfo) return;
    MetaInfo->HasMIKey = false;
    delete MetaInfo;
}

void TRSExportMIMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    ProcessRun(AWorker, {this});
    ANeedGUI = NeedGUI;
}

void TRSExportMIMsg::ProcessRun(TRemovableStorageWorker& AWorker, const std::vector<TRSExportMIMsg*>& ARun) {
    std::recursive_mutex& lock = AWorker.Manager->Lock;
    // The copies, under temporary names and not yet synced.
    std::vector<TRSExportMIMsg*> copied;
    std::set<std::string> roots;
    for (TRSExportMIMsg* msg : ARun) {
        if (!msg->AcquireDevice(AWorker, "TRSExportMIMsg")) continue;
        msg->NeedGUI = true;
        if (!msg->MetaInfo) continue;
        std::string root = msg->m_pDevice->RootPath;
        {
            // The folder may have been renamed since the copy was queued.
            std::lock_guard<std::recursive_mutex> guard(lock);
            msg->FolderPath = msg->Folder->GetFullPath();
        }
        if (!AtOrBelow(msg->FolderPath, root)) {
            WriteLogFmt(1, "folder %s is not on the drive %s <TRSExportMIMsg.ProcessMsg>", msg->FolderPath.c_str(),
                        root.c_str());
            continue;
        }
        MakeDirectoryPath(msg->FolderPath);
        if (msg->CopyAllPhysicalFile(root)) {
            copied.push_back(msg);
            roots.insert(root);
        } else {
            msg->RollbackAllPhysicalFile();
        }
    }
    if (copied.empty()) return;
    // A song the drive already holds (or that an earlier copy of this run
    // records) keeps its one record. A record written now names files that
    // exist only once the run has placed them: a crash before that leaves
    // records whose songs the next rescan drops as missing.
    std::set<std::string> recorded;
    std::vector<TRSExportMIMsg*> saved;
    for (TRSExportMIMsg* msg : copied) {
        bool ok = true;
        try {
            std::string key = msg->MetaInfo->GetMIKeyText();
            std::lock_guard<std::recursive_mutex> guard(lock);
            TMetaInfoManager* store = msg->m_pDevice->MetaInfoManager.get();
            if (!store->GetMetaInfoByMIKeyText(key) && recorded.count(key) == 0) {
                msg->MetaInfo->UnifiedIOPosition = -1;
                ok = msg->MetaInfo->SaveToFile();
                if (ok) {
                    recorded.insert(key);
                    msg->m_bRecordWritten = true;
                }
            }
        } catch (const std::exception& e) {
            WriteLogFmt(1, "Exception: %s <TRSExportMIMsg.ProcessMsg>", e.what());
            ok = false;
        }
        if (ok)
            saved.push_back(msg);
        else
            msg->RollbackAllPhysicalFile();
    }
    // One sync per drive for the copies and records of the whole run, before
    // any copy takes its name.
    std::set<std::string> unsynced;
    for (const std::string& root : roots)
        if (!SyncDrive(root)) {
            WriteLogFmt(1, "sync of the drive %s failed <TRSExportMIMsg.ProcessMsg>", root.c_str());
            unsynced.insert(root);
        }
    std::set<std::string> folders;
    for (TRSExportMIMsg* msg : saved) {
        msg->Succeeded = unsynced.count(msg->m_pDevice->RootPath) == 0 && msg->PlaceAllPhysicalFile();
        if (msg->Succeeded) {
            folders.insert(msg->FolderPath);
            continue;
        }
        msg->RollbackAllPhysicalFile();
        if (msg->m_bRecordWritten) {
            std::lock_guard<std::recursive_mutex> guard(lock);
            msg->MetaInfo->DestroyMIFile();
            msg->MetaInfo->UnifiedIOPosition = -1;
            msg->m_bRecordWritten = false;
        }
    }
    // The names durable before the songs show as on the drive.
    for (const std::string& folder : folders) kitholm::SyncFolderOf(CombinePath(folder, "x"));
}

bool TRSExportMIMsg::CopyAllPhysicalFile(const std::string& ARoot) {
    try {
        for (const auto& file : MetaInfo->AttachedFiles) {
            if (file->FileName.empty()) continue;
            std::string source = file->GetLocalFileName();
            std::string target = CombinePath(FolderPath, file->FileName);
            file->LocalDir = CombinePath(FolderPath, std::string());
            WriteLogFmt(4, "copying file %s to %s <TRSExportMIMsg.CopyAllPhysicalFile>", source.c_str(),
                        target.c_str());
            std::string temporary = TemporaryNameFor(target);
            bool copied = IsBareFileName(file->FileName) && IsPathInside(target, ARoot) &&
                          CopyUnsynced(source, temporary);
            if (copied) {
                m_Copies.push_back({file.get(), temporary, target});
            } else {
                WriteLogFmt(1, "copy file %s to %s failed <TRSExportMIMsg.CopyAllPhysicalFile>", source.c_str(),
                            target.c_str());
                if (file->Mandatory) return false;
                file->CheckLocalFile();
            }
        }
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRSExportMIMsg.CopyAllPhysicalFile>", e.what());
        return false;
    }
    return true;
}

bool TRSExportMIMsg::PlaceAllPhysicalFile() {
    std::vector<TCopy> copies = std::move(m_Copies);
    m_Copies.clear();
    bool ok = true;
    for (size_t i = 0; i < copies.size(); ++i) {
        const TCopy& copy = copies[i];
        if (!ok) {
            kitholm::DeleteFile(copy.Temporary);
            continue;
        }
        if (kitholm::RenameReplace(copy.Temporary, copy.Target)) {
            m_Written.push_back(copy.Target);
        } else {
            WriteLogFmt(1, "copy file %s to %s failed <TRSExportMIMsg.CopyAllPhysicalFile>", copy.Temporary.c_str(),
                        copy.Target.c_str());
            kitholm::DeleteFile(copy.Temporary);
            if (copy.File->Mandatory) ok = false;
        }
        copy.File->CheckLocalFile();
    }
    return ok;
}

void TRSExportMIMsg::RollbackAllPhysicalFile() {
    for (const TCopy& copy : m_Copies) kitholm::DeleteFile(copy.Temporary);
    m_Copies.clear();
    for (const std::string& file : m_Written) {
        WriteLogFmt(4, "rollback file %s <TRSExportMIMsg.RollbackAllPhysicalFile>", file.c_str());
        kitholm::DeleteFile(file);
    }
    m_Written.clear();
}

void TRSExportMIMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    TRemovableStorageDevice* device = DeviceForGUI(AWorker, "TRSExportMIMsg");
    if (!device || !MetaInfo) return;
    Folder->TakePending(MetaInfo->GetMIKeyText());
    if (Succeeded)
        PostMetaInfoIntoDevice(device);
    else
        PostMIIntoRSCategoryFailedList();
}

void TRSExportMIMsg::PostMetaInfoIntoDevice(TRemovableStorageDevice* ADevice) {
    std::string key = MetaInfo->GetMIKeyText();
    WriteLogFmt(4, "post metainfo %s into device %s <TRSExportMIMsg.PostMetaInfoIntoDevice>", key.c_str(),
                ADevice->RootPath.c_str());
    TMetaInfoManager* store = ADevice->MetaInfoManager.get();
    if (TMetaInfo* known = store->GetMetaInfoByMIKeyText(key)) {
        Folder->AddItem(known, true);
    } else {
        TMetaInfo* copy = MetaInfo;
        {
            std::lock_guard<std::recursive_mutex> guard(ADevice->Manager->Lock);
            store->RegisterMetaInfo(copy);
        }
        MetaInfo = nullptr;
        Folder->AddItem(copy, true);
    }
    // Written once the worker's queue is empty; the next rescan finds a
    // song whose record is on the drive but not yet in the description.
    ADevice->DescriptionChanged = true;
    WriteLog(4, "post metainfo into device successfully <TRSExportMIMsg.PostMetaInfoIntoDevice>");
}

void TRSExportMIMsg::PostMIIntoRSCategoryFailedList() {
    WriteLogFmt(2, "post metainfo %s into RSCategoryFailedList <TRSExportMIMsg.PostMIIntoRSCategoryFailedList>",
                MetaInfo->GetMIKeyText().c_str());
    TMetaInfo* copy = MetaInfo;
    MetaInfo = nullptr;
    Folder->AddFailed(copy);
}

// ---------------------------------------------------------------- empty folder

TRSRMCategoryItemMsg::TRSRMCategoryItemMsg(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder) {
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
}

void TRSRMCategoryItemMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    if (!AcquireDevice(AWorker, "TRSRMCategoryItemMsg")) return;
    ANeedGUI = true;
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> guard(AWorker.Manager->Lock);
        if (Folder->ChildCount() > 0 || Folder->ItemCount() > 0 || Folder->IsRoot()) return;
        path = Folder->GetFullPath();
    }
    if (IsPathInside(path, m_pDevice->RootPath)) RemoveEmptyDirectory(path);
}

void TRSRMCategoryItemMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    TRemovableStorageDevice* device = DeviceForGUI(AWorker, "TRSRMCategoryItemMsg");
    if (!device) return;
    // A copy queued into the folder since keeps it.
    if (Folder->ChildCount() > 0 || Folder->ItemCount() > 0 || !Folder->HasNoPendingInTree()) return;
    if (Folder->IsRoot()) {
        device->RemoveLibrary();
        return;
    }
    std::unique_ptr<TRSCategoryItem> gone = Folder->Parent->RemoveChild(Folder);
    gone.reset();
    device->DescriptionChanged = true;
}

// ---------------------------------------------------------------- one song

TRSRemoveMIMsg::TRSRemoveMIMsg(TRemovableStorageDevice* ADevice, TMetaInfo* AItem, bool ARemoveFolderIfEmpty,
                               TRSCategoryItem* AFolder) {
    // This folder's copies only: another folder listing the song keeps its own.
    std::string folderPath = AFolder->GetFullPath();
    for (const auto& file : AItem->AttachedFiles)
        if (!file->FileName.empty()) Files.push_back(CombinePath(folderPath, file->FileName));
    if (AItem->RSRefCount < 2) {
        std::string record = AItem->GetMIFileName();
        if (!record.empty()) Files.push_back(record);
    }
    MIKey = AItem->MIKey;
    RemoveFolderIfEmpty = ARemoveFolderIfEmpty;
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
}

void TRSRemoveMIMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    if (!AcquireDevice(AWorker, "TRSRemoveMIMsg")) return;
    ANeedGUI = true;
    const std::string& root = m_pDevice->RootPath;
    for (const std::string& file : Files) {
        if (!IsPathInside(file, root)) {
            WriteLogFmt(1, "file %s is not on the drive %s, kept <TRSRemoveMIMsg.ProcessMsg>", file.c_str(),
                        root.c_str());
            continue;
        }
        kitholm::DeleteFile(file);
    }
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> guard(AWorker.Manager->Lock);
        if (!RemoveFolderIfEmpty || Folder->ChildCount() > 0 || Folder->ItemCount() > 1 || Folder->IsRoot()) return;
        path = Folder->GetFullPath();
    }
    if (IsPathInside(path, root)) RemoveEmptyDirectory(path);
}

void TRSRemoveMIMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    std::string key = MIKeyToHexStr(MIKey);
    WriteLogFmt(4, "RemoveCategoryIfEmpty=%s MIKey=%s <TRSRemoveMIMsg.SynchronizeGUI>",
                RemoveFolderIfEmpty ? "True" : "False", key.c_str());
    TRemovableStorageDevice* device = DeviceForGUI(AWorker, "TRSRemoveMIMsg");
    if (!device) return;
    TMetaInfoManager* store = device->MetaInfoManager.get();
    if (TMetaInfo* item = store->GetMetaInfoByMIKey(MIKey)) {
        std::string folderDir = CombinePath(Folder->GetFullPath(), std::string());
        Folder->RemoveItem(item);
        if (item->RSRefCount <= 0) {
            {
                std::lock_guard<std::recursive_mutex> guard(AWorker.Manager->Lock);
                item->DestroyMIFile();
                delete item;
            }
            AWorker.Manager->NotifyMIExportStateChanged(key);
        } else {
            // The record named this folder's copies: it now names those of a
            // folder that still lists the song.
            TRSCategoryItem* other = FindFolderListing(device->CategoryManager->Root.get(), key);
            if (other) {
                std::string otherDir = CombinePath(other->GetFullPath(), std::string());
                bool moved = false;
                for (const auto& file : item->AttachedFiles)
                    if (CombinePath(file->LocalDir, std::string()) == folderDir) {
                        file->LocalDir = otherDir;
                        moved = true;
                    }
                if (moved) {
                    std::lock_guard<std::recursive_mutex> guard(AWorker.Manager->Lock);
                    item->SaveToFile();
                }
            }
        }
    }
    if (!RemoveFolderIfEmpty || Folder->ChildCount() > 0 || Folder->ItemCount() > 0 ||
        !Folder->HasNoPendingInTree()) {
        device->DescriptionChanged = true;
    } else if (Folder->IsRoot()) {
        device->RemoveLibrary();
    } else {
        std::unique_ptr<TRSCategoryItem> gone = Folder->Parent->RemoveChild(Folder);
        gone.reset();
        device->DescriptionChanged = true;
    }
}
