#include "quaverly/removable/TRemovableStorageDevice.h"

#include <sys/statvfs.h>

#include <map>
#include <mutex>
#include <vector>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIValueStream.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "platform/PlatformFile.h"

namespace {

const char* const kDefaultName = "\xCE\xD2\xB5\xC4\xD2\xC6\xB6\xAF\xC0\xD6\xBF\xE2";  // 我的移动乐库

std::string Trim(const std::string& AText) {
    size_t first = AText.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = AText.find_last_not_of(" \t\r\n");
    return AText.substr(first, last - first + 1);
}

// The path is the root or a folder below it.
bool AtOrBelow(const std::string& APath, const std::string& ARoot) {
    return IsPathInside(CombinePath(APath, "x"), ARoot);
}

// Every part of the relative path is a bare name.
bool IsBareRelativePath(const std::string& APath) {
    std::string part;
    for (size_t i = 0; i <= APath.size(); ++i) {
        if (i == APath.size() || APath[i] == '/' || APath[i] == '\\') {
            if (!part.empty() && !IsBareFileName(part)) return false;
            part.clear();
        } else {
            part.push_back(APath[i]);
        }
    }
    return true;
}

}  // namespace

TRemovableStorageDevice::TRemovableStorageDevice(TRemovableStorageManager* AManager, const std::string& ARootPath)
    : Manager(AManager), RootPath(ARootPath) {
    for (int32_t n = 1;; ++n) {
        std::string name = kDefaultName + std::to_string(n);
        bool taken = false;
        if (Manager)
            for (int32_t i = 0; i < Manager->GetDeviceCount() && !taken; ++i)
                taken = Manager->GetDevice(i)->Name == name;
        if (!taken) {
            Name = name;
            break;
        }
    }
}

TRemovableStorageDevice::~TRemovableStorageDevice() {
    CategoryManager.reset();
    MetaInfoManager.reset();
}

std::string TRemovableStorageDevice::GetDescFileName() const {
    return CombinePath(RootPath, "quaverly/device.desc");
}

bool TRemovableStorageDevice::IsAccessible() const {
    struct statvfs info {};
    return ::statvfs(kitholm::NativePath(RootPath).c_str(), &info) == 0;
}

bool TRemovableStorageDevice::Initialize() {
    WriteLogFmt(2, "Try to initialize(RootDriver=%s) <TRemovableStorageDevice.Initialize>", RootPath.c_str());
    std::string workDir = CombinePath(RootPath, "quaverly/");
    MetaInfoManager = std::make_unique<TMetaInfoManager>(workDir, Manager ? Manager->Host() : nullptr);
    MetaInfoManager->UnifiedIOMode = true;
    MetaInfoManager->RelocateDrive = RootPath;
    MetaInfoManager->DropIncomplete = true;
    // A drive keeps no backup library, and one file instead of per-item folders.
    MetaInfoManager->BackupLibEnabled = false;
    MetaInfoManager->LargeLocDirIndex = false;
    // The worker syncs the drive once for the copies and the new records.
    MetaInfoManager->DeferNewRecordSync = true;
    if (!MetaInfoManager->Open()) {
        WriteLogFmt(1, "FMetaInfoManager.Open for MIManagerWorkDir=%s failed <TRemovableStorageDevice.Initialize>",
                    workDir.c_str());
        return false;
    }
    CategoryManager = std::make_unique<TRSCategoryManager>(this);
    if (!LoadCategoryFromFile()) {
        WriteLog(1, "LoadCategoryFromFile failed <TRemovableStorageDevice.Initialize>");
        return false;
    }
    if (!NoLibrary && AdoptUnlistedSongs()) SaveCategoryToFile();
    if (!NoLibrary) RemoveUnplacedCopies();
    WriteLogFmt(2, "initialize for %s successfully <TRemovableStorageDevice.Initialize>", Name.c_str());
    return true;
}

namespace {

void CollectFolders(TRSCategoryItem* AFolder, std::map<std::string, TRSCategoryItem*>& AByPath) {
    AByPath.emplace(CombinePath(AFolder->GetFullPath(), std::string()), AFolder);
    for (const auto& child : AFolder->Children) CollectFolders(child.get(), AByPath);
}

}  // namespace

