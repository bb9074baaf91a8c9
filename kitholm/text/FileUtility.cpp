/*
 * Creates chains of folders and makes files writable for their owner; paths are cut only at
 * separators that start a GBK character, and the calls keep no state.
 */
#include "text/FileUtility.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "text/GbkPath.h"
#include "platform/PlatformFile.h"

namespace {
constexpr size_t kMaxPathLength = 4095;
}

bool CreateDirectoryPath(const char* szPath) {
    if (szPath == nullptr) return false;
    size_t nLen = strnlen(szPath, kMaxPathLength + 1);
    if (nLen > kMaxPathLength || nLen == 0) return false;
    std::string_view strWork(szPath, nLen);
    for (size_t i = kitholm::FindPathSeparator(strWork); i != std::string_view::npos;
         i = kitholm::FindPathSeparator(strWork, i + 1)) {
        // A path that starts with a separator has an empty name before it, which is passed over.
        if (i > 0) kitholm::CreateDirectory(strWork.substr(0, i));
    }
    return kitholm::CreateDirectory(strWork);
}

bool ResetFileAttributes(const char* szFileName) {
    if (szFileName == nullptr) return false;
    std::string strNative = kitholm::NativePath(szFileName);
    struct stat st;
    if (::stat(strNative.c_str(), &st) != 0) return false;
    // Only the owner's write bit is added: mode 0444 becomes 0644.
    return ::chmod(strNative.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}
