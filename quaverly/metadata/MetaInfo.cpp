/*
 * Keeps items whose key is a digest over their primary property values, and stores them as records
 * in numbered LocDir folders or in the manager's unified file. A definition holds the property
 * list; an item holds values and upload flags at the same indexes, owns its attached files and
 * knows its observers. Changes are made with setters and then published by NotifyUpdated, which
 * saves, tells the manager and walks the observers, in that order. A load reads the properties
 * before the attached files, because these need the record's version and their URLs. The key must
 * be set before a record is saved, as its text names the file.
 */
#include "quaverly/metadata/MetaInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <ostream>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfoHost.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/metadata/TLocDirSnapshot.h"
#include "quaverly/metadata/TRecordedFiles.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {

// Names (GBK) of a folder's regular files, links followed: what listing the
// folder and asking FileExists of each name gives, without a look-up per
// name where the listing tells the kind. A store folder holds thousands.
std::vector<std::string> ListRegularFiles(const std::string& AFolder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(kitholm::NativePath(AFolder).c_str());
    if (dir == nullptr) return names;
    while (struct dirent* e = ::readdir(dir)) {
        // A folder or other known kind is dropped here at once. Links and entries of unknown kind
        // are settled by fstatat, which follows links when its flags are 0.
        if (e->d_type != DT_REG) {
            if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        }
        // The system gives UTF-8 names, while the texts held by this code are GBK.
        names.push_back(kitholm::Utf8ToGbk(e->d_name));
    }
    ::closedir(dir);
    return names;
}

// The extension with its dot, from the last '.' of the last path part (a
// drive's ':' ends a part too).
std::string ExtOf(const std::string& AName) {
    const std::string_view ext = kitholm::PathExtension(AName);
    return ext.find(':') == std::string_view::npos ? std::string(ext) : std::string();
}

// Gives callers one pointer to test in place of three: null when the definition, its manager or
// the host is missing.
TMetaInfoHost* HostOf(TMetaInfoDefine* ADefine) {
    return ADefine && ADefine->Manager ? ADefine->Manager->Host : nullptr;
}

// Observer walk that lets an observer detach itself during its call: the
// next one then moves into its place and is visited at the same index.
template <class TContext, class F>
void WalkContexts(std::vector<TContext*>& AContexts, F AOperation) {
    // The index moves on unless the list shrank at this place. With observers A, B, C, when A
    // detaches itself during its call, B slides to index 0 and is called next; stepping on would
    // have skipped it.
    for (size_t i = 0; i < AContexts.size();) {
        TContext* c = AContexts[i];
        if (!c || !c->Attached) {
            ++i;
            continue;
        }
        // Taken before the call, so that a removal made during it can be noticed.
        size_t n = AContexts.size();
        AOperation(c);
        // The observer may be gone: only its place in the list is looked at.
        if (AContexts.size() < n && (i >= AContexts.size() || AContexts[i] != c)) continue;
        ++i;
    }
}

}  // namespace

bool IsPathInside(const std::string& APath, const std::string& ARoot) {
    // A root of no names ("/") holds nothing: it would hold every file.
    if (kitholm::SplitPath(ARoot).empty()) return false;
    std::vector<std::string> below;
    // The root itself leaves no parts below it and so does not count as inside.
    return kitholm::PathPartsBelow(APath, ARoot, below) && !below.empty();
}

TDateTime NowDateTime() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Uses the conversion made for file times, so that the current time and a file's time are on
    // the same local scale.
    return FileTimeToLocalDateTime(ts);
}

// ---------------------------------------------------------------- definition

TMetaInfoDefine::TMetaInfoDefine(TMetaInfoManager* AManager, const std::string& ADefineID,
                                 int32_t ADefineKind)
    : Manager(AManager),
      DefineID(ADefineID),
      DefineKind(ADefineKind),
      LocDirIndex(
          std::make_unique<THashTable>(AManager && !AManager->LargeLocDirIndex ? 1001 : 100001)) {
    // Made here, before the backup library's indexing thread can reach it:
    // from then on both threads only read it. Empty when there is no digest.
    if (!HexDigestOf("NULL", m_NullHex)) m_NullHex.clear();
}

TMetaInfoDefine::~TMetaInfoDefine() = default;

// Positions in m_Properties are the indexes into an item's Values and Uploaded, and those are
// sized when the item is constructed. Properties must therefore be added before the first item is
// created. A name that exists in another case is refused.
bool TMetaInfoDefine::AddProperty(const std::string& AName, bool AMandatory, bool APrimaryKey,
                                  bool AAttachedFile) {
    if (GetPropertyIndex(AName) >= 0) return false;
    m_Properties.push_back(
        std::make_unique<TMIPropertyDefine>(AName, AMandatory, APrimaryKey, AAttachedFile));
    // An attached file property brings a plain companion with it: "X" also adds "X_ref", which
    // ResetForReDownload empties when it moves to another source.
    if (AAttachedFile && GetPropertyIndex(AName + "_ref") < 0)
        m_Properties.push_back(
            std::make_unique<TMIPropertyDefine>(AName + "_ref", false, false, false));
    return true;
}

// Null for an index out of range lets GetPropertyByName pass on the -1 of a name that was not
// found.
TMIPropertyDefine* TMetaInfoDefine::GetProperty(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= GetPropertyCount()) return nullptr;
    return m_Properties[AIndex].get();
}

int32_t TMetaInfoDefine::GetPropertyIndex(const std::string& AName) const {
    for (size_t i = 0; i < m_Properties.size(); ++i)
        if (SameTextNoCase(m_Properties[i]->Name, AName)) return static_cast<int32_t>(i);
    return -1;
}

TMIPropertyDefine* TMetaInfoDefine::GetPropertyByName(const std::string& AName) const {
    return GetProperty(GetPropertyIndex(AName));
}

// Appends to AHex instead of replacing it, so calling it value after value builds the joined text
// that is hashed into a key. AHex is left as it was on failure.
bool TMetaInfoDefine::HexDigestOf(const std::string& AValue, std::string& AHex) {
    TMetaInfoHost* host = HostOf(this);
    TMIKey digest{};
    if (!host || !host->CalculateSHA(AValue.data(), static_cast<uint32_t>(AValue.size()), digest))
        return false;
    AHex += MIKeyToHex(digest).View();
    return true;
}

// The key is a digest of digests: for the values A and B it hashes hex(A) followed by hex(B). The
// order of AValues counts, and must be the order of the primary properties in the definition for
// the result to match CreateMetaInfoWithMIKey.
bool TMetaInfoDefine::CalcMIKeyFromValues(const std::vector<std::string>& AValues, TMIKey& AKey) {
    std::string text;
    for (const std::string& v : AValues)
        if (!HexDigestOf(v, text)) return false;
    TMetaInfoHost* host = HostOf(this);
    return host && host->CalculateSHA(text.data(), static_cast<uint32_t>(text.size()), AKey);
}

