#pragma once
// A necessary condition for a forward match to begin at a position, taken
// from the element tree at compile time: for each way a match can begin, the
// byte sets of its leading fixed bytes, then runs of one byte set each with
// the fixed bytes after them (a run whose next byte cannot belong to it must
// end exactly where the next byte is, so the check reads past it). A start position that fails it is never
// attempted, so it compares, counts and pauses nothing.
//
// Threads: built by the compiler; Next only reads, from any thread.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

using RxByteSet = std::bitset<256>;

// A run of bytes of one set, up to llMax long, and the fixed bytes after it.
struct stRxRun_t {
    RxByteSet set;
    int64_t llMax = 0;
    std::vector<RxByteSet> vAfter;
};
// One way a match can begin (compile time only).
struct stRxPath_t {
    std::vector<RxByteSet> vHead;  // fixed bytes, in order
    std::vector<stRxRun_t> vRuns;  // then runs, each with the fixed bytes after it
    bool bOpen = false;            // something not described may follow
};
using RxPaths = std::vector<stRxPath_t>;

// Path algebra used by the elements' StartPaths.
namespace rxpaths {
constexpr size_t kMaxBytes = 32;
constexpr size_t kMaxPaths = 16;
constexpr size_t kMaxRuns = 4;
// An element that matches empty and says nothing more.
RxPaths Empty();
// An element whose matches this analysis cannot describe.
RxPaths Unknown();
// Fixed bytes, one set each.
RxPaths Bytes(const std::vector<RxByteSet>& vSets);
// nMin..nMin+llExtra bytes of one set.
RxPaths Run(const RxByteSet& set, int32_t nMin, int64_t llExtra);
// `a` followed by `b`, into `a`.
void Then(RxPaths& a, const RxPaths& b);
// Either `a` or `b`, into `a`.
void Or(RxPaths& a, const RxPaths& b);
}  // namespace rxpaths

class CRegexpStartFilter {
public:
    // Builds the filter from the root's paths; false (and no filter) when
    // some way of matching begins with nothing known.
    bool Build(const RxPaths& vPaths);
    bool Active() const { return m_nMinHead > 0; }
    void Clear();

    // The first position from `nFrom` on where a match may begin, or
    // nLen + 1 when there is none.
    int32_t Next(const uint8_t* pText, int32_t nLen, int32_t nFrom) const;

private:
    struct stRun_t {
        uint16_t uiTable = 0;
        int64_t llMax = 0;
        std::vector<uint16_t> vAfter;  // table indices; never empty
    };
    struct stPath_t {
        std::vector<uint16_t> vHead;  // table indices
        std::vector<stRun_t> vRuns;   // only the runs whose end is pinned
    };
    uint16_t Table(const RxByteSet& set);
    bool Accepts(const uint8_t* pText, int32_t nLen, int32_t nPos) const;
    const uint8_t* Find(const uint8_t* p, const uint8_t* pEnd) const;

    std::vector<uint8_t> m_vTables;  // 256 bytes per table
    std::vector<stPath_t> m_vPaths;
    int32_t m_nMinHead = 0;
    int32_t m_nAnchor = 0;           // the head offset searched for
    uint16_t m_uiAnchorTable = 0;
    int m_nAnchorBytes = 0;          // 0..4: searched as bytes; -1: by table
    uint8_t m_aAnchorBytes[4] = {};
};
