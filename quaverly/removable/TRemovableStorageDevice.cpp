#include "quaverly/removable/TRemovableStorageDevice.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIValueStream.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/removable/TDriveFiles.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

const char* const kDefaultName = "\xCE\xD2\xB5\xC4\xD2\xC6\xB6\xAF\xC0\xD6\xBF\xE2";  // 我的移动乐库

// Every part of the relative path is a bare name.
bool IsBareRelativePath(const std::string& APath) {
    for (const std::string& part : kitholm::SplitPath(APath))
        if (!IsBareFileName(part)) return false;
    return true;
}

std::unique_lock<std::recursive_mutex> LockOf(TRemovableStorageManager* AManager) {
    return AManager ? AManager->Guard() : std::unique_lock<std::recursive_mutex>();
}

// A path as the index keeps it: without case, '/' between its names only.
std::string RecordKey(const std::string& APath) {
    std::string key = kitholm::StartsWithPathSeparator(APath) ? "/" : "";
    for (const std::string& name : kitholm::SplitPath(kitholm::GbkFoldCase(APath)))
        key = kitholm::JoinPath(key, name);
    return key;
}

template <class F>
void ForEachRecordedPath(const TMetaInfo* AItem, F AVisit) {
    for (const auto& file : AItem->AttachedFiles)
        if (!file->FileName.empty()) AVisit(RecordKey(CombinePath(file->LocalDir, file->FileName)));
}

}  // namespace

TRemovableStorageDevice::TRemovableStorageDevice(TRemovableStorageManager* AManager,
                                                 const std::string& ARootPath)
    : Manager(AManager), RootPath(ARootPath) {}

TRemovableStorageDevice::~TRemovableStorageDevice() {
    CategoryManager.reset();
    MetaInfoManager.reset();
}

void TRemovableStorageDevice::PickDefaultName() {
    for (int32_t n = 1;; ++n) {
        std::string name = kDefaultName + std::to_string(n);
        bool taken = false;
        if (Manager)
            for (int32_t i = 0; i < Manager->GetDeviceCount() && !taken; ++i)
                taken = Manager->GetDevice(i) != this && Manager->GetDevice(i)->Name == name;
        if (!taken) {
            auto guard = LockOf(Manager);
            Name = name;
            return;
        }
    }
}

std::string TRemovableStorageDevice::GetDescFileName() const {
    return CombinePath(CombinePath(RootPath, kWorkFolder), "device.desc");
}

bool TRemovableStorageDevice::IsAccessible() const {
    struct statvfs info {};
    return ::statvfs(kitholm::NativePath(RootPath).c_str(), &info) == 0;
}

bool TRemovableStorageDevice::StoreFolderIsSound() const {
    TDriveFiles drive(RootPath);
    std::string folder = CombinePath(CombinePath(RootPath, kWorkFolder), "");
    int fd = drive.OpenFolder(folder);
    if (fd < 0) return errno == ENOENT;
    ::close(fd);
    for (const std::string& name : drive.List(folder))
        if (drive.IsLink(folder + name)) {
            WriteLogFmt(1,
                        "%s%s on the drive is a symbolic link, refused "
                        "<TRemovableStorageDevice.Initialize>",
                        folder.c_str(), name.c_str());
            return false;
        }
    return true;
}

