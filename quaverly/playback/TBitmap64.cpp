/*
 * Draws and fills rectangles of pixels row by row, with routines chosen by mode and pixel format.
 * Draw and FillRect pick a routine through SelectDraw or SelectFill, clip the area to m_ClipRect,
 * then hand each visible row to it as raw bytes and a pixel count. TPixel32 and TPixel15 supply
 * the channel layout, so that one template can serve both. The routines do not check the row
 * length and rely on that clipping.
 */
#include "quaverly/playback/TBitmap64.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using TDrawRoutine = void (*)(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount,
                              const TDrawPosition64& APos, const void* AParam, uint8_t AFlags,
                              uint32_t AKey);
using TFillRoutine = void (*)(uint8_t* ADst, int32_t ACount, uint32_t AColour);

constexpr size_t kRandomTableSize = 8000;

// Bytes 0..99, drawn once per run from a clock-seeded generator; only the
// dissolve mode reads them.
const std::array<uint8_t, kRandomTableSize>& RandomTable() {
    // Built on first use and then unchanged, so redrawing the same raster with a higher threshold
    // keeps the pixels already shown and adds more.
    static const std::array<uint8_t, kRandomTableSize> table = [] {
        std::array<uint8_t, kRandomTableSize> t{};
        std::minstd_rand gen(static_cast<std::minstd_rand::result_type>(
            std::chrono::steady_clock::now().time_since_epoch().count()));
        for (uint8_t& b : t) b = static_cast<uint8_t>(gen() % 100);
        return t;
    }();
    return table;
}

int32_t BytesPerPixel(uint8_t AFormat) {
    static const int32_t sizes[] = {1, 2, 2, 3, 4};
    return AFormat < 5 ? sizes[AFormat] : 4;
}

// Little-endian pixels of N bytes.
template <int N>
uint32_t Load(const uint8_t* p) {
    // memcpy allows unaligned rows. Bytes above N stay 0, so a key can match a 24-bit pixel only
    // if its top byte is 0.
    uint32_t v = 0;
    std::memcpy(&v, p, N);
    return v;
}
template <int N>
void Store(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, N);
}

// 32-bit pixels: blue, green, red, unused. A written pixel's unused byte is 0.
struct TPixel32 {
    static constexpr int N = 4;
    static constexpr int32_t Max = 255;
    // Clears the bit that a right shift moves in from the next channel, so two halved pixels add
    // without a carry: 255 and 255 give 127 + 127 = 254.
    static constexpr uint32_t HalfMask = 0x7F7F7F;
    static int32_t R(uint32_t p) { return (p >> 16) & 255; }
    static int32_t G(uint32_t p) { return (p >> 8) & 255; }
    static int32_t B(uint32_t p) { return p & 255; }
    // Channels must already lie in 0..Max; a larger value would spill into its neighbour.
    static uint32_t Make(int32_t r, int32_t g, int32_t b) {
        return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
               static_cast<uint32_t>(b);
    }
};

// 15-bit pixels: red, green, blue in five bits each.
struct TPixel15 {
    static constexpr int N = 2;
    static constexpr int32_t Max = 31;
    static constexpr uint32_t HalfMask = 0x3DEF;
    static int32_t R(uint32_t p) { return (p >> 10) & 31; }
    static int32_t G(uint32_t p) { return (p >> 5) & 31; }
    static int32_t B(uint32_t p) { return p & 31; }
    static uint32_t Make(int32_t r, int32_t g, int32_t b) {
        return (static_cast<uint32_t>(r) << 10) | (static_cast<uint32_t>(g) << 5) |
               static_cast<uint32_t>(b);
    }
};

int32_t Clamp(int32_t AValue, int32_t AMax) {
    return AValue < 0 ? 0 : (AValue > AMax ? AMax : AValue);
}

// Applies AOp(source, destination, index) to each pixel, skipping source
// pixels equal to the key while it is in use.
template <class P, class Op>
void EachPixel(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount, uint8_t AFlags, uint32_t AKey,
               Op AOp) {
    const bool bKey = (AFlags & 1) != 0;
    for (int32_t i = 0; i < ACount; ++i) {
        uint32_t s = Load<P::N>(ASrc + i * P::N);
        // Skipped before the destination is touched. The whole loaded value is compared, so in
        // 32-bit pixels the unused byte has to match as well.
        if (bKey && s == AKey) continue;
        uint8_t* d = ADst + i * P::N;
        Store<P::N>(d, AOp(s, Load<P::N>(d), i));
    }
}

