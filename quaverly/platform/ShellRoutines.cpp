/*
 * Connects the program to the desktop through Qt's desktop classes and a few POSIX calls. GBK
 * names are converted on the way in, and the picked folder on the way out. Opening goes through
 * QDesktopServices, with a stricter gate for web pages than for general files and URLs. The icon
 * lookup keeps two caller-owned containers in step: a list of icons and text lines that map an
 * extension to a position in that list.
 */
#include "quaverly/platform/ShellRoutines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QInputMethod>
#include <QList>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"
#include "quaverly/platform/QtGbk.h"

namespace {}  // namespace

bool ShellOpen(const std::string& AFileOrURL) {
    QString s = FromGbk(AFileOrURL);
    // Text without "://" is taken as a local path, so characters such as '#' or '%' in a file name
    // stay part of the name.
    QUrl url = s.contains(QLatin1String("://")) ? QUrl(s) : QUrl::fromLocalFile(s);
    return QDesktopServices::openUrl(url);
}

bool OpenWebPage(const std::string& AURL) {
    QUrl url(FromGbk(AURL).trimmed(), QUrl::StrictMode);
    const QString sScheme = url.scheme().toLower();
    // An address without a scheme, or a file URL, fails here because the scheme must be http or
    // https and the host must not be empty.
    if (!url.isValid() || url.host().isEmpty() ||
        (sScheme != QLatin1String("http") && sScheme != QLatin1String("https")))
        return false;
    return QDesktopServices::openUrl(url);
}

std::string FindHelpPage(const std::string& AHome) {
    const std::string sExe = kitholm::ExecutableDirectory();
    const std::string sBeside = sExe.empty() || sExe.back() == '/' ? sExe : sExe + "/";
    // The order is the priority: the first candidate that exists wins, and an empty AHome yields
    // an empty entry that is skipped.
    for (const std::string& s :
         {AHome.empty() ? std::string() : AHome + "help/index.html", sBeside + "help/index.html",
          sBeside + "../share/quaverly/help/index.html"})
        if (!s.empty() && kitholm::FileExists(s)) return s;
    return std::string();
}

QIcon GetShellIconHandle(const std::string& AFileName, bool /*ASmall*/) {
    QFileIconProvider provider;
    QFileInfo info(FromGbk(AFileName));
    if (info.exists()) return provider.icon(info);
    return provider.icon(QFileIconProvider::File);
}

int32_t GetFileIconIndex(const std::string& AFileName, QList<QIcon>* AImageList,
                         std::vector<std::string>* ACache, bool ASmall) {
    if (AImageList == nullptr || ACache == nullptr) return -1;
    std::string sExt(kitholm::PathExtension(AFileName));
    for (char& c : sExt) c = kitholm::AsciiToLower(c);
    for (const std::string& line : *ACache) {
        // The last colon splits the line, so ".mp3:4" matches extension ".mp3" and gives 4. Stored
        // indexes stay right only while the caller neither removes nor reorders icons.
        size_t nColon = line.rfind(':');
        if (nColon != std::string::npos && line.compare(0, nColon, sExt) == 0)
            return std::atoi(line.c_str() + nColon + 1);
    }
    QIcon icon = GetShellIconHandle(AFileName, ASmall);
    // A failure is not cached, so the next file of this extension tries again.
    if (icon.isNull()) return -1;
    AImageList->append(icon);
    int32_t nIndex = static_cast<int32_t>(AImageList->size() - 1);
    ACache->push_back(sExt + ":" + std::to_string(nIndex));
    return nIndex;
}

bool BrowseForFolder(const std::string& ATitle, const std::string& ARoot, std::string& AFolder) {
    // This happens before the dialog opens, so a folder that does not exist comes back empty even
    // when the user cancels.
    if (!kitholm::DirectoryExists(AFolder)) AFolder.clear();
    QString sStart =
        !AFolder.empty()
            ? FromGbk(AFolder)
            : (!ARoot.empty() ? FromGbk(ARoot)
                              : QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    QString sPicked = QFileDialog::getExistingDirectory(
        QApplication::activeWindow(), FromGbk(ATitle), sStart, QFileDialog::ShowDirsOnly);
    if (sPicked.isEmpty()) return false;
    AFolder = Gbk(sPicked);
    return true;
}

void CreateDesktopShortcut(const std::string& ALinkName, const std::string& ATarget,
                           const std::string& ADesktop) {
    std::string sDesktop =
        ADesktop.empty() ? Gbk(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation))
                         : ADesktop;
    if (sDesktop.empty()) return;
    std::string sLink = kitholm::NativePath(sDesktop + "/" + ALinkName);
    struct stat st {};
    // lstat looks at the link itself, so a link whose old target is gone is still re-pointed.
    if (::lstat(sLink.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    // A new link renamed over the old one: the desktop never sees it missing.
    std::string sTmp = sLink + ".qvtmp";
    ::unlink(sTmp.c_str());
    if (::symlink(kitholm::NativePath(ATarget).c_str(), sTmp.c_str()) != 0) return;
    // When the rename fails the old link stays as it was, and only the temporary one is removed.
    if (::rename(sTmp.c_str(), sLink.c_str()) != 0) ::unlink(sTmp.c_str());
}

void SwitchOffIME(QWidget* AWindow) {
    if (AWindow == nullptr) return;
    AWindow->setAttribute(Qt::WA_InputMethodEnabled, false);
    // The attribute is set on each widget separately, so children added after this call are not
    // covered.
    for (QWidget* child : AWindow->findChildren<QWidget*>())
        child->setAttribute(Qt::WA_InputMethodEnabled, false);
    if (QGuiApplication::inputMethod() != nullptr) QGuiApplication::inputMethod()->reset();
}