// Builds an item from "name=value" lines and keeps it if the key calculated from its primary
// values equals AKey. Lines for other properties are not applied. When registration is refused,
// the item already known under the key is returned in place of the new one, so the caller must not
// assume that it got a fresh object.
TMetaInfo* TMetaInfoDefine::CreateMetaInfoWithMIKey(const TMIKey& AKey,
                                                    const std::vector<std::string>& AValues) {
    std::string given = MIKeyToHexStr(AKey);
    WriteLogFmt(2,
                "Try to create meta info by MIKey = %s.<TMetaInfoDefine.CreateMetaInfoWithMIKey>",
                given.c_str());
    TMetaInfo* item = CreateMetaInfo();
    if (!item) {
        WriteLog(1, "Create meta info instance failed.<TMetaInfoDefine.CreateMetaInfoWithMIKey>");
        return nullptr;
    }
    auto valueOf = [&AValues](const std::string& AName) {
        for (const std::string& line : AValues) {
            // Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c". Of two
            // lines with the same name the first counts.
            size_t eq = line.find('=');
            if (eq != std::string::npos && SameTextNoCase(line.substr(0, eq), AName))
                return line.substr(eq + 1);
        }
        return std::string();
    };
    std::string text;
    for (const auto& prop : m_Properties) {
        if (!prop->PrimaryKey) continue;
        std::string value = valueOf(prop->Name);
        // A missing line and an empty value look the same here, and both end the attempt: a
        // primary value cannot be left out of the key.
        if (value.empty()) {
            delete item;
            WriteLogFmt(
                1,
                "the value of primary key(%s) is NULL  <TMetaInfoDefine.CreateMetaInfoWithMIKey>",
                prop->Name.c_str());
            return nullptr;
        }
        item->SetPropValue(prop->Name, value);
        if (!HexDigestOf(value, text)) {
            delete item;
            WriteLog(1, "Create Can't calculate MIKey  <TMetaInfoDefine.CreateMetaInfoWithMIKey>");
            return nullptr;
        }
    }
    TMIKey key{};
    TMetaInfoHost* host = HostOf(this);
    // The text is still empty when the definition has no primary property.
    if (text.empty() || !host ||
        !host->CalculateSHA(text.data(), static_cast<uint32_t>(text.size()), key)) {
        delete item;
        WriteLog(1, "Create Can't calculate MIKey  <TMetaInfoDefine.CreateMetaInfoWithMIKey>");
        return nullptr;
    }
    if (key != AKey) {
        delete item;
        WriteLogFmt(1,
                    "calculated MIKey(%s) is not match with input MIKey(%s)  "
                    "<TMetaInfoDefine.CreateMetaInfoWithMIKey>",
                    MIKeyToHexStr(key).c_str(), given.c_str());
        return nullptr;
    }
    item->SetMIKey(key);
    if (RegisterMetaInfo(item)) {
        WriteLogFmt(
            2, "Create meta info success by MIKey=%s  <TMetaInfoDefine.CreateMetaInfoWithMIKey>",
            given.c_str());
        return item;
    }
    // The destructor unregisters an item that has a key. Clearing the flag first keeps this delete
    // from touching the registration of the item that already holds the key.
    item->HasMIKey = false;
    delete item;
    WriteLog(4, "Return the exists MetaInfo instance  <TMetaInfoDefine.CreateMetaInfoWithMIKey>");
    TMetaInfo* existing = Manager ? Manager->GetMetaInfoByMIKey(key) : nullptr;
    if (!existing)
        WriteLogFmt(
            1, "Register new meta info(MIKey=%s) failed<TMetaInfoDefine.CreateMetaInfoWithMIKey>",
            given.c_str());
    return existing;
}

namespace {
// Holds Siftery's site lock for one scope: every parsing worker waits on it,
// so no exception may leave it held.
class TSiteInfoLock {
public:
    explicit TSiteInfoLock(TMISGNodeVars* AContext)
        : m_Context(AContext), m_Locked(AContext->HandleLockSiteInfo() == 0) {}
    ~TSiteInfoLock() {
        // Given back just when the constructor got it, that is when HandleLockSiteInfo returned 0.
        if (m_Locked) m_Context->HandleUnLockSiteInfo();
    }
    TSiteInfoLock(const TSiteInfoLock&) = delete;
    TSiteInfoLock& operator=(const TSiteInfoLock&) = delete;

private:
    TMISGNodeVars* m_Context;
    bool m_Locked;
};

// Reads one node variable; false when it does not exist.
bool NodeVar(TMISGNodeVars* AContext, const TMIKey& ANodeKey, const std::string& AName,
             std::string& AValue) {
    // The host is told 1025 bytes, one less than the buffer holds, so the terminator set below has
    // its own place.
    char buf[1026] = {};
    if (AContext->HandleGetNodeInfoVarByName(ANodeKey, AName.c_str(), buf, 1025) != 0) return false;
    buf[1025] = '\0';
    AValue = buf;
    return true;
}
}  // namespace

bool TMetaInfoDefine::CalcMIKeyFromSGNode(const TMIKey& ANodeKey, TMISGNodeVars* AContext,
                                          TMIKey& AKey) {
    if (!AContext) return false;
    std::string text;
    bool ok = true;
    {
        // The block ends the lock before the final hash, so the waiting workers are held up for
        // the variable reads and their digests but not for that.
        TSiteInfoLock lock(AContext);
        for (const auto& prop : m_Properties) {
            std::string value;
            if (prop->PrimaryKey && NodeVar(AContext, ANodeKey, prop->Name, value) &&
                !HexDigestOf(value, text))
                ok = false;
        }
    }
    TMetaInfoHost* host = HostOf(this);
    if (!ok || text.empty() || !host) return false;
    return host->CalculateSHA(text.data(), static_cast<uint32_t>(text.size()), AKey);
}

// Copies the node's variables over the item's values; a property without a variable keeps the
// value it had. The site lock is held to the end, so the save and the observer calls of
// NotifyUpdated also run under it.
void TMetaInfoDefine::GetAllMIPropValueFromSGNode(const TMIKey& ANodeKey, TMISGNodeVars* AContext,
                                                  TMetaInfo* AItem) {
    if (!AItem || !AContext) return;
    TSiteInfoLock lock(AContext);
    std::string nodeHex = MIKeyToHexStr(ANodeKey);
    for (const auto& prop : m_Properties) {
        std::string value;
        if (!NodeVar(AContext, ANodeKey, prop->Name, value)) continue;
        WriteLogFmt(
            4,
            "Get var value from SGNode(%s), %s=%s  <TMetaInfoDefine.GetAllMIPropValueFromSGNode>",
            nodeHex.c_str(), prop->Name.c_str(), value.c_str());
        AItem->SetPropValue(prop->Name, value);
        // The value is set first, so the URL can already be read from the item while the file's
        // location is worked out.
        if (prop->AttachedFile && !AItem->GetAttachedFile(prop->Name))
            CreateAttachedFile(AItem, prop->Name);
    }
    // Called once after the loop, so the record is written once and not per property.
    AItem->NotifyUpdated();
}

