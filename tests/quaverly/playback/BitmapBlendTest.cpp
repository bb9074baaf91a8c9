// The blending rasters over 32-bit memory bitmaps and Qt images of other formats.
#include <cstring>

#include <QImage>
#include <gtest/gtest.h>

#include "quaverly/platform/TMemoryBitmap.h"
#include "quaverly/platform/TQtBitmap.h"
#include "quaverly/playback/TScreen64.h"

namespace {

// A 32-bit raster of the given size, every pixel AColour.
struct TRaster {
    TRaster(int32_t AWidth, int32_t AHeight, uint32_t AColour) {
        Bitmap.SetSize(AWidth, AHeight);
        for (int32_t y = 0; y < AHeight; ++y)
            for (int32_t x = 0; x < AWidth; ++x) Set(x, y, AColour);
        // Assigned only after the bitmap has its size: a view goes on with what it took at Assign,
        // so one assigned before SetSize would not draw on the resized bitmap.
        View.Assign(&Bitmap);
    }
    // Goes by byte offset, four bytes to a pixel, and checks no bounds: AX and AY must lie inside
    // the bitmap. The memcpy reads the pixel whatever the alignment of the scan line.
    uint32_t At(int32_t AX, int32_t AY) {
        uint32_t v;
        std::memcpy(&v, Bitmap.ScanLine(AY) + 4 * AX, 4);
        return v;
    }
    void Set(int32_t AX, int32_t AY, uint32_t AValue) {
        std::memcpy(Bitmap.ScanLine(AY) + 4 * AX, &AValue, 4);
    }
    // Columns holding AValue in row AY.
    std::string Row(int32_t AY, uint32_t AValue) {
        // One string for the whole row, so a failed comparison shows at once which columns are
        // wrong.
        std::string s;
        for (int32_t x = 0; x < Bitmap.Width(); ++x) s += At(x, AY) == AValue ? 'x' : '.';
        return s;
    }
    // Declared before View, so it is destroyed after it: the view never outlives the bitmap it was
    // assigned.
    TMemoryBitmap Bitmap;
    TScreen64 View;
};

// Gives the message of the EGraph64 that AStep throws, or an empty string when it throws nothing.
// Another kind of exception passes through and fails the test.
std::string ErrorOf(const std::function<void()>& AStep) {
    try {
        AStep();
    } catch (const EGraph64& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(BitmapBlendTest, HalfBlendOfWhiteOverBlackIsHalfGreyInBothFormats) {
    TRaster dst(2, 1, 0xFF000000u), src(2, 1, 0x00FFFFFFu);
    dst.View.SetDrawMode(TBitmap64::dmHalfBlend);
    dst.View.Draw(0, 0, src.View);
    // Each channel is (255 + 0) / 2, rounded down to 127, or 7F. The destination's FF in the
    // unused byte is not carried into the result.
    EXPECT_EQ(dst.At(0, 0), 0x7F7F7Fu);

    TQtBitmap dst15(QImage(1, 1, QImage::Format_RGB555)),
        src15(QImage(1, 1, QImage::Format_RGB555));
    const uint16_t black = 0, white = 0x7FFF;
    // QImage leaves the pixels of a new image uninitialised, so both are written before the blend
    // reads them.
    std::memcpy(dst15.ScanLine(0), &black, 2);
    std::memcpy(src15.ScanLine(0), &white, 2);
    TScreen64 view15, srcView15;
    view15.Assign(&dst15);
    srcView15.Assign(&src15);
    EXPECT_EQ(view15.PixelFormat(), TBitmap64::pf15);
    // The 8-bit channels become five bits each: 31 in all three fills the low 15 bits and leaves
    // the top bit clear.
    EXPECT_EQ(view15.MakeColor(255, 255, 255), 0x7FFFu);
    view15.SetDrawMode(TBitmap64::dmHalfBlend);
    view15.Draw(0, 0, srcView15);
    uint16_t v;
    std::memcpy(&v, dst15.ScanLine(0), 2);
    // 31 / 2 rounds down to 15, and 15 << 10 | 15 << 5 | 15 is 0x3DEF.
    EXPECT_EQ(v, 0x3DEF);  // 15 in each channel
}

TEST(BitmapBlendTest, BlendWeighsSourceAndDestinationAndNeedsItsFactors) {
    struct Case {
        float Source, Destination;
        uint32_t Src, Dst, Expected;
    } cases[] = {
        {1.0f, 0.0f, 0xAB123456u, 0xFF654321u, 0x00123456u},  // a copy that clears the unused byte
        {0.5f, 0.5f, 0x00FFFFFFu, 0x00FFFFFFu, 0x00FFFFFFu},
        {0.5f, 0.5f, 0x00FF00FFu, 0x00000000u, 0x007F007Fu},
        {1.0f, 1.0f, 0x00C0C0C0u, 0x00C0C0C0u, 0x00FFFFFFu},   // capped at 255
        {-1.0f, 0.0f, 0x00FFFFFFu, 0x00101010u, 0x00000000u},  // a negative factor adds nothing
    };
    for (const Case& c : cases) {
        TRaster dst(1, 1, c.Dst), src(1, 1, c.Src);
        TBlendParam64 param{c.Source, c.Destination};
        dst.View.SetDrawMode(TBitmap64::dmBlend);
        dst.View.SetDrawParam(&param);
        dst.View.Draw(0, 0, src.View);
        // White on white at 0.5 each must stay FF: 127.5 + 127.5 is 255, while cutting each
        // product to 127 before adding would give 254. White over black alone is cut to 7F.
        EXPECT_EQ(dst.At(0, 0), c.Expected) << c.Source << "/" << c.Destination;
    }
    // Fresh views that were never given a parameter. Choosing a mode that needs one is accepted,
    // and the error comes only from Draw; an unknown mode is refused by SetDrawMode itself.
    TRaster dst(1, 1, 0), src(1, 1, 0);
    dst.View.SetDrawMode(TBitmap64::dmBlend);
    EXPECT_EQ(ErrorOf([&] { dst.View.Draw(0, 0, src.View); }),
              "Graph64: MoveMem_Blend_32 without SourceFactor and DestationFactor parameter!");
    dst.View.SetDrawMode(TBitmap64::dmAxialBlend);
    EXPECT_EQ(ErrorOf([&] { dst.View.Draw(0, 0, src.View); }),
              "Graph64: MoveMem_AxialBlend_32 without paramters!");
    EXPECT_EQ(ErrorOf([&] { dst.View.SetDrawMode(4); }), "Graph64: Unsupported draw mode!");
}

TEST(BitmapBlendTest, FillRectInAnyCornerOrderStaysInsideTheClip) {
    TRaster a(6, 3, 0), b(6, 3, 0);
    // Both corners belong to the rectangle: columns 1 to 3 and rows 0 to 1 are filled, so row 2
    // stays empty. The second raster gets the same corners swapped on both axes.
    a.View.FillRect({1, 0, 3, 1}, 0x123456);
    b.View.FillRect({3, 1, 1, 0}, 0x123456);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(a.Row(y, 0x123456), b.Row(y, 0x123456));
    EXPECT_EQ(a.Row(0, 0x123456), ".xxx..");
    EXPECT_EQ(a.Row(2, 0x123456), "......");

    // A rectangle that starts on the clip's last column fills that column only.
    TRaster c(6, 2, 0);
    c.View.SetClipRect({0, 0, 3, 1});
    c.View.FillRect({3, 0, 100, 100}, 0xFF);
    EXPECT_EQ(c.Row(0, 0xFF), "...x..");
    EXPECT_EQ(c.Row(1, 0xFF), "...x..");
    // Far beyond the raster on both sides, yet only clip columns 0 to 3 are filled. The bottom
    // edge 0 is inclusive, so row 0 is reached and row 1 is not.
    c.View.FillRect({-100000000, -5, 100000000, 0}, 0xAA);
    EXPECT_EQ(c.Row(0, 0xAA), "xxxx..");
    // The half-blend fill mixes with what is there.
    c.View.SetClipRect({0, 0, 1000, 1000});
    // The wider clip set just before is needed here: column 5 lay outside the old one, and the
    // one-pixel fill below would have changed nothing.
    c.View.SetFillMode(TBitmap64::dmHalfBlend);
    c.View.FillRect({5, 1, 5, 1}, 0xFFFFFF);
    EXPECT_EQ(c.At(5, 1), 0x7F7F7Fu);
}

TEST(BitmapBlendTest, DrawSkipsWhatFallsOutsideTheClip) {
    // A source whose column n holds the value n + 1.
    TRaster src(4, 2, 0);
    for (int x = 0; x < 4; ++x)
        src.Set(x, 0, static_cast<uint32_t>(x + 1)), src.Set(x, 1, 0x10u + x);

    TRaster dst(5, 3, 0xEE);
    // Two columns fall off the left, so source columns 2 and 3, holding 3 and 4, land on columns 0
    // and 1. Column 2 is past the source's end and keeps EE.
    dst.View.Draw(-2, 0, src.View);
    EXPECT_EQ(dst.At(0, 0), 3u);
    EXPECT_EQ(dst.At(1, 0), 4u);
    EXPECT_EQ(dst.At(2, 0), 0xEEu);
    EXPECT_EQ(dst.At(0, 1), 0x12u);

    TRaster right(5, 3, 0xEE);
    // Source row 1 lands on row 0, and only its columns 0 and 1 fit at 3 and 4, bringing 0x10 and
    // 0x11.
    right.View.Draw(3, -1, src.View);  // cut at the right edge and the top
    EXPECT_EQ(right.At(3, 0), 0x10u);
    EXPECT_EQ(right.At(4, 0), 0x11u);
    EXPECT_EQ(right.Row(1, 0xEE), "xxxxx");

    TRaster none(5, 3, 0xEE);
    // The clip's edges are inclusive, so it takes in columns 0 to 2 and a draw at column 3 is the
    // first to miss it.
    none.View.SetClipRect({0, 0, 2, 2});
    none.View.Draw(3, 0, src.View);   // beyond the right clip edge
    none.View.Draw(-4, 0, src.View);  // ends exactly at the left edge
    none.View.Draw(0, 3, src.View);   // below the raster
    for (int y = 0; y < 3; ++y) EXPECT_EQ(none.Row(y, 0xEE), "xxxxx");

    // A bitmap resized behind the view's back is left alone until assigned again.
    TRaster resized(5, 3, 0xEE);
    resized.Bitmap.SetSize(2, 2);
    resized.View.Draw(0, 0, src.View);
    // The source holds 1 at this place, so a 0 shows that nothing was drawn through the outdated
    // view.
    EXPECT_EQ(resized.At(0, 0), 0u);
    resized.View.Assign(&resized.Bitmap);
    resized.View.Draw(0, 0, src.View);
    EXPECT_EQ(resized.At(1, 1), 0x11u);
}

TEST(BitmapBlendTest, OnlyThirtyTwoAndFifteenBitBitmapsAreTaken) {
    TScreen64 view;
    EXPECT_EQ(ErrorOf([&] { view.Assign(nullptr); }), "Graph64: Can't assign NULL bitmap!");
    for (QImage::Format format :
         {QImage::Format_RGB888, QImage::Format_RGB16, QImage::Format_ARGB32,
          QImage::Format_Indexed8, QImage::Format_Mono}) {
        // The refused formats include RGB16, whose green has six bits, and ARGB32, which is 32
        // bits wide: the pixel's size alone does not decide.
        TQtBitmap bitmap(QImage(4, 4, format));
        TScreen64 refused;
        EXPECT_EQ(ErrorOf([&] { refused.Assign(&bitmap); }),
                  "Graph64: Sorry this pixel format isn't supported!")
            << format;
        EXPECT_FALSE(refused.Attached());
    }
    TQtBitmap rgb32(QImage(3, 2, QImage::Format_RGB32));
    view.Assign(&rgb32);
    EXPECT_TRUE(view.Attached());
    EXPECT_EQ(view.PixelFormat(), TBitmap64::pf32);
    // The clip after Assign is the whole bitmap with inclusive edges: 3 by 2 pixels end at column
    // 2 and row 1.
    EXPECT_EQ(view.ClipRect().Right, 2);
    EXPECT_EQ(view.ClipRect().Bottom, 1);
    // A view of another format is no source.
    TQtBitmap rgb555(QImage(3, 2, QImage::Format_RGB555));
    TScreen64 other;
    // Assigning the 15-bit image succeeds, so the error below comes from Draw comparing the two
    // views' formats.
    other.Assign(&rgb555);
    EXPECT_EQ(ErrorOf([&] { view.Draw(0, 0, other); }), "Graph64: Source pixel format differs!");
}

TEST(BitmapBlendTest, DissolveCopiesByThresholdOnRastersOfAnySize) {
    for (auto [w, h] : {std::pair{9000, 1}, std::pair{1, 8100}}) {
        TRaster src(w, h, 0xABCDEF), none(w, h, 0), all(w, h, 0);
        // The draw parameter is a pointer to a single byte here: 0 copies no pixel, 100 copies
        // every one.
        uint8_t nNone = 0, nAll = 100;
        none.View.SetDrawMode(TBitmap64::dmDissolve);
        none.View.SetDrawParam(&nNone);
        none.View.Draw(0, 0, src.View);
        all.View.SetDrawMode(TBitmap64::dmDissolve);
        all.View.SetDrawParam(&nAll);
        all.View.Draw(0, 0, src.View);
        // The far corner is the last pixel of both the wide and the tall raster, so a dissolve
        // that covered only part of a long side would show here.
        EXPECT_EQ(none.At(w - 1, h - 1), 0u);
        EXPECT_EQ(all.At(w - 1, h - 1), 0xABCDEFu);
        EXPECT_EQ(all.At(0, 0), 0xABCDEFu);
    }
}

TEST(BitmapBlendTest, EffectsChangeEachChannel) {
    TAmountParam64 full{255, 255, 255}, over{1000, 0, 0};
    uint32_t shade = 0xFFFFFF;
    TAxialParam64 axial{0, 100, 0};
    struct Case {
        int32_t Mode;
        const void* Param;
        uint32_t Src, Dst, Expected;
    } cases[] = {
        {TBitmap64::dmGrey, nullptr, 0x00C86432u, 0, 0x00969696u},  // 100 + 50 + 0
        {TBitmap64::dmLighten, &full, 0x00001080u, 0, 0x00FFFFFFu},
        {TBitmap64::dmLighten, &over, 0x00800000u, 0, 0x00FF0000u},  // more than 255 stops at white
        {TBitmap64::dmDarken, &full, 0x00FFFFFFu, 0x00123456u, 0x00000000u},
        {TBitmap64::dmDarken, &over, 0x00800000u, 0, 0x00000000u},
        {TBitmap64::dmColourShade, &shade, 0x00000001u, 0x00000000u, 0x007F7F7Fu},
        {TBitmap64::dmAxialBlend, &axial, 0x00FFFFFFu, 0x00000000u,
         0x00FFFFFFu},  // top row: all source
    };
    for (const Case& c : cases) {
        // The source is two rows tall over a destination of one, so the axial blend has a height
        // to run along while only its top row is drawn.
        TRaster dst(1, 1, c.Dst), src(1, 2, c.Src);
        // The key is on for the colour shade alone. Its source pixel, 1, differs from the key, so
        // it is shaded: white mixed evenly with black gives 7F.
        src.View.SetTransparentColor(0x00123456u, c.Mode == TBitmap64::dmColourShade);
        dst.View.SetDrawMode(c.Mode);
        dst.View.SetDrawParam(c.Param);
        dst.View.Draw(0, 0, src.View);
        EXPECT_EQ(dst.At(0, 0), c.Expected) << c.Mode;
    }
    // A key in use keeps the destination where the source holds it.
    TRaster dst(2, 1, 0x111111), src(2, 1, 0x222222);
    src.Set(1, 0, 0x00ABCDEF);
    src.View.SetTransparentColor(0x00222222u, true);
    // No draw mode was set, so this is a new view's plain copy. The first source pixel equals the
    // key and is skipped, the second differs and is copied.
    dst.View.Draw(0, 0, src.View);
    EXPECT_EQ(dst.At(0, 0), 0x111111u);
    EXPECT_EQ(dst.At(1, 0), 0xABCDEFu);
}
