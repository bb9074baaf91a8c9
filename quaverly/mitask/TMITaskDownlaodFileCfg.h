#pragma once
// The download settings every metadata-item task works with: how a song's
// file is fetched (splitting, time-outs, retries, proxy). The application
// configuration reads and writes them; the metadata-item task manager keeps
// a copy that its download points read.

#include <cstdint>
#include <string>

// The program's proxy settings.
struct TGUIProxyConfig {
    bool UserProxy = false;
    bool UserIEProxy = true;
    std::string ProxyServerIP;
    int32_t ProxyPort = 0;
    std::string ProxyUserName;
    std::string ProxyPassword;  // clear text in memory only
};

// Download settings, copied whole by the metadata-item task manager.
struct TMITaskDownlaodFileCfg {
    int32_t SplitMaxBlockNum = 5;
    int32_t ConnectTimeOut = 60;
    int32_t RetryTimes = 3;
    TGUIProxyConfig ProxyConfig;
    bool FinalMode = true;
    bool P2SPMode = false;
};
