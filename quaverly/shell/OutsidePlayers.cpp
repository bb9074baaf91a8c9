#include "quaverly/shell/OutsidePlayers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/CodePage.h"

namespace {

std::string Trim(const std::string& AText) {
    size_t nFirst = AText.find_first_not_of(" \t\r");
    if (nFirst == std::string::npos) return {};
    size_t nLast = AText.find_last_not_of(" \t\r");
    return AText.substr(nFirst, nLast - nFirst + 1);
}

// The first word of an Exec line: quoted words keep their spaces, and the
// escapes of a quoted word are undone.
std::string FirstWord(const std::string& AExec) {
    std::string sWord;
    size_t i = 0;
    while (i < AExec.size() && AExec[i] == ' ') ++i;
    if (i < AExec.size() && AExec[i] == '"') {
        for (++i; i < AExec.size() && AExec[i] != '"'; ++i) {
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
    return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(APath.c_str(), X_OK) == 0;
}

std::string ResolveProgram(const std::string& AProgram, const std::string& APath) {
    if (AProgram.empty()) return {};
    if (AProgram.find('/') != std::string::npos) return AProgram[0] == '/' && IsExecutableFile(AProgram) ? AProgram : "";
    std::stringstream folders(APath);
    std::string sFolder;
    while (std::getline(folders, sFolder, ':')) {
        if (sFolder.empty() || sFolder[0] != '/') continue;
        std::string sFull = sFolder + "/" + AProgram;
        if (IsExecutableFile(sFull)) return sFull;
    }
    return {};
}

bool OpensMusic(const TDesktopEntry& AEntry) {
    for (const std::string& sType : AEntry.MimeTypes)
        if (sType == "audio/mpeg" || sType == "audio/x-mpegurl") return true;
    return false;
}

}  // namespace

bool ParseDesktopEntry(const std::string& AText, TDesktopEntry& AEntry) {
    AEntry = TDesktopEntry();
    std::stringstream lines(AText);
    std::string sLine;
    bool bInGroup = false;
    bool bFound = false;
    std::string sName;
    std::string sZhName;
    std::string sType;
    while (std::getline(lines, sLine)) {
        sLine = Trim(sLine);
        if (sLine.empty() || sLine[0] == '#') continue;
        if (sLine[0] == '[') {
            bInGroup = sLine == "[Desktop Entry]";
            bFound = bFound || bInGroup;
            continue;
        }
        if (!bInGroup) continue;
        size_t nEq = sLine.find('=');
        if (nEq == std::string::npos) continue;
        std::string sKey = Trim(sLine.substr(0, nEq));
        std::string sValue = Trim(sLine.substr(nEq + 1));
        // The first of duplicate keys counts.
        if (sKey == "Name" && sName.empty())
            sName = sValue;
        else if (sKey == "Name[zh_CN]" && sZhName.empty())
            sZhName = sValue;
        else if (sKey == "Exec" && AEntry.Exec.empty())
            AEntry.Exec = FirstWord(sValue);
        else if (sKey == "Type" && sType.empty())
            sType = sValue;
        else if (sKey == "MimeType" && AEntry.MimeTypes.empty()) {
            std::stringstream types(sValue);
            std::string sMime;
            while (std::getline(types, sMime, ';'))
                if (!Trim(sMime).empty()) AEntry.MimeTypes.push_back(Trim(sMime));
        } else if ((sKey == "Hidden" || sKey == "NoDisplay") && sValue == "true")
            AEntry.Hidden = true;
    }
    AEntry.Name = sZhName.empty() ? sName : sZhName;
    if (sType != "Application") AEntry.Hidden = true;
    return bFound;
}

std::vector<std::string> DesktopApplicationFolders() {
    std::vector<std::string> folders;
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
        if (DIR* pDir = ::opendir(sFolder.c_str())) {
            while (dirent* pEntry = ::readdir(pDir)) {
                std::string sName = pEntry->d_name;
                if (sName.size() > 8 && sName.compare(sName.size() - 8, 8, ".desktop") == 0) names.push_back(sName);
            }
            ::closedir(pDir);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& sName : names) {
            if (!seen.insert(sName).second) continue;
            std::ifstream file(sFolder + "/" + sName, std::ios::binary);
            std::string sText((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            TDesktopEntry entry;
            if (!ParseDesktopEntry(sText, entry) || entry.Hidden || entry.Name.empty() || !OpensMusic(entry)) continue;
            std::string sProgram = ResolveProgram(entry.Exec, APath);
            if (sProgram.empty()) continue;
            players.push_back({kitholm::Utf8ToGbk(entry.Name), kitholm::Utf8ToGbk(sProgram)});
        }
    }
    return players;
}
