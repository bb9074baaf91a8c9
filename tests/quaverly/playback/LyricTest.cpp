// Lyrics: parsing the LRC format, finding the line at a position, shifting
// and writing back, drawing the strip.
#include "quaverly/playback/Tlyric.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "quaverly/platform/TMemoryBitmap.h"
#include "support/HeapCount.h"
#include "support/LyricShapes.h"
#include "support/TempDir.h"

namespace {

std::string ReadAll(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The timed lines' texts, in time order.
std::vector<std::string> LinesOf(const Tlyric& ALyric) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < ALyric.Count(); ++i) lines.emplace_back(ALyric.Line(i));
    return lines;
}

class LyricTest : public ::testing::Test {
protected:
    // Writes the text to a file and loads it.
    void Load(const std::string& AText) {
        m_sFile = m_Dir / "song.lrc";
        std::ofstream(m_sFile, std::ios::binary) << AText;
        m_Lyric.Clear();
        ASSERT_TRUE(m_Lyric.LoadFromFile(m_sFile));
    }
    qvtest::TempDir m_Dir;
    std::string m_sFile;
    Tlyric m_Lyric;
};

}  // namespace

TEST_F(LyricTest, LineWithTwoTagsGivesTwoEntriesAndIsSavedAsTwoLines) {
    Load("[ti:Song]\r\n[ar:Singer]\r\n[00:12.50][01:30.00]la la\r\n[00:20.00]next\r\n");
    ASSERT_EQ(m_Lyric.Count(), 3);
    EXPECT_EQ(m_Lyric.Times, (std::vector<int32_t>{12500, 20000, 90000}));
    EXPECT_EQ(LinesOf(m_Lyric), (std::vector<std::string>{"la la", "next", "la la"}));
    EXPECT_EQ(m_Lyric.Title, "Song");
    EXPECT_EQ(m_Lyric.Artist, "Singer");
    EXPECT_EQ(m_Lyric.GetText(), "la la\r\nnext\r\nla la\r\n");
    ASSERT_TRUE(m_Lyric.SaveToFile());
    EXPECT_EQ(
        ReadAll(m_sFile),
        "[ti:Song]\r\n[ar:Singer]\r\n[00:12.50]la la\r\n[00:20.00]next\r\n[01:30.00]la la\r\n");
}

TEST_F(LyricTest, OffsetIsAddedOnReadingAndKeptApartOnWriting) {
    Load("[offset:500]\n[00:01.00]a\n");
    EXPECT_EQ(m_Lyric.Offset, 500);
    EXPECT_EQ(m_Lyric.Times, (std::vector<int32_t>{1500}));
    ASSERT_TRUE(m_Lyric.SaveToFile());
    EXPECT_EQ(ReadAll(m_sFile), "[offset:500]\r\n[00:01.00]a\r\n");

    // A signed offset, and one that is no number.
    Load("[offset:+250]\n[00:01.00]a\n");
    EXPECT_EQ(m_Lyric.Offset, 250);
    Load("[offset:-1500]\n[00:01.00]a\n[00:02.00]b\n");
    EXPECT_EQ(m_Lyric.Times, (std::vector<int32_t>{0, 500}));
    Load("[offset:5x]\n[00:01.00]a\n");
    EXPECT_EQ(m_Lyric.Offset, 0);

    // Offset tags without a number are passed over, on their line and the next.
    struct {
        const char* Text;
        int32_t Offset;
    } skipped[] = {
        {"[offset:[offset:-7]\n[00:01.00]a\n", -7},
        {"[offset:x\n[offset:x [offset:25]\n[00:01.00]a\n", 25},
        {"[offset:[offset:+3\n[offset:\n[offset:40]\n[00:01.00]a\n", 40},
        {"[00:01.00]a\n[offset:[offset:[offset:", 0},
    };
    for (const auto& c : skipped) {
        Load(c.Text);
        EXPECT_EQ(m_Lyric.Offset, c.Offset) << c.Text;
    }
}

