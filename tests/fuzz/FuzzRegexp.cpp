// Patterns from rule files against page text: the first byte holds the flags
// (bit 6 set: the throttle counts, with a pause that does not sleep), the
// second the start position; the pattern runs to the first NUL and the text is
// the rest. Each pattern is scanned in both directions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CRegexpObj.h"
#include "CRegexpThrottle.h"
#include "FuzzQuietLog.h"

namespace {

// Small enough that a catastrophic pattern costs milliseconds, not the run.
constexpr int64_t kWorkLimit = 200000;
constexpr int kMaxMatches = 64;

void CheckSpan(int32_t nBegin, int32_t nEnd, int32_t nLen, bool bMayBeUnset) {
    if (bMayBeUnset && nBegin == -1 && nEnd == -1) return;
    if (nBegin < 0 || nBegin > nEnd || nEnd > nLen) __builtin_trap();
}

void Scan(const std::string& strPattern, uint32_t uiFlags, const std::string& strText,
          int32_t nStart) {
    CRegexpObj obj(strPattern.c_str(), uiFlags);
    if (!obj.IsCompiled()) return;
    (void)obj.FindNamedGroup("name");
    CRegexpContext ctx;
    ctx.SetWorkLimit(kWorkLimit);
    if (obj.BeginScan(strText.c_str(), nStart, &ctx) != &ctx) __builtin_trap();
    const int32_t nLen = int32_t(strText.size());
    for (int i = 0; i < kMaxMatches; ++i) {
        CRegexpMatchResult r = obj.Match(&ctx);
        if (!r.Found()) break;
        if (r.HighestGroup() != obj.GetHighestGroup()) __builtin_trap();
        CheckSpan(r.MatchBegin(), r.MatchEnd(), nLen, false);
        for (int32_t n = 1; n <= r.HighestGroup(); ++n)
            CheckSpan(r.GroupBegin(n), r.GroupEnd(n), nLen, true);
    }
}

void NoPause() {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    // Case-insensitive scans would otherwise sleep every 500 equal bytes.
    CRegexpThrottle::SetPauseHook(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    const uint32_t uiFlags = data[0] & 0x3F;
    // Counted pauses are work when a back-reference ignoring case brings them.
    CRegexpThrottle::SetPauseHook((data[0] & 0x40) ? &NoPause : nullptr);
    std::string strAll(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string strPattern(strAll.c_str());
    std::string strText =
        strPattern.size() < strAll.size() ? strAll.substr(strPattern.size() + 1) : std::string();
    strText.resize(std::string(strText.c_str()).size());
    // Mostly the default start; otherwise a position in (or just outside) the text.
    int32_t nStart = data[1] < 128 ? -1 : int32_t(data[1] - 128) % int32_t(strText.size() + 2);

    Scan(strPattern, uiFlags & ~uint32_t(RX_BACKWARD), strText, nStart);
    Scan(strPattern, uiFlags | RX_BACKWARD, strText, nStart);
    return 0;
}
