#pragma once
// The desktop shell's services for the program: opening files and pages,
// file icons, the folder dialog, the desktop link and the input method.
// User-interface thread only (CreateDesktopShortcut may run anywhere). Texts
// and paths are GBK.

#include <cstdint>
#include <string>
#include <vector>

class QIcon;
class QWidget;
template <typename T>
class QList;

// Opens a file, folder or URL with the desktop's default application.
bool ShellOpen(const std::string& AFileOrURL);
// Opens a web page (GBK URL) in the desktop's browser. Only an http or https
// address with a host is handed on, through the desktop services; any other
// text (a file, a program, another scheme) opens nothing and gives false.
bool OpenWebPage(const std::string& AURL);
// The help page that ships with the program ("help/index.html"), as a GBK
// path: in the home (AHome, GBK, ending in '/'), else beside the executable,
// else in the install prefix's share/quaverly. Empty when none exists.
std::string FindHelpPage(const std::string& AHome);
// The desktop's icon for the file (by name; the file need not exist).
QIcon GetShellIconHandle(const std::string& AFileName, bool ASmall);
// Index of the file's icon in AImageList, adding it once per extension; the
// cache holds "extension:index" lines (extension with its dot, lower case).
// -1 without a list or cache, or when there is no icon.
int32_t GetFileIconIndex(const std::string& AFileName, QList<QIcon>* AImageList,
                         std::vector<std::string>* ACache, bool ASmall);
// A folders-only dialog; AFolder is cleared when it is no existing folder,
// preselected otherwise, and set to the pick on true.
bool BrowseForFolder(const std::string& ATitle, const std::string& ARoot, std::string& AFolder);
// Re-points an existing symbolic link ALinkName on the desktop at ATarget.
// A missing link (or a non-link of that name) is left alone; errors are
// ignored. ADesktop replaces the desktop folder (tests).
void CreateDesktopShortcut(const std::string& ALinkName, const std::string& ATarget,
                           const std::string& ADesktop = {});
// Turns the input method off for the window.
void SwitchOffIME(QWidget* AWindow);
