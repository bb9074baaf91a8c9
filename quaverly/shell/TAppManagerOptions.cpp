// The application manager's part of the options dialog: what it shows and
// how a confirmed dialog reaches the settings and the running managers.
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "platform/CodePage.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/platform/ShellRoutines.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/shell/TOptionsDialogIntf.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// Gives fourteen digits, year down to second, which fit the 32-byte buffer with room to spare.
// localtime_r fills the caller's own struct, so no static buffer is shared with other code.
std::string LocalTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return buf;
}

}  // namespace

// Copies the settings into a TOptionsValues, runs the dialog on it and, once confirmed, copies the
// values back and hands them to the managers that exist. This method writes nothing to the
// settings before Execute() returns true, so the early return on cancel needs no undo.
void TAppManager::ShowOptions(TOptionsDialogIntf& ADialog) {
    if (m_pAppCfg == nullptr) return;
    TAppCfg& cfg = *m_pAppCfg;
    // Taken before the dialog opens, so that the option report spans the time the user spent in
    // it.
    const std::string sStartTime = LocalTimeText();

    TOptionsValues values;
    // The settings hold a fixed number of folder slots, with unused ones empty. The dialog gets
    // just the filled ones, and the loop after the dialog pads the slots again.
    for (const std::string& sFolder : cfg.SysMIAttachedFilePath)
        if (!sFolder.empty()) values.Folders.push_back(sFolder);
    if (!values.Folders.empty()) values.Folder = values.Folders.front();
    values.MusicFileNameRule = cfg.MusicFileNameRule;
    // Rule 1 alone ticks the box. Any other value shows as unticked and is stored as 0 when the
    // dialog is confirmed.
    values.StoreBySinger = cfg.MusicStoreDirRule == 1;
    values.MaxProcessMITasks = cfg.MaxProcessMITasks;
    const TMITaskDownlaodFileCfg& dl = cfg.MITaskDownloadCfg;
    values.SplitMaxBlockNum = dl.SplitMaxBlockNum;
    values.ConnectTimeOut = dl.ConnectTimeOut;
    values.RetryTimes = dl.RetryTimes;
    values.UserProxy = dl.ProxyConfig.UserProxy;
    values.UserIEProxy = dl.ProxyConfig.UserIEProxy;
    // Both may be set in a hand-edited file; the custom proxy wins, as the boxes exclude each other.
    if (values.UserProxy) values.UserIEProxy = false;
    values.FinalMode = dl.FinalMode;
    if (values.UserProxy) {
        values.ProxyServerIP = dl.ProxyConfig.ProxyServerIP;
        values.ProxyPort = std::to_string(dl.ProxyConfig.ProxyPort);
        values.ProxyUserName = dl.ProxyConfig.ProxyUserName;
        values.ProxyPassword = dl.ProxyConfig.ProxyPassword;
    }
    values.RuleNames = cfg.MIMusicRules;
    ADialog.SetValues(values);
    if (!ADialog.Execute(cfg)) return;
    values = ADialog.Values();

    if (PlayReport != nullptr) PlayReport->ReportOptionInfo(cfg.ClientId(), sStartTime, LocalTimeText());

    // The chosen folder becomes the first; a folder already listed swaps places with the first.
    std::vector<std::string> folders = values.Folders;
    const std::string sFolder = Trim(values.Folder);
    // With folders X, Y, Z, choosing Z gives Z, Y, X, while choosing a new W gives W, X, Y, Z. The
    // comparison is exact, so a different spelling of the same folder counts as new.
    auto it = std::find(folders.begin(), folders.end(), sFolder);
    if (it == folders.end())
        folders.insert(folders.begin(), sFolder);
    else if (it != folders.begin())
        std::iter_swap(folders.begin(), it);
    // Inserting a new folder into a full list makes it one too long, and the last folder is then
    // the one dropped.
    if (folders.size() > TAppCfg::kAttachedFolderCount) folders.resize(TAppCfg::kAttachedFolderCount);
    for (size_t i = 0; i < TAppCfg::kAttachedFolderCount; ++i)
        cfg.SysMIAttachedFilePath[i] = i < folders.size() ? folders[i] : std::string();
    CreateDesktopShortcut(kitholm::Utf8ToGbk("音乐库"), sFolder, DesktopFolder);

    cfg.MusicFileNameRule = values.MusicFileNameRule;
    cfg.MusicStoreDirRule = values.StoreBySinger ? 1 : 0;
    cfg.MaxProcessMITasks = values.MaxProcessMITasks;
    TMITaskDownlaodFileCfg& out = cfg.MITaskDownloadCfg;
    out.SplitMaxBlockNum = values.SplitMaxBlockNum;
    out.ConnectTimeOut = values.ConnectTimeOut;
    out.RetryTimes = values.RetryTimes;
    out.ProxyConfig.UserProxy = values.UserProxy;
    out.ProxyConfig.UserIEProxy = values.UserIEProxy;
    // The server, port and login are taken over only with the custom proxy on. Switching it off
    // leaves the stored ones as they were.
    if (values.UserProxy) {
        out.ProxyConfig.ProxyServerIP = values.ProxyServerIP;
        out.ProxyConfig.ProxyPort = std::atoi(values.ProxyPort.c_str());
        out.ProxyConfig.ProxyUserName = values.ProxyUserName;
        out.ProxyConfig.ProxyPassword = values.ProxyPassword;
    }
    out.FinalMode = values.FinalMode;
    // Handed over after the last field of the download settings is set, so the task manager gets
    // the complete set and not a mix of old and new.
    if (m_pMITaskManager) {
        m_pMITaskManager->DownloadCfg = out;
        m_pMITaskManager->SetMaxRunningTaskCount(cfg.MaxProcessMITasks);
    }

    cfg.MIMusicRules = values.RuleNames;
    if (m_pGUISGTaskManager) m_pGUISGTaskManager->UpdateAllSGTaskNodeConfigInfo(cfg.MIMusicRules);
    if (m_pMITaskManager) m_pMITaskManager->LoadDPSelectRules(cfg.MIMusicRules);
    // The site data is rebuilt at the next start, whether or not the group changed.
    cfg.RuleChanged = true;
    BindCategoryMenu();
}
