/*
 * Encodes and decodes the values of the category files, converts date-times to and from text, and
 * commits groups of files so that a cut turn can be completed later. The writer appends to one
 * string; the reader moves a position through a buffer it does not own, with Take holding the
 * bounds check and the failure flag. Commit writes temporaries, syncs them, writes a note,
 * renames, deletes and then removes the note, in that order. FinishCutTurn replays the same note,
 * so CommitNoteData and ReadCommitNote must change together. It sweeps leftover temporaries too,
 * so it has to run before a batch starts on that folder.
 */
#include "quaverly/category/CategoryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// Day 0 of a TDateTime is 1899-12-30, which makes 1970-01-01 day 25569. Subtracting it turns a
// TDateTime day into days since 1970; adding it goes back.
constexpr int64_t kDaysFrom1899To1970 = 25569;
constexpr int64_t kMSecsPerDay = 86400000;

bool IsLeap(int32_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month test stands before kDays[m - 1], so the short circuit keeps the index within 0 to 11.
// 2024-02-29 passes as 28 + 1; 2023-02-29 does not.
bool ValidDate(int32_t y, int32_t m, int32_t d) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 &&
           d <= kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

// Reads 1 to AMaxDigits digits; ADigits gets how many.
bool ReadNumber(const std::string& s, size_t& i, size_t AMaxDigits, int32_t& AValue, size_t& ADigits) {
    AValue = 0;
    ADigits = 0;
    // Reaching the digit limit ends the number without failing. With a limit of 4, "20061-01-01"
    // reads 2006 and the caller then meets "1" where it wants a separator. The callers ask for 4
    // digits at most, so the value cannot overflow.
    while (i < s.size() && kitholm::IsAsciiDigit(static_cast<unsigned char>(s[i])) && ADigits < AMaxDigits) {
        AValue = AValue * 10 + (s[i] - '0');
        ++i;
        ++ADigits;
    }
    return ADigits > 0;
}

}  // namespace

// ------------------------------------------------------------------ streams

void TCMFileWriter::WriteShortText(const std::string& AText) {
    const size_t n = AText.size() < 255 ? AText.size() : 255;
    // A length above 127 may turn negative as a char; ReadShortText gets it back through unsigned
    // char.
    m_sData.push_back(static_cast<char>(n));
    m_sData.append(AText, 0, n);
}

void TCMFileWriter::WriteBool(bool AValue) {
    m_sData.push_back(AValue ? '\x09' : '\x08');
}

