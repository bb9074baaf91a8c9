#pragma once
// The ad module as the application manager sees it: the window side creates
// it over the main window's ad picture and hands it in. User-interface
// thread only. Paths are GBK.

#include <string>

class TAdModuleIntf {
public:
    virtual ~TAdModuleIntf() = default;
    // Loads and starts the ads of the folder's "ad.xml" (nothing without the
    // file). False, with the reason, when the file cannot be read: no ad runs.
    virtual bool Open(const std::string& AFolder, std::string& AError) = 0;
    // Clears the ads and loads the file again (a new ad package arrived);
    // nothing when the file is gone.
    virtual bool Reload(std::string& AError) = 0;
};
