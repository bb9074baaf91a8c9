#pragma once
// The files a store's registered items name, by folder and name: answers
// "does another record name this file" without a walk over every record.
// The store keeps it current with its records: an item's files go in when
// the item is registered and out when it is unregistered, a file added to
// or removed from a registered item goes in or out with it, and a change of
// a file's folder or name moves it. Folders compare as kitholm's
// SamePathNoCase compares them, names as GbkEqualNoCase. Used on the thread
// that changes the store's items (a drive's store: under its manager's lock).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TMetaInfo;
class TMIAttachedFile;

class TRecordedFiles {
public:
    TRecordedFiles() = default;
    ~TRecordedFiles();
    TRecordedFiles(const TRecordedFiles&) = delete;
    TRecordedFiles& operator=(const TRecordedFiles&) = delete;

    // Every file of AItem goes in, and every file it gets while it is in.
    void AddItem(TMetaInfo* AItem);
    void RemoveItem(TMetaInfo* AItem);
    // The file by its folder and name now / before they change.
    void Add(const TMIAttachedFile* AFile);
    void Remove(const TMIAttachedFile* AFile);
    // Every item leaves (the store's close).
    void Clear();
    // Between BeginLoad and EndLoad (a store's load) the items added go in
    // together at the end, folder by folder: a load registers songs in the
    // order their record files are listed, their folders at random, and
    // meeting a folder's entries once rather than at each song spares the
    // start the memory's delays. A question asked meanwhile takes them in
    // first, so every answer counts every registered item.
    void BeginLoad();
    void EndLoad();

    // Whether a file of an item other than AExcept lies in AFolder with the
    // name AName.
    bool AnyOtherNamed(const TMetaInfo* AExcept, std::string_view AFolder,
                       std::string_view AName) const;
    // Whether a file of an item other than AExcept in AFolder has a name
    // AMeets accepts, of those a download's name can meet: AMeets is asked
    // only of the names that are a head of ACandidate ending at one of its
    // dots or at its end, or that begin with such a head and a dot (every
    // name whose stem family holds the candidate, or that the candidate's
    // stem family holds).
    bool AnyOtherInStemFamily(const TMetaInfo* AExcept, std::string_view AFolder,
                              std::string_view ACandidate,
                              const std::function<bool(const std::string&)>& AMeets) const;
    // How many files of the items name APath, when the index can tell: -1
    // when APath's last part is no plain name, or when a recorded name is no
    // plain name (such a name reaches into another folder).
    int32_t CountNaming(std::string_view APath) const;

private:
    struct TFolder {
        // Plain names without case -> the files of that name.
        std::multimap<std::string, const TMIAttachedFile*, std::less<>> Names;
        // Files whose name is not a plain name (it holds a separator, or is
        // "." or ".."): asked one by one.
        std::vector<const TMIAttachedFile*> Odd;
        // The texts of the folder the files name it by (m_Spellings).
        std::vector<std::string> Spellings;
    };
    // Whether AVisit says true of a file in AFolder that an item other than
    // AExcept has under a plain name from AFirst up to ALast (both without
    // case, ALast excluded; an empty ALast: AFirst only).
    template <class F>
    static bool AnyInRange(const TFolder& AFolder, const TMetaInfo* AExcept,
                           std::string_view AFirst, std::string_view ALast, F AVisit);
    const TFolder* FolderOf(std::string_view AFolder) const;
    // Takes in the items a load added (before any answer).
    void IndexPending();
    void IndexPendingFirst() const;
    // The folder of a file's folder text, made when there is none.
    TFolder& FolderFor(const std::string& AFolder);
    void EraseIfEmpty(const std::string& AFolder, TFolder& AEntry);

    std::unordered_map<std::string, TFolder> m_Folders;
    // The folders by the very texts the files name them with: a library's
    // files are in a few thousand folders at most, and making a folder's key
    // splits and folds its whole path.
    std::unordered_map<std::string, TFolder*> m_Spellings;
    size_t m_nOddNames = 0;
    bool m_bLoading = false;
    // Added during the load and not taken in yet; their RecordedIn is null
    // until then, so that changes of their files wait for it too.
    std::vector<TMetaInfo*> m_Pending;
};