// The range tests are signed: 100 goes out as 02 64, but 200 no longer fits a signed byte and
// becomes 03 C8 00. -1 is 02 FF.
void TCMFileWriter::WriteInteger(int32_t AValue) {
    size_t nBytes = 4;
    char cTag = '\x04';
    if (AValue >= -128 && AValue <= 127) {
        nBytes = 1;
        cTag = '\x02';
    } else if (AValue >= -32768 && AValue <= 32767) {
        nBytes = 2;
        cTag = '\x03';
    }
    m_sData.push_back(cTag);
    const uint32_t u = static_cast<uint32_t>(AValue);
    for (size_t i = 0; i < nBytes; ++i) m_sData.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void TCMFileWriter::WriteBytes(const void* AData, size_t ALength) {
    m_sData.append(static_cast<const char*>(AData), ALength);
}

bool TCMFileReader::Take(size_t ALength, const char*& AData) {
    // Compares against what is left instead of adding to m_nPos, so a huge length cannot wrap
    // round. The position never passes m_nLength, hence the subtraction cannot go below zero.
    if (m_bFailed || m_nLength - m_nPos < ALength) {
        m_bFailed = true;
        return false;
    }
    AData = m_pData + m_nPos;
    m_nPos += ALength;
    return true;
}

bool TCMFileReader::ReadShortText(std::string& AText) {
    const char* p = nullptr;
    if (!Take(1, p)) return false;
    const size_t n = static_cast<unsigned char>(*p);
    // When the text is cut short the length byte has been consumed already, but AText keeps its
    // old value and the reader is marked failed.
    if (!Take(n, p)) return false;
    AText.assign(p, n);
    return true;
}

bool TCMFileReader::ReadBool(bool& AValue) {
    const char* p = nullptr;
    if (!Take(1, p)) return false;
    // A byte other than 0x09 reads as false without failing the reader, unlike an unknown integer
    // tag.
    AValue = *p == '\x09';
    return true;
}

bool TCMFileReader::ReadInteger(int32_t& AValue) {
    const char* p = nullptr;
    if (!Take(1, p)) return false;
    size_t nBytes = 0;
    switch (*p) {
        case '\x02': nBytes = 1; break;
        case '\x03': nBytes = 2; break;
        case '\x04': nBytes = 4; break;
        default: m_bFailed = true; return false;
    }
    if (!Take(nBytes, p)) return false;
    uint32_t u = 0;
    // Rebuilds the value from the lowest byte up, so the result does not depend on the machine's
    // byte order. For 02 FF this gives 0xFF; bit 7 is set, so the next step fills the upper bits
    // and the result is -1.
    for (size_t i = 0; i < nBytes; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    // Sign-extend the short forms.
    if (nBytes < 4 && (u & (1u << (8 * nBytes - 1))) != 0) u |= ~((1u << (8 * nBytes)) - 1);
    AValue = static_cast<int32_t>(u);
    return true;
}

bool TCMFileReader::ReadBytes(void* AData, size_t ALength) {
    const char* p = nullptr;
    if (!Take(ALength, p)) return false;
    std::memcpy(AData, p, ALength);
    return true;
}

// -------------------------------------------------------------------- times

void DecodeCMTime(TDateTime ATime, int32_t& AYear, int32_t& AMonth, int32_t& ADay, int32_t& AHour, int32_t& AMinute,
                  int32_t& ASecond) {
    // Floor, not truncation, keeps the fraction at zero or above for times before day 0: -1.25
    // becomes day -2 and 0.75, which is 18:00.
    double dDays = std::floor(ATime);
    // Rounding to milliseconds absorbs the floating-point error of the fraction. Cutting straight
    // to seconds could turn 14:30:05 into 14:30:04.
    int64_t nMs = std::llround((ATime - dDays) * static_cast<double>(kMSecsPerDay));
    int64_t nDays = static_cast<int64_t>(dDays);
    // A fraction just under 1 can round up to 86400000 ms. That is midnight of the next day, and
    // without the carry the hour would come out as 24.
    if (nMs >= kMSecsPerDay) {
        nMs -= kMSecsPerDay;
        ++nDays;
    }
    int64_t nYear = 0;
    unsigned nMonth = 0, nDay = 0;
    CivilFromDays(nDays - kDaysFrom1899To1970, nYear, nMonth, nDay);
    AYear = static_cast<int32_t>(nYear);
    AMonth = static_cast<int32_t>(nMonth);
    ADay = static_cast<int32_t>(nDay);
    const int64_t nSecs = nMs / 1000;
    AHour = static_cast<int32_t>(nSecs / 3600);
    AMinute = static_cast<int32_t>(nSecs / 60 % 60);
    ASecond = static_cast<int32_t>(nSecs % 60);
}

// Does not check its parts; CMTextToTime validates them first. 1970-01-01 12:00:00 gives 25569.5.
// The time is added even to negative days, which matches the floor in DecodeCMTime.
TDateTime EncodeCMTime(int32_t AYear, int32_t AMonth, int32_t ADay, int32_t AHour, int32_t AMinute, int32_t ASecond) {
    const double dDays = static_cast<double>(DaysFromCivil(AYear, static_cast<unsigned>(AMonth),
                                                           static_cast<unsigned>(ADay)) + kDaysFrom1899To1970);
    return dDays + (AHour * 3600 + AMinute * 60 + ASecond) / 86400.0;
}

int32_t CMDayOfWeek(TDateTime ATime) {
    // 1899-12-30 was a Saturday.
    const int64_t nDays = static_cast<int64_t>(std::floor(ATime));
    // Day 0 has index 5 when Monday is 0. The second + 7 repairs the negative remainder of earlier
    // days: for day -6, (-6 + 5) % 7 is -1, which becomes 6, a Sunday.
    const int64_t n = ((nDays + 5) % 7 + 7) % 7;  // 0 Monday
    return static_cast<int32_t>(n) + 1;
}

std::string CMTimeToText(TDateTime ATime) {
    int32_t y, mo, d, h, mi, s;
    DecodeCMTime(ATime, y, mo, d, h, mi, s);
    char sz[64];
    std::snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return sz;
}

// ATime is written only on success. The text must be used up completely, so trailing characters
// make it fail.
bool CMTextToTime(const std::string& AText, TDateTime& ATime) {
    size_t i = 0;
    int32_t n[3];
    size_t nDigits[3];
    char cSeparator = '\0';
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (i >= AText.size()) return false;
            const char c = AText[i];
            if (k == 1 && c != '-' && c != '/' && c != '.') return false;
            if (k == 1) cSeparator = c;
            // The second separator must equal the first: "2006-12/25" is refused.
            if (c != cSeparator) return false;
            ++i;
        }
        if (!ReadNumber(AText, i, 4, n[k], nDigits[k])) return false;
    }
    int32_t y, m, d;
    // The number of digits, not the value, tells where the year is. "12/25/2006" has its four
    // digits last and a slash, so it is month 12, day 25; "25.12.2006" takes the day first. A date
    // with a two-digit year at both ends is refused.
    if (nDigits[0] == 4) {
        y = n[0], m = n[1], d = n[2];
    } else if (nDigits[2] == 4) {
        y = n[2];
        if (cSeparator == '/') {
            m = n[0], d = n[1];
        } else {
            d = n[0], m = n[1];
        }
    } else {
        return false;
    }
    if (!ValidDate(y, m, d)) return false;
    int32_t h = 0, mi = 0, s = 0;
    // A date alone means midnight. After a blank the hour may have one digit, but minutes and
    // seconds need two, so "9:05" passes and "9:5" fails.
    if (i < AText.size()) {
        if (AText[i] != ' ') return false;
        ++i;
        size_t nd = 0;
        if (!ReadNumber(AText, i, 2, h, nd)) return false;
        if (i >= AText.size() || AText[i] != ':') return false;
        ++i;
        if (!ReadNumber(AText, i, 2, mi, nd) || nd != 2) return false;
        if (i < AText.size()) {
            if (AText[i] != ':') return false;
            ++i;
            if (!ReadNumber(AText, i, 2, s, nd) || nd != 2) return false;
        }
        if (i != AText.size() || h > 23 || mi > 59 || s > 59) return false;
    }
    ATime = EncodeCMTime(y, m, d, h, mi, s);
    return true;
}