bool TRemovableStorageDevice::Initialize() {
    WriteLogFmt(2, "Try to initialize(RootDriver=%s) <TRemovableStorageDevice.Initialize>", RootPath.c_str());
    std::string workDir = CombinePath(CombinePath(RootPath, kWorkFolder), "");
    MetaInfoManager = std::make_unique<TMetaInfoManager>(workDir, Manager ? Manager->Host() : nullptr);
    MetaInfoManager->UnifiedIOMode = true;
    MetaInfoManager->RelocateDrive = RootPath;
    MetaInfoManager->DropIncomplete = true;
    // A drive keeps no backup library, and one file instead of per-item folders.
    MetaInfoManager->BackupLibEnabled = false;
    MetaInfoManager->LargeLocDirIndex = false;
    // The worker syncs the drive once for the copies and the new records.
    MetaInfoManager->DeferNewRecordSync = true;
    auto openFailed = [&] {
        WriteLogFmt(1, "FMetaInfoManager.Open for MIManagerWorkDir=%s failed <TRemovableStorageDevice.Initialize>",
                    workDir.c_str());
        return false;
    };
    // The store opens its files by name: its folder must lead nowhere else.
    if (!StoreFolderIsSound()) return openFailed();
    // The folders first: the store, as it reads a record naming a file that
    // is not there, looks in the folders listing the song.
    CategoryManager = std::make_unique<TRSCategoryManager>(this);
    if (!LoadCategoryFromFile()) {
        WriteLog(1, "LoadCategoryFromFile failed <TRemovableStorageDevice.Initialize>");
        return false;
    }
    if (!NoLibrary)
        MetaInfoManager->FindMovedFile = [this](const TMetaInfo& AItem,
                                                const TMIAttachedFile& AFile) {
            return FindMovedFile(AItem, AFile);
        };
    const bool opened = MetaInfoManager->Open();
    MetaInfoManager->FindMovedFile = nullptr;
    if (!opened) {
        m_pMoves.reset();
        return openFailed();
    }
    if (m_bSetAsideDescription) SetAsideDescription();
    KeepMovedFiles();
    CategoryManager->Root->AddLoadedItems();
    if (!NoLibrary && (AdoptUnlistedSongs() || m_bRewriteDescription)) SaveCategoryToFile();
    if (!NoLibrary) RemoveUnplacedCopies();
    WriteLogFmt(2, "initialize for %s successfully <TRemovableStorageDevice.Initialize>", Name.c_str());
    return true;
}

namespace {

// Every folder of the tree by its path on the drive (with a trailing '/'),
// each path built from its parent's.
std::map<std::string, TRSCategoryItem*> FoldersByPath(TRSCategoryItem* ARoot) {
    std::map<std::string, TRSCategoryItem*> byPath;
    std::vector<std::pair<TRSCategoryItem*, std::string>> stack{
        {ARoot, CombinePath(ARoot->GetPathOnDrive(), "")}};
    while (!stack.empty()) {
        auto [folder, path] = std::move(stack.back());
        stack.pop_back();
        for (const auto& child : folder->Children)
            stack.emplace_back(child.get(), CombinePath(path + child->NameOnDrive, ""));
        byPath.emplace(std::move(path), folder);
    }
    return byPath;
}

}  // namespace

// The folders that list each song, by its key's bytes, from the keys the
// description gave them, until the song is looked for; the folder each song
// looked for was found in (empty when none was); and the files found.
struct TRemovableStorageDevice::TMoveSearch {
    std::unordered_map<std::string, std::vector<TRSCategoryItem*>> ListedIn;
    std::unordered_map<std::string, std::string> FoundIn;
    struct TFound {
        TMIKey Key;
        std::string Path;
    };
    std::vector<TFound> Found;
    // The found files' paths as the records' index compares them.
    std::set<std::string> Taken;
};

