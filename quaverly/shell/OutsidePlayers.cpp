/*
 * Finds installed programs that open MP3 files or M3U playlists by reading the desktop entries in
 * a list of folders. FindOutsidePlayers lets the first file of a given name decide, parses it,
 * drops entries that are hidden, nameless or not for music, and resolves the command to an
 * executable file. DesktopApplicationFolders puts the user's folder before the system's, which
 * suits that first-wins rule. Text stays as read from disk until the results are converted to GBK.
 */
#include "quaverly/shell/OutsidePlayers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/CodePage.h"

namespace {

const size_t kMaxEntryBytes = 65536;

// The result points into the caller's text and lives no longer than it. '\r' is trimmed so that
// files with CR LF line ends parse alike.
std::string_view TrimView(std::string_view AText) {
    size_t nFirst = AText.find_first_not_of(" \t\r");
    if (nFirst == std::string_view::npos) return {};
    size_t nLast = AText.find_last_not_of(" \t\r");
    return AText.substr(nFirst, nLast - nFirst + 1);
}

// The first word of an Exec line: quoted words keep their spaces, and the
// escapes of a quoted word are undone.
std::string FirstWord(const std::string& AExec) {
    std::string sWord;
    size_t i = 0;
    while (i < AExec.size() && AExec[i] == ' ') ++i;
    // "\"/opt/My Player/run\" %U" gives "/opt/My Player/run", and "player %U" gives "player".
    // Without a closing quote the rest of the line is the word.
    if (i < AExec.size() && AExec[i] == '"') {
        for (++i; i < AExec.size() && AExec[i] != '"'; ++i) {
            // Steps onto the escaped character, so that an escaped quote is copied and does not
            // end the word.
            if (AExec[i] == '\\' && i + 1 < AExec.size()) ++i;
            sWord += AExec[i];
        }
        return sWord;
    }
    while (i < AExec.size() && AExec[i] != ' ') sWord += AExec[i++];
    return sWord;
}

bool IsExecutableFile(const std::string& APath) {
    struct stat st {};
    // stat() follows links, so a link to a program counts. The regular-file test is needed because
    // folders usually carry the execute bit as well.
    return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(APath.c_str(), X_OK) == 0;
}

std::string ResolveProgram(const std::string& AProgram, const std::string& APath) {
    if (AProgram.empty()) return {};
    // A name with a slash is not searched for in the folders: an absolute path must be executable
    // itself, and a relative one such as "bin/player" is refused.
    if (AProgram.find('/') != std::string::npos) return AProgram[0] == '/' && IsExecutableFile(AProgram) ? AProgram : "";
    std::stringstream folders(APath);
    std::string sFolder;
    while (std::getline(folders, sFolder, ':')) {
        // An empty or relative part would make the result depend on the current folder.
        if (sFolder.empty() || sFolder[0] != '/') continue;
        std::string sFull = sFolder + "/" + AProgram;
        if (IsExecutableFile(sFull)) return sFull;
    }
    return {};
}

// One of the two types is enough. The comparison is exact, so an entry that lists only "audio/ogg"
// does not count.
bool OpensMusic(const TDesktopEntry& AEntry) {
    for (const std::string& sType : AEntry.MimeTypes)
        if (sType == "audio/mpeg" || sType == "audio/x-mpegurl") return true;
    return false;
}

}  // namespace

