#pragma once
// The lyric of the song that plays: the ID tags and timed lines of an LRC
// file, the line at a play position and how long it lasts, shifting every
// time and writing the shifted lyric back, and the whole lyric drawn as one
// horizontal strip. Times are milliseconds and already include Offset.
// User-interface thread only; texts are GBK.

#include <cstdint>
#include <string>
#include <vector>

class TBitmap;

class Tlyric {
public:
    Tlyric() { Clear(); }

    void Clear();
    // At least one non-blank line was read.
    bool HasLyric() const { return !RawLines.empty(); }
    // A lyric is a few KiB; a larger file is no lyric and is not read.
    static constexpr int64_t kMaxFileBytes = 1 << 20;

    // Reads and parses the file; the caller clears first. False when the
    // file cannot be read or is larger than kMaxFileBytes (nothing is parsed
    // then; the size is logged).
    bool LoadFromFile(const std::string& AFileName);
    // The parse of LoadFromFile over a file's bytes.
    void LoadFromText(const std::string& AText);

    int32_t Count() const { return static_cast<int32_t>(Times.size()); }
    // The line playing at APosition: its index, or -1 before the first line.
    // A bisection: the display asks ten times a second.
    // A line found by the search that has no text answers " ".
    int32_t FindLine(int32_t APosition, std::string& AText) const;
    // FindLine's text, and the line's duration: up to the next line, up to
    // ASongLength for the last one, -1 before the first line.
    std::string GetLineAt(int32_t APosition, int32_t ASongLength, int32_t& ADuration) const;
    // Moves every line not at 0 by ADelta (never below 0) and adds ADelta to
    // Offset; a non-zero move is written back. False when that write fails.
    bool Shift(int32_t ADelta);
    // Writes the tags and the timed lines to FileName, through a temporary
    // file; false when it cannot.
    bool SaveToFile() const;
    // The timed lines' texts in time order, each ending in CR LF.
    std::string GetText() const;

    // Draws the header and every line from AStartX + width / 6 on, the line
    // at APosition in the highlight colour, in the bitmap's font at
    // AFontSize. Answers -1 when the current line starts left of x 25, 1 when
    // it runs past the right edge, else 0; without a current line the answer
    // of the previous call. The lines' widths are measured once per font and
    // lyric, and only the lines in view are drawn.
    int32_t DrawStrip(int32_t APosition, int32_t AStartX, TBitmap& ABitmap, uint32_t AHighlight,
                      uint32_t ANormal, uint32_t ABackground, int32_t AFontSize);
    // The start x that puts the line at APosition 150 pixels (plus a sixth of
    // the bitmap's width) from the left; 0 without such a line.
    int32_t GetScrollStart(int32_t APosition, TBitmap& ABitmap);

    std::string Title;
    std::string Artist;
    std::string Album;
    std::string By;
    int32_t Offset = 0;
    // Parallel, ascending by time.
    std::vector<int32_t> Times;
    std::vector<std::string> Lines;
    // The file's non-blank lines.
    std::vector<std::string> RawLines;
    std::string FileName;

private:
    std::string Header() const { return Title + "|" + Artist + "|" + Album + " "; }
    void ParseIDTags();
    void ParseTimeTags();
    // Measures the header and every line (with its two blanks) in the
    // bitmap's current font, unless that font measured them last.
    void MeasureFor(TBitmap& ABitmap);

    int32_t m_nStripCode = 0;
    // The header's width and, per line, the width of the lines before it
    // (one more entry: all of them), in the font named m_sMeasuredFont.
    std::string m_sMeasuredFont;
    int64_t m_nHeaderWidth = 0;
    std::vector<int64_t> m_LineStarts;
};