TEST_F(LyricTest, IDTagValueRunsToTheLastBracketOfItsLine) {
    Load("[ti:A [live] version]\n\n  \n[al:]\n[00:01.00]x\n");
    EXPECT_EQ(m_Lyric.Title, "A [live] version");
    EXPECT_EQ(m_Lyric.Album, "");
    EXPECT_EQ(m_Lyric.By, "");
    // Blank lines are not kept.
    EXPECT_EQ(m_Lyric.RawLineCount, 3);
}

TEST_F(LyricTest, OneLineFileIsSplitAtEachTag) {
    Load("[00:01.00]a [00:02.00]b");
    ASSERT_EQ(m_Lyric.RawLineCount, 2);
    EXPECT_EQ(m_Lyric.Times, (std::vector<int32_t>{1000, 2000}));
    EXPECT_EQ(LinesOf(m_Lyric), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LyricTest, ShiftClampsAtZeroKeepsLinesAtZeroAndRewritesTheFile) {
    Load("[00:00.00]intro\n[00:01.00]a\n[00:05.00]b\n");
    ASSERT_TRUE(m_Lyric.Shift(-3000));
    EXPECT_EQ(m_Lyric.Times, (std::vector<int32_t>{0, 0, 2000}));
    EXPECT_EQ(m_Lyric.Offset, -3000);
    EXPECT_EQ(ReadAll(m_sFile),
              "[offset:-3000]\r\n[00:00.00]intro\r\n[00:00.00]a\r\n[00:05.00]b\r\n");
    // The rewritten file reads back to the same times.
    Load(ReadAll(m_sFile));
    EXPECT_EQ(m_Lyric.Times, (std::vector<int32_t>{0, 0, 2000}));

    ASSERT_TRUE(m_Lyric.Shift(3000));
    EXPECT_EQ(m_Lyric.Times, (std::vector<int32_t>{0, 0, 5000}));
    EXPECT_EQ(m_Lyric.Offset, 0);
    // Read back, the later of two lines at 0 comes first.
    EXPECT_EQ(ReadAll(m_sFile), "[00:00.00]a\r\n[00:00.00]intro\r\n[00:05.00]b\r\n");
}

TEST_F(LyricTest, GbkTrailByteThatLooksLikeABracketStaysInTheText) {
    // The second byte of this character is 0x5D, "]".
    const std::string text =
        "A\x93\x5d"
        "B";
    Load("[00:01.00]" + text + "\r\n[00:02.00][00:03.00]\x93\x5d\r\n");
    ASSERT_EQ(m_Lyric.Count(), 3);
    EXPECT_EQ(m_Lyric.Line(0), text);
    EXPECT_EQ(m_Lyric.Line(1), "\x93\x5d");
}

TEST_F(LyricTest, FindLineAroundTheFirstAndLastLines) {
    Load("[00:10.00]first\n[00:20.00]\n[00:30.00]last\n");
    struct Case {
        int32_t Position;
        int32_t Index;
        const char* Text;
    } cases[] = {
        {0, -1, ""},     {9999, -1, ""},  {10000, 0, "first"}, {19999, 0, "first"},
        {20000, 1, " "}, {29999, 1, " "}, {30000, 2, "last"},  {30001, 2, "last"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(m_Lyric.FindLine(c.Position, text), c.Index) << c.Position;
        EXPECT_EQ(text, c.Text) << c.Position;
    }
    int32_t nDuration = 0;
    EXPECT_EQ(m_Lyric.GetLineAt(15000, 60000, nDuration), "first");
    EXPECT_EQ(nDuration, 10000);
    m_Lyric.GetLineAt(35000, 60000, nDuration);
    EXPECT_EQ(nDuration, 30000);
    m_Lyric.GetLineAt(5000, 60000, nDuration);
    EXPECT_EQ(nDuration, -1);

    // An empty last line found past its time stays empty.
    Load("[00:10.00]a\n[00:20.00]\n");
    std::string text;
    EXPECT_EQ(m_Lyric.FindLine(25000, text), 1);
    EXPECT_EQ(text, "");
}

TEST_F(LyricTest, EqualTimesPutTheLaterLineFirstAndEveryPositionOfALongLyricIsFound) {
    Load("[00:05.00]one\n[00:05.00]two\n");
    EXPECT_EQ(LinesOf(m_Lyric), (std::vector<std::string>{"two", "one"}));

    std::string text;
    for (int i = 0; i < 400; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "[%02d:%02d.00]line %d\n", i / 60, i % 60, i);
        text += buf;
    }
    Load(text);
    ASSERT_EQ(m_Lyric.Count(), 400);
    for (int i = 0; i < 400; ++i) {
        std::string line;
        ASSERT_EQ(m_Lyric.FindLine(i * 1000 + 500, line), i);
        EXPECT_EQ(line, "line " + std::to_string(i));
    }
}

TEST_F(LyricTest, TagsOfAnySizeAreClampedAndOddTagsReadAsZero) {
    Load(
        "[99999999999:00.00]big\n[:1.5]short\n[00:1.2.3]dots\n[00:99999999999999999999]secs\n[x:1]"
        "no\n");
    EXPECT_EQ(m_Lyric.Times, (std::vector<int32_t>{0, 0, 1500, 2147483647}));
    EXPECT_EQ(LinesOf(m_Lyric), (std::vector<std::string>{"dots", "big", "short", "secs"}));
}

TEST_F(LyricTest, MissingFileLoadsNothing) {
    EXPECT_FALSE(m_Lyric.LoadFromFile(m_Dir / "none.lrc"));
    EXPECT_FALSE(m_Lyric.HasLyric());
}

TEST_F(LyricTest, FileOverOneMiBIsRefusedWithALogLine) {
    const std::string line = "[00:01.00]la la la la la la la la la la la la la la la la la la\r\n";
    struct {
        int64_t Size;
        bool Read;
    } const cases[] = {
        {Tlyric::kMaxFileBytes, true}, {Tlyric::kMaxFileBytes + 1, false}, {2 << 20, false}};
    qvtest::InstallLogCapture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        std::string text;
        while (static_cast<int64_t>(text.size()) + static_cast<int64_t>(line.size()) <= c.Size)
            text += line;
        text.append(static_cast<size_t>(c.Size) - text.size(), 'x');
        const std::string file = m_Dir / "big.lrc";
        std::ofstream(file, std::ios::binary) << text;
        m_Lyric.Clear();
        EXPECT_EQ(m_Lyric.LoadFromFile(file), c.Read);
        EXPECT_EQ(m_Lyric.HasLyric(), c.Read);
        EXPECT_EQ(m_Lyric.Count() > 0, c.Read);
        EXPECT_EQ(qvtest::LogHas("(PM) Lyric file " + file +
                                 " is larger than 1048576 bytes, not read "
                                 "<Tlyric.LoadFromFile>"),
                  !c.Read);
    }
    qvtest::RemoveLogCapture();
}

