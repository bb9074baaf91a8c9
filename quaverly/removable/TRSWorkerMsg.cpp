#include "quaverly/removable/TRSWorkerMsg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/removable/TDriveFiles.h"
#include "quaverly/removable/TRSCategoryManager.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/removable/TRemovableStorageWorker.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {

bool IsFolderOf(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder) {
    return ADevice && ADevice->CategoryManager && ADevice->CategoryManager->Root->Contains(AFolder);
}

// A copy's name beside its target until the drive is synced; the pattern
// never names a song.
std::string TemporaryNameFor(const std::string& ATarget) {
    static std::atomic<uint32_t> s_Counter{0};
    return ATarget + "." + std::to_string(::getpid()) + "_" + std::to_string(++s_Counter) + ".qvcopy";
}

// What one copy is written in before the worker looks whether it is to stop:
// a slow drive takes a few dozen milliseconds for it.
constexpr size_t kCopyBlock = size_t(1) << 20;

enum TCopyResult { kCopyDone, kCopyFailed, kCopyStopped };

// Copies a file of the computer's library to the drive without syncing (the
// caller syncs the drive once for many copies), a block at a time. Stopped,
// the target stays as far as it got, under its temporary name.
TCopyResult CopyUnsynced(const std::string& ASource, const TDriveFiles& ADrive,
                         const std::string& ATarget, TRemovableStorageWorker& AWorker) {
    int in = kitholm::OpenFile(ASource, O_RDONLY);
    if (in < 0) return kCopyFailed;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return kCopyFailed;
    }
    int out = ADrive.OpenFile(ATarget, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 0666);
    if (out < 0) {
        ::close(in);
        return kCopyFailed;
    }
    bool ok = true, stopped = false;
    bool inKernel = true;
    std::vector<char> buffer;
    for (;;) {
        if (AWorker.Terminated()) {
            stopped = true;
            break;
        }
        ssize_t n;
        if (inKernel) {
            n = ::copy_file_range(in, nullptr, out, nullptr, kCopyBlock, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // Another file system kind: by hand from where it stopped.
                inKernel = false;
                buffer.resize(kCopyBlock);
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
        if (AWorker.BlockCopied) AWorker.BlockCopied();
    }
    // The drive starts writing now; the sync of the run then mostly waits for less.
    if (ok && !stopped) ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (stopped) return kCopyStopped;
    if (!ok) ADrive.DeleteFile(ATarget);
    return ok ? kCopyDone : kCopyFailed;
}

// Numbers tried for a song's names before its copy fails.
constexpr uint32_t kMaxNameNumber = 999;

bool EndsWithNoCase(std::string_view AText, std::string_view ASuffix) {
    // A suffix that starts with '.' starts where a character starts: a '.' is
    // never a second byte.
    return AText.size() > ASuffix.size() &&
           kitholm::GbkEqualNoCase(AText.substr(AText.size() - ASuffix.size()), ASuffix);
}

// The name a file of the song takes on the drive before any number. A lyric
// that an earlier download named apart from its song ("a.mp3" beside
// "a(2).lrc") takes the song's name there, since a portable player looks for
// a song's lyric by the song's name; the song's extension is the one its
// format gives, so a dot inside a name never cuts it short.
std::string DriveName(TMetaInfo& AItem, const TMIAttachedFile& AFile) {
    static constexpr std::string_view kLyricExt = ".lrc";
    const TMIAttachedFile* song = AItem.GetAttachedFile("SongDownloadURL");
    const std::string format = AItem.GetPropValue("FileFormat");
    if (&AFile != AItem.GetAttachedFile("LyricDownloadURL") || song == nullptr || format.empty() ||
        !EndsWithNoCase(AFile.FileName, kLyricExt) || !EndsWithNoCase(song->FileName, "." + format))
        return AFile.FileName;
    return song->FileName.substr(0, song->FileName.size() - format.size() - 1) +
           AFile.FileName.substr(AFile.FileName.size() - kLyricExt.size());
}

}  // namespace

