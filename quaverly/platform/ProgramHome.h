#pragma once
// The program's home: the folder of everything it writes (settings, logs,
// stores, task files, the engines' data), which a Windows install keeps in
// the program's own folder. Here it is $QUAVERLY_HOME when set; else the
// executable's folder when that holds "cfg/" and is writable (a build tree);
// else $XDG_DATA_HOME/quaverly (~/.local/share/quaverly), one per user, made
// on the first start and filled from the defaults installed with the program.
// Paths are GBK; folders end in '/'. Plain functions, any thread.

#include <string>
#include <string_view>

enum class THomeKind {
    Named,             // $QUAVERLY_HOME
    ExecutableFolder,  // a build tree
    UserData,          // the user's data folder
};

struct TProgramHome {
    std::string Folder;
    THomeKind Kind = THomeKind::Named;
};

// The home of an executable in AExecutableFolder, from the environment; it
// touches nothing. A relative $QUAVERLY_HOME is taken from the current folder.
TProgramHome ChooseProgramHome(const std::string& AExecutableFolder);

// Where the program's defaults lie: the installed "share/quaverly/" beside the
// executable's "bin/", else the executable's own folder when it holds "cfg/"
// (a build tree), else "".
std::string ShippedDefaultsFolder(const std::string& AExecutableFolder);

// Makes AHome and its missing parents (private to the user) and copies into
// it every file of ADefaults that it lacks, with its folders. A name the home
// already has is never touched, whatever it holds: each copy is written under
// a temporary name and put in place only while its name is still free. False
// with AError when the home cannot be made or a copy fails.
bool FillProgramHome(const std::string& AHome, const std::string& ADefaults, std::string& AError);

// Makes and fills a home of the user's data folder from the defaults of the
// executable in AExecutableFolder; other homes are left as they are.
bool PrepareProgramHome(const TProgramHome& AHome, const std::string& AExecutableFolder,
                        std::string& AError);

// The user's music folder, without a final '/': $XDG_MUSIC_DIR, else the one
// named in "user-dirs.dirs" of $XDG_CONFIG_HOME (~/.config), else ~/Music.
std::string UserMusicFolder();
// The folder XDG_MUSIC_DIR names in the text of a "user-dirs.dirs" ("$HOME/…"
// relative to AHome, or absolute; the last setting holds), "" when none.
std::string MusicFolderOfUserDirsText(std::string_view AText, const std::string& AHome);