template <int N>
void DrawCopy(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount, const TDrawPosition64&,
              const void*, uint8_t AFlags, uint32_t AKey) {
    if ((AFlags & 1) == 0) {
        // memmove, because source and destination rows may overlap when a bitmap is drawn onto
        // itself.
        std::memmove(ADst, ASrc, static_cast<size_t>(ACount) * N);
        return;
    }
    for (int32_t i = 0; i < ACount; ++i)
        if (Load<N>(ASrc + i * N) != AKey) std::memcpy(ADst + i * N, ASrc + i * N, N);
}

template <class P>
void DrawHalfBlend(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount, const TDrawPosition64&,
                   const void*, uint8_t AFlags, uint32_t AKey) {
    EachPixel<P>(ASrc, ADst, ACount, AFlags, AKey, [](uint32_t s, uint32_t d, int32_t) {
        return ((s >> 1) & P::HalfMask) + ((d >> 1) & P::HalfMask);
    });
}

// A factor in 128ths; factors beyond 256 saturate every channel anyway.
int32_t Factor128(float AFactor) {
    // Written as a negated test so that NaN gives 0 too, like zero and negative factors.
    if (!(AFactor > 0)) return 0;
    // The cap keeps the sum in DrawBlend within 32 bits: 2 * 255 * 32768 = 16711680. A factor of
    // 0.5 gives 64.
    return AFactor >= 256.0f ? 32768 : static_cast<int32_t>(AFactor * 128);
}

template <class P>
void DrawBlend(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount, const TDrawPosition64&,
               const void* AParam, uint8_t AFlags, uint32_t AKey) {
    const auto* param = static_cast<const TBlendParam64*>(AParam);
    const int32_t fs = Factor128(param->SourceFactor);
    const int32_t fd = Factor128(param->DestinationFactor);
    EachPixel<P>(ASrc, ADst, ACount, AFlags, AKey, [fs, fd](uint32_t s, uint32_t d, int32_t) {
        auto mix = [fs, fd](int32_t a, int32_t b) {
            // With both factors 0.5, channels 200 and 100 give (200 * 64 + 100 * 64) >> 7 = 150;
            // sums past the maximum stop there.
            return std::min(P::Max, (a * fs + b * fd) >> 7);
        };
        return P::Make(mix(P::R(s), P::R(d)), mix(P::G(s), P::G(d)), mix(P::B(s), P::B(d)));
    });
}

template <class P>
void DrawPatternMask(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount,
                     const TDrawPosition64& APos, const void* AParam, uint8_t AFlags,
                     uint32_t AKey) {
    const auto* param = static_cast<const TPatternParam64*>(AParam);
    TBitmap64* pattern = param->Pattern;
    const int32_t w = pattern->Width();
    const int32_t h = pattern->Height();
    // An empty pattern would make the modulo below divide by zero; the row is left as it was.
    if (w <= 0 || h <= 0) return;
    // Row and column count from the unclipped origin, so clipping does not shift the tiling: drawn
    // at X 10 and clipped to 13, a pattern 8 wide starts at column 3.
    const uint8_t* row = pattern->GetScanLine((APos.Row - APos.Y) % h);
    if (row == nullptr) return;
    const int32_t nColumn = (APos.ClippedX - APos.X) % w;
    const uint8_t nThreshold = param->Threshold;
    EachPixel<P>(ASrc, ADst, ACount, AFlags, AKey, [&](uint32_t s, uint32_t d, int32_t i) {
        // One pattern byte decides each pixel. The test is strict, so threshold 255 draws nothing
        // and 0 draws wherever the byte is not 0.
        return row[(nColumn + i) % w] > nThreshold ? s : d;
    });
}

template <class P>
void DrawGrey(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount, const TDrawPosition64&,
              const void*, uint8_t AFlags, uint32_t AKey) {
    EachPixel<P>(ASrc, ADst, ACount, AFlags, AKey, [](uint32_t s, uint32_t, int32_t) {
        int32_t g = P::N == 4 ? (P::R(s) >> 1) + (P::G(s) >> 1) + (P::B(s) >> 7)
                              : (2 * P::R(s) + 2 * P::G(s) + 4 * P::B(s)) >> 3;
        return P::Make(g, g, g);
    });
}