std::string CutGbkText(const std::string& AText, size_t AMax) {
    if (AText.size() <= AMax) return AText;
    size_t i = 0;
    while (i < AText.size()) {
        // A byte from 0x81 up takes the following byte with it; at the very end of the text it
        // counts alone. Cutting B0 A1 B0 A1 41 to 3 bytes keeps the first 2, since the second pair
        // would end at 4.
        const size_t nChar = static_cast<unsigned char>(AText[i]) >= 0x81 && i + 1 < AText.size() ? 2 : 1;
        if (i + nChar > AMax) break;
        i += nChar;
    }
    return AText.substr(0, i);
}

// ------------------------------------------------------------------- files

bool IsCMFileName(const std::string& AName) {
    // Lower-case digits and path separators do not pass. ReadCommitNote relies on this to keep the
    // names taken from a note inside the folder.
    if (AName == kCMPersistentFile || AName == kCMReDownloadFile) return true;
    return AName.size() == 40 && std::all_of(AName.begin(), AName.end(), [](char c) {
               return kitholm::IsAsciiDigit(static_cast<unsigned char>(c)) ||
                      (c >= 'A' && c <= 'F');
           });
}

// -------------------------------------------------------------------- batch

namespace {

// The note of a turn: marker, version, the count, then per file its name
// and the leaf of its temporary (empty: the file is deleted).
std::string CommitNoteData(const std::vector<std::pair<const std::string*, std::string>>& APuts,
                           const std::vector<std::string>& ADeletes) {
    TCMFileWriter writer;
    writer.WriteShortText(kCMMarker);
    writer.WriteShortText(kCMVersion);
    writer.WriteInteger(static_cast<int32_t>(APuts.size() + ADeletes.size()));
    for (const auto& [pName, sTemp] : APuts) {
        writer.WriteShortText(*pName);
        // Just the leaf is noted; FinishCutTurn joins it to the folder it is given.
        writer.WriteShortText(std::string(kitholm::PathFileName(sTemp)));
    }
    for (const std::string& sName : ADeletes) {
        writer.WriteShortText(sName);
        writer.WriteShortText(std::string());
    }
    return writer.Data();
}

// The note's files (name, temporary leaf or empty); false for a note that
// is damaged or names anything but a category file and its temporary.
bool ReadCommitNote(const std::string& AData,
                    std::vector<std::pair<std::string, std::string>>& AFiles) {
    TCMFileReader reader(AData);
    std::string sMarker, sVersion;
    int32_t nCount = 0;
    if (!reader.ReadShortText(sMarker) || !reader.ReadShortText(sVersion) ||
        !reader.ReadInteger(nCount) || nCount < 0)
        return false;
    // The count comes from the disk, so nothing is reserved by it: one that is too large simply
    // runs into the end of the data.
    for (int32_t i = 0; i < nCount; ++i) {
        std::string sName, sTemp;
        if (!reader.ReadShortText(sName) || !reader.ReadShortText(sTemp)) return false;
        if (!IsCMFileName(sName) || (!sTemp.empty() && !kitholm::IsTemporaryName(sTemp, sName)))
            return false;
        AFiles.emplace_back(std::move(sName), std::move(sTemp));
    }
    // Bytes left after the last entry make the note damaged too. On false, AFiles may hold the
    // entries read so far, and the caller must not use them.
    return reader.AtEnd();
}

bool IsRegularFile(const std::string& ANative) {
    // lstat does not follow a symbolic link, so a link does not count as a regular file.
    struct stat st {};
    return ::lstat(ANative.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Duplicate names are not merged. Renames follow the order of the calls, so the last Put of a name
// wins, and a name that is also deleted ends up deleted.
void TCMFileBatch::Put(const std::string& AName, std::string AData) {
    m_Puts.emplace_back(AName, std::move(AData));
}

void TCMFileBatch::Delete(const std::string& AName) {
    m_Deletes.push_back(AName);
}

bool TCMFileBatch::Commit(std::vector<TCMFileFailure>* AFailed) {
    const std::string sPrefix = kitholm::JoinPath(m_sFolder, "");
    const std::string sNote = sPrefix + kCommitNote;
    bool bOk = true;
    auto Fail = [&](const std::string& AName, int AError, bool AWithTurn = false) {
        bOk = false;
        if (AFailed != nullptr) AFailed->push_back({AName, AError, AWithTurn});
    };
    // Each file with its temporary (GBK path).
    std::vector<std::pair<const std::string*, std::string>> written;
    // The entries point at names inside m_Puts, which must therefore stay unchanged until the last
    // use of this list.
    written.reserve(m_Puts.size());
    // The file that could not be written or synced, and why: the lists of a
    // turn change together, so the rest of the turn is not put in place.
    const std::string* pFailed = nullptr;
    int nError = 0;
    for (const auto& [sName, sData] : m_Puts) {
        std::string sTemp = kitholm::WriteTemporaryFor(sPrefix + sName, sData.data(), sData.size());
        if (sTemp.empty()) {
            pFailed = &sName;
            // Taken at once, because a later call may overwrite errno.
            nError = errno;
            break;
        }
        // Counts the bytes even if the turn is undone afterwards; the note's own bytes are not
        // included.
        m_nBytes += sData.size();
        written.emplace_back(&sName, std::move(sTemp));
    }
    // Every new file is on the disk before any takes the place of an old one.
    for (auto it = written.begin(); pFailed == nullptr && it != written.end(); ++it) {
        if (!kitholm::SyncFile(it->second)) {
            pFailed = it->first;
            nError = errno;
        }
    }
    // A single rename or deletion either happened or did not, so it needs no note. From two
    // changes on, a stop between them would leave a mixture.
    const bool bNote = pFailed == nullptr && written.size() + m_Deletes.size() > 1;
    if (bNote) {
        const std::string sData = CommitNoteData(written, m_Deletes);
        // Without the note a cut turn could not be finished: none of it happens.
        if (!kitholm::WriteFileAtomic(sNote, sData.data(), sData.size())) {
            pFailed = &sNote;
            nError = errno;
        }
    }
    if (pFailed != nullptr) {
        // Nothing has been renamed yet, so removing the temporaries is enough to undo the turn.
        for (const auto& [pName, sTemp] : written) kitholm::DeleteFile(sTemp);
        if (pFailed == &sNote) Fail(kCommitNote, nError);
        // Compares addresses, not texts: just the entry pFailed points at is reported as the
        // cause. If the note failed, every file is marked WithTurn.
        for (const auto& [sName, sData] : m_Puts) Fail(sName, nError, &sName != pFailed);
        for (const std::string& sName : m_Deletes) Fail(sName, nError, true);
        m_Puts.clear();
        m_Deletes.clear();
        return false;
    }
    for (const auto& [pName, sTemp] : written) {
        if (!kitholm::RenameReplace(sTemp, sPrefix + *pName)) {
            const int nRenameError = errno;
            kitholm::DeleteFile(sTemp);
            Fail(*pName, nRenameError);
        }
    }
    for (const std::string& sName : m_Deletes) {
        // A file that is already gone is what the deletion wanted, so ENOENT is no failure.
        if (!kitholm::DeleteFile(sPrefix + sName) && errno != ENOENT) Fail(sName, errno);
    }
    // The renames and deletions must be durable before the note goes. Otherwise a stop could lose
    // both a rename and the note that would repeat it.
    if (!written.empty() || !m_Deletes.empty()) kitholm::SyncFolderOf(sNote);
    if (bNote && kitholm::DeleteFile(sNote)) {
        // Gone for good before the next turn's temporaries can stand at names it lists.
        kitholm::SyncFolderOf(sNote);
    }
    m_Puts.clear();
    m_Deletes.clear();
    return bOk;
}

TCMFileBatch::TCutTurn TCMFileBatch::FinishCutTurn(const std::string& AFolder) {
    TCutTurn result;
    const std::string sPrefix = kitholm::JoinPath(AFolder, "");
    const std::string sNote = sPrefix + kCommitNote;
    const std::string sNativePrefix = kitholm::NativePath(sPrefix);
    // The note is handled before the sweep at the end, which would otherwise remove the
    // temporaries that the note still needs.
    if (IsRegularFile(kitholm::NativePath(sNote))) {
        result.Noted = true;
        std::string sData;
        std::vector<std::pair<std::string, std::string>> files;
        // The note is written whole through its own temporary: one that does
        // not read is no note of this program's, and its turn is undone.
        if (!kitholm::ReadWholeFile(sNote, &sData) || !ReadCommitNote(sData, files)) {
            result.Damaged = true;
        } else {
            // Replaying can be repeated after another stop. If A was renamed before the cut and B
            // was not, A's temporary is missing and A is skipped, B is renamed, and Finished is 1.
            for (const auto& [sName, sTemp] : files) {
                const std::string sTarget = sNativePrefix + sName;
                if (sTemp.empty()) {
                    if (::unlink(sTarget.c_str()) == 0) ++result.Finished;
                } else if (IsRegularFile(sNativePrefix + sTemp) &&
                           ::rename((sNativePrefix + sTemp).c_str(), sTarget.c_str()) == 0) {
                    ++result.Finished;
                }
            }
            kitholm::SyncFolderOf(sNote);
        }
        if (kitholm::DeleteFile(sNote)) kitholm::SyncFolderOf(sNote);
    }
    // Earlier versions wrote "<name>.new" and left it where a turn was cut.
    result.Removed = kitholm::RemoveTemporariesIn(sPrefix, [](std::string_view AName) {
        // The part before ".new" must itself be a category file name: "CMPersistent.dat.new"
        // matches, "other.new" does not.
        return AName.size() > 4 && AName.substr(AName.size() - 4) == ".new" &&
               IsCMFileName(std::string(AName.substr(0, AName.size() - 4)));
    });
    return result;
}