std::string TRemovableStorageDevice::FindMovedFile(const TMetaInfo& AItem,
                                                   const TMIAttachedFile& AFile) {
    // A name from the drive never reaches into another folder.
    if (!IsBareFileName(AFile.FileName)) return std::string();
    if (!m_pMoves) {
        // Made when a record first misses its file: most starts miss none.
        m_pMoves = std::make_unique<TMoveSearch>();
        CategoryManager->Root->ForEachInTree([&](TRSCategoryItem* AFolder) {
            for (const TMIKey& key : AFolder->LoadedKeys)
                m_pMoves->ListedIn[std::string(key.begin(), key.end())].push_back(AFolder);
            return true;
        });
    }
    TDriveFiles drive(RootPath);
    const std::string recorded = CombinePath(AFile.LocalDir, std::string());
    // Each file has one owner: not one a record read before names, nor one
    // found for another song.
    auto take = [&](const std::string& ADir) {
        const std::string path = CombinePath(ADir, AFile.FileName);
        if (kitholm::SamePathNoCase(ADir, recorded) || MetaInfoManager->RecordsNaming(path) > 0 ||
            m_pMoves->Taken.count(RecordKey(path)) > 0 || !drive.FileExists(path))
            return false;
        m_pMoves->Taken.insert(RecordKey(path));
        m_pMoves->Found.push_back({AItem.MIKey, path});
        return true;
    };
    const std::string key(AItem.MIKey.begin(), AItem.MIKey.end());
    auto found = m_pMoves->FoundIn.find(key);
    if (found != m_pMoves->FoundIn.end()) {
        // A song's files lie in one folder: its other files only there. So
        // each folder listing a song is looked into once, whatever the
        // records say.
        return !found->second.empty() && take(found->second) ? found->second : std::string();
    }
    std::string dir;
    auto listed = m_pMoves->ListedIn.find(key);
    if (listed != m_pMoves->ListedIn.end()) {
        for (TRSCategoryItem* folder : listed->second) {
            std::string candidate = CombinePath(folder->GetPathOnDrive(), std::string());
            if (take(candidate)) {
                dir = std::move(candidate);
                break;
            }
        }
        m_pMoves->ListedIn.erase(listed);
    }
    m_pMoves->FoundIn.emplace(key, dir);
    return dir;
}

void TRemovableStorageDevice::KeepMovedFiles() {
    std::unique_ptr<TMoveSearch> moves = std::move(m_pMoves);
    if (!moves) return;
    // A record read after the song's may name the same file: the song does
    // not take it, and is dropped as a song without its file is.
    std::set<TMetaInfo*> refused;
    for (const TMoveSearch::TFound& found : moves->Found) {
        TMetaInfo* item = MetaInfoManager->GetMetaInfoByMIKey(found.Key);
        if (item && RecordsNaming(found.Path) > 1) {
            WriteLogFmt(1,
                        "file %s is another song's too, song %s dropped "
                        "<TRemovableStorageDevice.Initialize>",
                        found.Path.c_str(), item->GetMIKeyText().c_str());
            refused.insert(item);
        }
    }
    for (TMetaInfo* item : refused) {
        ForgetRecord(item);
        delete item;
    }
    std::set<TMetaInfo*> written;
    for (const TMoveSearch::TFound& found : moves->Found) {
        TMetaInfo* item = MetaInfoManager->GetMetaInfoByMIKey(found.Key);
        if (!item) continue;
        WriteLogFmt(2,
                    "file %s of song %s found in a folder listing it "
                    "<TRemovableStorageDevice.Initialize>",
                    found.Path.c_str(), item->GetMIKeyText().c_str());
        if (written.insert(item).second) item->SaveToFile();
    }
}

bool TRemovableStorageDevice::AdoptUnlistedSongs() {
    std::vector<TMetaInfo*> unlisted;
    for (TMetaInfoListItem* node = MetaInfoManager->MetaInfoList.Head; node; node = node->Next)
        if (node->Item->RSRefCount <= 0) unlisted.push_back(node->Item);
    if (unlisted.empty()) return false;
    std::map<std::string, TRSCategoryItem*> byPath = FoldersByPath(CategoryManager->Root.get());
    TRSCategoryItem* root = CategoryManager->Root.get();
    for (TMetaInfo* item : unlisted) {
        // The folder its files lie in; the root folder when the description
        // never named that one (the record still names where its files are).
        TRSCategoryItem* folder = root;
        for (const auto& file : item->AttachedFiles) {
            if (file->FileName.empty()) continue;
            auto found = byPath.find(CombinePath(file->LocalDir, std::string()));
            if (found != byPath.end()) folder = found->second;
            break;
        }
        WriteLogFmt(2, "song %s found again in %s <TRemovableStorageDevice.AdoptUnlistedSongs>",
                    item->GetMIKeyText().c_str(), folder->GetFullPath().c_str());
        folder->AddItem(item, false);
    }
    return true;
}