// Lightens (AUp) or darkens each channel by its amount out of 255; results
// stay inside the channel's range.
template <class P, bool AUp>
void DrawShift(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount, const TDrawPosition64&,
               const void* AParam, uint8_t AFlags, uint32_t AKey) {
    const auto* param = static_cast<const TAmountParam64*>(AParam);
    EachPixel<P>(ASrc, ADst, ACount, AFlags, AKey, [param](uint32_t s, uint32_t, int32_t) {
        auto shift = [](int32_t c, int32_t k) {
            // Amounts are out of 255, while five-bit channels need 0..31: 255 / 8 = 31.
            if (P::N == 2) k /= 8;
            // Moves the channel by a share of its distance to the limit. For c 100 and k 128 at 32
            // bits, lightening gives 100 + 128 * 155 / 255 = 177 and darkening 100 - 100 * 128 /
            // 255 = 50.
            int32_t n = AUp ? c + k * (P::Max - c) / P::Max : c - c * k / P::Max;
            return Clamp(n, P::Max);
        };
        return P::Make(shift(P::R(s), param->Red), shift(P::G(s), param->Green),
                       shift(P::B(s), param->Blue));
    });
}

template <class P>
void DrawDissolve(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount, const TDrawPosition64& APos,
                  const void* AParam, uint8_t AFlags, uint32_t AKey) {
    // AParam points at a single threshold byte: 0 keeps the destination, and 100 or more draws
    // every pixel the key lets through, because table values end at 99.
    const uint8_t nThreshold = *static_cast<const uint8_t*>(AParam);
    const auto& table = RandomTable();
    // Read modulo the table's size, so rasters of any size stay inside it.
    const size_t nStart = table[static_cast<size_t>(APos.Row - APos.Y) % kRandomTableSize] +
                          static_cast<size_t>(APos.ClippedX - APos.X);
    EachPixel<P>(ASrc, ADst, ACount, AFlags, AKey, [&](uint32_t s, uint32_t d, int32_t i) {
        // The row's own table entry shifts where its reading starts, so that rows do not all
        // repeat one pattern of dots.
        return table[(nStart + static_cast<size_t>(i)) % kRandomTableSize] < nThreshold ? s : d;
    });
}

template <class P>
void DrawColourShade(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount, const TDrawPosition64&,
                     const void* AParam, uint8_t AFlags, uint32_t AKey) {
    // The source serves only as a mask here: where it equals the key the destination stays,
    // elsewhere the destination is shaded. Without a key there is no mask, so nothing is drawn.
    if ((AFlags & 1) == 0) return;
    const uint32_t nHalf = (*static_cast<const uint32_t*>(AParam) >> 1) & P::HalfMask;
    for (int32_t i = 0; i < ACount; ++i) {
        if (Load<P::N>(ASrc + i * P::N) == AKey) continue;
        uint8_t* d = ADst + i * P::N;
        Store<P::N>(d, nHalf + ((Load<P::N>(d) >> 1) & P::HalfMask));
    }
}

void DrawAxialBlend32(const uint8_t* ASrc, uint8_t* ADst, int32_t ACount,
                      const TDrawPosition64& APos, const void* AParam, uint8_t AFlags,
                      uint32_t AKey) {
    const auto* param = static_cast<const TAxialParam64*>(AParam);
    // A one-row source has no middle to fade to: its half height counts as one row.
    const int32_t h = std::max(1, APos.SourceHeight / 2);
    const int32_t r = APos.Row - APos.Y;
    const double p0 = param->Top, p1 = param->Middle, p2 = param->Bottom;
    // w is the destination's weight in 128ths, made from percentages: 100 * 1.28 = 128. With Top
    // 0, Middle 100 and a source 20 rows high, h is 10 and row 5 gets 100 / 10 * 5 * 1.28 = 64, an
    // even mix.
    int32_t w = r <= h ? static_cast<int32_t>(std::trunc((p1 - p0) / h * r * 1.28)) +
                             static_cast<int32_t>(std::trunc(p0 * 1.28))
                       : static_cast<int32_t>(std::trunc((p2 - p1) / h * (r - h) * 1.28)) +
                             static_cast<int32_t>(std::trunc(p1 * 1.28));
    // Percentages outside 0..100 would give one side a negative weight. 0 shows the source alone,
    // 128 leaves the destination's colours.
    w = Clamp(w, 128);
    EachPixel<TPixel32>(ASrc, ADst, ACount, AFlags, AKey, [w](uint32_t s, uint32_t d, int32_t) {
        auto mix = [w](int32_t a, int32_t b) {
            return std::min(255, (a * (128 - w) + b * w) >> 7);
        };
        return TPixel32::Make(mix(TPixel32::R(s), TPixel32::R(d)),
                              mix(TPixel32::G(s), TPixel32::G(d)),
                              mix(TPixel32::B(s), TPixel32::B(d)));
    });
}