TEST_F(LyricTest, StripHighlightsTheCurrentLineAndSaysWhereItLies) {
    Load("[ti:T]\n[ar:A]\n[al:B]\n[00:01.00]aaaa\n[00:02.00]bbbb\n[00:03.00]cccc\n");
    TMemoryBitmap bitmap;
    bitmap.SetSize(120, 20);
    const uint32_t hl = 0x008000, normal = 0x0000FF, back = 0xFFFFFF;
    // Header "T|A|B " is 36 pixels, each line with its two blanks 36 more.
    EXPECT_EQ(m_Lyric.DrawStrip(2000, 0, bitmap, hl, normal, back, 12), 1);
    EXPECT_EQ(bitmap.Pixel(5, 5), back);
    EXPECT_EQ(bitmap.FontSize, 12);
    ASSERT_EQ(bitmap.Texts.size(), 3u);  // header, aaaa, bbbb; cccc starts past the edge
    EXPECT_EQ(bitmap.Texts[0].X, 20);
    EXPECT_EQ(bitmap.Texts[0].Text, "T|A|B ");
    EXPECT_EQ(bitmap.Texts[2].Text, "bbbb  ");
    EXPECT_EQ(bitmap.Texts[2].X, 92);
    EXPECT_EQ(bitmap.Texts[2].Colour, hl);
    EXPECT_EQ(bitmap.Texts[1].Colour, normal);
    EXPECT_EQ(m_Lyric.DrawStrip(2000, -80, bitmap, hl, normal, back, 12), -1);
    EXPECT_EQ(m_Lyric.DrawStrip(2000, -40, bitmap, hl, normal, back, 12), 0);
    // Before the first line nothing is current: the last answer stands.
    EXPECT_EQ(m_Lyric.DrawStrip(0, 200, bitmap, hl, normal, back, 12), 0);

    EXPECT_EQ(m_Lyric.GetScrollStart(2000, bitmap), 150 - 72);
    EXPECT_EQ(m_Lyric.GetScrollStart(0, bitmap), 0);
}

