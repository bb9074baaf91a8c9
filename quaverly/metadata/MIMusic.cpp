/*
 * Describes a song as a metadata item: its properties, where its song and lyric files go, and the
 * values derived from a finished download. TMIMusicDefine builds file names and folders from
 * singer, song and the settings' rules. TMIMusic fills in format, creation stamp and access count
 * once the song file is finished (State 2), and adopts a lyric lying beside it. An empty
 * CreateTime or AccessTimes means not yet set: a restore or a new download empties them, and
 * AfterLoad or BeforeSave fills them again.
 */
#include "quaverly/metadata/MIMusic.h"

#include <charconv>
#include <cstdio>

#include "quaverly/metadata/MetaInfoHost.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// Each of these names both a property and an attached file, so the two uses must stay the same.
const char* const kSong = "SongDownloadURL";
const char* const kLyric = "LyricDownloadURL";

// For ASCII text such as extensions only: the second byte of a GBK character can lie in a-z and
// would be changed.
std::string UpperAscii(std::string AText) {
    for (char& c : AText)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return AText;
}

std::string ExtWithDot(const std::string& AName) {
    // A drive's ':' ends a name too.
    const std::string_view ext = kitholm::PathExtension(AName);
    return ext.find(':') == std::string_view::npos ? std::string(ext) : std::string();
}

// Gives 14 digits such as 20240131235959, the form TimeStampToDateTime and FormatTimeStampText
// expect.
std::string CreationStamp(const std::string& APath) {
    return FormatFileCreationTime("%Y%m%d%H%M%S", APath);
}

// The whole text must be a number: "12a" fails because parsing stops before the end, and a value
// beyond 32 bits fails too. from_chars takes no plus sign, so one is skipped first and "+7" gives
// 7.
bool ParseInt(const std::string& AText, int32_t& AValue) {
    const char* first = AText.data();
    const char* last = first + AText.size();
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, AValue);
    return !AText.empty() && ec == std::errc() && end == last;
}

bool IsLeap(int32_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

const TMIMusicSettings kDefaultSettings;

}  // namespace

std::string CutAtFirstDelimiter(const std::string& AText, const std::string& ADelimiters) {
    // A delimiter is a character: the second byte of a GBK one (0x5C in 淺) is none.
    const auto* p = reinterpret_cast<const unsigned char*>(AText.data());
    // Steps by whole characters and tests only those of one byte. With "/" as delimiter "A/B"
    // gives "A", and a text that starts with it gives an empty string.
    for (size_t i = 0, n = 1; i < AText.size(); i += n) {
        n = kitholm::GbkCharLength(p + i, AText.size() - i);
        if (n == 1 && ADelimiters.find(AText[i]) != std::string::npos) return AText.substr(0, i);
    }
    return AText;
}

// Text that is not a valid stamp gives the current time, not an error, so a caller cannot tell the
// two apart.
TDateTime TimeStampToDateTime(const std::string& AText) {
    if (AText.size() != 14) return NowDateTime();
    int32_t parts[6];
    const size_t at[6] = {0, 4, 6, 8, 10, 12};
    const size_t len[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i)
        if (!ParseInt(AText.substr(at[i], len[i]), parts[i])) return NowDateTime();
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int32_t y = parts[0], m = parts[1], d = parts[2];
    if (y < 1 || m < 1 || m > 12 || d < 1) return NowDateTime();
    // February gets its 29th day in leap years only: 20240229 passes, 20230229 gives the current
    // time.
    if (d > kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0)) return NowDateTime();
    if (parts[3] < 0 || parts[3] > 23 || parts[4] < 0 || parts[4] > 59 || parts[5] < 0 ||
        parts[5] > 59)
        return NowDateTime();
    // The whole part counts days and the fraction is the time of day: 060000 adds 21600 / 86400 =
    // 0.25.
    double days = static_cast<double>(DaysFromCivil(y, m, d) + 25569);
    return days + (parts[3] * 3600 + parts[4] * 60 + parts[5]) / 86400.0;
}

// Only the length is checked, not the digits: 20240131235959 becomes "2024/01/31 23:59:59", and
// any other length gives an empty text.
std::string FormatTimeStampText(const std::string& AText) {
    if (AText.size() != 14) return std::string();
    return AText.substr(0, 4) + "/" + AText.substr(4, 2) + "/" + AText.substr(6, 2) + " " +
           AText.substr(8, 2) + ":" + AText.substr(10, 2) + ":" + AText.substr(12, 2);
}

// A name of nothing but dots could mean the current or parent directory, so each dot becomes its
// hex code: ".." gives "2e2e". An empty name stays empty.
std::string MakeMusicFileNameSafe(const std::string& AText) {
    std::string safe = MakeFileNameSafe(AText);
    if (safe.empty() || safe.find_first_not_of('.') != std::string::npos) return safe;
    std::string out;
    for (size_t i = 0; i < safe.size(); ++i) out += "2e";
    return out;
}