void TRemovableStorageDevice::RemoveUnplacedCopies() {
    TDriveFiles drive(RootPath);
    const std::string suffix = ".qvcopy";
    // Each folder is opened from its parent, only when its parent lists it;
    // at most one open folder a level.
    struct TStep {
        TRSCategoryItem* Folder;
        std::shared_ptr<TDriveFolder> Parent;
    };
    TRSCategoryItem* root = CategoryManager->Root.get();
    std::vector<TStep> stack{{root, nullptr}};
    while (!stack.empty()) {
        TStep step = std::move(stack.back());
        stack.pop_back();
        auto folder = std::make_shared<TDriveFolder>(
            step.Parent ? step.Parent->Child(step.Folder->NameOnDrive)
                        : drive.Folder(root->GetPathOnDrive()));
        if (!folder->IsOpen()) continue;
        std::vector<std::string> names = folder->List();
        for (const std::string& name : names)
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                WriteLogFmt(
                    2, "unfinished copy %s deleted <TRemovableStorageDevice.RemoveUnplacedCopies>",
                    CombinePath(folder->Path(), name).c_str());
                folder->DeleteFile(name);
            }
        // Only the child folders that are there are looked into.
        std::set<std::string> present(names.begin(), names.end());
        for (auto it = step.Folder->Children.rbegin(); it != step.Folder->Children.rend(); ++it)
            if (present.count((*it)->NameOnDrive)) stack.push_back({it->get(), folder});
    }
}

void TRemovableStorageDevice::ReadHeader(TMIReader& AReader, int32_t& AVersion, std::string& AName,
                                         std::string& ARSID) const {
    AVersion = AReader.ReadInteger();
    AName = AReader.ReadString();
    ARSID = AReader.ReadString();
}

void TRemovableStorageDevice::SetAsideDescription() {
    std::string file = GetDescFileName();
    bool moved = TDriveFiles(RootPath).Rename(file, file + ".bad");
    WriteLogFmt(1, "%s is damaged, %s <TRemovableStorageDevice.LoadCategoryFromFile>", file.c_str(),
                moved ? "set aside as .bad" : "and could not be set aside");
}

bool TRemovableStorageDevice::LoadCategoryFromFile() {
    TDriveFiles drive(RootPath);
    std::string file = GetDescFileName();
    if (!drive.FileExists(file)) return true;
    std::string data;
    bool tooLarge = false;
    if (!drive.ReadFile(file, kMaxDescriptionBytes, data, &tooLarge)) {
        if (tooLarge) {
            WriteLogFmt(1,
                        "Exception: %s is larger than %zu bytes "
                        "<TRemovableStorageDevice.LoadCategoryFromFile>",
                        file.c_str(), kMaxDescriptionBytes);
            m_bSetAsideDescription = true;
            return true;
        }
        WriteLogFmt(1, "Exception: Cannot read %s <TRemovableStorageDevice.LoadCategoryFromFile>",
                    file.c_str());
        return false;
    }
    TMIReader reader(data.data(), data.size());
    int32_t version = 0;
    std::string name, rsid, musicDir;
    try {
        ReadHeader(reader, version, name, rsid);
        if (version > 1) musicDir = reader.ReadString();
    } catch (const std::exception& e) {
        // No library to keep: the drive is offered a new one.
        WriteLogFmt(1, "Exception: %s <TRemovableStorageDevice.LoadCategoryFromFile>", e.what());
        m_bSetAsideDescription = true;
        return true;
    }
    if (!IsBareRelativePath(musicDir) || !drive.AtOrBelow(CombinePath(RootPath, musicDir))) {
        // The drive may come from anywhere: its music folder stays on it.
        WriteLogFmt(1,
                    "MusicDir %s is not below the root, ignored "
                    "<TRemovableStorageDevice.LoadCategoryFromFile>",
                    musicDir.c_str());
        musicDir.clear();
    }
    {
        auto guard = LockOf(Manager);
        ReadVersion = version;
        Name = name;
        FileName = name;
        FileRSID = rsid;
        MusicDir = musicDir;
    }
    if (!CategoryManager->LoadFromReader(reader)) {
        m_bSetAsideDescription = true;
        m_bRewriteDescription = true;
    }
    NoLibrary = false;
    return true;
}