// Calculates the key the item would have if its extra key value were "NULL". For primary values A,
// B and the extra value E, the text is hex(A) + hex(B) + hex("NULL"), with the parts in property
// order. It can serve to match an item whose extra value was not known.
bool TMetaInfoDefine::CalcSecondaryMIKey(TMetaInfo* AItem, TMIKey& AKey) {
    int32_t extra = -1;
    for (size_t i = 0; i < m_Properties.size(); ++i)
        if (m_Properties[i]->PrimaryKey && m_Properties[i]->ExtraKey) {
            extra = static_cast<int32_t>(i);
            break;
        }
    if (extra < 0 || !AItem) return false;
    // With this value the result would equal the item's own key, so there is no second one.
    if (AItem->Values[extra] == "NULL") return false;
    // Every song's secondary key hashes "NULL": its digest is taken once.
    if (m_NullHex.empty()) return false;
    std::string text;
    for (size_t i = 0; i < m_Properties.size(); ++i) {
        if (!m_Properties[i]->PrimaryKey) continue;
        if (static_cast<int32_t>(i) == extra) {
            text += m_NullHex;
        } else {
            // As with the main key, an empty primary value makes the key impossible.
            if (AItem->Values[i].empty() || !HexDigestOf(AItem->Values[i], text)) return false;
        }
    }
    TMetaInfoHost* host = HostOf(this);
    return host && host->CalculateSHA(text.data(), static_cast<uint32_t>(text.size()), AKey);
}

// The item owns the returned file. Callers here first check that the item has no file of this
// name: AddAttachedFile would hand back the existing one, and a failed location would then remove
// it.
TMIAttachedFile* TMetaInfoDefine::CreateAttachedFile(TMetaInfo* AItem, const std::string& AName) {
    TMIAttachedFile* file = AItem->AddAttachedFile(AName);
    if (!InitAttachedFileLocation(AItem, file)) {
        AItem->RemoveAttachedFile(AName);
        return nullptr;
    }
    return file;
}

void TMetaInfoDefine::SetPropValueFromDPInfo(const std::string& AName,
                                             const TMIAttachFileDPInfo& ADP, TMetaInfo* AItem) {
    if (!AItem) return;
    TMIPropertyDefine* prop = GetPropertyByName(AName);
    if (!prop) return;
    AItem->SetPropValue(AName, ADP.URL);
    AItem->SetPropUploaded(AName, true);
    // An existing attached file is kept with its state; one is made just when the item has none
    // under this name.
    if (prop->AttachedFile && !AItem->GetAttachedFile(AName)) CreateAttachedFile(AItem, AName);
    AItem->NotifyUpdated();
}

bool TMetaInfoDefine::RegisterMetaInfo(TMetaInfo* AItem) {
    return Manager && Manager->RegisterMetaInfo(AItem);
}

bool TMetaInfoDefine::UnregisterMetaInfo(TMetaInfo* AItem) {
    return Manager && Manager->UnregisterMetaInfo(AItem);
}

// The order matters. Permission to delete the task is asked before anyone is told, then the
// manager's observers hear of it, the task goes, the item's own observers are told while the item
// is still whole, and files and record are removed before the object. On a refusal the item stays
// alive, so the caller must not take its pointer for gone.
void TMetaInfoDefine::DestroyMetaInfoInstance(TMetaInfo* AItem, bool ADeleteFiles) {
    if (!AItem) return;
    WriteLogFmt(2, "Destroy meta info instance MIKey=%s  <TMetaInfoDefine.DestroyMetaInfoInstance>",
                AItem->GetMIKeyText().c_str());
    TMetaInfoHost* host = HostOf(this);
    int32_t index = -1;
    uint32_t seq = 0;
    auto refused = [&] {
        WriteLogFmt(1, "Delete MITask(%d,%u) failed <TMetaInfoDefine.DestroyMetaInfoInstance>",
                    index, seq);
    };
    if (AItem->MITask) {
        WriteLog(2,
                 " The reference meta info task is not nil, cancel it firstly "
                 "<TMetaInfoDefine.DestroyMetaInfoInstance>");
        if (host) host->GetMITaskIds(AItem->MITask, index, seq);
        // Decided before anyone hears of it: the observers take the song out
        // of every category and list, which a song that stays must keep.
        if (!host || !host->CanDeleteMITask(index, seq)) {
            refused();
            return;
        }
    }
    if (Manager) Manager->NotifyDestroyMIInstance(AItem);
    // Task and ids are looked up again, because the observers have run since and may have changed
    // them.
    if (AItem->MITask && host) {
        host->GetMITaskIds(AItem->MITask, index, seq);
        if (!host->DeleteMITask(index, seq)) {
            refused();
            return;
        }
    }
    AItem->NotifyBeforeDestroy();
    // Must come before the delete: removing a file reads its URL and the definition through the
    // item.
    if (ADeleteFiles) AItem->DestroyAllAttachedFilesOnDisk();
    // Needs the key text to find the record, so the item must still exist.
    AItem->DestroyMIFile();
    // The destructor takes the item out of the manager's registration.
    delete AItem;
    WriteLog(2, "Destroy meta info instance finished <TMetaInfoDefine.DestroyMetaInfoInstance>");
}

bool TMetaInfoDefine::CanDestroyMetaInfoInstance(TMetaInfo* AItem) {
    if (!AItem || !AItem->MITask) return true;
    TMetaInfoHost* host = HostOf(this);
    return !host || !host->IsMITaskRunning(AItem->MITask);
}

// ---------------------------------------------------------------- folders

std::string TMetaInfoDefine::GetLocDir(const std::string& AKeyText) {
    // More than a look-up: a key not seen before is bound to a folder and counted there.
    // ReleaseLocDir undoes this, and a later call with the same key binds it anew.
    auto* dir = static_cast<TMetaInfoLocDir*>(LocDirIndex->ValueOf(AKeyText));
    if (!dir) {
        dir = AllocLocDir();
        BindLocDir(AKeyText, dir);
    }
    return dir->Path;
}

// An empty folder is taken at once, otherwise the least filled one below the limit. With a limit
// of 5000 and counts of 5000, 120 and 80 the third is chosen; with 5000 and 5000 a new folder is
// added. The count is raised in BindLocDir, not here.
TMetaInfoLocDir* TMetaInfoDefine::AllocLocDir() {
    uint32_t maxFiles = Manager ? Manager->MaxFilesPerLocDir : 5000;
    TMetaInfoLocDir* best = nullptr;
    for (const auto& dir : LocDirs) {
        if (dir->FileCount == 0) return dir.get();
        if (dir->FileCount < maxFiles && (!best || dir->FileCount < best->FileCount))
            best = dir.get();
    }
    if (best) return best;
    // Numbers go on from the highest one restored from disk, so a new folder does not share a name
    // with a restored one.
    ++LastLocDirNumber;
    auto dir = std::make_unique<TMetaInfoLocDir>();
    dir->Path = GetMIStoreDir() + "LocDir" + std::to_string(LastLocDirNumber);
    LocDirs.push_back(std::move(dir));
    return LocDirs.back().get();
}