TMIMusicDefine::TMIMusicDefine(TMetaInfoManager* AManager)
    : TMetaInfoDefine(AManager, "MI_Music", 1) {
    AddProperty("SongName", true, true, false);
    AddProperty("SingerName", true, true, false);
    AddProperty("DiscName", false, false, false);
    AddProperty(kSong, true, false, true);
    AddProperty(kLyric, false, false, true);
    AddProperty("FileFormat", false, false, false);
    AddProperty("CreateTime", false, false, false);
    AddProperty("AccessTimes", false, false, false);
    // The lookup's result is used unchecked, so SingerName must have been added above.
    GetPropertyByName("SingerName")->ExtraKey = true;
}

// Works without a manager or without settings, so callers need no check.
const TMIMusicSettings& TMIMusicDefine::Settings() const {
    return Manager && Manager->Settings ? *Manager->Settings : kDefaultSettings;
}

TMetaInfo* TMIMusicDefine::CreateMetaInfo() {
    return new TMIMusic(this);
}

// Needs both singer and song; until both are known it returns false and leaves AFile as it was.
// The song's name gets no extension here, while the lyric's gets ".lrc".
bool TMIMusicDefine::InitAttachedFileLocation(TMetaInfo* AItem, TMIAttachedFile* AFile) {
    bool lyric = SameTextNoCase(AFile->Name, kLyric);
    if (!lyric && !SameTextNoCase(AFile->Name, kSong)) return false;
    std::string singer = AItem->GetPropValue("SingerName");
    std::string song = AItem->GetPropValue("SongName");
    if (singer.empty() || song.empty()) return false;
    // "其他歌手" (other singers) in GBK.
    if (singer == "NULL") singer = "\xC6\xE4\xCB\xFB\xB8\xE8\xCA\xD6";
    std::string name;
    int32_t rule = Settings().GetMusicFileNameRule();
    if (rule == 1)
        name = song + "_" + singer;
    else if (rule == 2)
        name = song;
    else
        name = singer + "_" + song;
    if (lyric) name += ".lrc";
    AFile->FileName = MakeMusicFileNameSafe(name);
    // Rule 1 gives each singer a folder, named after the first one only: "A/B" goes into folder
    // "A", though the file name is built from the whole text.
    if (Settings().GetMusicStoreDirRule() == 1)
        AFile->LocalDir = CombinePath(GetDefaultDownloadDir(),
                                      MakeMusicFileNameSafe(CutAtFirstDelimiter(singer, "/\\"))) +
                          "/";
    else
        AFile->LocalDir = GetDefaultDownloadDir();
    return true;
}

// GetLibFileName appends the file name directly, so the result must end with the slash.
std::string TMIMusicDefine::GetMIStoreDir() {
    return CombinePath(Manager ? Manager->WorkDir : std::string(), "music") + "/";
}

std::string TMIMusicDefine::GetDefaultDownloadDir() {
    std::string first = Settings().GetAttachedFilePath(0);
    if (!first.empty()) return CombinePath(first, std::string());
    return CombinePath(Manager ? Manager->WorkDir : std::string(), "iTollamyMusic/");
}

// The default folder comes first. When slot 0 is set it is that same folder, which the loop then
// adds again, so callers must cope with a repeat.
std::vector<std::string> TMIMusicDefine::GetLibraryFolders() {
    std::vector<std::string> folders{GetDefaultDownloadDir()};
    for (int32_t i = 0; i < 10; ++i) {
        std::string path = Settings().GetAttachedFilePath(i);
        if (!path.empty()) folders.push_back(path);
    }
    return folders;
}

void TMIMusicDefine::GetExtraPropNames(std::vector<std::string>& AList) {
    AList.clear();
    AList.push_back("DiscName");
}

void TMIMusicDefine::SetPropValueFromDPInfo(const std::string& AName,
                                            const TMIAttachFileDPInfo& ADP, TMetaInfo* AItem) {
    TMetaInfoDefine::SetPropValueFromDPInfo(AName, ADP, AItem);
    // An extension of "*" names no format and leaves FileFormat alone; "mp3" is stored as "MP3".
    if (AItem && AName == kSong && ADP.Extension != "*") {
        AItem->SetPropValue("FileFormat", UpperAscii(ADP.Extension));
        AItem->NotifyUpdated();
    }
}