bool TRemovableStorageDevice::BuildDescription(std::string& ABytes) {
    TMIWriter writer;
    try {
        writer.WriteInteger(WriteVersion);
        writer.WriteString(Name);
        writer.WriteString(RSID);
        writer.WriteString(MusicDir);
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRemovableStorageDevice.SaveCategoryToFile>", e.what());
        return false;
    }
    if (CategoryManager) CategoryManager->SaveToWriter(writer);
    if (writer.Data().size() > kMaxDescriptionBytes) {
        // The next start would refuse it.
        WriteLogFmt(1,
                    "Exception: the description of %s takes %zu bytes, more than %zu "
                    "<TRemovableStorageDevice.SaveCategoryToFile>",
                    RootPath.c_str(), writer.Data().size(), kMaxDescriptionBytes);
        return false;
    }
    ABytes = writer.Data();
    return true;
}

bool TRemovableStorageDevice::WriteDescription(const std::string& ABytes) {
    TDriveFiles drive(RootPath);
    std::string file = GetDescFileName();
    // Through a temporary file: an unplugged drive keeps the old description.
    if (!drive.MakeFolders(CombinePath(RootPath, kWorkFolder)) ||
        !drive.WriteFileAtomic(file, ABytes)) {
        WriteLogFmt(1, "Exception: Cannot write %s <TRemovableStorageDevice.SaveCategoryToFile>",
                    file.c_str());
        return false;
    }
    return true;
}

bool TRemovableStorageDevice::PrepareDescription(std::string& ABytes) {
    // The name as the file will give it back (bytes GBK cannot carry become
    // '?'), so that the next rescan still knows the library.
    std::string name = Utf8ToGbk(GbkToUtf8(Name));
    // The worker changes the folders' names on the drive under the lock.
    auto guard = LockOf(Manager);
    Name = name;
    return BuildDescription(ABytes);
}

void TRemovableStorageDevice::MarkDescribed() {
    auto guard = LockOf(Manager);
    FileRSID = RSID;
    FileName = Name;
    NoLibrary = false;
    DescriptionChanged = false;
}

bool TRemovableStorageDevice::SaveCategoryToFile() {
    std::string bytes;
    if (!PrepareDescription(bytes) || !WriteDescription(bytes)) return false;
    MarkDescribed();
    return true;
}

bool TRemovableStorageDevice::SaveCategoryToFileAsync() {
    std::string bytes;
    if (!PrepareDescription(bytes)) return false;
    MarkDescribed();
    if (Manager)
        Manager->QueueDescription(this, kWriteDescription, std::move(bytes));
    else
        WriteDescription(bytes);
    return true;
}

bool TRemovableStorageDevice::FlushDescription() {
    // DescriptionQueued stays set while the file is written: what is asked
    // meanwhile is done by this same call.
    for (bool done = true;;) {
        TDescriptionOp op;
        std::string bytes;
        {
            auto guard = LockOf(Manager);
            op = std::exchange(PendingDescription, kKeepDescription);
            bytes = std::move(PendingBytes);
            PendingBytes.clear();
            if (op == kKeepDescription) {
                DescriptionQueued = false;
                return done;
            }
        }
        if (op == kWriteDescription)
            done = WriteDescription(bytes);
        else
            done = TDriveFiles(RootPath).DeleteFile(GetDescFileName()) || errno == ENOENT;
    }
}