namespace {

// Counts what the strip measures and draws.
class TCountingBitmap : public TMemoryBitmap {
public:
    int32_t TextWidth(const std::string& AText) override {
        ++Measured;
        MeasuredBytes += static_cast<int64_t>(AText.size());
        return TMemoryBitmap::TextWidth(AText);
    }
    void TextOut(int32_t AX, int32_t AY, const std::string& AText, uint32_t AColour) override {
        DrawnBytes += static_cast<int64_t>(AText.size());
        TMemoryBitmap::TextOut(AX, AY, AText, AColour);
    }
    int Measured = 0;
    int64_t MeasuredBytes = 0;
    int64_t DrawnBytes = 0;
};

}  // namespace

TEST_F(LyricTest, StripOfALongLyricMeasuresOncePerFontAndDrawsOnlyTheLinesInView) {
    std::string text = "[ti:T]\n";
    for (int i = 0; i < 10000; ++i) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "[%02d:%02d.%02d]line %05d\n", i / 6000, i / 100 % 60,
                      i % 100, i);
        text += buf;
    }
    Load(text);
    ASSERT_EQ(m_Lyric.Count(), 10000);
    TCountingBitmap bitmap;
    bitmap.SetSize(600, 20);
    bitmap.SetFont("Kai", 12, true);
    // Line 5000 starts at 50 s; each line is "line 05000  ", 72 pixels.
    const int32_t x = m_Lyric.GetScrollStart(50000, bitmap);
    EXPECT_EQ(x, 150 - (6 * 4 + 5000 * 72));
    const int nFirst = bitmap.Measured;
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(m_Lyric.DrawStrip(50000, x - tick, bitmap, 1, 2, 3, 12), 0);
        // The current line 150 pixels and a sixth of the width in, its
        // neighbours around it, nothing past either edge.
        ASSERT_FALSE(bitmap.Texts.empty());
        EXPECT_LE(bitmap.Texts.size(), 10u);
        bool bCurrent = false;
        for (const auto& t : bitmap.Texts) {
            EXPECT_GT(t.X + 6 * static_cast<int32_t>(t.Text.size()), 0);
            EXPECT_LE(t.X, 600);
            if (t.Text != "line 05000  ") continue;
            bCurrent = true;
            EXPECT_EQ(t.X, 250 - tick);
            EXPECT_EQ(t.Colour, 1u);
        }
        EXPECT_TRUE(bCurrent);
    }
    EXPECT_EQ(bitmap.Measured, nFirst);
    // Another font measures again; so does another lyric.
    EXPECT_EQ(m_Lyric.DrawStrip(50000, x, bitmap, 1, 2, 3, 14), 0);
    EXPECT_EQ(bitmap.Measured, 2 * nFirst);
    Load("[ti:Other]\n[00:01.00]a\n");
    bitmap.Measured = 0;
    m_Lyric.DrawStrip(1000, 0, bitmap, 1, 2, 3, 14);
    EXPECT_EQ(bitmap.Measured, 3);  // the header, the blanks after a line, "a"
    ASSERT_EQ(bitmap.Texts.size(), 2u);
    EXPECT_EQ(bitmap.Texts[0].Text, "Other|| ");
    EXPECT_EQ(bitmap.Texts[1].X, 100 + 6 * 8);
}