void TMetaInfoDefine::BindLocDir(const std::string& AKeyText, TMetaInfoLocDir* ADir) {
    LocDirIndex->Add(AKeyText, ADir);
    ++ADir->FileCount;
}

// Extract takes the entry out and returns its folder. An unknown key gives null and leaves the
// counts alone, so releasing twice cannot push a count below zero.
void TMetaInfoDefine::ReleaseLocDir(const std::string& AKeyText) {
    auto* dir = static_cast<TMetaInfoLocDir*>(LocDirIndex->Extract(AKeyText));
    if (dir) --dir->FileCount;
}

void TMetaInfoDefine::ClearLocDirs() {
    // The index holds bare pointers to the folders that LocDirs owns, so it is emptied before they
    // are destroyed.
    LocDirIndex->Clear();
    LocDirs.clear();
    LastLocDirNumber = 0;
}

// Rebuilds the key-to-folder index from the folders on disk and appends the keys found to AKeys.
// Earlier bindings are dropped first.
void TMetaInfoDefine::RestoreAllLocDirs(std::vector<std::string>& AKeys, TLocDirLoad* ALoad) {
    std::string store = GetMIStoreDir();
    WriteLogFmt(2, "Try to restore locdir information from %s <TMetaInfoDefine.RestoreAllLocDirs>",
                store.c_str());
    ClearLocDirs();
    for (const std::string& name : kitholm::ListDirectory(store)) {
        // A stop leaves the folders read so far in place and returns with a partial key list.
        if (Manager != nullptr && Manager->StopLoadHere()) return;
        if (name.size() < 6 || !SameTextNoCase(name.substr(0, 6), "LocDir")) continue;
        if (!kitholm::DirectoryExists(CombinePath(store, name))) continue;
        RestoreLocDir(name.substr(6), AKeys, ALoad);
    }
}

void TMetaInfoDefine::RestoreLocDir(const std::string& ANumberText, std::vector<std::string>& AKeys,
                                    TLocDirLoad* ALoad) {
    WriteLogFmt(2, "Try to restore %s locdir information <TMetaInfoDefine.RestoreLocDir>",
                ANumberText.c_str());
    int32_t number = 0;
    const char* first = ANumberText.data();
    const char* last = first + ANumberText.size();
    // from_chars takes no leading '+', so it is stepped over: "+7" gives 7, and a lone '+' leaves
    // nothing to parse and is refused below.
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, number);
    // The whole text must be a number: for "7x" parsing stops at the 'x', end differs from last,
    // and the folder is ignored.
    if (ANumberText.empty() || ec != std::errc() || end != last) {
        WriteLogFmt(2, "%s locdir name is not valid,ignore it <TMetaInfoDefine.RestoreLocDir>",
                    ANumberText.c_str());
        return;
    }
    // The folder's own name: "LocDir" may be spelt in another case on disk.
    std::string store = GetMIStoreDir();
    std::string folderName = "LocDir" + ANumberText;
    for (const std::string& name : kitholm::ListDirectory(store))
        if (SameTextNoCase(name, folderName)) {
            folderName = name;
            break;
        }
    auto owned = std::make_unique<TMetaInfoLocDir>();
    owned->Path = store + folderName;
    // Taken before the move, which empties owned. The address stays good when LocDirs grows,
    // because the vector moves the unique_ptr and not the folder.
    TMetaInfoLocDir* dir = owned.get();
    LocDirs.push_back(std::move(owned));
    if (number > LastLocDirNumber) LastLocDirNumber = number;
    const std::vector<std::string> names =
        ALoad != nullptr ? ALoad->ListFolder(dir->Path, folderName, AKeys.size())
                         : ListRegularFiles(dir->Path);
    AKeys.reserve(AKeys.size() + names.size());
    for (const std::string& name : names) {
        if (name.size() < 4 || !SameTextNoCase(name.substr(name.size() - 4), ".mfd")) continue;
        // The file name without its extension is the key text: "AB.mfd" gives "AB".
        AKeys.push_back(name.substr(0, name.size() - 4));
        BindLocDir(AKeys.back(), dir);
        // AKeys is shared by the folders of one restore, so the progress counts across them and is
        // told at 20, 40, 60 and so on.
        if (AKeys.size() % 20 == 0 && Manager)
            Manager->NotifyLoadProgress(this, static_cast<int32_t>(AKeys.size()), 0);
    }
}

// ---------------------------------------------------------------- attached file

TMIFilePart& TMIFilePart::Set(std::string AText) {
    // An unchanged text returns early and spares the index the work.
    if (AText == m_Text) return *this;
    TRecordedFiles* index = m_File && m_File->MetaInfo ? m_File->MetaInfo->RecordedIn : nullptr;
    // Removal comes before the change and adding after it, so the index sees the old text when the
    // file leaves and the new one when it returns. Writing m_Text directly would leave the index
    // with a stale entry.
    if (index) index->Remove(m_File);
    m_Text = std::move(AText);
    if (index) index->Add(m_File);
    return *this;
}

std::ostream& operator<<(std::ostream& AStream, const TMIFilePart& AText) {
    return AStream << AText.str();
}

TMIAttachedFile::TMIAttachedFile(TMetaInfo* AItem, const std::string& AName)
    : MetaInfo(AItem), Name(AName) {
    // The flag is copied from the definition at construction; a name the definition does not know
    // gives false.
    TMIPropertyDefine* prop =
        AItem && AItem->Define ? AItem->Define->GetPropertyByName(AName) : nullptr;
    Mandatory = prop && prop->Mandatory;
}

TMIAttachedFile::~TMIAttachedFile() {
    // The index holds a pointer to this object, which must not outlive it.
    if (MetaInfo && MetaInfo->RecordedIn) MetaInfo->RecordedIn->Remove(this);
}

// The URL is not kept in the file: it is the item's property of the same name, so changing that
// property changes the URL at once.
std::string TMIAttachedFile::GetURL() const {
    return MetaInfo ? MetaInfo->GetPropValue(Name) : std::string();
}

std::string TMIAttachedFile::GetLocalFileName() const {
    return CombinePath(LocalDir, FileName);
}

// State 2 claims that the file is on disk. When it is not, state and progress fall back to 0; the
// other states are left as they are. The manager is asked first when there is one, since it can
// answer without the path look-up made here.
void TMIAttachedFile::CheckLocalFile() {
    if (State != 2) return;
    TMetaInfoManager* manager = MetaInfo != nullptr ? MetaInfo->GetMetaInfoManager() : nullptr;
    if (!(manager != nullptr ? manager->AttachedFileExists(LocalDir, FileName)
                             : kitholm::FileExists(GetLocalFileName()))) {
        State = 0;
        Progress = 0;
    }
}