bool TRemovableStorageDevice::AdoptUnlistedSongs() {
    std::vector<TMetaInfo*> unlisted;
    for (TMetaInfoListItem* node = MetaInfoManager->MetaInfoList.Head; node; node = node->Next)
        if (node->Item->RSRefCount <= 0) unlisted.push_back(node->Item);
    if (unlisted.empty()) return false;
    std::map<std::string, TRSCategoryItem*> byPath;
    CollectFolders(CategoryManager->Root.get(), byPath);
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
    std::map<std::string, TRSCategoryItem*> byPath;
    CollectFolders(CategoryManager->Root.get(), byPath);
    const std::string suffix = ".qvcopy";
    for (const auto& entry : byPath)
        for (const std::string& name : kitholm::ListDirectory(entry.first))
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                WriteLogFmt(2, "unfinished copy %s%s deleted <TRemovableStorageDevice.RemoveUnplacedCopies>",
                            entry.first.c_str(), name.c_str());
                kitholm::DeleteFile(entry.first + name);
            }
}

void TRemovableStorageDevice::ReadHeader(TMIReader& AReader, int32_t& AVersion, std::string& AName,
                                         std::string& ARSID) {
    AVersion = AReader.ReadInteger();
    AName = AReader.ReadString();
    ARSID = AReader.ReadString();
}

bool TRemovableStorageDevice::LoadCategoryFromFile() {
    std::string file = GetDescFileName();
    if (!kitholm::FileExists(file)) return true;
    std::string data;
    try {
        if (!kitholm::ReadWholeFile(file, &data)) throw EMIFormatError("Cannot read " + file);
        TMIReader reader(data.data(), data.size());
        int32_t version = 0;
        std::string name, rsid, musicDir;
        ReadHeader(reader, version, name, rsid);
        if (version > 1) musicDir = reader.ReadString();
        if (!IsBareRelativePath(musicDir) || !AtOrBelow(CombinePath(RootPath, musicDir), RootPath)) {
            // The drive may come from anywhere: its music folder stays on it.
            WriteLogFmt(1, "MusicDir %s is not below the root, ignored <TRemovableStorageDevice.LoadCategoryFromFile>",
                        musicDir.c_str());
            musicDir.clear();
        }
        ReadVersion = version;
        Name = name;
        FileRSID = rsid;
        MusicDir = musicDir;
        CategoryManager->LoadFromReader(reader);
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRemovableStorageDevice.LoadCategoryFromFile>", e.what());
        return false;
    }
    NoLibrary = false;
    return true;
}

bool TRemovableStorageDevice::SaveCategoryToFile() {
    // The name as the file will give it back (bytes GBK cannot carry become
    // '?'), so that the next rescan still knows the library.
    Name = Utf8ToGbk(GbkToUtf8(Name));
    try {
        TMIWriter writer;
        writer.WriteInteger(WriteVersion);
        writer.WriteString(Name);
        writer.WriteString(RSID);
        writer.WriteString(MusicDir);
        if (CategoryManager) CategoryManager->SaveToWriter(writer);
        std::string file = GetDescFileName();
        kitholm::CreateDirectories(CombinePath(RootPath, "quaverly"));
        // Through a temporary file: an unplugged drive keeps the old description.
        if (!kitholm::WriteFileAtomic(file, writer.Data().data(), writer.Data().size()))
            throw std::runtime_error("Cannot write " + file);
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRemovableStorageDevice.SaveCategoryToFile>", e.what());
        return false;
    }
    FileRSID = RSID;
    NoLibrary = false;
    DescriptionChanged = false;
    return true;
}

bool TRemovableStorageDevice::IsSameLibrary() {
    std::string file = GetDescFileName();
    if (!IsAccessible() || !kitholm::FileExists(file)) return false;
    try {
        std::string data;
        if (!kitholm::ReadWholeFile(file, &data)) throw EMIFormatError("Cannot read " + file);
        TMIReader reader(data.data(), data.size());
        int32_t version = 0;
        std::string name, rsid;
        ReadHeader(reader, version, name, rsid);
        return rsid == FileRSID && name == Name;
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRemovableStorageDevice.LoadCategoryFromFile>", e.what());
        return false;
    }
}

bool TRemovableStorageDevice::Rename(const std::string& AName) {
    std::string name = Trim(AName);
    if (name == Trim(Name)) return false;
    Name = name;
    return true;
}

void TRemovableStorageDevice::SetMusicDir(const std::string& AFullPath) {
    if (AFullPath.size() > RootPath.size() && AFullPath.compare(0, RootPath.size(), RootPath) == 0 &&
        AtOrBelow(AFullPath, RootPath)) {
        MusicDir = AFullPath.substr(RootPath.size());
        return;
    }
    if (AFullPath.size() > RootPath.size())
        WriteLogFmt(1, "music folder %s is not below %s, the root is used <TRemovableStorageDevice.SetMusicDir>",
                    AFullPath.c_str(), RootPath.c_str());
    MusicDir.clear();
}

void TRemovableStorageDevice::RemoveLibrary() {
    kitholm::DeleteFile(GetDescFileName());
    NoLibrary = true;
    DescriptionChanged = false;
    if (Manager) Manager->NotifyLibraryRemoved(this);
}
