// A lyric file of any bytes, read as a song's start reads it: one over
// 1 MiB must be refused whole; one that is read is searched at positions
// taken from the input, shifted and drawn; the timed lines must stay sorted
// and inside the int32 range of non-negative times. The strip measures each
// text once (the header's three tags may overlap) and a tick draws no more
// than a few lines or pieces of a line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzScratchDir.h"
#include "quaverly/platform/TMemoryBitmap.h"
#include "quaverly/playback/Tlyric.h"

namespace {

class TCountingBitmap : public TMemoryBitmap {
public:
    int32_t TextWidth(const std::string& AText) override {
        Measured += AText.size();
        return TMemoryBitmap::TextWidth(AText);
    }
    void TextOut(int32_t AX, int32_t AY, const std::string& AText, uint32_t AColour) override {
        Drawn += AText.size();
        TMemoryBitmap::TextOut(AX, AY, AText, AColour);
    }
    size_t Measured = 0;
    size_t Drawn = 0;
};

}  // namespace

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
    TCountingBitmap bitmap;
    bitmap.SetSize(64, 8);
    lyric.DrawStrip(nProbe, nProbe / 3, bitmap, 1, 2, 3, 12);
    if (bitmap.Drawn > 4096) std::abort();
    bitmap.Drawn = 0;
    lyric.DrawStrip(nProbe, lyric.GetScrollStart(nProbe, bitmap), bitmap, 1, 2, 3, 12);
    if (bitmap.Drawn > 4096 || bitmap.Measured > 4 * size + 16) std::abort();
    lyric.TextWidthAt(nProbe, bitmap);
    if (static_cast<int64_t>(lyric.GetText().size()) > Tlyric::kMaxFileBytes) std::abort();
    lyric.FileName.clear();
    lyric.Shift(nProbe);  // no file name: nothing is written
    for (int32_t i = 0; i < n; ++i)
        if (lyric.Times[i] < 0 || (i > 0 && lyric.Times[i] < lyric.Times[i - 1])) std::abort();
    return 0;
}