// For LocalDir "/old/music/a" and the drive "/new" the folders tried are "/new/old/music/a",
// "/new/music/a", "/new/a" and "/new". The first one that exists and holds FileName is taken.
void TMIAttachedFile::ChangeDrive(const std::string& ADrive) {
    if (ADrive.empty() || LocalDir.empty()) return;
    // A folder already on this mount stays (the drive root itself included).
    if (IsPathInside(CombinePath(LocalDir, "x"), ADrive)) return;
    // Written under another mount point (or a drive letter): the folder's
    // trailing components are looked for below this root, longest first.
    std::vector<std::string> parts = kitholm::SplitPath(LocalDir);
    // A leading part such as "D:" names the old drive and has no place below the new root.
    if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == ':') parts.erase(parts.begin());
    std::vector<std::string> kept;
    // Dropping ".." keeps the joined folder below the new root.
    for (const std::string& p : parts)
        if (p != "..") kept.push_back(p);
    auto joinFrom = [&kept](size_t AFirst) {
        std::string rest;
        for (size_t i = AFirst; i < kept.size(); ++i) rest += kept[i] + "/";
        return rest;
    };
    // The last turn, with i equal to the size, joins nothing and tries the root itself.
    for (size_t i = 0; i <= kept.size(); ++i) {
        std::string dir = CombinePath(ADrive, joinFrom(i));
        if (!kitholm::DirectoryExists(dir)) continue;
        // Without a file name the folder's existence is enough.
        if (!FileName.empty() && !kitholm::FileExists(CombinePath(dir, FileName))) continue;
        LocalDir = dir;
        return;
    }
    // Nowhere on this drive: kept below the root, where the file is missing.
    LocalDir = CombinePath(ADrive, joinFrom(0));
}

// Owner and Name are not taken over, since they tie this object to its own item.
void TMIAttachedFile::Assign(const TMIAttachedFile& AOther) {
    FileName = AOther.FileName;
    LocalDir = AOther.LocalDir;
    FileSize = AOther.FileSize;
    Progress = AOther.Progress;
    State = AOther.State;
    Mandatory = AOther.Mandatory;
    DPList = AOther.DPList;
    // The copied state may claim a file that has gone since, so it is checked again.
    CheckLocalFile();
}

// Compares with the current path, so the mark lapses by itself as soon as the folder or the name
// changes.
bool TMIAttachedFile::IsFoundByName() const {
    return !FoundPath.empty() && State == 2 && GetLocalFileName() == FoundPath;
}

void TMIAttachedFile::DestroyFileOnDisk() {
    TMetaInfoManager* manager = MetaInfo ? MetaInfo->GetMetaInfoManager() : nullptr;
    // Told first, while the path, the state and the file itself are still as they were.
    if (manager) manager->NotifyDestroyAttachedFile(MetaInfo, this);
    std::string path = GetLocalFileName();
    WriteLogFmt(4, "Delete file on disk, file=%s <TMIAttachedFile.DestroyFileOnDisk>",
                path.c_str());
    std::string url = GetURL();
    // The download's temporary files go with its seed.
    if (!url.empty() && manager && manager->Host) manager->Host->DeleteSeedFile(url);
    // An unfinished download never wrote its final name: what stands there
    // is someone else's. A stored folder is outside input: nothing outside
    // the library is deleted.
    if (State == 2 && !IsFoundByName() && !FileName.empty() && manager &&
        manager->MayDeleteFile(MetaInfo->Define, path) &&
        !manager->AnyOtherRecordNames(MetaInfo, LocalDir, FileName))
        kitholm::DeleteFile(path);
    // Set whether or not a file was deleted: the item no longer claims it. Size and progress are
    // left for the caller to reset.
    State = 0;
}

TMIAttachFileDPInfo* TMIAttachedFile::GetDP(int32_t AIndex) {
    if (AIndex < 0 || AIndex >= GetDPCount()) return nullptr;
    return &DPList[AIndex];
}

TMIAttachFileDPInfo* TMIAttachedFile::FindDP(const std::string& AURL) {
    // Searches from the end, so among entries with the same URL the last one counts.
    for (size_t i = DPList.size(); i > 0; --i)
        if (DPList[i - 1].URL == AURL) return &DPList[i - 1];
    return nullptr;
}

bool TMIAttachedFile::IsDPUploaded(const std::string& AURL) {
    TMIAttachFileDPInfo* dp = FindDP(AURL);
    // A URL that is not in the list counts as uploaded, so it asks for no upload.
    return !dp || dp->Uploaded;
}

void TMIAttachedFile::SetDPUploaded(const std::string& AURL, bool AFlag) {
    if (TMIAttachFileDPInfo* dp = FindDP(AURL)) dp->Uploaded = AFlag;
}

// Swaps two entries and does not shift the rest: with a, b, c and the current URL c the list
// becomes c, b, a. ResetForReDownload relies on the current source being first when it takes entry
// 1 as the next one.
void TMIAttachedFile::MoveCurrentURLFirst() {
    std::string url = GetURL();
    if (url.empty()) return;
    for (size_t i = 0; i < DPList.size(); ++i)
        if (DPList[i].URL == url) {
            if (i > 0) std::swap(DPList[0], DPList[i]);
            return;
        }
}

// Drops the present file and turns to the next source. With the sources a, b, c the URL becomes b,
// and the list b, c, a, or b, c when a is blacklisted. With a single source the URL stays and the
// download starts over from it.
void TMIAttachedFile::ResetForReDownload(bool AIsBlackList) {
    std::string key = MetaInfo->GetMIKeyText();
    WriteLogFmt(2,
                "MetaInfo(MIKey=%s) Try to reset for attached file %s re-download，AIsBlackList=%s "
                "avilableDPCount=%d <TMIAttachedFile.ResetForReDownload>",
                key.c_str(), Name.c_str(), AIsBlackList ? "True" : "False", GetDPCount());
    // Must run before the name and the URL change, since it finds the local file and the seed file
    // through them.
    DestroyFileOnDisk();
    std::string stripped = StripFileExt(FileName);
    // Another source may deliver another file type, so "x.mp3" goes on as "x".
    if (ExtOf(FileName).size() > 0) FileName = stripped;
    FileSize = 0;
    Progress = 0;
    if (DPList.size() > 1) {
        std::string newURL = DPList[1].URL;
        for (size_t i = 0; i < DPList.size(); ++i)
            WriteLogFmt(4, "AvailableURL%d=%s <TMIAttachedFile.ResetForReDownload>",
                        static_cast<int>(i), DPList[i].URL.c_str());
        WriteLogFmt(4, "OldURL=%s <TMIAttachedFile.ResetForReDownload>", GetURL().c_str());
        WriteLogFmt(4, "vNewURL=%s <TMIAttachedFile.ResetForReDownload>", newURL.c_str());
        MetaInfo->SetPropValue(Name, newURL);
        // Copied, because the erase below destroys the entry.
        TMIAttachFileDPInfo old = DPList.front();
        DPList.erase(DPList.begin());
        if (AIsBlackList)
            WriteLog(4, "OldUrl is a black list url, drop it<TMIAttachedFile.ResetForReDownload>");
        else
            DPList.push_back(old);
        MetaInfo->SetPropValue(Name + "_ref", std::string());
    }
    // Saves the new state, so a restart goes on with the new source.
    MetaInfo->NotifyUpdated();
    WriteLogFmt(2,
                "MetaInfo(MIKey=%s) Attached file %s reset for re-download finished "
                "<TMIAttachedFile.ResetForReDownload>",
                key.c_str(), Name.c_str());
}

