#include "quaverly/download/TMIBlackList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "platform/PlatformFile.h"

namespace {

const int32_t kInfo = 2;
const char kSeparator[] = "::";

std::string ClassName(const std::string& ADefineID, const std::string& AAttachedFileName) {
    return ADefineID + "(" + AAttachedFileName + ")";
}

bool WriteAll(int fd, const std::string& AData) {
    size_t nDone = 0;
    while (nDone < AData.size()) {
        ssize_t n = ::write(fd, AData.data() + nDone, AData.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TMIBlackListDetail* TMIBlackList::FindDetail(const std::string& AClassName) const {
    TMIBlackListDetail* pFound = nullptr;
    for (const auto& pDetail : FDetails)
        if (SameTextNoCase(pDetail->FName, AClassName)) pFound = pDetail.get();
    return pFound;
}

bool TMIBlackList::Contains(const std::string& AMIKey, const std::string& AClassName,
                            const std::string& AURL) const {
    TMIBlackListDetail* pDetail = FindDetail(AClassName);
    return pDetail != nullptr && !pDetail->FTable.ValueOf(AMIKey + AURL).empty();
}

bool TMIBlackList::Add(const std::string& AMIKey, const std::string& AClassName, bool AAppend,
                       const std::string& AURL) {
    TMIBlackListDetail* pDetail = FindDetail(AClassName);
    if (pDetail == nullptr) {
        FDetails.push_back(std::make_unique<TMIBlackListDetail>(AClassName, FBucketCount));
        pDetail = FDetails.back().get();
    }
    const std::string sKey = AMIKey + AURL;
    if (!pDetail->FTable.ValueOf(sKey).empty()) return false;
    pDetail->FTable.Add(sKey, "1");
    ++FCount;
    if (AAppend) AppendToFile(AMIKey, AClassName, AURL);
    return true;
}

bool TMIBlackList::AppendToFile(const std::string& AMIKey, const std::string& AClassName,
                                const std::string& AURL) {
    const std::string sNative = kitholm::NativePath(FFileName);
    struct stat st {};
    bool bExists = ::stat(sNative.c_str(), &st) == 0;
    // A read-only list is still written to.
    if (bExists) ::chmod(sNative.c_str(), st.st_mode | S_IWUSR);
    int fd = kitholm::OpenFile(FFileName, O_RDWR | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return false;
    struct stat now {};
    const off_t nBefore = ::fstat(fd, &now) == 0 ? now.st_size : 0;
    std::string sLine;
    // A hand-edited file may end without a line end: the entry keeps its own line.
    if (nBefore > 0) {
        char cLast = 0;
        if (::pread(fd, &cLast, 1, nBefore - 1) == 1 && cLast != '\n') sLine = "\r\n";
    }
    sLine += AMIKey + kSeparator + AClassName + kSeparator + AURL + "\r\n";
    bool bWritten = WriteAll(fd, sLine);
    // Part of a line would be read back as an entry with a cut URL.
    if (!bWritten && ::ftruncate(fd, nBefore) != 0)
        WriteLogFmt(1, "the black list %s keeps a part of a line <TMIBlackList.AppendToFile>",
                    FFileName.c_str());
    if (::close(fd) != 0) bWritten = false;
    if (!bWritten)
        WriteLogFmt(1, "append to black list %s failed <TMIBlackList.AppendToFile>",
                    FFileName.c_str());
    return bWritten;
}

bool TMIBlackList::LoadFromFile() {
    if (!kitholm::PathExists(FFileName)) return true;
    std::string sData;
    if (!kitholm::ReadWholeFile(FFileName, &sData)) return false;
    size_t nStart = 0;
    while (nStart < sData.size()) {
        size_t nEnd = sData.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = sData.size();
        std::string sLine = sData.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
        if (sLine.empty() || sLine[0] == '#') continue;
        size_t nFirst = sLine.find(kSeparator);
        if (nFirst == std::string::npos) continue;
        size_t nSecond = sLine.find(kSeparator, nFirst + 2);
        if (nSecond == std::string::npos) continue;
        // The URL is the rest of the line: it may hold "::" itself.
        Add(sLine.substr(0, nFirst), sLine.substr(nFirst + 2, nSecond - nFirst - 2), false,
            sLine.substr(nSecond + 2));
    }
    return true;
}

TMIBlackListManager::TMIBlackListManager(const std::string& AFolder)
    : FLocal(CombinePath(AFolder, "localblacklist.dat"), 263),
      FSystem(CombinePath(AFolder, "systemblacklist.dat"), 1271) {}

bool TMIBlackListManager::Open() {
    try {
        WriteLog(kInfo, "Try to open metainfo black list from file<TMIBlackListManager.Open>");
        WriteLog(kInfo,
                 FLocal.LoadFromFile()
                     ? "open local metainfo black list successfully<TMIBlackListManager.Open>"
                     : "open local metainfo black list failed<TMIBlackListManager.Open>");
        WriteLog(kInfo,
                 FSystem.LoadFromFile()
                     ? "open system metainfo black list successfully<TMIBlackListManager.Open>"
                     : "open system metainfo black list failed<TMIBlackListManager.Open>");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool TMIBlackListManager::IsBlackListed(const TMIKey& AMIKey, const std::string& AMIDefineID,
                                        const std::string& AURL,
                                        const std::string& AAttachedFileName) const {
    const std::string sKey = MIKeyToHexStr(AMIKey);
    const std::string sClass = ClassName(AMIDefineID, AAttachedFileName);
    return FSystem.Contains(sKey, sClass, AURL) || FLocal.Contains(sKey, sClass, AURL);
}

bool TMIBlackListManager::AddToLocal(const TMIKey& AMIKey, const std::string& AMIDefineID,
                                     const std::string& AURL,
                                     const std::string& AAttachedFileName) {
    return FLocal.Add(MIKeyToHexStr(AMIKey), ClassName(AMIDefineID, AAttachedFileName), true, AURL);
}