template <int N>
void FillPlain(uint8_t* ADst, int32_t ACount, uint32_t AColour) {
    if (N == 4) {
        for (int32_t i = 0; i < ACount; ++i) Store<4>(ADst + i * 4, AColour);
        return;
    }
    for (int32_t i = 0; i < ACount; ++i) Store<N>(ADst + i * N, AColour);
}

template <class P>
void FillHalfBlend(uint8_t* ADst, int32_t ACount, uint32_t AColour) {
    const uint32_t nHalf = (AColour >> 1) & P::HalfMask;
    for (int32_t i = 0; i < ACount; ++i) {
        uint8_t* d = ADst + i * P::N;
        Store<P::N>(d, nHalf + ((Load<P::N>(d) >> 1) & P::HalfMask));
    }
}

const TDrawRoutine kCopyRoutines[5] = {DrawCopy<1>, DrawCopy<2>, DrawCopy<2>, DrawCopy<3>,
                                       DrawCopy<4>};
const TFillRoutine kFillRoutines[5] = {FillPlain<1>, FillPlain<2>, FillPlain<2>, FillPlain<3>,
                                       FillPlain<4>};

// Modes accepted by both setters. A mode valid here may still have no routine of its own for a
// format; SelectDraw and SelectFill then fall back to plain copying or filling.
bool IsValidMode(int32_t AMode) {
    switch (AMode) {
        case TBitmap64::dmCopy:
        case TBitmap64::dmHalfBlend:
        case TBitmap64::dmBlend:
        case TBitmap64::dmPatternMask:
        case TBitmap64::dmGrey:
        case TBitmap64::dmLighten:
        case TBitmap64::dmDarken:
        case TBitmap64::dmDissolve:
        case TBitmap64::dmColourShade:
        case TBitmap64::dmAxialBlend:
            return true;
        default:
            return false;
    }
}

template <class P>
TDrawRoutine OwnDrawRoutine(int32_t AMode) {
    switch (AMode) {
        case TBitmap64::dmHalfBlend:
            return DrawHalfBlend<P>;
        case TBitmap64::dmBlend:
            return DrawBlend<P>;
        case TBitmap64::dmPatternMask:
            return DrawPatternMask<P>;
        case TBitmap64::dmGrey:
            return DrawGrey<P>;
        case TBitmap64::dmLighten:
            return DrawShift<P, true>;
        case TBitmap64::dmDarken:
            return DrawShift<P, false>;
        case TBitmap64::dmDissolve:
            return DrawDissolve<P>;
        case TBitmap64::dmColourShade:
            return DrawColourShade<P>;
        case TBitmap64::dmAxialBlend:
            // The axial blend exists for 32-bit pixels only; null makes SelectDraw fall back to
            // copying.
            return P::N == 4 ? DrawAxialBlend32 : nullptr;
        default:
            return nullptr;
    }
}

// Copy, half blend and grey ignore their parameter; the other modes' own routines read it without
// a null test, so CheckDrawParam has to run first.
bool NeedsParam(int32_t AMode) {
    return AMode != TBitmap64::dmCopy && AMode != TBitmap64::dmHalfBlend &&
           AMode != TBitmap64::dmGrey;
}

// The routine table: a mode's own routine for 15 and 32 bits, copy otherwise.
TDrawRoutine SelectDraw(int32_t AMode, uint8_t AFormat) {
    TDrawRoutine p = nullptr;
    if (AFormat == TBitmap64::pf32) p = OwnDrawRoutine<TPixel32>(AMode);
    if (AFormat == TBitmap64::pf15) p = OwnDrawRoutine<TPixel15>(AMode);
    return p != nullptr ? p : kCopyRoutines[AFormat < 5 ? AFormat : 4];
}