// Tries the three name forms that InitAttachedFileLocation can produce, so a lyric is found
// whichever naming rule it was saved under. Only the song's own folder is searched, and the first
// hit wins.
std::string TMIMusic::FindLyricFile(TMIAttachedFile* ASongFile) {
    std::string song = GetPropValue("SongName");
    std::string singer = GetPropValue("SingerName");
    TMetaInfoManager* manager = GetMetaInfoManager();
    for (const std::string& name : {song, song + "_" + singer, singer + "_" + song}) {
        const std::string file = MakeMusicFileNameSafe(name) + ".lrc";
        if (manager != nullptr ? manager->AttachedFileExists(ASongFile->LocalDir, file)
                               : kitholm::FileExists(CombinePath(ASongFile->LocalDir, file)))
            return CombinePath(ASongFile->LocalDir, file);
    }
    return std::string();
}

void TMIMusic::AfterLoad() {
    TMIAttachedFile* lyric = GetAttachedFile(kLyric);
    // A finished lyric without a link was never downloaded: an earlier run
    // found it by its name and recorded it as the song's. On a drive it is
    // the copy an export made.
    const TMetaInfoManager* manager = GetMetaInfoManager();
    if (lyric && lyric->State == 2 && lyric->GetURL().empty() && lyric->GetDPCount() == 0 &&
        (manager == nullptr || manager->RelocateDrive.empty()))
        lyric->FoundPath = lyric->GetLocalFileName();
    TMIAttachedFile* song = GetAttachedFile(kSong);
    if (!song || song->State != 2) return;
    std::string ext = ExtWithDot(song->FileName);
    if (ext.size() > 1) SetPropValue("FileFormat", UpperAscii(ext.substr(1)));
    bool changed = false;
    // A lyric already past State 0 is kept; the search is only for a song with no lyric or one not
    // started.
    if (!lyric || lyric->State == 0) {
        std::string path = FindLyricFile(song);
        if (!path.empty()) {
            const std::string name(kitholm::PathFileName(path));
            // The record keeps it as not there (SaveToWriter): it changes
            // only when it named another file.
            changed = !lyric || lyric->FileName != name || lyric->LocalDir != song->LocalDir ||
                      lyric->FileSize != 0 || lyric->Progress != 0;
            if (!lyric) lyric = AddAttachedFile(kLyric);
            lyric->LocalDir = song->LocalDir;
            lyric->FileName = name;
            int64_t size = kitholm::FileSize(path);
            // A size that is zero or negative is recorded as 0.
            lyric->FileSize = size > 0 ? static_cast<uint32_t>(size) : 0;
            lyric->Progress = 100;
            lyric->State = 2;
            lyric->FoundPath = path;
        }
    }
    if (GetPropValue("CreateTime").empty()) {
        SetPropValue("CreateTime", CreationStamp(song->GetLocalFileName()));
        changed = true;
    }
    if (GetPropValue("AccessTimes").empty()) {
        SetPropValue("AccessTimes", "0");
        changed = true;
    }
    // A FileFormat set above does not count as a change, since it can be derived again from the
    // file name at the next load.
    if (changed) NotifyUpdated();
}

// Covers a song that finished after AfterLoad ran. Only extensions of one to three letters count
// here: ".mp3" sets "MP3", while ".flac" leaves FileFormat as it is.
void TMIMusic::BeforeSave() {
    TMIAttachedFile* song = GetAttachedFile(kSong);
    if (!song || song->State != 2) return;
    std::string ext = ExtWithDot(song->FileName);
    if (ext.size() >= 2 && ext.size() <= 4) SetPropValue("FileFormat", UpperAscii(ext.substr(1)));
    if (GetPropValue("CreateTime").empty())
        SetPropValue("CreateTime", CreationStamp(song->GetLocalFileName()));
    if (GetPropValue("AccessTimes").empty()) SetPropValue("AccessTimes", "0");
}

// The stamp and the count in the record belong to the earlier copy of the song; emptied, they are
// set anew for the file now being downloaded.
void TMIMusic::AfterRestoreFromBackupLib() {
    SetPropValue("AccessTimes", std::string());
    SetPropValue("CreateTime", std::string());
}

void TMIMusic::ResetAllForReDownload() {
    SetPropValue("AccessTimes", std::string());
    SetPropValue("CreateTime", std::string());
    TMetaInfo::ResetAllForReDownload();
}

// Empty counts as zero, so the first access gives "1", and "41" becomes "42". Text that is no
// number, or a count already at INT32_MAX, is left as it is.
void TMIMusic::IncAccessTimes() {
    std::string value = GetPropValue("AccessTimes");
    int32_t n = 0;
    if (value.empty())
        SetPropValue("AccessTimes", "1");
    else if (ParseInt(value, n) && n < INT32_MAX)
        SetPropValue("AccessTimes", std::to_string(n + 1));
    NotifyUpdated();
}
