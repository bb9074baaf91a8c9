#pragma once

// A started application manager's home with both engines pointed at loopback
// peers, and a main form that draws nothing: shared by the end-to-end tests
// that run the program's managers without a window.

#include <cstdint>
#include <fstream>
#include <string>

#include "quaverly/shell/TAppManager.h"
#include "support/CMusicSite.h"
#include "support/LoopbackPort.h"

namespace qvtest {

class TNoForm : public TAppMainForm {
public:
    void SetWindowTitle(const std::string&) override {}
    void HideWebBrowser() override {}
    void SetPlayerPanelVisible(bool) override {}
    void ShowWhatsNewWindow(const std::string&) override {}
    void TerminateApplication() override {}
};

// "cfg/AppManager.dat" talking to the metadata peer on `krsPort`, an empty
// category template, a one-node navigation configuration and the site's rule
// file as "Parser/gbk.psr". strEngineLines ("Key=value\r\n" each) go to the
// end of the engine section.
inline bool WriteProgramHome(const std::string& strHome, uint16_t krsPort,
                             const std::string& strSiteRules,
                             const std::string& strEngineLines = "") {
    auto home = [&strHome](const char* name) { return strHome + "/" + name; };
    std::filesystem::create_directories(home("cfg"));
    std::filesystem::create_directories(home("Parser"));
    std::ofstream(home("cfg/AppManager.dat"))
        << "[Engine]\r\nRecvUdpPort=" << FreeLoopbackUdpPort()
        << "\r\nKRSServerIP=127.0.0.1\r\nKRSServerPort=" << krsPort
        << "\r\nKRSServerRecvPort=" << FreeLoopbackUdpPort()
        << "\r\nHeartBeatInterval=1\r\nTollamyLogLevel=7\r\n"
        << strEngineLines << "[AppManager]\r\nSysMIAttachedFilePath0=" << home("music") << "\r\n";
    std::ofstream(home("cfg/CMConfig.ini")) << "[Category]\r\n";
    return WriteSiteRuleFile(home("cfg/navigate_quaverly.dat"),
                             "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\n") &&
           WriteSiteRuleFile(home("Parser/gbk.psr"), strSiteRules);
}

}  // namespace qvtest
