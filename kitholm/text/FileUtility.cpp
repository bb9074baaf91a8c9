#include "text/FileUtility.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "text/AsciiTable.h"
#include "platform/PlatformFile.h"

namespace {
constexpr size_t kMaxPathLength = 4095;
}

bool CreateDirectoryPath(const char* szPath) {
    if (szPath == nullptr) return false;
    size_t nLen = strnlen(szPath, kMaxPathLength + 1);
    if (nLen > kMaxPathLength || nLen == 0) return false;
    std::string strWork(szPath, nLen);
    for (size_t i = 0; i < nLen; ++i) {
        // The second byte of a GBK character may be 0x5C; it is not a separator.
        if (kitholm::GbkCharLength(reinterpret_cast<const unsigned char*>(strWork.data()) + i,
                                   nLen - i) == 2) {
            ++i;
            continue;
        }
        if (strWork[i] != '/' && strWork[i] != '\\') continue;
        if (i > 0) kitholm::CreateDirectory(std::string_view(strWork.data(), i));
    }
    return kitholm::CreateDirectory(strWork);
}

bool ResetFileAttributes(const char* szFileName) {
    if (szFileName == nullptr) return false;
    std::string strNative = kitholm::NativePath(szFileName);
    struct stat st;
    if (::stat(strNative.c_str(), &st) != 0) return false;
    return ::chmod(strNative.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}
