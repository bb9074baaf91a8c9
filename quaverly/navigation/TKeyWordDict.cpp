/*
 * Turns a text file into a prefix-completion index and answers lookups from it. A load cuts the
 * file into lines, trims them and files each line's number under a short key; a lookup derives the
 * same key from the typed text, walks that one bucket and keeps the lines that really start with
 * the text. Buckets hold positions in FLines and the hash table holds bare pointers to buckets
 * owned by FBuckets, so lines, buckets and table are replaced together. During an asynchronous
 * load FBusy keeps lookups away from the half-built state.
 */
#include "quaverly/navigation/TKeyWordDict.h"

#include <algorithm>
#include <cmath>

#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// ALine starts with AText, ASCII letters of either case alike.
bool StartsWithFolded(const std::string& ALine, const std::string& AText) {
    return ALine.size() >= AText.size() &&
           kitholm::GbkEqualNoCase(std::string_view(ALine).substr(0, AText.size()), AText);
}

}  // namespace

TFastLoadKeyWordDictThread::~TFastLoadKeyWordDictThread() {
    WaitFor();
}

void TFastLoadKeyWordDictThread::Start() {
    FThread = std::thread([this] { Execute(); });
}

void TFastLoadKeyWordDictThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

void TFastLoadKeyWordDictThread::Execute() {
    FDict->LoadFromFile(FFileName);
}

TKeyWordDict::~TKeyWordDict() {
    // Joins the loader while the members it writes still exist.
    FLoader.reset();
}

void TKeyWordDict::WaitForLoader() {
    if (FLoader) FLoader->WaitFor();
}

void TKeyWordDict::LoadFromFileAsync(const std::string& APath) {
    if (FBusy.load(std::memory_order_acquire)) return;
    FBusy.store(true, std::memory_order_relaxed);
    // The previous loader has ended (not busy); joining it frees its thread.
    FLoader = std::make_unique<TFastLoadKeyWordDictThread>(APath, this);
    FLoader->Start();
}

bool TKeyWordDict::LoadFromFile(const std::string& APath) {
    ClearIndex();
    FLines.clear();
    std::string data;
    kitholm::ReadWholeFile(APath, &data);  // a read error keeps what was read
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\r' && data[i] != '\n') continue;
        FLines.push_back(data.substr(start, i - start));
        // A CR LF pair ends one line, so "a\r\nb" gives "a" and "b" with no empty line between.
        if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < data.size()) FLines.push_back(data.substr(start));
    BuildIndex();
    // Read before FBusy is cleared: after that a new load may already be replacing the buckets.
    const bool bIndexed = !FBuckets.empty();
    FBusy.store(false, std::memory_order_release);
    return bIndexed;
}

void TKeyWordDict::ClearIndex() {
    // The table goes first because it points into the buckets.
    FIndex.reset();
    FBuckets.clear();
    FBucketCount = 0;
}

std::string TKeyWordDict::GetIndexKey(const std::string& AText) {
    if (AText.empty()) return {};
    const unsigned char c0 = static_cast<unsigned char>(AText[0]);
    if (AText.size() == 1) return std::string(1, kitholm::AsciiToLower(AText[0]));
    // A double-byte character is keyed whole. An ASCII letter before one is keyed alone, so no key
    // ends in half a character; "Ab" gives "ab".
    if (c0 > 126) return AText.substr(0, 2);
    if (static_cast<unsigned char>(AText[1]) <= 126)
        return {kitholm::AsciiToLower(AText[0]), kitholm::AsciiToLower(AText[1])};
    return std::string(1, kitholm::AsciiToLower(AText[0]));
}

void TKeyWordDict::BuildIndex() {
    // Even an empty or missing file gets an index: lookups then give the typed text.
    const int32_t n = static_cast<int32_t>(FLines.size());
    // About five lines to a bucket, at least 256: 5000 lines give 1000, 1000 lines give 256.
    FBucketCount = std::max(static_cast<int32_t>(std::lround(n / 5.0)), 256);
    FIndex = std::make_unique<THashTable>(FBucketCount);
    for (int32_t i = 0; i < n; ++i) {
        // Trimmed in place, and blank lines stay in FLines, so the numbers in the buckets remain
        // valid positions.
        FLines[i] = Trim(FLines[i]);
        if (FLines[i].empty()) continue;
        const std::string sKey = GetIndexKey(FLines[i]);
        auto* pBucket = static_cast<std::vector<int32_t>*>(FIndex->ValueOf(sKey));
        if (pBucket == nullptr) {
            FBuckets.push_back(std::make_unique<std::vector<int32_t>>());
            pBucket = FBuckets.back().get();
            FIndex->Add(sKey, pBucket);
        }
        pBucket->push_back(i);
    }
    SortIndex();
}

void TKeyWordDict::SortIndex() {
    const auto& lines = FLines;
    auto length = [&lines](int32_t i) {
        return i >= 0 && static_cast<size_t>(i) < lines.size() ? lines[static_cast<size_t>(i)].size() : 0;
    };
    // Length is in bytes; the stable sort keeps file order among equal lengths.
    for (auto& pBucket : FBuckets)
        std::stable_sort(pBucket->begin(), pBucket->end(),
                         [&](int32_t a, int32_t b) { return length(a) < length(b); });
}

void TKeyWordDict::Lookup(const std::string& AText, std::vector<std::string>& AItems) const {
    if (FBusy.load(std::memory_order_acquire) || FIndex == nullptr) return;
    AItems.clear();
    bool bExact = false;
    if (!AText.empty()) {
        if (const auto* pBucket = static_cast<const std::vector<int32_t>*>(FIndex->ValueOf(GetIndexKey(AText)))) {
            for (int32_t i : *pBucket) {
                if (i < 0 || static_cast<size_t>(i) >= FLines.size()) continue;
                const std::string& sLine = FLines[static_cast<size_t>(i)];
                // The key covers two bytes at most: "love" and "Lost" share the bucket "lo", so
                // the whole prefix is compared here.
                if (!StartsWithFolded(sLine, AText)) continue;
                AItems.push_back(sLine);
                if (sLine == AText) bExact = true;
            }
        }
    }
    if (!bExact) AItems.insert(AItems.begin(), AText);
}