int32_t TRemovableStorageDevice::RecordsNaming(const std::string& APath) {
    // The store's own index, kept with its records; this device's count by
    // whole path only where that cannot tell (a recorded name that reaches
    // into another folder).
    if (!m_bRecordsIndexed && MetaInfoManager) {
        const int32_t count = MetaInfoManager->RecordsNaming(APath);
        if (count >= 0) return count;
        for (TMetaInfoListItem* node = MetaInfoManager->MetaInfoList.Head; node; node = node->Next)
            ForEachRecordedPath(
                node->Item, [&](std::string APathOf) { ++m_RecordedPaths[std::move(APathOf)]; });
        m_bRecordsIndexed = true;
    }
    auto found = m_RecordedPaths.find(RecordKey(APath));
    return found == m_RecordedPaths.end() ? 0 : found->second;
}

void TRemovableStorageDevice::NoteRecord(const TMetaInfo* AItem) {
    if (m_bRecordsIndexed)
        ForEachRecordedPath(AItem, [&](std::string APath) { ++m_RecordedPaths[std::move(APath)]; });
}

void TRemovableStorageDevice::ForgetRecord(const TMetaInfo* AItem) {
    if (!m_bRecordsIndexed) return;
    ForEachRecordedPath(AItem, [&](const std::string& APath) {
        auto found = m_RecordedPaths.find(APath);
        if (found != m_RecordedPaths.end() && --found->second <= 0) m_RecordedPaths.erase(found);
    });
}

bool TRemovableStorageDevice::ReadLibraryIdentity(std::string& AName, std::string& ARSID) const {
    std::string file = GetDescFileName();
    TDriveFiles drive(RootPath);
    if (!drive.FileExists(file)) return false;
    std::string data;
    try {
        if (!drive.ReadFile(file, kMaxDescriptionBytes, data))
            throw EMIFormatError("Cannot read " + file);
        TMIReader reader(data.data(), data.size());
        int32_t version = 0;
        ReadHeader(reader, version, AName, ARSID);
        return true;
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRemovableStorageDevice.LoadCategoryFromFile>", e.what());
        return false;
    }
}

bool TRemovableStorageDevice::IsSameLibrary() {
    std::string name, rsid;
    if (!IsAccessible() || !ReadLibraryIdentity(name, rsid)) return false;
    auto guard = LockOf(Manager);
    return rsid == FileRSID && name == FileName;
}

bool TRemovableStorageDevice::Rename(const std::string& AName) {
    std::string name = Trim(AName);
    if (name == Trim(Name)) return false;
    auto guard = LockOf(Manager);
    Name = name;
    return true;
}

void TRemovableStorageDevice::SetMusicDir(const std::string& AFullPath) {
    auto guard = LockOf(Manager);
    if (AFullPath.size() > RootPath.size() &&
        AFullPath.compare(0, RootPath.size(), RootPath) == 0 &&
        TDriveFiles(RootPath).AtOrBelow(AFullPath)) {
        MusicDir = AFullPath.substr(RootPath.size());
        return;
    }
    if (AFullPath.size() > RootPath.size())
        WriteLogFmt(1, "music folder %s is not below %s, the root is used <TRemovableStorageDevice.SetMusicDir>",
                    AFullPath.c_str(), RootPath.c_str());
    MusicDir.clear();
}

void TRemovableStorageDevice::RemoveLibrary() {
    {
        auto guard = LockOf(Manager);
        NoLibrary = true;
        DescriptionChanged = false;
    }
    if (Manager) {
        Manager->QueueDescription(this, kDeleteDescription, std::string());
        Manager->NotifyLibraryRemoved(this);
    } else {
        TDriveFiles(RootPath).DeleteFile(GetDescFileName());
    }
}