// Reads the fields in the order SaveToWriter writes them; the file's name was already read by the
// item. The item's version and properties must be loaded first, because the form of the source
// list depends on the version and version 1 needs the URL.
void TMIAttachedFile::LoadFromReader(TMIReader& AReader) {
    FileName = AReader.ReadString();
    LocalDir = AReader.ReadString();
    TMetaInfoManager* manager = MetaInfo->GetMetaInfoManager();
    // Moved before the existence checks below, which would otherwise look on the old drive.
    if (manager && !manager->RelocateDrive.empty()) ChangeDrive(manager->RelocateDrive);
    FileSize = AReader.ReadSize();
    Progress = AReader.ReadInteger();
    State = static_cast<uint8_t>(AReader.ReadInteger() & 0xFF);
    // The search for a moved file is made just for a file in state 2 that is missing from its
    // stored folder.
    if (State == 2 && manager && manager->FindMovedFile && !FileName.empty() &&
        !manager->AttachedFileExists(LocalDir, FileName)) {
        std::string moved = manager->FindMovedFile(*MetaInfo, *this);
        if (!moved.empty()) LocalDir = std::move(moved);
    }
    // After the search, so a file that was found again keeps state 2.
    CheckLocalFile();
    // AddAttachedFile may have returned a file that already had sources; they would be doubled.
    ClearDPs();
    int32_t version = MetaInfo->ReadVersion;
    if (version >= 2) {
        int32_t count = AReader.ReadInteger();
        for (int32_t i = 0; i < count; ++i) {
            TMIAttachFileDPInfo dp;
            dp.URL = AReader.ReadString();
            dp.Extension = AReader.ReadString();
            dp.SizeKB = AReader.ReadSize();
            dp.Uploaded = AReader.ReadBoolean();
            DPList.push_back(std::move(dp));
        }
    } else if (version == 1) {
        // Version 1 stored bare URLs, so the details of the current source are worked out from the
        // local file.
        TMIAttachFileDPInfo current;
        current.URL = GetURL();
        std::string ext = ExtOf(FileName);
        // ".mp3" gives "mp3"; no extension, or a lone dot, gives "*".
        current.Extension = ext.size() > 1 ? ext.substr(1) : "*";
        int64_t size = kitholm::FileSize(GetLocalFileName());
        // Rounded up to whole KB: 1 byte and 1024 bytes give 1, 1025 give 2. A missing or empty
        // file gives 0.
        current.SizeKB = size > 0 ? static_cast<uint32_t>((size + 1023) / 1024) : 0;
        DPList.push_back(current);
        int32_t count = AReader.ReadInteger();
        for (int32_t i = 0; i < count; ++i) {
            TMIAttachFileDPInfo dp;
            dp.URL = AReader.ReadString();
            DPList.push_back(std::move(dp));
        }
        MoveCurrentURLFirst();
    }
}

void TMIAttachedFile::SaveToWriter(TMIWriter& AWriter) {
    // A file found by its name is written as not there yet: the next load
    // finds it again and knows it is not the song's.
    const bool found = IsFoundByName();
    // The order of the fields is the format. It must match the branch for version 2 and up in
    // LoadFromReader, or the following records are read out of step.
    AWriter.WriteString(FileName);
    AWriter.WriteString(LocalDir);
    AWriter.WriteSize(found ? 0 : FileSize);
    AWriter.WriteInteger(found ? 0 : Progress);
    AWriter.WriteInteger(found ? 0 : State);
    AWriter.WriteInteger(GetDPCount());
    for (const TMIAttachFileDPInfo& dp : DPList) {
        AWriter.WriteString(dp.URL);
        AWriter.WriteString(dp.Extension);
        AWriter.WriteSize(dp.SizeKB);
        AWriter.WriteBoolean(dp.Uploaded);
    }
}

// ---------------------------------------------------------------- item

TMetaInfo::TMetaInfo(TMetaInfoDefine* ADefine)
    : Define(ADefine),
      Values(ADefine->GetPropertyCount()),
      Uploaded(ADefine->GetPropertyCount(), false),
      SaveDate(NowDateTime()) {}

TMetaInfo::~TMetaInfo() {
    // An item without a key was not registered, or had its flag cleared on purpose, as in
    // CreateMetaInfoWithMIKey.
    if (HasMIKey && Define) Define->UnregisterMetaInfo(this);
}

// An unknown name and an unset value both give an empty string; callers that need to tell them
// apart must ask the definition.
std::string TMetaInfo::GetPropValue(const std::string& AName) const {
    int32_t i = Define->GetPropertyIndex(AName);
    return i < 0 ? std::string() : Values[i];
}

// Changes memory and nothing else. The caller finishes its changes with NotifyUpdated, which saves
// them; an unknown name is ignored.
void TMetaInfo::SetPropValue(const std::string& AName, const std::string& AValue) {
    int32_t i = Define->GetPropertyIndex(AName);
    if (i >= 0) Values[i] = AValue;
}

bool TMetaInfo::IsPropUploaded(const std::string& AName) const {
    int32_t i = Define->GetPropertyIndex(AName);
    return i >= 0 && Uploaded[i];
}

void TMetaInfo::SetPropUploaded(const std::string& AName, bool AFlag) {
    int32_t i = Define->GetPropertyIndex(AName);
    if (i >= 0) Uploaded[i] = AFlag;
}

void TMetaInfo::SetMIKey(const TMIKey& AKey) {
    MIKey = AKey;
    HasMIKey = true;
    // The text is kept beside the binary key because record names and folder look-ups use it.
    MIKeyText = MIKeyToHexStr(AKey);
}

TMIAttachedFile* TMetaInfo::GetAttachedFile(const std::string& AName) {
    for (const auto& f : AttachedFiles)
        if (SameTextNoCase(f->Name, AName)) return f.get();
    return nullptr;
}

TMIAttachedFile* TMetaInfo::GetAttachedFileByIndex(int32_t AIndex) {
    if (AIndex < 0 || AIndex >= GetAttachedFileCount()) return nullptr;
    return AttachedFiles[AIndex].get();
}

