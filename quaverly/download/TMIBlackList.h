#pragma once
// Download locations that must not be used for a song's file: the local
// list, which the program appends to when a user reports a bad download,
// and the system list, which it only reads. An entry is (metadata key,
// attached-file class, URL); class names match ignoring ASCII case, keys
// and URLs exactly. Files are GBK lines "<key>::<class>::<URL>"; empty lines
// and lines beginning with '#' are comments. An entry that such a line would
// not carry unchanged (a line break or another control byte in it, a ':' in
// its key or class) is written as "%<key>::<class>::<URL>" with those bytes
// and '%' as "%XX". User-interface thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/TStrHashTable.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TMIBlackListDetail {
public:
    TMIBlackListDetail(std::string AName, int32_t ABucketCount)
        : FName(std::move(AName)), FTable(ABucketCount) {}
    std::string FName;
    TStrHashTable FTable;
};

class TMIBlackList {
public:
    TMIBlackList(std::string AFileName, int32_t ABucketCount)
        : FBucketCount(ABucketCount), FFileName(std::move(AFileName)) {}

    // A missing file is an empty list (true); lines without two separators
    // are skipped; false when the file cannot be read.
    bool LoadFromFile();
    // False when the entry was there already (nothing is written then).
    bool Add(const std::string& AMIKey, const std::string& AClassName, bool AAppend,
             const std::string& AURL);
    bool Contains(const std::string& AMIKey, const std::string& AClassName,
                  const std::string& AURL) const;
    // Appends the entry's line whole or not at all (a failed write is cut
    // off again and logged); false when it is not in the file. The entry
    // stays in memory either way.
    bool AppendToFile(const std::string& AMIKey, const std::string& AClassName,
                      const std::string& AURL);

    int32_t Count() const { return FCount; }
    const std::string& FileName() const { return FFileName; }

private:
    TMIBlackListDetail* FindDetail(const std::string& AClassName) const;

    int32_t FBucketCount;
    std::string FFileName;
    std::vector<std::unique_ptr<TMIBlackListDetail>> FDetails;
    int32_t FCount = 0;
};

class TMIBlackListManager {
public:
    // Both lists in AFolder; nothing is read yet.
    explicit TMIBlackListManager(const std::string& AFolder);

    bool Open();
    void Close() {}
    bool IsBlackListed(const TMIKey& AMIKey, const std::string& AMIDefineID,
                       const std::string& AURL, const std::string& AAttachedFileName) const;
    bool AddToLocal(const TMIKey& AMIKey, const std::string& AMIDefineID, const std::string& AURL,
                    const std::string& AAttachedFileName);

    TMIBlackList& Local() { return FLocal; }
    TMIBlackList& System() { return FSystem; }

private:
    TMIBlackList FLocal;
    TMIBlackList FSystem;
};
