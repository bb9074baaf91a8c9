// A lyric file of any bytes, read as a song's start reads it: one over
// 1 MiB must be refused whole; one that is read is searched at positions
// taken from the input, shifted and drawn; the timed lines must stay sorted
// and inside the int32 range of non-negative times.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzScratchDir.h"
#include "quaverly/platform/TMemoryBitmap.h"
#include "quaverly/playback/Tlyric.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t nProbe = 0;
    if (size >= 4) std::memcpy(&nProbe, data, 4);
    static const std::string file = fuzzscratch::Dir() + "/song.lrc";
    fuzzscratch::WriteFile(file, data, size);
    Tlyric lyric;
    const bool bRead = lyric.LoadFromFile(file);
    if (bRead != (static_cast<int64_t>(size) <= Tlyric::kMaxFileBytes)) std::abort();
    if (!bRead && (lyric.HasLyric() || lyric.Count() != 0)) std::abort();
    const int32_t n = lyric.Count();
    if (lyric.Lines.size() != static_cast<size_t>(n)) std::abort();
    for (int32_t i = 0; i < n; ++i)
        if (lyric.Times[i] < 0 || (i > 0 && lyric.Times[i] < lyric.Times[i - 1])) std::abort();
    for (int32_t p : {nProbe, -1, 0, n > 0 ? lyric.Times[n / 2] : 0, n > 0 ? lyric.Times[n - 1] : 0,
                      INT32_MAX}) {
        std::string text;
        int32_t nIndex = lyric.FindLine(p, text);
        if (nIndex < -1 || nIndex >= n) std::abort();
        if (nIndex >= 0 && p < lyric.Times[nIndex]) std::abort();
        int32_t nDuration = 0;
        lyric.GetLineAt(p, nProbe, nDuration);
    }
    TMemoryBitmap bitmap;
    bitmap.SetSize(64, 8);
    lyric.DrawStrip(nProbe, nProbe / 3, bitmap, 1, 2, 3, 12);
    lyric.GetScrollStart(nProbe, bitmap);
    lyric.GetText();
    lyric.FileName.clear();
    lyric.Shift(nProbe);  // no file name: nothing is written
    for (int32_t i = 0; i < n; ++i)
        if (lyric.Times[i] < 0 || (i > 0 && lyric.Times[i] < lyric.Times[i - 1])) std::abort();
    return 0;
}
