#pragma once
// Outside music players the options dialog offers: the desktop's application
// entries that open MP3 files or MP3 play lists, by name, with the program
// their Exec line starts. Plain C++, any thread.

#include <string>
#include <vector>

struct TDesktopEntry {
    std::string Name;  // UTF-8; the zh_CN name when there is one
    std::string Exec;  // the program of the Exec line, unquoted, without arguments
    std::vector<std::string> MimeTypes;
    bool Hidden = false;  // Hidden or NoDisplay, or not an application
};

// Reads the "[Desktop Entry]" group of a desktop file's text; false when the
// text has none.
bool ParseDesktopEntry(const std::string& AText, TDesktopEntry& AEntry);

struct TOutsidePlayer {
    std::string Name;  // GBK
    std::string Path;  // GBK, an existing executable file
};

// The applications folders of the XDG data folders, user's first.
std::vector<std::string> DesktopApplicationFolders();
// Players of the folders (an entry's file name in an earlier folder hides the
// same name in later ones), in folder then file-name order; entries whose
// program is not found (absolute, or on APath's folders) are left out.
std::vector<TOutsidePlayer> FindOutsidePlayers(const std::vector<std::string>& AFolders, const std::string& APath);