TFillRoutine SelectFill(int32_t AMode, uint8_t AFormat) {
    // Only half blend has a fill of its own, at 32 and 15 bits; the other modes fill with the
    // plain colour.
    if (AMode == TBitmap64::dmHalfBlend && AFormat == TBitmap64::pf32)
        return FillHalfBlend<TPixel32>;
    if (AMode == TBitmap64::dmHalfBlend && AFormat == TBitmap64::pf15)
        return FillHalfBlend<TPixel15>;
    return kFillRoutines[AFormat < 5 ? AFormat : 4];
}

}  // namespace

void TBitmap64::SetClipRect(const TRect64& ARect) {
    TRect64 r;
    // Corners may come in any order and both edges are inclusive, so the limits are width - 1 and
    // height - 1: at width 100, 150..20 becomes 20..99. A rectangle outside the bitmap ends with
    // Left past Right or Top past Bottom, which draws nothing.
    r.Left = std::min(ARect.Left, ARect.Right);
    r.Right = std::max(ARect.Left, ARect.Right);
    r.Top = std::min(ARect.Top, ARect.Bottom);
    r.Bottom = std::max(ARect.Top, ARect.Bottom);
    r.Right = std::min(r.Right, m_nWidth - 1);
    r.Bottom = std::min(r.Bottom, m_nHeight - 1);
    r.Left = std::max(r.Left, 0);
    r.Top = std::max(r.Top, 0);
    m_ClipRect = r;
}

void TBitmap64::SetDrawMode(int32_t AMode) {
    if (!IsValidMode(AMode)) throw EGraph64("Unsupported draw mode!");
    m_nDrawMode = AMode;
}

void TBitmap64::SetFillMode(int32_t AMode) {
    if (!IsValidMode(AMode)) throw EGraph64("Unsupported fill mode!");
    m_nFillMode = AMode;
}

void TBitmap64::SetTransparentColor(uint32_t AColour, bool AInUse) {
    m_nTransparentColor = AColour;
    // Bit 0 is what the drawing routines test. The key belongs to this bitmap as a source: Draw
    // takes it from ASource, not from the target.
    m_nTransparentFlags = AInUse ? 1 : 0;
}

uint32_t TBitmap64::MakeColor(uint8_t ARed, uint8_t AGreen, uint8_t ABlue, uint8_t AAlpha) const {
    switch (m_nPixelFormat) {
        case pf8:
            return 255;
        case pf15:
            // The low bits of each byte are dropped: 255, 128, 0 gives 31, 16, 0, or 0x7E00.
            return ((ARed >> 3) << 10) | ((AGreen >> 3) << 5) | (ABlue >> 3);
        case pf16:
            return ((ARed >> 3) << 11) | ((AGreen >> 2) << 5) | (ABlue >> 3);
        case pf24:
        case pf32:
            return (uint32_t{AAlpha} << 24) | (uint32_t{ARed} << 16) | (uint32_t{AGreen} << 8) |
                   ABlue;
        default:
            throw EGraph64("Unsupported pixel format!");
    }
}

void TBitmap64::FillRect(const TRect64& ARect, uint32_t AColour) {
    const TFillRoutine fill = SelectFill(m_nFillMode, m_nPixelFormat);
    if (m_nWidth <= 0 || m_nHeight <= 0) return;
    const TRect64& clip = m_ClipRect;
    int32_t x1 = std::min(ARect.Left, ARect.Right);
    int32_t x2 = std::max(ARect.Left, ARect.Right);
    if (x2 < clip.Left || x1 > clip.Right) return;
    x1 = std::max(x1, clip.Left);
    x2 = std::min(x2, clip.Right);
    const int32_t nTop = std::max(std::min(ARect.Top, ARect.Bottom), clip.Top);
    const int32_t nBottom = std::min(std::max(ARect.Top, ARect.Bottom), clip.Bottom);
    const int32_t nBytes = BytesPerPixel(m_nPixelFormat);
    for (int32_t y = nTop; y <= nBottom; ++y)
        if (uint8_t* row = GetScanLine(y))
            fill(row + static_cast<ptrdiff_t>(x1) * nBytes, x2 - x1 + 1, AColour);
}