// Lyrics of about 1 MiB in the shapes that once took gigabytes: loaded,
// drawn at three places and read whole, each takes a few times its size,
// has each text measured once, and a tick draws little more than the strip
// shows, however long a line is.
TEST_F(LyricTest, ALyricOfAnyShapeTakesAFewTimesItsSizeAndATickDrawsWhatIsInView) {
    for (const qvtest::TLyricShape& shape : qvtest::LyricShapes()) {
        SCOPED_TRACE(shape.Name);
        const int64_t nSize = static_cast<int64_t>(shape.Text.size());
        ASSERT_LE(nSize, Tlyric::kMaxFileBytes);
        const std::string file = m_Dir / "shape.lrc";
        std::ofstream(file, std::ios::binary) << shape.Text;
        m_Lyric.Clear();
        TCountingBitmap bitmap;
        bitmap.SetSize(600, 20);
        bitmap.SetFont("Kai", 12, true);
        int64_t nDrawnMost = 0, nPeak = 0;
        {
            qvtest::THeapCount heap;
            ASSERT_TRUE(m_Lyric.LoadFromFile(file));
            ASSERT_TRUE(m_Lyric.HasLyric());
            const int32_t nLast = m_Lyric.Count() > 0 ? m_Lyric.Times.back() : 0;
            for (int32_t nPosition : {0, nLast / 2, nLast}) {
                const int32_t x = m_Lyric.GetScrollStart(nPosition, bitmap);
                for (int32_t nTick = 0; nTick < 3; ++nTick) {
                    bitmap.DrawnBytes = 0;
                    m_Lyric.DrawStrip(nPosition, x + 250 * nTick, bitmap, 1, 2, 3, 12);
                    nDrawnMost = std::max(nDrawnMost, bitmap.DrawnBytes);
                }
                m_Lyric.TextWidthAt(nPosition, bitmap);
            }
            EXPECT_LE(static_cast<int64_t>(m_Lyric.GetText().size()), Tlyric::kMaxFileBytes);
            nPeak = heap.Peak();
        }
        EXPECT_LE(nPeak, 6 * nSize);
        EXPECT_LE(bitmap.MeasuredBytes, nSize);
        // 600 pixels at 6 a byte, and the pieces on either edge.
        EXPECT_LE(nDrawnMost, 2048);
    }
}

// Written back, each tag is a line with its text: 200 tags of a 6,000-byte
// text would make a file past what is ever read again. Such a shift moves
// the lyric on the screen and leaves the file as it is.
TEST_F(LyricTest, AShiftThatWouldWriteMoreThanIsReadBackLeavesTheFile) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "[00:%02d.%02d]", i / 100 + 1, i % 100);
        text += tag;
    }
    text += qvtest::LyricWords(6000) + "\r\n";
    Load(text);
    ASSERT_EQ(m_Lyric.Count(), 200);
    EXPECT_LE(static_cast<int64_t>(m_Lyric.GetText().size()), Tlyric::kMaxFileBytes);
    EXPECT_EQ(m_Lyric.GetText().substr(0, 6002), qvtest::LyricWords(6000) + "\r\n");

    qvtest::InstallLogCapture();
    EXPECT_FALSE(m_Lyric.Shift(3000));
    EXPECT_TRUE(qvtest::LogHas("(PM) Lyric file " + m_sFile +
                               " would be larger than 1048576 bytes, not written "
                               "<Tlyric.SaveToFile>"));
    qvtest::RemoveLogCapture();
    EXPECT_EQ(ReadAll(m_sFile), text);
    EXPECT_EQ(m_Lyric.Times.front(), 4000);
    EXPECT_EQ(m_Lyric.Offset, 3000);
}
