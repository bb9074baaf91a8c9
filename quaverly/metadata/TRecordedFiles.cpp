#include "quaverly/metadata/TRecordedFiles.h"

#include <algorithm>
#include <iterator>

#include "quaverly/metadata/MetaInfo.h"
#include "text/GbkPath.h"

namespace {

// A folder as SamePathNoCase compares it: absolute or not, then its names
// without case, empty and "." names left out. No name holds a '/' (never a
// second byte), so two folders have one key exactly when they compare equal.
std::string FolderKey(std::string_view AFolder) {
    std::string key = kitholm::StartsWithPathSeparator(AFolder) ? "/" : "";
    bool bFirst = true;
    for (const std::string& name : kitholm::SplitPath(AFolder)) {
        if (!bFirst) key += '/';
        bFirst = false;
        key += kitholm::GbkFoldCase(name);
    }
    return key;
}

}  // namespace

TRecordedFiles::~TRecordedFiles() = default;

void TRecordedFiles::AddItem(TMetaInfo* AItem) {
    if (m_bLoading) {
        m_Pending.push_back(AItem);
        return;
    }
    AItem->RecordedIn = this;
    for (const auto& file : AItem->AttachedFiles) Add(file.get());
}

void TRecordedFiles::RemoveItem(TMetaInfo* AItem) {
    if (AItem->RecordedIn != this) {
        // Added during the load and not taken in yet.
        auto it = std::find(m_Pending.rbegin(), m_Pending.rend(), AItem);
        if (it != m_Pending.rend()) m_Pending.erase(std::next(it).base());
        return;
    }
    for (const auto& file : AItem->AttachedFiles) Remove(file.get());
    AItem->RecordedIn = nullptr;
}

void TRecordedFiles::BeginLoad() {
    m_bLoading = true;
}

void TRecordedFiles::EndLoad() {
    m_bLoading = false;
    IndexPending();
}

void TRecordedFiles::IndexPending() {
    if (m_Pending.empty()) return;
    // The files of one folder text come together: ordered by its hash.
    std::vector<std::pair<size_t, const TMIAttachedFile*>> files;
    for (TMetaInfo* item : m_Pending) {
        item->RecordedIn = this;
        for (const auto& file : item->AttachedFiles)
            files.emplace_back(std::hash<std::string_view>()(file->LocalDir), file.get());
    }
    m_Pending.clear();
    std::sort(files.begin(), files.end(),
              [](const auto& A, const auto& B) { return A.first < B.first; });
    for (const auto& entry : files) Add(entry.second);
}

void TRecordedFiles::IndexPendingFirst() const {
    // Asked during a load: the index is whole before it answers.
    if (!m_Pending.empty()) const_cast<TRecordedFiles*>(this)->IndexPending();
}

void TRecordedFiles::Add(const TMIAttachedFile* AFile) {
    const std::string& name = AFile->FileName;
    // An empty name names no file.
    if (name.empty()) return;
    TFolder& folder = FolderFor(AFile->LocalDir);
    if (kitholm::IsBareName(name)) {
        folder.Names.emplace(kitholm::GbkFoldCase(name), AFile);
    } else {
        folder.Odd.push_back(AFile);
        ++m_nOddNames;
    }
}

void TRecordedFiles::Remove(const TMIAttachedFile* AFile) {
    const std::string& name = AFile->FileName;
    if (name.empty()) return;
    auto spelled = m_Spellings.find(AFile->LocalDir);
    if (spelled == m_Spellings.end()) return;
    TFolder& folder = *spelled->second;
    if (kitholm::IsBareName(name)) {
        auto [first, last] = folder.Names.equal_range(kitholm::GbkFoldCase(name));
        for (auto it = first; it != last; ++it)
            if (it->second == AFile) {
                folder.Names.erase(it);
                break;
            }
    } else {
        auto it = std::find(folder.Odd.begin(), folder.Odd.end(), AFile);
        if (it != folder.Odd.end()) {
            folder.Odd.erase(it);
            --m_nOddNames;
        }
    }
    EraseIfEmpty(AFile->LocalDir, folder);
}

void TRecordedFiles::Clear() {
    m_Pending.clear();
    m_Spellings.clear();
    m_Folders.clear();
    m_nOddNames = 0;
}