void TBitmap64::CheckDrawParam() const {
    if (!NeedsParam(m_nDrawMode)) return;
    // The pattern mode needs two pointers, the parameter and the bitmap inside it, since
    // DrawPatternMask follows both.
    const bool bMissing = m_pDrawParam == nullptr ||
                          (m_nDrawMode == dmPatternMask &&
                           static_cast<const TPatternParam64*>(m_pDrawParam)->Pattern == nullptr);
    if (!bMissing) return;
    if (m_nDrawMode == dmBlend)
        throw EGraph64(
            m_nPixelFormat == pf32
                ? "MoveMem_Blend_32 without SourceFactor and DestationFactor parameter!"
                : "MoveMem_Blend_15 without SourceFactor and DestationFactor parameter!");
    if (m_nDrawMode == dmAxialBlend) throw EGraph64("MoveMem_AxialBlend_32 without paramters!");
    throw EGraph64("Draw mode without its parameter!");
}

void TBitmap64::Draw(int32_t AX, int32_t AY, TBitmap64& ASource) {
    // Rows of another format have another length: reading them as ours would run past them.
    if (ASource.PixelFormat() != m_nPixelFormat) throw EGraph64("Source pixel format differs!");
    const TDrawRoutine routine = SelectDraw(m_nDrawMode, m_nPixelFormat);
    // Checked only when the mode has its own routine for this format; a copy in its place never
    // reads the parameter. It runs before the size tests, so a missing parameter throws even for
    // an empty source.
    if (routine != kCopyRoutines[m_nPixelFormat < 5 ? m_nPixelFormat : 4]) CheckDrawParam();
    const int32_t nSourceWidth = ASource.Width();
    const int32_t nSourceHeight = ASource.Height();
    if (m_nWidth <= 0 || m_nHeight <= 0 || nSourceWidth <= 0 || nSourceHeight <= 0) return;
    const TRect64& clip = m_ClipRect;
    // 64-bit, so that AX plus the source width cannot overflow near the ends of the 32-bit range.
    int64_t x = AX;
    int64_t y = AY;
    // A source that ends just before the clip passes this test, with x + nSourceWidth equal to
    // clip.Left; w then drops to 0 and the later check returns.
    if (x > clip.Right || x + nSourceWidth < clip.Left || y > clip.Bottom ||
        y + nSourceHeight < clip.Top)
        return;
    int64_t w = std::min<int64_t>(nSourceWidth, clip.Right - x + 1);
    int64_t h = std::min<int64_t>(nSourceHeight, clip.Bottom - y + 1);
    int64_t nSkipX = 0;
    int64_t nSkipY = 0;
    // Cuts the hidden left part off the source: AX -3 with a source 10 wide and clip 0..99 skips 3
    // columns, leaves w 7 and sets x to 0.
    if (x < clip.Left) {
        nSkipX = clip.Left - x;
        w -= nSkipX;
        x = clip.Left;
    }
    if (y < clip.Top) {
        nSkipY = clip.Top - y;
        h -= nSkipY;
        y = clip.Top;
    }
    if (w <= 0 || h <= 0) return;
    TDrawPosition64 pos;
    // X and Y stay unclipped, since the pattern, dissolve and axial modes measure from the
    // drawing's origin.
    pos.X = AX;
    pos.Y = AY;
    pos.ClippedX = static_cast<int32_t>(x);
    pos.SourceWidth = nSourceWidth;
    pos.SourceHeight = nSourceHeight;
    const int32_t nBytes = BytesPerPixel(m_nPixelFormat);
    for (int64_t r = 0; r < h; ++r) {
        const uint8_t* src = ASource.GetScanLine(static_cast<int32_t>(nSkipY + r));
        uint8_t* dst = GetScanLine(static_cast<int32_t>(y + r));
        // A row for which either bitmap gives no scan line is skipped; the others are still drawn.
        if (src == nullptr || dst == nullptr) continue;
        pos.Row = static_cast<int32_t>(y + r);
        routine(src + nSkipX * nBytes, dst + x * nBytes, static_cast<int32_t>(w), pos, m_pDrawParam,
                ASource.m_nTransparentFlags, ASource.m_nTransparentColor);
    }
}