// Returns whether the main group was seen, not whether the entry is usable; the caller still
// checks Hidden, Name and MimeTypes. The views below point into AText and are copied into AEntry
// before the return.
bool ParseDesktopEntry(const std::string& AText, TDesktopEntry& AEntry) {
    AEntry = TDesktopEntry();
    bool bInGroup = false;
    bool bFound = false;
    std::string_view name;
    std::string_view zhName;
    std::string_view type;
    std::string_view mimeTypes;
    bool bHaveExec = false;
    const std::string_view text(AText);
    size_t nPos = 0;
    while (nPos < text.size()) {
        size_t nEnd = text.find('\n', nPos);
        if (nEnd == std::string_view::npos) nEnd = text.size();
        std::string_view line = TrimView(text.substr(nPos, nEnd - nPos));
        nPos = nEnd + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Other groups, such as those for extra actions, have Name and Exec keys of their own,
            // which must not mix with the main group's.
            bInGroup = line == "[Desktop Entry]";
            bFound = bFound || bInGroup;
            continue;
        }
        if (!bInGroup) continue;
        // Split at the first '=' only, so a value may contain more of them.
        size_t nEq = line.find('=');
        if (nEq == std::string_view::npos) continue;
        std::string_view key = TrimView(line.substr(0, nEq));
        std::string_view value = TrimView(line.substr(nEq + 1));
        // The first of duplicate keys counts.
        if (key == "Name" && name.empty())
            name = value;
        else if (key == "Name[zh_CN]" && zhName.empty())
            zhName = value;
        else if (key == "Exec" && !bHaveExec) {
            // Exec has its own flag because its first word may be empty: a later Exec line is
            // ignored even then, whereas an empty Name lets a later one fill it.
            AEntry.Exec = FirstWord(std::string(value));
            bHaveExec = true;
        } else if (key == "Type" && type.empty())
            type = value;
        else if (key == "MimeType" && mimeTypes.empty())
            mimeTypes = value;
        else if ((key == "Hidden" || key == "NoDisplay") && value == "true")
            AEntry.Hidden = true;
    }
    size_t nStart = 0;
    // "audio/mpeg;audio/ogg;" gives two types; the empty piece after the last semicolon is
    // dropped.
    while (nStart <= mimeTypes.size() && !mimeTypes.empty()) {
        size_t nSemi = mimeTypes.find(';', nStart);
        if (nSemi == std::string_view::npos) nSemi = mimeTypes.size();
        std::string_view mime = TrimView(mimeTypes.substr(nStart, nSemi - nStart));
        if (!mime.empty()) AEntry.MimeTypes.emplace_back(mime);
        nStart = nSemi + 1;
    }
    AEntry.Name = std::string(zhName.empty() ? name : zhName);
    // A missing Type hides the entry too, as only applications can be started as players.
    if (type != "Application") AEntry.Hidden = true;
    return bFound;
}

std::vector<std::string> DesktopApplicationFolders() {
    std::vector<std::string> folders;
    // A relative value is ignored and HOME is used instead; with neither, the list has no user
    // folder. Whether the folders exist is not checked here.
    const char* pHome = std::getenv("XDG_DATA_HOME");
    if (pHome != nullptr && pHome[0] == '/')
        folders.push_back(std::string(pHome) + "/applications");
    else if (const char* pUser = std::getenv("HOME"))
        folders.push_back(std::string(pUser) + "/.local/share/applications");
    const char* pDirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream dirs(pDirs != nullptr && pDirs[0] != 0 ? pDirs : "/usr/local/share:/usr/share");
    std::string sDir;
    while (std::getline(dirs, sDir, ':'))
        if (!sDir.empty() && sDir[0] == '/') folders.push_back(sDir + "/applications");
    return folders;
}

std::vector<TOutsidePlayer> FindOutsidePlayers(const std::vector<std::string>& AFolders, const std::string& APath) {
    std::vector<TOutsidePlayer> players;
    std::set<std::string> seen;
    for (const std::string& sFolder : AFolders) {
        std::vector<std::string> names;
        // A folder that cannot be opened adds no names, and the search goes on with the next.
        if (DIR* pDir = ::opendir(sFolder.c_str())) {
            while (dirent* pEntry = ::readdir(pDir)) {
                std::string sName = pEntry->d_name;
                if (sName.size() > 8 && sName.compare(sName.size() - 8, 8, ".desktop") == 0) names.push_back(sName);
            }
            ::closedir(pDir);
        }
        // readdir() promises no order; sorting keeps the players in the same order from run to
        // run.
        std::sort(names.begin(), names.end());
        for (const std::string& sName : names) {
            // The name is recorded before the entry is read, so a hidden or broken entry in an
            // earlier folder still masks the same name in later ones. Moved below the checks, this
            // would bring masked entries back.
            if (!seen.insert(sName).second) continue;
            // An entry is a few kilobytes; more is not an entry worth reading.
            std::ifstream file(sFolder + "/" + sName, std::ios::binary);
            std::string sText(kMaxEntryBytes, '\0');
            file.read(sText.data(), static_cast<std::streamsize>(sText.size()));
            // Drops the zero bytes that were not filled. A file over the limit is cut there and
            // its beginning is still parsed.
            sText.resize(static_cast<size_t>(file.gcount()));
            TDesktopEntry entry;
            if (!ParseDesktopEntry(sText, entry) || entry.Hidden || entry.Name.empty() || !OpensMusic(entry)) continue;
            std::string sProgram = ResolveProgram(entry.Exec, APath);
            if (sProgram.empty()) continue;
            // Converted only now, because the program had to be looked up under its name as the
            // file system spells it.
            players.push_back({kitholm::Utf8ToGbk(entry.Name), kitholm::Utf8ToGbk(sProgram)});
        }
    }
    return players;
}
