#pragma once
// A word list of the search box's completion (song names or singer names):
// one GBK keyword per line, loaded on a thread of its own, indexed by the
// first character of each entry, each bucket shortest entry first.
//
// The loader owns lines and index while the dictionary is busy; Lookup
// (user-interface thread) answers nothing until the loader has published
// the finished index (release) and Lookup has seen it (acquire).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quaverly/engineclient/THashTable.h"

class TKeyWordDict;

// Runs one load of a dictionary; joined when it is freed.
class TFastLoadKeyWordDictThread {
public:
    TFastLoadKeyWordDictThread(std::string AFileName, TKeyWordDict* ADict)
        : FFileName(std::move(AFileName)), FDict(ADict) {}
    ~TFastLoadKeyWordDictThread();
    TFastLoadKeyWordDictThread(const TFastLoadKeyWordDictThread&) = delete;
    TFastLoadKeyWordDictThread& operator=(const TFastLoadKeyWordDictThread&) = delete;

    void Start();
    // Waits for a running load.
    void WaitFor();

private:
    void Execute();

    std::string FFileName;
    TKeyWordDict* FDict;
    std::thread FThread;
};

class TKeyWordDict {
public:
    explicit TKeyWordDict(std::string ADisplayName) : FDisplayName(std::move(ADisplayName)) {}
    // Waits for the loader.
    ~TKeyWordDict();
    TKeyWordDict(const TKeyWordDict&) = delete;
    TKeyWordDict& operator=(const TKeyWordDict&) = delete;

    // Starts a load on its own thread (the path is GBK); ignored while one runs.
    void LoadFromFileAsync(const std::string& APath);
    // The load itself: lines and index replaced; true when a non-empty line
    // was indexed. A missing file leaves the dictionary empty (a lookup then
    // gives the typed text only).
    bool LoadFromFile(const std::string& APath);
    // The completions of AText into AItems, shortest first, the text itself
    // on top unless a keyword equals it exactly; nothing (AItems unchanged)
    // while loading or before the first load. User-interface thread.
    void Lookup(const std::string& AText, std::vector<std::string>& AItems) const;

    // A text's bucket key: the first character, or the first two single-byte
    // characters; ASCII letters in lower case (a double-byte character's
    // trail byte is left as it is).
    static std::string GetIndexKey(const std::string& AText);

    const std::string& DisplayName() const { return FDisplayName; }
    bool Busy() const { return FBusy.load(std::memory_order_acquire); }
    // Buckets of the last index, 0 without one. Not while busy.
    int32_t BucketCount() const { return FBucketCount; }
    // Waits for the running load, if any (tests, shut-down).
    void WaitForLoader();

private:
    void ClearIndex();
    void BuildIndex();
    void SortIndex();

    std::string FDisplayName;
    std::vector<std::string> FLines;
    std::vector<std::unique_ptr<std::vector<int32_t>>> FBuckets;
    std::unique_ptr<THashTable> FIndex;
    int32_t FBucketCount = 0;
    std::atomic<bool> FBusy{false};
    std::unique_ptr<TFastLoadKeyWordDictThread> FLoader;
};