// The names the copies of one run take.
struct TRSExportMIMsg::TRunNames {
    // The targets this run's copies took, without case (a FAT drive folds it).
    std::unordered_set<std::string> Taken;
    // Per drive root and song key: the names a copy of this run gave the
    // song's files, by attached file, for its copies into further folders.
    std::map<std::string, std::map<std::string, std::string>> SongNames;
};

TRSWorkerMsg::~TRSWorkerMsg() = default;

bool TRSWorkerMsg::AcquireDevice(TRemovableStorageWorker& AWorker, const char* AClass) {
    TRemovableStorageManager* manager = AWorker.Manager;
    m_pDevice = manager->AcquireDevice(DeviceRSID);
    bool folderKnown = false;
    if (m_pDevice) {
        auto guard = manager->Guard();
        folderKnown = !Folder || IsFolderOf(m_pDevice, Folder);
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
    if (!device || (Folder && !IsFolderOf(device, Folder))) {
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

bool TRSExportMIMsg::ProcessRun(TRemovableStorageWorker& AWorker,
                                const std::vector<TRSExportMIMsg*>& ARun) {
    TRemovableStorageManager* manager = AWorker.Manager;
    // The copies, under temporary names and not yet synced.
    std::vector<TRSExportMIMsg*> copied;
    std::set<std::string> roots;
    TRunNames names;
    for (TRSExportMIMsg* msg : ARun) {
        if (AWorker.Terminated()) return false;
        if (!msg->AcquireDevice(AWorker, "TRSExportMIMsg")) continue;
        msg->NeedGUI = true;
        if (!msg->MetaInfo) continue;
        std::string root = msg->m_pDevice->RootPath;
        {
            // Where the folder is on the drive now, renamed or not.
            auto guard = manager->Guard();
            msg->FolderPath = msg->Folder->GetPathOnDrive();
        }
        TDriveFiles drive(root);
        if (!drive.AtOrBelow(msg->FolderPath)) {
            WriteLogFmt(1, "folder %s is not on the drive %s <TRSExportMIMsg.ProcessMsg>", msg->FolderPath.c_str(),
                        root.c_str());
            continue;
        }
        drive.MakeFolders(msg->FolderPath);
        TCopied result = msg->CopyAllPhysicalFile(AWorker, names);
        if (result == kStopped) return false;
        if (result == kCopied) {
            copied.push_back(msg);
            roots.insert(root);
        } else {
            msg->RollbackAllPhysicalFile();
        }
    }
    if (copied.empty()) return true;
    if (AWorker.Terminated()) return false;
    // A song the drive already holds (or that an earlier copy of this run
    // records) keeps its one record. A record written now names files that
    // exist only once the run has placed them: a crash before that leaves
    // records whose songs the next rescan drops as missing.
    std::set<std::string> recorded;
    std::vector<TRSExportMIMsg*> saved;
    for (TRSExportMIMsg* msg : copied) {
        bool ok = true;
        try {
            // Each drive keeps its own record of the song.
            std::string key = msg->m_pDevice->RootPath + "|" + msg->MetaInfo->GetMIKeyText();
            auto guard = manager->Guard();
            TMetaInfoManager* store = msg->m_pDevice->MetaInfoManager.get();
            if (!store->GetMetaInfoByMIKey(msg->MetaInfo->MIKey) && recorded.count(key) == 0) {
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
    // Stopping here leaves records whose files never took their names.
    if (AWorker.Terminated()) return false;
    // One sync per drive for the copies and records of the whole run, before
    // any copy takes its name.
    std::set<std::string> unsynced;
    for (const std::string& root : roots)
        if (!TDriveFiles(root).SyncFileSystem()) {
            WriteLogFmt(1, "sync of the drive %s failed <TRSExportMIMsg.ProcessMsg>", root.c_str());
            unsynced.insert(root);
        }
    std::set<std::pair<std::string, std::string>> folders;
    for (TRSExportMIMsg* msg : saved) {
        msg->Succeeded = unsynced.count(msg->m_pDevice->RootPath) == 0 && msg->PlaceAllPhysicalFile();
        if (msg->Succeeded) {
            folders.emplace(msg->m_pDevice->RootPath, msg->FolderPath);
            continue;
        }
        msg->RollbackAllPhysicalFile();
        if (msg->m_bRecordWritten) {
            auto guard = manager->Guard();
            msg->MetaInfo->DestroyMIFile();
            msg->MetaInfo->UnifiedIOPosition = -1;
            msg->m_bRecordWritten = false;
        }
    }
    // The names durable before the songs show as on the drive.
    for (const auto& [root, folder] : folders) TDriveFiles(root).SyncFolder(folder);
    return true;
}

TRSExportMIMsg::TCopied TRSExportMIMsg::CopyAllPhysicalFile(TRemovableStorageWorker& AWorker,
                                                            TRunNames& ANames) {
    TDriveFiles drive(m_pDevice->RootPath);
    TRemovableStorageManager* manager = AWorker.Manager;
    std::string song = m_pDevice->RootPath + "|" + MetaInfo->GetMIKeyText();
    // The names the song has on the drive already, when it has any.
    std::map<std::string, std::string> given;
    {
        auto guard = manager->Guard();
        if (TMetaInfo* known = m_pDevice->MetaInfoManager->GetMetaInfoByMIKey(MetaInfo->MIKey)) {
            for (const auto& file : known->AttachedFiles)
                if (!file->FileName.empty()) given.emplace(file->Name, file->FileName);
        } else if (auto found = ANames.SongNames.find(song); found != ANames.SongNames.end()) {
            given = found->second;
        }
    }
    const bool fixed = !given.empty();
    // Before any file takes its name on the drive.
    std::map<const TMIAttachedFile*, std::string> named;
    for (const auto& file : MetaInfo->AttachedFiles)
        named[file.get()] = DriveName(*MetaInfo, *file);
    auto isFree = [&](const std::string& AName) {
        if (!IsBareFileName(AName)) return false;
        std::string target = CombinePath(FolderPath, AName);
        {
            auto guard = manager->Guard();
            if (m_pDevice->RecordsNaming(target) > 0) return false;
        }
        return ANames.Taken.count(kitholm::GbkFoldCase(target)) == 0 && !drive.Exists(target);
    };
    auto nameOf = [&](const TMIAttachedFile& AFile, uint32_t AK) {
        auto found = given.find(AFile.Name);
        std::string name = found != given.end() ? found->second : named.at(&AFile);
        return AK == 1 ? name : kitholm::NumberedName(name, AK);
    };
    // One number for all the song's files: its lyric's name stays the song's.
    uint32_t number = 1;
    for (; !fixed && number <= kMaxNameNumber; ++number) {
        bool free = true;
        for (const auto& file : MetaInfo->AttachedFiles)
            if (!file->FileName.empty() && !(free = isFree(nameOf(*file, number)))) break;
        if (free) break;
    }
    try {
        for (const auto& file : MetaInfo->AttachedFiles) {
            if (file->FileName.empty()) continue;
            std::string source = file->GetLocalFileName();
            std::string name = nameOf(*file, number);
            std::string target = CombinePath(FolderPath, name);
            std::string temporary = TemporaryNameFor(target);
            bool free = number <= kMaxNameNumber && isFree(name);
            file->FileName = name;
            file->LocalDir = CombinePath(FolderPath, std::string());
            TCopyResult result = kCopyFailed;
            if (free) {
                ANames.Taken.insert(kitholm::GbkFoldCase(target));
                ANames.SongNames[song].emplace(file->Name, name);
                WriteLogFmt(4, "copying file %s to %s <TRSExportMIMsg.CopyAllPhysicalFile>",
                            source.c_str(), target.c_str());
                result = CopyUnsynced(source, drive, temporary, AWorker);
            } else {
                WriteLogFmt(
                    1,
                    "%s is taken on the drive, %s not copied <TRSExportMIMsg.CopyAllPhysicalFile>",
                    target.c_str(), source.c_str());
            }
            if (result == kCopyStopped) return kStopped;
            if (result == kCopyDone) {
                m_Copies.push_back({file.get(), temporary, target});
            } else {
                WriteLogFmt(1, "copy file %s to %s failed <TRSExportMIMsg.CopyAllPhysicalFile>", source.c_str(),
                            target.c_str());
                if (file->Mandatory) return kFailed;
                // Not on the drive, whatever lies under its name there.
                file->State = 0;
                file->Progress = 0;
            }
        }
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRSExportMIMsg.CopyAllPhysicalFile>", e.what());
        return kFailed;
    }
    return kCopied;
}

bool TRSExportMIMsg::PlaceAllPhysicalFile() {
    TDriveFiles drive(m_pDevice->RootPath);
    std::vector<TCopy> copies = std::move(m_Copies);
    m_Copies.clear();
    bool ok = true;
    for (size_t i = 0; i < copies.size(); ++i) {
        const TCopy& copy = copies[i];
        if (!ok) {
            drive.DeleteFile(copy.Temporary);
            continue;
        }
        // Never over a file that came meanwhile.
        if (drive.RenameNoReplace(copy.Temporary, copy.Target)) {
            m_Written.push_back(copy.Target);
            copy.File->CheckLocalFile();
            continue;
        }
        WriteLogFmt(1, "copy file %s to %s failed <TRSExportMIMsg.CopyAllPhysicalFile>",
                    copy.Temporary.c_str(), copy.Target.c_str());
        drive.DeleteFile(copy.Temporary);
        if (copy.File->Mandatory) ok = false;
        copy.File->State = 0;
        copy.File->Progress = 0;
    }
    return ok;
}

void TRSExportMIMsg::RollbackAllPhysicalFile() {
    TDriveFiles drive(m_pDevice->RootPath);
    for (const TCopy& copy : m_Copies) drive.DeleteFile(copy.Temporary);
    m_Copies.clear();
    for (const std::string& file : m_Written) {
        WriteLogFmt(4, "rollback file %s <TRSExportMIMsg.RollbackAllPhysicalFile>", file.c_str());
        drive.DeleteFile(file);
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
            auto guard = ADevice->Manager->Guard();
            store->RegisterMetaInfo(copy);
            ADevice->NoteRecord(copy);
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
        auto guard = AWorker.Manager->Guard();
        if (Folder->ChildCount() > 0 || Folder->ItemCount() > 0 || Folder->IsRoot()) return;
        path = Folder->GetPathOnDrive();
    }
    TDriveFiles(m_pDevice->RootPath).RemoveFolder(path);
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

TRSRemoveMIMsg::TRSRemoveMIMsg(TRemovableStorageDevice* ADevice, TMetaInfo* AItem,
                               bool ARemoveFolderIfEmpty, TRSCategoryItem* AFolder) {
    if (AItem->RSRefCount < 2) RecordFile = AItem->GetMIFileName();
    MIKey = AItem->MIKey;
    RemoveFolderIfEmpty = ARemoveFolderIfEmpty;
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
}

void TRSRemoveMIMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    if (!AcquireDevice(AWorker, "TRSRemoveMIMsg")) return;
    ANeedGUI = true;
    TDriveFiles drive(m_pDevice->RootPath);
    TRemovableStorageManager* manager = AWorker.Manager;
    // One finished file of the song's record.
    struct TFile {
        std::string Name;
        std::string FileName;
        std::string Dir;
        std::string Recorded;
        // Where this folder's copy lies, when the folder's is not the recorded one.
        std::string Copy;
    };
    std::vector<TFile> files;
    // The other folders listing the song, with a trailing '/'.
    std::vector<std::string> others;
    std::string path;
    bool last = false;
    {
        auto guard = manager->Guard();
        path = Folder->GetPathOnDrive();
        std::string key = MIKeyToHexStr(MIKey);
        TMetaInfoManager* store = m_pDevice->MetaInfoManager.get();
        TMetaInfo* item = store->GetMetaInfoByMIKey(MIKey);
        if (item && Folder->HasItem(key)) {
            last = item->RSRefCount <= 1;
            for (const auto& file : item->AttachedFiles) {
                // Only a finished file is the song's own.
                if (file->State != 2 || !IsBareFileName(file->FileName)) continue;
                TFile one{file->Name, file->FileName, CombinePath(file->LocalDir, std::string()),
                          CombinePath(file->LocalDir, file->FileName),
                          CombinePath(path, file->FileName)};
                if (kitholm::SamePathNoCase(one.Copy, one.Recorded)) one.Copy.clear();
                files.push_back(std::move(one));
            }
            if (!last)
                m_pDevice->CategoryManager->Root->ForEachInTree([&](TRSCategoryItem* AOther) {
                    if (AOther != Folder && AOther->HasItem(key))
                        others.push_back(CombinePath(AOther->GetPathOnDrive(), std::string()));
                    return true;
                });
        }
    }
    // A file another record names too (songs whose files took one name
    // before free names were chosen) stays with the other song.
    auto deletable = [&](const std::string& APath, bool ARecorded) {
        int32_t records;
        {
            auto guard = manager->Guard();
            records = m_pDevice->RecordsNaming(APath);
        }
        if (records > (ARecorded ? 1 : 0)) {
            WriteLogFmt(2, "file %s is another song's too, kept <TRSRemoveMIMsg.ProcessMsg>",
                        APath.c_str());
            return false;
        }
        if (drive.AtOrBelow(APath)) return true;
        WriteLogFmt(1, "file %s is not on the drive %s, kept <TRSRemoveMIMsg.ProcessMsg>",
                    APath.c_str(), m_pDevice->RootPath.c_str());
        return false;
    };
    for (const TFile& file : files) {
        // This folder's own copy, looked at before the recorded file may go.
        if (!file.Copy.empty() && deletable(file.Copy, false) &&
            drive.IsCopyOf(file.Copy, file.Recorded))
            drive.DeleteFile(file.Copy);
        if (last) {
            if (deletable(file.Recorded, true)) drive.DeleteFile(file.Recorded);
            continue;
        }
        if (!file.Copy.empty()) continue;
        // The record named this folder's copy: it is to name that of a
        // folder still listing the song, and this one goes, only when that
        // one is a copy; otherwise this one stays for the others.
        for (const std::string& dir : others) {
            std::string theirs = CombinePath(dir, file.FileName);
            if (kitholm::SamePathNoCase(theirs, file.Recorded) || !deletable(theirs, false) ||
                !drive.IsCopyOf(theirs, file.Recorded))
                continue;
            m_RecordMoves.push_back({file.Name, file.Dir, dir, file.Recorded});
            break;
        }
    }
    if (!m_RecordMoves.empty()) {
        // The record names the copies on the drive before the files it named
        // go: a kill in between leaves both, never a record naming nothing.
        AWorker.HandOver([&] {
            if (DeviceForGUI(AWorker, "TRSRemoveMIMsg") == m_pDevice) MoveRecord(m_pDevice, false);
        });
        TMetaInfo* item = nullptr;
        if (m_bMoved) {
            auto guard = manager->Guard();
            item = m_pDevice->MetaInfoManager->GetMetaInfoByMIKey(MIKey);
        }
        // Without the lock: the record changes only in hand-overs, while
        // this worker waits, and only the worker writes the drive's store;
        // the window's thread is not kept waiting for the drive's sync.
        m_bSaved = item && item->SaveToFile();
        if (m_bMoved && !m_bSaved)
            WriteLogFmt(
                1, "record of %s could not be written, its files stay <TRSRemoveMIMsg.ProcessMsg>",
                MIKeyToHexStr(MIKey).c_str());
        for (const TRecordMove& move : m_RecordMoves)
            if (m_bSaved && deletable(move.Recorded, false)) drive.DeleteFile(move.Recorded);
    }
    if (!RecordFile.empty()) {
        if (drive.AtOrBelow(RecordFile))
            drive.DeleteFile(RecordFile);
        else
            WriteLogFmt(1, "file %s is not on the drive %s, kept <TRSRemoveMIMsg.ProcessMsg>",
                        RecordFile.c_str(), m_pDevice->RootPath.c_str());
    }
    std::string emptied;
    {
        auto guard = manager->Guard();
        TMetaInfo* item = m_pDevice->MetaInfoManager->GetMetaInfoByMIKey(MIKey);
        if (item && last && Folder->HasItem(MIKeyToHexStr(MIKey))) item->DestroyMIFile();
        if (RemoveFolderIfEmpty && Folder->ChildCount() == 0 && Folder->ItemCount() <= 1 &&
            !Folder->IsRoot())
            emptied = path;
    }
    if (!emptied.empty()) drive.RemoveFolder(emptied);
}

void TRSRemoveMIMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    std::string key = MIKeyToHexStr(MIKey);
    WriteLogFmt(4, "RemoveCategoryIfEmpty=%s MIKey=%s <TRSRemoveMIMsg.SynchronizeGUI>",
                RemoveFolderIfEmpty ? "True" : "False", key.c_str());
    TRemovableStorageDevice* device = DeviceForGUI(AWorker, "TRSRemoveMIMsg");
    if (!device) return;
    TRemovableStorageManager* manager = AWorker.Manager;
    TMetaInfoManager* store = device->MetaInfoManager.get();
    if (TMetaInfo* item = store->GetMetaInfoByMIKey(MIKey)) {
        Folder->RemoveItem(item);
        if (item->RSRefCount <= 0) {
            {
                // Its record was marked invalid by the worker step.
                auto guard = manager->Guard();
                device->ForgetRecord(item);
                delete item;
            }
            manager->NotifyMIExportStateChanged(key);
        } else if (m_bMoved && !m_bSaved) {
            MoveRecord(device, true);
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

void TRSRemoveMIMsg::MoveRecord(TRemovableStorageDevice* ADevice, bool AUndo) {
    auto guard = ADevice->Manager->Guard();
    TMetaInfo* item = ADevice->MetaInfoManager->GetMetaInfoByMIKey(MIKey);
    if (!item) return;
    ADevice->ForgetRecord(item);
    for (const TRecordMove& move : m_RecordMoves) {
        TMIAttachedFile* file = item->GetAttachedFile(move.File);
        const std::string& from = AUndo ? move.NewDir : move.OldDir;
        if (file && CombinePath(file->LocalDir, std::string()) == from) {
            file->LocalDir = AUndo ? move.OldDir : move.NewDir;
            m_bMoved = !AUndo;
        }
    }
    ADevice->NoteRecord(item);
}

// ---------------------------------------------------------------- folders

TRSMakeFolderMsg::TRSMakeFolderMsg(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder) {
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
}

void TRSMakeFolderMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& /*ANeedGUI*/) {
    if (!AcquireDevice(AWorker, "TRSMakeFolderMsg")) return;
    std::string path;
    {
        auto guard = AWorker.Manager->Guard();
        path = Folder->GetPathOnDrive();
    }
    // Errors are not reported: a copy into the folder makes it again.
    TDriveFiles(m_pDevice->RootPath).MakeFolders(path);
}

TRSMoveFolderMsg::TRSMoveFolderMsg(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder) {
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
    m_sTarget = AFolder->Name;
}

void TRSMoveFolderMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    if (!AcquireDevice(AWorker, "TRSMoveFolderMsg")) return;
    TRemovableStorageManager* manager = AWorker.Manager;
    std::string parent, oldName;
    {
        auto guard = manager->Guard();
        if (Folder->IsRoot() || Folder->NameOnDrive == m_sTarget) return;
        oldName = Folder->NameOnDrive;
        m_sOldPath = Folder->GetPathOnDrive();
        parent = Folder->Parent->GetPathOnDrive();
        m_sNewPath = CombinePath(parent, m_sTarget);
    }
    ANeedGUI = true;
    // The description names the folder by its new name before the folder
    // takes it, and the records name the new folder only after (its songs'
    // records are written by the message this one's second step queues):
    // after a kill at any moment, the next start finds each song in a
    // folder listing it, its file where its record says or, under its name,
    // in that folder.
    bool described = false;
    AWorker.HandOver([&] {
        // A drive no longer listed is left as it is.
        if (DeviceForGUI(AWorker, "TRSMoveFolderMsg") != m_pDevice) return;
        {
            // Every description made from now on names the new name.
            auto guard = manager->Guard();
            Folder->NameOnDrive = m_sTarget;
        }
        described = m_pDevice->NoLibrary || m_pDevice->SaveCategoryToFileAsync();
    });
    TDriveFiles drive(m_pDevice->RootPath);
    bool renamed = false;
    if (described && m_pDevice->FlushDescription()) {
        errno = 0;
        renamed = drive.Rename(m_sOldPath, m_sNewPath);
        // A folder that is not on the drive has nothing to move.
        m_bMoved = renamed || errno == ENOENT;
    }
    if (!m_bMoved) {
        WriteLogFmt(
            1,
            "folder %s could not be moved to %s, it keeps its name <TRSMoveFolderMsg.ProcessMsg>",
            m_sOldPath.c_str(), m_sNewPath.c_str());
        auto guard = manager->Guard();
        Folder->NameOnDrive = oldName;
        return;
    }
    // The move is on the medium before a record names the new folder.
    if (renamed) drive.SyncFolder(parent);
}

void TRSMoveFolderMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    TRemovableStorageDevice* device = DeviceForGUI(AWorker, "TRSMoveFolderMsg");
    if (!device) return;
    TRemovableStorageManager* manager = AWorker.Manager;
    if (m_bMoved) {
        manager->SaveRecordsAsync(device, Folder->MoveRecordedFolders(m_sOldPath, m_sNewPath));
        return;
    }
    // The description may name the name the folder did not take.
    device->DescriptionChanged = true;
    // Renamed again since: that move decides.
    if (Folder->Name != m_sTarget) return;
    std::string shown = Folder->GetFullPath();
    {
        auto guard = manager->Guard();
        Folder->Name = Folder->NameOnDrive;
    }
    manager->NotifyFolderChanged(Folder, shown);
}

// ---------------------------------------------------------------- records and description

TRSSaveRecordsMsg::TRSSaveRecordsMsg(TRemovableStorageDevice* ADevice,
                                     const std::vector<TMetaInfo*>& AItems) {
    DeviceRSID = ADevice->RSID;
    for (TMetaInfo* item : AItems) m_Keys.push_back(item->MIKey);
}

void TRSSaveRecordsMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& /*ANeedGUI*/) {
    if (!AcquireDevice(AWorker, "TRSSaveRecordsMsg")) return;
    for (const TMIKey& key : m_Keys) {
        TMetaInfo* item;
        {
            auto guard = AWorker.Manager->Guard();
            item = m_pDevice->MetaInfoManager->GetMetaInfoByMIKey(key);
        }
        // Without the lock, which the window's thread takes: the save syncs
        // the drive. A song's record changes, and the song leaves the store,
        // only in hand-overs, while this worker waits, and only the worker
        // writes the drive's store.
        if (item) item->SaveToFile();
    }
}

TRSDescriptionMsg::TRSDescriptionMsg(TRemovableStorageDevice* ADevice) {
    DeviceRSID = ADevice->RSID;
}

void TRSDescriptionMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& /*ANeedGUI*/) {
    if (!AcquireDevice(AWorker, "TRSDescriptionMsg")) return;
    m_pDevice->FlushDescription();
}

// ---------------------------------------------------------------- rescan

TRSRescanMsg::TRSRescanMsg(bool AFromUSBEvent, std::function<void(bool)> ADone)
    : m_Done(std::move(ADone)) {
    m_Scan.FromUSBEvent = AFromUSBEvent;
}

void TRSRescanMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    AWorker.Manager->ScanDevices(m_Scan);
    ANeedGUI = true;
}

void TRSRescanMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    bool changed = AWorker.Manager->ApplyScan(m_Scan);
    if (m_Done) m_Done(changed);
}
