#pragma once
// The byte encodings of the category files: short texts (a length byte and up
// to 255 bytes), Booleans (0x09 true, 0x08 false) and tagged little-endian
// integers in their shortest form; the time texts of the song lists; and the
// batch that puts one idle turn's files in place. Plain C++, no state shared.

#include <cstdint>
#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"

class TCMFileWriter {
public:
    // Cut to the first 255 bytes.
    void WriteShortText(const std::string& AText);
    void WriteBool(bool AValue);
    // Tag 0x02 with one byte, 0x03 with two, 0x04 with four.
    void WriteInteger(int32_t AValue);
    void WriteBytes(const void* AData, size_t ALength);
    const std::string& Data() const { return m_sData; }

private:
    std::string m_sData;
};

// Every read is checked: past the end or on an unknown integer tag the reader
// fails and stays failed; the values read before stay valid.
class TCMFileReader {
public:
    TCMFileReader(const char* AData, size_t ALength) : m_pData(AData), m_nLength(ALength) {}
    // The reader keeps no copy: the data outlives it.
    explicit TCMFileReader(const std::string& AData) : TCMFileReader(AData.data(), AData.size()) {}
    explicit TCMFileReader(std::string&&) = delete;

    bool ReadShortText(std::string& AText);
    bool ReadBool(bool& AValue);
    bool ReadInteger(int32_t& AValue);
    bool ReadBytes(void* AData, size_t ALength);
    bool Failed() const { return m_bFailed; }
    bool AtEnd() const { return m_nPos == m_nLength; }

private:
    bool Take(size_t ALength, const char*& AData);
    const char* m_pData;
    size_t m_nLength;
    size_t m_nPos = 0;
    bool m_bFailed = false;
};

// "2006-12-25 14:30:05", whatever the locale.
std::string CMTimeToText(TDateTime ATime);
// Reads the written form and the regional forms of older lists: a date with
// "-", "/" or "." between its parts (the year first, or last as D.M.Y,
// M/D/Y or D-M-Y), then optionally a blank and H:mm or H:mm:ss. False for
// anything else.
bool CMTextToTime(const std::string& AText, TDateTime& ATime);
// The civil date and time of a date-time (seconds, not rounded up past 59).
void DecodeCMTime(TDateTime ATime, int32_t& AYear, int32_t& AMonth, int32_t& ADay, int32_t& AHour, int32_t& AMinute,
                  int32_t& ASecond);
TDateTime EncodeCMTime(int32_t AYear, int32_t AMonth, int32_t ADay, int32_t AHour, int32_t AMinute, int32_t ASecond);
// 1 Monday to 7 Sunday.
int32_t CMDayOfWeek(TDateTime ATime);

// A name cut to at most AMax bytes without splitting a double-byte character.
std::string CutGbkText(const std::string& AText, size_t AMax);

// The files of the category folder: the tree, the notes of the songs being
// downloaded again, and one song list per category, named by the 40
// upper-case hexadecimal digits of its path's SHA-1.
inline constexpr char kCMPersistentFile[] = "CMPersistent.dat";
inline constexpr char kCMReDownloadFile[] = "CMReDownload.dat";
bool IsCMFileName(const std::string& AName);
// Every file of the folder starts with these two short texts, which no
// reader compares.
inline constexpr char kCMMarker[] = "cpf888";
inline constexpr char kCMVersion[] = "1.0";

// A file of the batch that could not be written, renamed or deleted, or
// that was left as it was because another file of its turn failed.
struct TCMFileFailure {
    std::string Name;
    int Error = 0;  // errno
    // Not at fault itself: its turn was undone for another file's Error.
    bool WithTurn = false;
    // The saver's turn it belonged to (TCMFileSaver), 0 outside one.
    uint64_t Turn = 0;
};

// The files of one turn, put in place together: each is written to a fresh
// temporary beside it and synced on its own (never the whole file system,
// which a big download's writes would hold); once all are whole, a turn of
// more than one change notes them ("CMCommit.dat"); then each takes its
// place and the deletions follow. A process killed or a machine stopped at
// any moment leaves every file whole and the turn's files all old or, once
// FinishCutTurn has run at the next start, all new: a song filed into
// several lists is in each of them or in none. A file that cannot be
// written (a full disk) undoes its whole turn before anything takes a place.
class TCMFileBatch {
public:
    static constexpr char kCommitNote[] = "CMCommit.dat";

    explicit TCMFileBatch(std::string AFolder) : m_sFolder(std::move(AFolder)) {}
    // AName is a category file's name (IsCMFileName).
    void Put(const std::string& AName, std::string AData);
    void Delete(const std::string& AName);
    // False when a file could not be written or renamed; AFailed gets them
    // with their causes. A file that could not be written or synced, or the
    // note, undoes the turn: no file of it is replaced or deleted, its
    // temporaries go, and AFailed also names every other file of the turn
    // (WithTurn). A rename or deletion that fails once the note is down
    // (the disk failing, not full) leaves the rest of the turn in place.
    bool Commit(std::vector<TCMFileFailure>* AFailed = nullptr);
    // Bytes handed to the system by the commits of this batch.
    uint64_t BytesWritten() const { return m_nBytes; }

    // What a start found of a turn that was cut.
    struct TCutTurn {
        bool Noted = false;    // a note was there
        bool Damaged = false;  // it did not read: its turn was undone
        int32_t Finished = 0;  // files it put in place or deleted
        int32_t Removed = 0;   // temporaries of turns cut before their note
    };
    // Before the folder's files are read, with no turn under way: a turn cut
    // after its note is finished; the temporaries of any other, and the
    // "<name>.new" files earlier versions left, are removed (none is ever
    // read as a file of the folder: it may be cut).
    static TCutTurn FinishCutTurn(const std::string& AFolder);

private:
    std::string m_sFolder;
    std::vector<std::pair<std::string, std::string>> m_Puts;
    std::vector<std::string> m_Deletes;
    uint64_t m_nBytes = 0;
};