// Returns the existing file for a known name, so an item holds one file per name and a reload
// fills the object that is there. The item keeps ownership.
TMIAttachedFile* TMetaInfo::AddAttachedFile(const std::string& AName) {
    if (TMIAttachedFile* f = GetAttachedFile(AName)) return f;
    AttachedFiles.push_back(std::make_unique<TMIAttachedFile>(this, AName));
    if (RecordedIn) RecordedIn->Add(AttachedFiles.back().get());
    return AttachedFiles.back().get();
}

void TMetaInfo::RemoveAttachedFile(const std::string& AName) {
    // Goes backwards, so an erase does not shift entries that are still to be looked at.
    for (size_t i = AttachedFiles.size(); i > 0; --i)
        if (SameTextNoCase(AttachedFiles[i - 1]->Name, AName))
            AttachedFiles.erase(AttachedFiles.begin() + (i - 1));
}

void TMetaInfo::SetMITask(TMITask* ATask) {
    // Set before the observers are told, so they can already find the task through the item.
    MITask = ATask;
    WalkContexts(Contexts, [ATask](TMetaInfoContext* c) { c->AfterAttachToMITaskObj(ATask); });
}

// The reverse of SetMITask: observers are told while the item still points at the task, so they
// can take leave of it, and then the pointer is cleared.
void TMetaInfo::ClearMITask() {
    TMITask* task = MITask;
    WalkContexts(Contexts, [task](TMetaInfoContext* c) { c->BeforeDettachFromMITaskObj(task); });
    MITask = nullptr;
}

void TMetaInfo::NotifyUpdated() {
    // An item without a key has no record name yet, so it is announced but not saved. Saving comes
    // first, so what observers read back from the store is the new state. A failed save does not
    // stop the notices.
    if (HasMIKey) SaveToFile();
    if (TMetaInfoManager* manager = GetMetaInfoManager()) manager->NotifyMetaInfoUpdated(this);
    WalkContexts(Contexts, [](TMetaInfoContext* c) { c->AfterMetaInfoUpdated(); });
}

void TMetaInfo::NotifyBeforeDestroy() {
    WalkContexts(Contexts, [](TMetaInfoContext* c) { c->BeforeMetaInfoDestroy(); });
}

bool TMetaInfo::AddContext(TMetaInfoContext* AContext) {
    // Adding an observer twice keeps one entry, so a single RemoveContext is enough and it is
    // called once per event.
    for (TMetaInfoContext* c : Contexts)
        if (c == AContext) return true;
    Contexts.push_back(AContext);
    return true;
}

bool TMetaInfo::RemoveContext(TMetaInfoContext* AContext) {
    for (size_t i = 0; i < Contexts.size(); ++i)
        if (Contexts[i] == AContext) {
            // The later entries move up one place, which is what WalkContexts counts on when an
            // observer leaves during a walk.
            Contexts.erase(Contexts.begin() + i);
            return true;
        }
    return false;
}

TMetaInfoContext* TMetaInfo::GetContext(int32_t AIndex) {
    if (AIndex < 0 || AIndex >= GetContextCount()) return nullptr;
    return Contexts[AIndex];
}

bool TMetaInfo::IsAllMPropReady() {
    for (int32_t i = 0; i < Define->GetPropertyCount(); ++i)
        if (Define->GetProperty(i)->Mandatory && Values[i].empty()) return false;
    // The test has a side effect: when the mandatory values are complete the item is marked so. A
    // failed test leaves the state as it was.
    CompleteState = 1;
    return true;
}

// Goes by the definition's file properties and not by the files present, so a mandatory file that
// was not created yet counts as unfinished. An optional one without a file is passed over.
bool TMetaInfo::IsDownloadFinished(bool AAllFiles) {
    for (int32_t i = 0; i < Define->GetPropertyCount(); ++i) {
        TMIPropertyDefine* prop = Define->GetProperty(i);
        if (!prop->AttachedFile) continue;
        if (Values[i].empty() && prop->Mandatory) return false;
        TMIAttachedFile* file = GetAttachedFile(prop->Name);
        if (!file) {
            if (prop->Mandatory) return false;
            continue;
        }
        // Optional files hold the result back just when AAllFiles is set.
        if ((AAllFiles || file->Mandatory) && file->HoldsDownloadUnfinished()) return false;
    }
    return true;
}

bool TMetaInfo::IsDownloadFailed() {
    // While mandatory values are missing there is no file to judge by, so CompleteState decides.
    // Once they are there, a mandatory file in state 3 does.
    if (!IsAllMPropReady()) return CompleteState == 2;
    for (const auto& f : AttachedFiles)
        if (f->Mandatory && f->State == 3) return true;
    return false;
}

// Weights the files by size: 1000 bytes at 50 percent and 3000 at 100 give 3500 of 4000, which is
// 87.5 and rounds to 88. A file whose size is still 0 adds nothing to either sum.
void TMetaInfo::GetDownloadProgress(uint32_t& ATotal, int32_t& APercent, bool AAllFiles,
                                    uint32_t& ADownloaded) {
    ATotal = 0;
    APercent = 0;
    ADownloaded = 0;
    for (const auto& f : AttachedFiles) {
        if (!f->Mandatory && !AAllFiles) continue;
        ATotal += f->FileSize;
        ADownloaded +=
            static_cast<uint32_t>(RoundHalfEven(double(f->FileSize) * f->Progress / 100.0));
    }
    // With no known sizes the percentage stays 0 and the division is avoided.
    if (ATotal > 0) APercent = RoundHalfEven(double(ADownloaded) * 100.0 / ATotal);
}

void TMetaInfo::DestroyAllAttachedFilesOnDisk() {
    // Walks by index and asks for the size again each turn, because deleting a file calls out to
    // observers, and an iterator would not survive a change to the list.
    for (size_t i = 0; i < AttachedFiles.size(); ++i) AttachedFiles[i]->DestroyFileOnDisk();
}

// A file with a single source is left as failed: a reset would go back to the same URL.
void TMetaInfo::RetryFailedAttachedFiles() {
    for (size_t i = 0; i < AttachedFiles.size(); ++i)
        if (AttachedFiles[i]->State == 3 && AttachedFiles[i]->GetDPCount() > 1)
            AttachedFiles[i]->ResetForReDownload(false);
}

void TMetaInfo::ResetAllForReDownload() {
    for (size_t i = 0; i < AttachedFiles.size(); ++i) AttachedFiles[i]->ResetForReDownload(false);
}

void TMetaInfo::Assign(TMetaInfo& AOther) {
    // Copied by name, so the other item's definition may order its properties differently.
    for (int32_t i = 0; i < Define->GetPropertyCount(); ++i)
        Values[i] = AOther.GetPropValue(Define->GetProperty(i)->Name);
    // Drops the file objects and their index entries; nothing is deleted on disk.
    AttachedFiles.clear();
    for (const auto& f : AOther.AttachedFiles) AddAttachedFile(f->Name)->Assign(*f);
    SetMIKey(AOther.MIKey);
    CompleteState = AOther.CompleteState;
}

