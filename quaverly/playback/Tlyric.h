#pragma once
// The lyric of the song that plays: the ID tags and timed lines of an LRC
// file, the line at a play position and how long it lasts, shifting every
// time and writing the shifted lyric back, and the whole lyric drawn as one
// horizontal strip. Times are milliseconds and already include Offset.
// User-interface thread only; texts are GBK.
//
// A line's text is kept once in RawText however many time tags the line
// has, so a lyric takes a few times its file's size; texts of any length are
// measured and drawn a piece at a time, so a tick of the strip draws what is
// in view and no more.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TBitmap;

class Tlyric {
public:
    Tlyric() { Clear(); }

    void Clear();
    // At least one non-blank line was read.
    bool HasLyric() const { return RawLineCount > 0; }
    // A lyric is a few KiB; a larger file is no lyric and is not read, and
    // a shifted lyric that would write a larger one is not written.
    static constexpr int64_t kMaxFileBytes = 1 << 20;

    // Reads and parses the file; the caller clears first. False when the
    // file cannot be read or is larger than kMaxFileBytes (nothing is parsed
    // then; the size is logged).
    bool LoadFromFile(const std::string& AFileName);

    int32_t Count() const { return static_cast<int32_t>(Times.size()); }
    // The text of timed line AIndex (0 <= AIndex < Count()); valid until
    // the lyric is cleared or loaded again.
    std::string_view Line(int32_t AIndex) const {
        const TSpan& text = Texts[Lines[static_cast<size_t>(AIndex)]];
        return std::string_view(RawText).substr(text.Start, text.Length);
    }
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
    // file; false when it cannot, or when the file would be larger than
    // kMaxFileBytes (many tags of a long text; logged, the file is left).
    bool SaveToFile() const;
    // The timed lines' texts in time order, each ending in CR LF; lines
    // that would take it past kMaxFileBytes are left out.
    std::string GetText() const;

    // Draws the header and every line from AStartX + width / 6 on, the line
    // at APosition in the highlight colour, in the bitmap's font at
    // AFontSize. Answers -1 when the current line starts left of x 25, 1 when
    // it runs past the right edge, else 0; without a current line the answer
    // of the previous call. The texts' widths are measured once per font and
    // lyric, and only the lines (or pieces of a long line) in view are drawn.
    int32_t DrawStrip(int32_t APosition, int32_t AStartX, TBitmap& ABitmap, uint32_t AHighlight,
                      uint32_t ANormal, uint32_t ABackground, int32_t AFontSize);
    // The start x that puts the line at APosition 150 pixels (plus a sixth of
    // the bitmap's width) from the left; 0 without such a line.
    int32_t GetScrollStart(int32_t APosition, TBitmap& ABitmap);
    // The width of FindLine's text at APosition in the bitmap's current
    // font, from the widths the strip measured; 0 without a line.
    int32_t TextWidthAt(int32_t APosition, TBitmap& ABitmap);

    // A stretch of RawText.
    struct TSpan {
        uint32_t Start;
        uint32_t Length;
    };

    std::string Title;
    std::string Artist;
    std::string Album;
    std::string By;
    int32_t Offset = 0;
    // The file's non-blank lines, each ending in CR LF, and their number.
    std::string RawText;
    int32_t RawLineCount = 0;
    // The texts of the timed lines, one per line of RawText that has tags.
    std::vector<TSpan> Texts;
    // Parallel, ascending by time: each timed line's time and its text (an
    // index into Texts, shared by the tags of one line).
    std::vector<int32_t> Times;
    std::vector<uint32_t> Lines;
    std::string FileName;

private:
    // A piece of a text as measured: it ends at byte End of the text, Right
    // pixels from the text's start.
    struct TPiece {
        uint32_t End;
        int64_t Right;
    };
    // Where a long text's pieces start in m_Pieces; short texts have none.
    struct TLongText {
        uint32_t Text;
        uint32_t FirstPiece;
    };

    std::string Header() const { return Title + "|" + Artist + "|" + Album + " "; }
    std::string_view TextOf(uint32_t AText) const {
        return std::string_view(RawText).substr(Texts[AText].Start, Texts[AText].Length);
    }
    // RawText and RawLineCount from a file's bytes.
    void SetRawText(std::string_view AText);
    // Calls AOnLine(start, line) for each line of RawText.
    template <class OnLine>
    void ForEachRawLine(OnLine AOnLine) const;
    void ParseIDTags();
    void ParseTimeTags();
    // The index of the line at APosition, as FindLine finds it; -1 before the first.
    int32_t FindIndex(int32_t APosition) const;
    // Measures the header, the two blanks after each line and every text
    // once, unless the bitmap's current font measured them last.
    void MeasureFor(TBitmap& ABitmap);
    // Measures AText, a piece at a time when it is long (appended to
    // m_Pieces); its width.
    int64_t MeasureText(TBitmap& ABitmap, std::string_view AText);
    // Draws AText (whose pieces are [AFirst, ALast), none for a short
    // text), followed by ATail, from x AX: only the pieces in view.
    void DrawText(TBitmap& ABitmap, int64_t AX, std::string_view AText, int64_t AWidth,
                  const TPiece* AFirst, const TPiece* ALast, const char* ATail, int64_t ATailWidth,
                  uint32_t AColour);
    // The pieces of text AText, or an empty range.
    void PiecesOf(uint32_t AText, const TPiece*& AFirst, const TPiece*& ALast) const;
    // Measured: a line's width with its two blanks, where it starts, and the
    // first line that ends right of AX (Lines.size() for none).
    int64_t LineWidth(size_t ALine) const;
    int64_t LineStart(size_t ALine) const;
    size_t FirstLineEndingAfter(int64_t AX) const;

    int32_t m_nStripCode = 0;
    // What MeasureFor found, in the font named m_sMeasuredFont: the header,
    // its width and pieces, the blanks' width, each text's width and the
    // pieces of the long ones, and for every 64th line the width of the
    // lines before it (line 64 b starts at m_BlockStarts[b]).
    std::string m_sMeasuredFont;
    std::string m_sHeader;
    int64_t m_nHeaderWidth = 0;
    uint32_t m_nHeaderPieces = 0;  // the header's pieces lead m_Pieces
    int64_t m_nBlanksWidth = 0;
    std::vector<int64_t> m_TextWidths;
    std::vector<TPiece> m_Pieces;
    std::vector<TLongText> m_LongTexts;
    std::vector<int64_t> m_BlockStarts;
    std::string m_sScratch;
};
