#include "quaverly/playback/Tlyric.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/platform/TBitmap.h"

namespace {

constexpr int64_t kMaxTime = std::numeric_limits<int32_t>::max();
// A text longer than this is measured and drawn in pieces of about this
// size: wider than any strip, short enough that a tick draws little.
constexpr size_t kPieceBytes = 256;
// The strip keeps where every this many lines start; a line's start is
// summed from there.
constexpr size_t kLinesPerBlock = 64;

int32_t ClampInt32(int64_t AValue) {
    if (AValue > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (AValue < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(AValue);
}

// Calls AOnLine(start, length) for every line of AText: lines end at CR, LF
// or CR LF; a last line without an end counts.
template <class OnLine>
void ForEachLine(std::string_view AText, OnLine AOnLine) {
    size_t nStart = 0;
    const size_t n = AText.size();
    for (size_t i = 0; i < n; ++i) {
        const char ch = AText[i];
        if (ch != '\r' && ch != '\n') continue;
        AOnLine(nStart, i - nStart);
        if (ch == '\r' && i + 1 < n && AText[i + 1] == '\n') ++i;
        nStart = i + 1;
    }
    if (nStart < n) AOnLine(nStart, n - nStart);
}

// Blanks and control characters only.
bool IsBlankLine(std::string_view ALine) {
    for (char ch : ALine)
        if (static_cast<unsigned char>(ch) > ' ') return false;
    return true;
}

// The value of the first "[<name>" tag closed by a "]" on its own line: the
// text up to that line's last "]". AOffsetRule: the value must start with a
// sign or a digit.
bool FindIDTag(std::string_view AText, const char* AName, bool AOffsetRule, std::string& AValue) {
    const size_t nName = std::strlen(AName);
    size_t nPos = 0;
    // The end of the line the last tag was on: the tags that fail the offset
    // rule share it, found once for all of them.
    size_t nEnd = 0;
    bool bEndKnown = false;
    while ((nPos = AText.find(AName, nPos)) != std::string_view::npos) {
        const size_t nStart = nPos + nName;
        if (!bEndKnown || nStart > nEnd) {
            nEnd = AText.find('\n', nStart);
            if (nEnd == std::string_view::npos) nEnd = AText.size();
            bEndKnown = true;
        }
        if (AOffsetRule &&
            (nStart >= nEnd || std::strchr("+-0123456789", AText[nStart]) == nullptr ||
             AText[nStart] == '\0')) {
            ++nPos;
            continue;
        }
        const size_t nMin = nStart + (AOffsetRule ? 1 : 0);
        // Only this line is searched: a search on into the lines before would
        // make many unclosed tags cost the square of the text.
        const size_t nClose =
            nEnd > nMin ? AText.substr(nMin, nEnd - nMin).rfind(']') : std::string_view::npos;
        if (nClose != std::string_view::npos) {
            AValue.assign(AText.substr(nStart, nMin + nClose - nStart));
            return true;
        }
        // No later tag on this line can close either.
        nPos = nEnd;
    }
    AValue.clear();
    return false;
}

bool ParseInt32(const char* ABegin, const char* AEnd, int32_t& AValue) {
    if (ABegin != AEnd && *ABegin == '+') ++ABegin;
    auto [p, ec] = std::from_chars(ABegin, AEnd, AValue);
    return ec == std::errc() && p == AEnd && ABegin != AEnd;
}

// Where the text after the line's last "]" starts (0 without one), found a
// character at a time so that the second byte of a GBK character is never
// taken for the bracket (what a round trip through 16-bit characters did, at
// a lyric's start, line by line).
size_t TextAfterLastBracket(std::string_view ALine) {
    const auto* p = reinterpret_cast<const unsigned char*>(ALine.data());
    const size_t n = ALine.size();
    size_t nAfter = 0;
    for (size_t i = 0; i < n; i += kitholm::GbkCharLength(p + i, n - i))
        if (p[i] == ']') nAfter = i + 1;
    return nAfter;
}

bool IsDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// Calls AOnTag(minutes, seconds) with the digits of every
// "[digits:digits-and-dots]" of the line, left to right.
template <class OnTag>
void ForEachTimeTag(std::string_view ALine, OnTag AOnTag) {
    const char* p = ALine.data();
    const size_t n = ALine.size();
    size_t nPos = 0;
    while ((nPos = ALine.find('[', nPos)) != std::string_view::npos) {
        size_t i = nPos + 1;
        const size_t nMinutes = i;
        while (i < n && IsDigit(p[i])) ++i;
        const size_t nMinutesEnd = i;
        if (i >= n || p[i] != ':') {
            ++nPos;
            continue;
        }
        const size_t nSeconds = ++i;
        while (i < n && (IsDigit(p[i]) || p[i] == '.')) ++i;
        if (i >= n || p[i] != ']') {
            ++nPos;
            continue;
        }
        AOnTag(ALine.substr(nMinutes, nMinutesEnd - nMinutes),
               ALine.substr(nSeconds, i - nSeconds));
        nPos = i + 1;
    }
}

// A tag's time plus AOffset, never below 0.
int32_t TagTime(std::string_view AMinutes, std::string_view ASeconds, int32_t AOffset) {
    int32_t nMinutes = 0;
    if (!ParseInt32(AMinutes.data(), AMinutes.data() + AMinutes.size(), nMinutes)) nMinutes = 0;
    double dSeconds = 0;
    const char* pEnd = ASeconds.data() + ASeconds.size();
    auto [p, ec] = std::from_chars(ASeconds.data(), pEnd, dSeconds);
    if (ec != std::errc() || p != pEnd || !std::isfinite(dSeconds)) dSeconds = 0;
    // Worked in doubles: tags of any size end up clamped, never wrapped.
    const double dTime = nMinutes * 60000.0 + std::trunc(dSeconds * 1000.0) + AOffset;
    return dTime <= 0 ? 0 : static_cast<int32_t>(std::min<double>(dTime, kMaxTime));
}

}  // namespace

void Tlyric::Clear() {
    Title.clear();
    Artist.clear();
    Album.clear();
    By.clear();
    FileName.clear();
    Offset = 0;
    RawText.clear();
    RawLineCount = 0;
    Texts.clear();
    Times.clear();
    Lines.clear();
    m_nStripCode = 0;
    m_sMeasuredFont.clear();
    m_BlockStarts.clear();
}

bool Tlyric::LoadFromFile(const std::string& AFileName) {
    FileName = AFileName;
    const int fd = kitholm::OpenFile(AFileName, O_RDONLY);
    if (fd < 0) return false;
    // Read to one byte past the limit: a file that grows meanwhile is refused too.
    std::string text;
    bool bRead = true;
    char buf[65536];
    while (bRead && static_cast<int64_t>(text.size()) <= kMaxFileBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bRead = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!bRead) return false;
    if (static_cast<int64_t>(text.size()) > kMaxFileBytes) {
        WriteLogFmt(1,
                    "(PM) Lyric file %s is larger than %lld bytes, not read <Tlyric.LoadFromFile>",
                    AFileName.c_str(), static_cast<long long>(kMaxFileBytes));
        return false;
    }
    SetRawText(text);
    // The file's bytes are not needed for the parse.
    std::string().swap(text);
    ParseIDTags();
    ParseTimeTags();
    return true;
}

void Tlyric::SetRawText(std::string_view AText) {
    m_sMeasuredFont.clear();
    RawText.clear();
    RawLineCount = 0;
    // Spans of RawText are 32-bit: a lyric is never near that.
    if (static_cast<int64_t>(AText.size()) > kMaxFileBytes) AText = AText.substr(0, kMaxFileBytes);
    auto append = [this](std::string_view ALine) {
        RawText.append(ALine).append("\r\n");
        ++RawLineCount;
    };
    size_t nBytes = 0, nOnlyStart = 0, nOnlyLength = 0;
    int32_t nKept = 0;
    ForEachLine(AText, [&](size_t AStart, size_t ALength) {
        if (IsBlankLine(AText.substr(AStart, ALength))) return;
        nBytes += ALength + 2;
        ++nKept;
        nOnlyStart = AStart;
        nOnlyLength = ALength;
    });
    if (nKept == 1) {
        // The whole lyric on one line: every time tag starts a line of its own.
        const std::string_view line = AText.substr(nOnlyStart, nOnlyLength);
        for (size_t i = 0; i + 1 < line.size(); ++i) nBytes += line[i] == ' ' && line[i + 1] == '[';
        RawText.reserve(nBytes);
        size_t nStart = 0;
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            if (line[i] != ' ' || line[i + 1] != '[') continue;
            append(line.substr(nStart, i - nStart));
            nStart = i + 1;
        }
        append(line.substr(nStart));
    } else {
        RawText.reserve(nBytes);
        ForEachLine(AText, [&](size_t AStart, size_t ALength) {
            const std::string_view line = AText.substr(AStart, ALength);
            if (!IsBlankLine(line)) append(line);
        });
    }
}

void Tlyric::ParseIDTags() {
    FindIDTag(RawText, "[ar:", false, Artist);
    FindIDTag(RawText, "[ti:", false, Title);
    FindIDTag(RawText, "[al:", false, Album);
    FindIDTag(RawText, "[by:", false, By);
    std::string sOffset;
    Offset = 0;
    if (FindIDTag(RawText, "[offset:", true, sOffset) &&
        !ParseInt32(sOffset.data(), sOffset.data() + sOffset.size(), Offset))
        Offset = 0;
}

template <class OnLine>
void Tlyric::ForEachRawLine(OnLine AOnLine) const {
    const std::string_view all(RawText);
    // RawText's lines hold no CR or LF of their own: each ends at its CR LF.
    for (size_t nLine = 0; nLine < all.size();) {
        const size_t nLineEnd = all.find('\r', nLine);
        AOnLine(nLine, all.substr(nLine, nLineEnd - nLine));
        nLine = nLineEnd + 2;
    }
}

void Tlyric::ParseTimeTags() {
    Texts.clear();
    Times.clear();
    Lines.clear();
    // Counted first, so that nothing below grows by doubling.
    size_t nTags = 0, nTexts = 0;
    ForEachRawLine([&](size_t, std::string_view ALine) {
        const size_t nBefore = nTags;
        ForEachTimeTag(ALine, [&](std::string_view, std::string_view) { ++nTags; });
        nTexts += nTags != nBefore;
    });
    // One key a tag, sorted once: the time above the order read, reversed,
    // so that among equal times the tag read later comes first. A line's
    // tags are read one after another: the text of a tag is found from the
    // first tag of each text.
    std::vector<uint64_t> keys;
    std::vector<uint32_t> firstTags;
    keys.reserve(nTags);
    firstTags.reserve(nTexts);
    Texts.reserve(nTexts);
    ForEachRawLine([&](size_t AStart, std::string_view ALine) {
        bool bTagged = false;
        ForEachTimeTag(ALine, [&](std::string_view AMinutes, std::string_view ASeconds) {
            if (!bTagged) {
                const size_t nText = TextAfterLastBracket(ALine);
                Texts.push_back({static_cast<uint32_t>(AStart + nText),
                                 static_cast<uint32_t>(ALine.size() - nText)});
                firstTags.push_back(static_cast<uint32_t>(keys.size()));
                bTagged = true;
            }
            const auto nTime = static_cast<uint32_t>(TagTime(AMinutes, ASeconds, Offset));
            keys.push_back(uint64_t{nTime} << 32 |
                           (0xFFFFFFFFu - static_cast<uint32_t>(keys.size())));
        });
    });
    std::sort(keys.begin(), keys.end());
    Times.reserve(nTags);
    Lines.reserve(nTags);
    for (uint64_t nKey : keys) {
        Times.push_back(static_cast<int32_t>(nKey >> 32));
        const uint32_t nOrder = 0xFFFFFFFFu - static_cast<uint32_t>(nKey);
        Lines.push_back(static_cast<uint32_t>(
            std::upper_bound(firstTags.begin(), firstTags.end(), nOrder) - firstTags.begin() - 1));
    }
}

int32_t Tlyric::FindIndex(int32_t APosition) const {
    const int32_t nCount = Count();
    if (nCount == 0) return -1;
    if (APosition > Times.back()) return nCount - 1;
    if (APosition < Times.front()) return -1;
    int32_t nLow = 0;
    int32_t nHigh = nCount;
    while (nLow < nHigh) {
        int32_t nMiddle = nLow + (nHigh - nLow) / 2;
        if (APosition >= Times[nMiddle]) {
            // The last line has no successor to compare with.
            if (nMiddle >= nCount - 1 || APosition < Times[nMiddle + 1]) return nMiddle;
            nLow = nMiddle + 1;
        } else {
            nHigh = nMiddle;
        }
    }
    return nCount - 1;
}

int32_t Tlyric::FindLine(int32_t APosition, std::string& AText) const {
    AText.clear();
    const int32_t n = FindIndex(APosition);
    if (n < 0) return -1;
    const std::string_view text = Line(n);
    // Past the last line's time its text comes as stored, empty or not.
    if (text.empty() && APosition <= Times.back())
        AText = " ";
    else
        AText.assign(text);
    return n;
}

std::string Tlyric::GetLineAt(int32_t APosition, int32_t ASongLength, int32_t& ADuration) const {
    std::string text;
    int32_t n = FindLine(APosition, text);
    if (n < 0)
        ADuration = -1;
    else if (n == Count() - 1)
        ADuration = ClampInt32(int64_t{ASongLength} - Times[n]);
    else
        ADuration = Times[n + 1] - Times[n];
    return text;
}

bool Tlyric::Shift(int32_t ADelta) {
    for (int32_t& t : Times) {
        if (t == 0) continue;
        int64_t n = int64_t{t} + ADelta;
        t = n <= 0 ? 0 : static_cast<int32_t>(std::min(n, kMaxTime));
    }
    Offset = ClampInt32(int64_t{Offset} + ADelta);
    return ADelta == 0 || SaveToFile();
}

bool Tlyric::SaveToFile() const {
    if (FileName.empty()) return false;
    std::string s;
    const std::pair<const char*, const std::string*> tags[] = {
        {"[ti:", &Title}, {"[ar:", &Artist}, {"[al:", &Album}, {"[by:", &By}};
    for (const auto& [name, value] : tags)
        if (!value->empty()) s += name + *value + "]\r\n";
    if (Offset != 0) s += "[offset:" + std::to_string(Offset) + "]\r\n";
    // Each tag is written as a line of its own, its text with it: a long
    // text under many tags would make a file far past what is read back.
    bool bFits = static_cast<int64_t>(s.size()) <= kMaxFileBytes;
    char buf[64];
    for (size_t i = 0; bFits && i < Times.size(); ++i) {
        int64_t t = int64_t{Times[i]} - Offset;
        if (Times[i] == 0 || t < 0) t = 0;
        const int nTag = std::snprintf(buf, sizeof buf, "[%.2lld:%.2lld.%.2lld]",
                                       static_cast<long long>(t / 60000),
                                       static_cast<long long>(t % 60000 / 1000),
                                       static_cast<long long>(t % 60000 % 1000 / 10));
        const std::string_view text = Line(static_cast<int32_t>(i));
        bFits = static_cast<int64_t>(s.size() + static_cast<size_t>(nTag) + text.size() + 2) <=
                kMaxFileBytes;
        if (!bFits) break;
        s.append(buf, static_cast<size_t>(nTag)).append(text).append("\r\n");
    }
    if (!bFits) {
        WriteLogFmt(1,
                    "(PM) Lyric file %s would be larger than %lld bytes, not written "
                    "<Tlyric.SaveToFile>",
                    FileName.c_str(), static_cast<long long>(kMaxFileBytes));
        return false;
    }
    return kitholm::WriteFileAtomic(FileName, s.data(), s.size());
}

std::string Tlyric::GetText() const {
    std::string s;
    for (int32_t i = 0; i < Count(); ++i) {
        const std::string_view text = Line(i);
        if (static_cast<int64_t>(s.size() + text.size() + 2) > kMaxFileBytes) break;
        s.append(text).append("\r\n");
    }
    return s;
}

int64_t Tlyric::MeasureText(TBitmap& ABitmap, std::string_view AText) {
    if (AText.size() <= kPieceBytes) return ABitmap.TextWidth(m_sScratch.assign(AText));
    const auto* p = reinterpret_cast<const unsigned char*>(AText.data());
    const size_t n = AText.size();
    int64_t nRight = 0;
    for (size_t nStart = 0; nStart < n;) {
        size_t nEnd = nStart;
        while (nEnd < n && nEnd - nStart < kPieceBytes)
            nEnd += kitholm::GbkCharLength(p + nEnd, n - nEnd);
        nRight += ABitmap.TextWidth(m_sScratch.assign(AText.substr(nStart, nEnd - nStart)));
        m_Pieces.push_back({static_cast<uint32_t>(nEnd), nRight});
        nStart = nEnd;
    }
    return nRight;
}

void Tlyric::MeasureFor(TBitmap& ABitmap) {
    std::string sFont = ABitmap.FontKey();
    if (sFont == m_sMeasuredFont && m_BlockStarts.size() == Lines.size() / kLinesPerBlock + 1)
        return;
    m_Pieces.clear();
    m_LongTexts.clear();
    m_sHeader = Header();
    m_nHeaderWidth = MeasureText(ABitmap, m_sHeader);
    m_nHeaderPieces = static_cast<uint32_t>(m_Pieces.size());
    m_nBlanksWidth = ABitmap.TextWidth("  ");
    // Each text once, however many tags show it.
    m_TextWidths.assign(Texts.size(), 0);
    for (uint32_t t = 0; t < Texts.size(); ++t) {
        const size_t nPieces = m_Pieces.size();
        m_TextWidths[t] = MeasureText(ABitmap, TextOf(t));
        if (m_Pieces.size() != nPieces) m_LongTexts.push_back({t, static_cast<uint32_t>(nPieces)});
    }
    m_BlockStarts.clear();
    m_BlockStarts.reserve(Lines.size() / kLinesPerBlock + 1);
    int64_t x = 0;
    for (size_t i = 0; i < Lines.size(); ++i) {
        if (i % kLinesPerBlock == 0) m_BlockStarts.push_back(x);
        x += LineWidth(i);
    }
    if (Lines.size() % kLinesPerBlock == 0) m_BlockStarts.push_back(x);
    m_sMeasuredFont = std::move(sFont);
}

int64_t Tlyric::LineWidth(size_t ALine) const {
    // At least a pixel, so that a tick walks no more lines than the strip is wide.
    return std::max<int64_t>(1, m_TextWidths[Lines[ALine]] + m_nBlanksWidth);
}

int64_t Tlyric::LineStart(size_t ALine) const {
    int64_t x = m_BlockStarts[ALine / kLinesPerBlock];
    for (size_t i = ALine / kLinesPerBlock * kLinesPerBlock; i < ALine; ++i) x += LineWidth(i);
    return x;
}

size_t Tlyric::FirstLineEndingAfter(int64_t AX) const {
    // From the last block that starts at or left of AX.
    const auto it = std::upper_bound(m_BlockStarts.begin(), m_BlockStarts.end(), AX);
    const size_t nBlock =
        it == m_BlockStarts.begin() ? 0 : static_cast<size_t>(it - m_BlockStarts.begin()) - 1;
    int64_t x = m_BlockStarts[nBlock];
    for (size_t i = nBlock * kLinesPerBlock; i < Lines.size(); ++i) {
        x += LineWidth(i);
        if (x > AX) return i;
    }
    return Lines.size();
}

void Tlyric::PiecesOf(uint32_t AText, const TPiece*& AFirst, const TPiece*& ALast) const {
    AFirst = ALast = nullptr;
    auto it = std::lower_bound(m_LongTexts.begin(), m_LongTexts.end(), AText,
                               [](const TLongText& a, uint32_t b) { return a.Text < b; });
    if (it == m_LongTexts.end() || it->Text != AText) return;
    const size_t nEnd = it + 1 == m_LongTexts.end() ? m_Pieces.size() : (it + 1)->FirstPiece;
    AFirst = m_Pieces.data() + it->FirstPiece;
    ALast = m_Pieces.data() + nEnd;
}

void Tlyric::DrawText(TBitmap& ABitmap, int64_t AX, std::string_view AText, int64_t AWidth,
                      const TPiece* AFirst, const TPiece* ALast, const char* ATail,
                      int64_t ATailWidth, uint32_t AColour) {
    const int32_t nWidth = ABitmap.Width();
    if (AX + AWidth + ATailWidth <= 0 || AX > nWidth) return;
    if (AFirst == ALast) {
        ABitmap.TextOut(ClampInt32(AX), 5, m_sScratch.assign(AText).append(ATail), AColour);
        return;
    }
    // From the first piece that ends right of 0 (the last one, for a tail
    // alone in view) while they start in view.
    const TPiece* it = std::upper_bound(
        AFirst, ALast, -AX,
        [](int64_t AValue, const TPiece& APiece) { return AValue < APiece.Right; });
    if (it == ALast) --it;
    for (; it != ALast; ++it) {
        const int64_t nLeft = AX + (it == AFirst ? 0 : (it - 1)->Right);
        if (nLeft > nWidth) break;
        const size_t nBegin = it == AFirst ? 0 : (it - 1)->End;
        m_sScratch.assign(AText.substr(nBegin, it->End - nBegin));
        if (it + 1 == ALast) m_sScratch.append(ATail);
        ABitmap.TextOut(ClampInt32(nLeft), 5, m_sScratch, AColour);
    }
}

int32_t Tlyric::DrawStrip(int32_t APosition, int32_t AStartX, TBitmap& ABitmap, uint32_t AHighlight,
                          uint32_t ANormal, uint32_t ABackground, int32_t AFontSize) {
    const int32_t nWidth = ABitmap.Width();
    ABitmap.FillRect(0, 0, nWidth, ABitmap.Height(), ABackground);
    ABitmap.SetFontSize(AFontSize);
    MeasureFor(ABitmap);
    const int64_t c = int64_t{AStartX} + nWidth / 6;
    DrawText(ABitmap, c, m_sHeader, m_nHeaderWidth, m_Pieces.data(),
             m_Pieces.data() + m_nHeaderPieces, "", 0, ANormal);
    const int64_t base = c + m_nHeaderWidth;
    const int32_t nCurrent = FindIndex(APosition);
    if (nCurrent >= 0) {
        const int64_t nStart = base + LineStart(static_cast<size_t>(nCurrent));
        const int64_t nEnd = nStart + LineWidth(static_cast<size_t>(nCurrent));
        m_nStripCode = 0;
        if (nStart < 25) m_nStripCode = -1;
        if (nEnd > nWidth) m_nStripCode = 1;
    }
    // The first line that ends right of 0, then on while they start in view.
    size_t i = FirstLineEndingAfter(-base);
    if (i >= Lines.size()) return m_nStripCode;
    for (int64_t x = base + LineStart(i); i < Lines.size() && x <= nWidth; x += LineWidth(i), ++i) {
        const uint32_t nText = Lines[i];
        const TPiece* first;
        const TPiece* last;
        PiecesOf(nText, first, last);
        DrawText(ABitmap, x, TextOf(nText), m_TextWidths[nText], first, last, "  ", m_nBlanksWidth,
                 static_cast<int32_t>(i) == nCurrent ? AHighlight : ANormal);
    }
    return m_nStripCode;
}

int32_t Tlyric::GetScrollStart(int32_t APosition, TBitmap& ABitmap) {
    const int32_t nCurrent = FindIndex(APosition);
    if (nCurrent < 0) return 0;
    MeasureFor(ABitmap);
    return ClampInt32(150 - (m_nHeaderWidth + LineStart(static_cast<size_t>(nCurrent))));
}

int32_t Tlyric::TextWidthAt(int32_t APosition, TBitmap& ABitmap) {
    const int32_t n = FindIndex(APosition);
    if (n < 0) return 0;
    const uint32_t nText = Lines[static_cast<size_t>(n)];
    // FindLine's " " for a line without text.
    if (Texts[nText].Length == 0) return APosition > Times.back() ? 0 : ABitmap.TextWidth(" ");
    MeasureFor(ABitmap);
    return ClampInt32(m_TextWidths[nText]);
}