TMetaInfoManager* TMetaInfo::GetMetaInfoManager() const {
    return Define ? Define->Manager : nullptr;
}

// ---------------------------------------------------------------- records

bool TMetaInfo::LoadFromReader(TMIReader& AReader) {
    ReadVersion = AReader.ReadInteger();
    // Records before version 2 hold no date, so the time of loading stands in.
    SaveDate = ReadVersion < 2 ? NowDateTime() : AReader.ReadDateTime();
    AReader.ReadBytes(MIKey.data(), MIKey.size());
    HasMIKey = true;
    int32_t count = AReader.ReadInteger();
    // Checked before the loop, so a damaged count does not drive it.
    if (count < 0 || count > Define->GetPropertyCount()) return false;
    for (int32_t i = 0; i < count; ++i) {
        std::string name = AReader.ReadString();
        std::string value = AReader.ReadString();
        bool uploaded = ReadVersion >= 2 ? AReader.ReadBoolean() : false;
        int32_t index = Define->GetPropertyIndex(name);
        // Skipped only after its value and flag were read, so the reader stands at the next
        // property. This lets a record with a property the definition lacks still load.
        if (index < 0) continue;
        Values[index] = value;
        if (ReadVersion >= 2) Uploaded[index] = uploaded;
    }
    return true;
}

bool TMetaInfo::SaveToWriter(TMIWriter& AWriter) {
    SaveDate = NowDateTime();
    AWriter.WriteInteger(WriteVersion);
    AWriter.WriteDateTime(SaveDate);
    AWriter.WriteBytes(MIKey.data(), MIKey.size());
    AWriter.WriteInteger(Define->GetPropertyCount());
    for (int32_t i = 0; i < Define->GetPropertyCount(); ++i) {
        // Names are stored with the values, so a load matches by name and the order of properties
        // may change between save and load.
        AWriter.WriteString(Define->GetProperty(i)->Name);
        AWriter.WriteString(Values[i]);
        AWriter.WriteBoolean(Uploaded[i]);
    }
    return true;
}

bool TMetaInfo::LoadAttachedFilesFromReader(TMIReader& AReader) {
    int32_t count = AReader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
        std::string name = AReader.ReadString();
        // The name is read here because it picks the object; the file then reads the rest of its
        // own entry.
        AddAttachedFile(name)->LoadFromReader(AReader);
    }
    return true;
}

bool TMetaInfo::SaveAttachedFilesToWriter(TMIWriter& AWriter) {
    AWriter.WriteInteger(GetAttachedFileCount());
    for (const auto& f : AttachedFiles) {
        AWriter.WriteString(f->Name);
        f->SaveToWriter(AWriter);
    }
    return true;
}

// Empty in unified mode, where an item has no file of its own. Otherwise the call also binds the
// key to a folder if it had none.
std::string TMetaInfo::GetMIFileName() {
    TMetaInfoManager* manager = GetMetaInfoManager();
    if (manager && manager->UnifiedIOMode) return std::string();
    return CombinePath(Define->GetLocDir(MIKeyText), MIKeyText + ".mfd");
}

bool TMetaInfo::SaveToFile() {
    try {
        // Inside the try, so an exception from a derived class ends as a logged false like a
        // failed write.
        BeforeSave();
        TMetaInfoManager* manager = GetMetaInfoManager();
        if (manager && manager->UnifiedIOMode)
            return manager->SaveMIToUnifiedIOFile(this, false);
        // The store folder is made before the LocDir below it.
        MakeDirectoryPath(Define->GetMIStoreDir());
        std::string dir = Define->GetLocDir(MIKeyText);
        MakeDirectoryPath(dir);
        TMIWriter writer;
        // Properties first, then attached files: LoadFromRecord reads them in this order.
        bool ok = SaveToWriter(writer);
        if (ok) ok = SaveAttachedFilesToWriter(writer);
        // Through a temporary file in the folder: a crash leaves the old record.
        std::string path = CombinePath(dir, MIKeyText + ".mfd");
        if (!kitholm::WriteFileAtomic(path, writer.Data().data(), writer.Data().size()))
            throw std::runtime_error("Cannot write " + path);
        return ok;
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TMetaInfo.SaveToFile>", e.what());
        return false;
    }
}

bool TMetaInfo::LoadFromFile() {
    TMetaInfoManager* manager = GetMetaInfoManager();
    if (manager && manager->UnifiedIOMode) {
        WriteLog(1,
                 "MetaInfoManager is in MIUnifiedIOMode, does not support this function "
                 "<TMetaInfo.LoadFromFile>");
        return false;
    }
    std::string path = CombinePath(Define->GetLocDir(MIKeyText), MIKeyText + ".mfd");
    std::string data;
    int fd = kitholm::OpenFile(path, O_RDONLY);
    if (fd < 0) {
        WriteLogFmt(1, "Exception: %s <TMetaInfo.LoadFromFile>",
                    ("Cannot open file " + path).c_str());
        return false;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // A signal interrupted the read before it moved data, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return LoadFromRecord(data);
}

// AData needs to live just for the call, as the reader copies the strings out. A short or damaged
// record raises inside and comes back as false; values read before that point stay in the item, so
// the caller should not go on with it.
bool TMetaInfo::LoadFromRecord(std::string_view AData) {
    try {
        TMIReader reader(AData.data(), AData.size());
        bool ok = LoadFromReader(reader);
        if (ok) ok = LoadAttachedFilesFromReader(reader);
        AfterLoad();
        return ok;
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TMetaInfo.LoadFromFile>", e.what());
        return false;
    }
}

void TMetaInfo::DestroyMIFile() {
    TMetaInfoManager* manager = GetMetaInfoManager();
    if (manager && manager->UnifiedIOMode) {
        manager->DestroyMIFromUnifiedIOFile(this);
        return;
    }
    // Deleted before the release: asking GetLocDir afterwards would bind the key again, perhaps to
    // another folder.
    kitholm::DeleteFile(CombinePath(Define->GetLocDir(MIKeyText), MIKeyText + ".mfd"));
    Define->ReleaseLocDir(MIKeyText);
}

// ---------------------------------------------------------------- observer

bool TMetaInfoContext::AttachToMetaInfo() {
    if (Attached) return true;
    if (!MetaInfo) return false;
    MetaInfo->AddContext(this);
    // WalkContexts passes over an observer without this flag, so it gets no calls until the attach
    // is complete.
    Attached = true;
    return true;
}

// The item pointer is kept, so the observer can attach again later. Calling it from inside a
// notice is allowed: the walk sees the list shrink and goes on with the next one.
void TMetaInfoContext::DetachFromMetaInfo() {
    if (!Attached) return;
    if (MetaInfo) MetaInfo->RemoveContext(this);
    Attached = false;
}
