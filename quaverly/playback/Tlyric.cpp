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

int32_t ClampInt32(int64_t AValue) {
    if (AValue > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (AValue < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(AValue);
}

// Lines end at CR, LF or CR LF; a last line without an end counts.
std::vector<std::string> SplitLines(const std::string& AText) {
    std::vector<std::string> lines;
    size_t nStart = 0;
    const size_t n = AText.size();
    for (size_t i = 0; i < n; ++i) {
        char ch = AText[i];
        if (ch != '\r' && ch != '\n') continue;
        lines.emplace_back(AText, nStart, i - nStart);
        if (ch == '\r' && i + 1 < n && AText[i + 1] == '\n') ++i;
        nStart = i + 1;
    }
    if (nStart < n) lines.emplace_back(AText, nStart, n - nStart);
    return lines;
}

// Blanks and control characters only.
bool IsBlankLine(const std::string& ALine) {
    for (char ch : ALine)
        if (static_cast<unsigned char>(ch) > ' ') return false;
    return true;
}

std::string JoinLines(const std::vector<std::string>& ALines) {
    std::string s;
    for (const std::string& line : ALines) {
        s += line;
        s += "\r\n";
    }
    return s;
}

// The value of the first "[<name>" tag closed by a "]" on its own line: the
// text up to that line's last "]". AOffsetRule: the value must start with a
// sign or a digit.
bool FindIDTag(const std::string& AText, const char* AName, bool AOffsetRule, std::string& AValue) {
    const size_t nName = std::strlen(AName);
    size_t nPos = 0;
    while ((nPos = AText.find(AName, nPos)) != std::string::npos) {
        const size_t nStart = nPos + nName;
        size_t nEnd = AText.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = AText.size();
        if (AOffsetRule &&
            (nStart >= nEnd || std::strchr("+-0123456789", AText[nStart]) == nullptr ||
             AText[nStart] == '\0')) {
            ++nPos;
            continue;
        }
        const size_t nMin = nStart + (AOffsetRule ? 1 : 0);
        size_t nClose = nEnd > nMin ? AText.rfind(']', nEnd - 1) : std::string::npos;
        if (nClose != std::string::npos && nClose >= nMin) {
            AValue.assign(AText, nStart, nClose - nStart);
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

// The text after the line's last "]", found a character at a time so that
// the second byte of a GBK character is never taken for the bracket (what a
// round trip through 16-bit characters did, at a lyric's start, line by line).
std::string TextAfterLastBracket(const std::string& ALine) {
    const auto* p = reinterpret_cast<const unsigned char*>(ALine.data());
    const size_t n = ALine.size();
    size_t nAfter = std::string::npos;
    for (size_t i = 0; i < n; i += kitholm::GbkCharLength(p + i, n - i))
        if (p[i] == ']') nAfter = i + 1;
    return nAfter == std::string::npos ? ALine : ALine.substr(nAfter);
}

bool IsDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

}  // namespace

void Tlyric::Clear() {
    Title.clear();
    Artist.clear();
    Album.clear();
    By.clear();
    FileName.clear();
    Offset = 0;
    Times.clear();
    Lines.clear();
    RawLines.clear();
    m_nStripCode = 0;
    m_sMeasuredFont.clear();
    m_LineStarts.clear();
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
    LoadFromText(text);
    return true;
}

void Tlyric::LoadFromText(const std::string& AText) {
    m_sMeasuredFont.clear();
    std::vector<std::string> kept;
    for (std::string& line : SplitLines(AText))
        if (!IsBlankLine(line)) kept.push_back(std::move(line));
    if (kept.size() == 1) {
        // The whole lyric on one line: every time tag starts a line of its own.
        const std::string& text = kept.front();
        std::string split;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == '[') {
                split += "\r\n";
                continue;
            }
            split += text[i];
        }
        RawLines = SplitLines(split);
    } else {
        RawLines = std::move(kept);
    }
    ParseIDTags();
    ParseTimeTags();
}

void Tlyric::ParseIDTags() {
    const std::string text = JoinLines(RawLines);
    FindIDTag(text, "[ar:", false, Artist);
    FindIDTag(text, "[ti:", false, Title);
    FindIDTag(text, "[al:", false, Album);
    FindIDTag(text, "[by:", false, By);
    std::string sOffset;
    Offset = 0;
    if (FindIDTag(text, "[offset:", true, sOffset) &&
        !ParseInt32(sOffset.data(), sOffset.data() + sOffset.size(), Offset))
        Offset = 0;
}

void Tlyric::ParseTimeTags() {
    Times.clear();
    Lines.clear();
    // (time, order read) of every tag, and the text of each tagged line.
    struct TTag {
        int32_t Time;
        uint32_t Order;
        uint32_t Text;
    };
    std::vector<TTag> tags;
    std::vector<std::string> texts;
    for (const std::string& line : RawLines) {
        const char* p = line.data();
        const size_t n = line.size();
        size_t nPos = 0;
        bool bTagged = false;
        // Every "[digits:digits-and-dots]" of the line, left to right.
        while ((nPos = line.find('[', nPos)) != std::string::npos) {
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
            int32_t nMinutesValue = 0;
            if (!ParseInt32(p + nMinutes, p + nMinutesEnd, nMinutesValue)) nMinutesValue = 0;
            double dSeconds = 0;
            auto [pEnd, ec] = std::from_chars(p + nSeconds, p + i, dSeconds);
            if (ec != std::errc() || pEnd != p + i || !std::isfinite(dSeconds)) dSeconds = 0;
            // Worked in doubles: tags of any size end up clamped, never wrapped.
            double dTime = nMinutesValue * 60000.0 + std::trunc(dSeconds * 1000.0) + Offset;
            int32_t nTime =
                dTime <= 0 ? 0 : static_cast<int32_t>(std::min<double>(dTime, kMaxTime));
            if (!bTagged) texts.push_back(TextAfterLastBracket(line));
            bTagged = true;
            tags.push_back({nTime, static_cast<uint32_t>(tags.size()),
                            static_cast<uint32_t>(texts.size() - 1)});
            nPos = i + 1;
        }
    }
    // Sorted once; among equal times the tag read later comes first.
    std::sort(tags.begin(), tags.end(), [](const TTag& a, const TTag& b) {
        return a.Time != b.Time ? a.Time < b.Time : a.Order > b.Order;
    });
    Times.reserve(tags.size());
    Lines.reserve(tags.size());
    for (const TTag& tag : tags) {
        Times.push_back(tag.Time);
        Lines.push_back(texts[tag.Text]);
    }
}

int32_t Tlyric::FindLine(int32_t APosition, std::string& AText) const {
    AText.clear();
    const int32_t nCount = Count();
    if (nCount == 0) return -1;
    if (APosition > Times.back()) {
        AText = Lines.back();
        return nCount - 1;
    }
    if (APosition < Times.front()) return -1;
    int32_t nLow = 0;
    int32_t nHigh = nCount;
    int32_t nFound = nCount - 1;
    while (nLow < nHigh) {
        int32_t nMiddle = nLow + (nHigh - nLow) / 2;
        if (APosition >= Times[nMiddle]) {
            // The last line has no successor to compare with.
            if (nMiddle >= nCount - 1 || APosition < Times[nMiddle + 1]) {
                nFound = nMiddle;
                break;
            }
            nLow = nMiddle + 1;
        } else {
            nHigh = nMiddle;
        }
    }
    AText = Lines[nFound].empty() ? std::string(" ") : Lines[nFound];
    return nFound;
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
    char buf[64];
    for (size_t i = 0; i < Times.size(); ++i) {
        int64_t t = int64_t{Times[i]} - Offset;
        if (Times[i] == 0 || t < 0) t = 0;
        std::snprintf(buf, sizeof buf, "[%.2lld:%.2lld.%.2lld]", static_cast<long long>(t / 60000),
                      static_cast<long long>(t % 60000 / 1000),
                      static_cast<long long>(t % 60000 % 1000 / 10));
        s += buf;
        s += Lines[i];
        s += "\r\n";
    }
    return kitholm::WriteFileAtomic(FileName, s.data(), s.size());
}

std::string Tlyric::GetText() const {
    return JoinLines(Lines);
}

void Tlyric::MeasureFor(TBitmap& ABitmap) {
    std::string sFont = ABitmap.FontKey();
    if (sFont == m_sMeasuredFont && m_LineStarts.size() == Lines.size() + 1) return;
    m_nHeaderWidth = ABitmap.TextWidth(Header());
    m_LineStarts.assign(1, 0);
    m_LineStarts.reserve(Lines.size() + 1);
    std::string s;
    for (const std::string& line : Lines) {
        s.assign(line).append("  ");
        m_LineStarts.push_back(m_LineStarts.back() + ABitmap.TextWidth(s));
    }
    m_sMeasuredFont = std::move(sFont);
}

int32_t Tlyric::DrawStrip(int32_t APosition, int32_t AStartX, TBitmap& ABitmap, uint32_t AHighlight,
                          uint32_t ANormal, uint32_t ABackground, int32_t AFontSize) {
    const int32_t nWidth = ABitmap.Width();
    ABitmap.FillRect(0, 0, nWidth, ABitmap.Height(), ABackground);
    ABitmap.SetFontSize(AFontSize);
    MeasureFor(ABitmap);
    const int64_t c = int64_t{AStartX} + nWidth / 6;
    if (c + m_nHeaderWidth > 0 && c <= nWidth)
        ABitmap.TextOut(static_cast<int32_t>(c), 5, Header(), ANormal);
    // Line i spans [base + m_LineStarts[i], base + m_LineStarts[i + 1]).
    const int64_t base = c + m_nHeaderWidth;
    std::string current;
    const int32_t nCurrent = FindLine(APosition, current);
    if (nCurrent >= 0) {
        const int64_t nStart = base + m_LineStarts[static_cast<size_t>(nCurrent)];
        const int64_t nEnd = base + m_LineStarts[static_cast<size_t>(nCurrent) + 1];
        m_nStripCode = 0;
        if (nStart < 25) m_nStripCode = -1;
        if (nEnd > nWidth) m_nStripCode = 1;
    }
    // The first line that ends right of 0, then on while they start in view.
    const size_t nFirst =
        static_cast<size_t>(std::upper_bound(m_LineStarts.begin() + 1, m_LineStarts.end(), -base) -
                            m_LineStarts.begin() - 1);
    std::string s;
    for (size_t i = nFirst; i < Lines.size(); ++i) {
        const int64_t x = base + m_LineStarts[i];
        if (x > nWidth) break;
        if (base + m_LineStarts[i + 1] <= 0) continue;
        s.assign(Lines[i]).append("  ");
        ABitmap.TextOut(static_cast<int32_t>(x), 5, s,
                        static_cast<int32_t>(i) == nCurrent ? AHighlight : ANormal);
    }
    return m_nStripCode;
}

int32_t Tlyric::GetScrollStart(int32_t APosition, TBitmap& ABitmap) {
    std::string current;
    const int32_t nCurrent = FindLine(APosition, current);
    if (nCurrent < 0) return 0;
    MeasureFor(ABitmap);
    return ClampInt32(150 - (m_nHeaderWidth + m_LineStarts[static_cast<size_t>(nCurrent)]));
}
