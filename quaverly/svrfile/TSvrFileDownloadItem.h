#pragma once
// One item of the server's description file: a data file, its version, where
// it is downloaded from and where it is put. Texts are GBK, trimmed.

#include <cstdint>
#include <string>

struct TSvrFileDownloadItem {
    std::string Identify;
    std::string URL;
    // The file's name in the server-file folder.
    std::string LocalFileName;
    // Folder that receives the file, relative to the server-file folder;
    // empty: the file stays where it was downloaded.
    std::string TargetDir;
    int32_t CurVersion = 0;
};
