#pragma once
// What the application manager needs of the options dialog (implemented by
// the Qt form): the values it shows, a modal run, and the values the user
// confirmed. Texts are GBK.

#include <cstdint>
#include <string>
#include <vector>

class TAppCfg;

// The settings the dialog edits before the manager applies them.
struct TOptionsValues {
    // The folder list (non-empty library folders in order) and the chosen text.
    std::vector<std::string> Folders;
    std::string Folder;
    int32_t MusicFileNameRule = 1;  // 0 "[歌手]歌曲名", 1 "歌曲名[歌手]", 2 "仅歌曲名"
    bool StoreBySinger = false;
    int32_t MaxProcessMITasks = 1;
    int32_t SplitMaxBlockNum = 1;
    int32_t ConnectTimeOut = 60;
    int32_t RetryTimes = 3;
    bool UserProxy = false;
    bool UserIEProxy = false;
    // Filled only while the custom proxy is on; the port as its edit's text.
    std::string ProxyServerIP;
    std::string ProxyPort;
    std::string ProxyUserName;
    std::string ProxyPassword;
    bool FinalMode = false;
    // The preferred-file rule group, highest priority first.
    std::vector<std::string> RuleNames;
};

class TOptionsDialogIntf {
public:
    virtual ~TOptionsDialogIntf() = default;
    // The values before the dialog is shown.
    virtual void SetValues(const TOptionsValues& AValues) = 0;
    // Runs modally; the prompts and the outside player are read from ACfg
    // when it shows and written into it on a validated OK. True on OK.
    virtual bool Execute(TAppCfg& ACfg) = 0;
    // The values as the user left them.
    virtual TOptionsValues Values() const = 0;
};