TRecordedFiles::TFolder& TRecordedFiles::FolderFor(const std::string& AFolder) {
    auto spelled = m_Spellings.find(AFolder);
    if (spelled != m_Spellings.end()) return *spelled->second;
    TFolder& folder = m_Folders[FolderKey(AFolder)];
    folder.Spellings.push_back(AFolder);
    m_Spellings.emplace(AFolder, &folder);
    return folder;
}

void TRecordedFiles::EraseIfEmpty(const std::string& AFolder, TFolder& AEntry) {
    if (!AEntry.Names.empty() || !AEntry.Odd.empty()) return;
    for (const std::string& spelling : AEntry.Spellings) m_Spellings.erase(spelling);
    m_Folders.erase(FolderKey(AFolder));
}

const TRecordedFiles::TFolder* TRecordedFiles::FolderOf(std::string_view AFolder) const {
    // A file's folder text is mostly asked of as a file of the index spells it.
    auto spelled = m_Spellings.find(std::string(AFolder));
    if (spelled != m_Spellings.end()) return spelled->second;
    auto found = m_Folders.find(FolderKey(AFolder));
    return found == m_Folders.end() ? nullptr : &found->second;
}

template <class F>
bool TRecordedFiles::AnyInRange(const TFolder& AFolder, const TMetaInfo* AExcept,
                                std::string_view AFirst, std::string_view ALast, F AVisit) {
    auto it = AFolder.Names.lower_bound(AFirst);
    const auto end =
        ALast.empty() ? AFolder.Names.upper_bound(AFirst) : AFolder.Names.lower_bound(ALast);
    for (; it != end; ++it)
        if (it->second->MetaInfo != AExcept && AVisit(it->second)) return true;
    return false;
}

bool TRecordedFiles::AnyOtherNamed(const TMetaInfo* AExcept, std::string_view AFolder,
                                   std::string_view AName) const {
    IndexPendingFirst();
    const TFolder* folder = FolderOf(AFolder);
    if (folder == nullptr) return false;
    for (const TMIAttachedFile* file : folder->Odd)
        if (file->MetaInfo != AExcept && kitholm::GbkEqualNoCase(file->FileName, AName))
            return true;
    if (!kitholm::IsBareName(AName)) return false;
    return AnyInRange(*folder, AExcept, kitholm::GbkFoldCase(AName), std::string_view(),
                      [](const TMIAttachedFile*) { return true; });
}

bool TRecordedFiles::AnyOtherInStemFamily(
    const TMetaInfo* AExcept, std::string_view AFolder, std::string_view ACandidate,
    const std::function<bool(const std::string&)>& AMeets) const {
    IndexPendingFirst();
    const TFolder* folder = FolderOf(AFolder);
    if (folder == nullptr) return false;
    auto meets = [&](const TMIAttachedFile* AFile) { return AMeets(AFile->FileName); };
    for (const TMIAttachedFile* file : folder->Odd)
        if (file->MetaInfo != AExcept && meets(file)) return true;
    // A candidate that is no plain name is asked of every name there.
    if (!kitholm::IsBareName(ACandidate)) {
        for (const auto& [key, file] : folder->Names)
            if (file->MetaInfo != AExcept && meets(file)) return true;
        return false;
    }
    // Names are ordered without case: those that begin with a head and a dot
    // lie from head + "." up to head + "/" ('/' follows '.'). A '.' is never
    // a second byte, so each head ends where a character ends.
    const std::string folded = kitholm::GbkFoldCase(ACandidate);
    for (size_t end = 1; end <= folded.size(); ++end) {
        if (end < folded.size() && folded[end] != '.') continue;
        const std::string_view head(folded.data(), end);
        const std::string dotted = std::string(head) + '.', past = std::string(head) + '/';
        if (AnyInRange(*folder, AExcept, head, std::string_view(), meets) ||
            AnyInRange(*folder, AExcept, dotted, past, meets))
            return true;
    }
    return false;
}

int32_t TRecordedFiles::CountNaming(std::string_view APath) const {
    IndexPendingFirst();
    const std::string_view name = kitholm::PathFileName(APath);
    if (m_nOddNames > 0 || !kitholm::IsBareName(name)) return -1;
    const TFolder* folder = FolderOf(kitholm::PathFolder(APath));
    if (folder == nullptr) return 0;
    return static_cast<int32_t>(folder->Names.count(kitholm::GbkFoldCase(name)));
}
