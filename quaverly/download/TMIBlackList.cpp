#include "quaverly/download/TMIBlackList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"

namespace {

const int32_t kInfo = 2;
const char kSeparator[] = "::";

std::string ClassName(const std::string& ADefineID, const std::string& AAttachedFileName) {
    return ADefineID + "(" + AAttachedFileName + ")";
}

// A line whose key begins with this holds its three fields escaped. No
// line of an older list is read otherwise: a key is the hexadecimal text of
// a metadata key, so an old line beginning with it matched nothing.
const char kEscapedMark = '%';

// Whether the line "<key>::<class>::<URL>" reads back as these three fields:
// a line break, a ':' that would meet a separator or a key taken for a
// comment or an escaped line would not. NUL and the other control bytes are
// escaped as well, so that every line stays plain text.
bool NeedsEscapes(const std::string& AKey, const std::string& AClass, const std::string& AURL) {
    auto hasControl = [](const std::string& AText) {
        for (unsigned char c : AText)
            if (kitholm::IsControlByte(c)) return true;
        return false;
    };
    if (!AKey.empty() && (AKey[0] == '#' || AKey[0] == kEscapedMark)) return true;
    if (AKey.find(':') != std::string::npos || AClass.find(':') != std::string::npos) return true;
    return hasControl(AKey) || hasControl(AClass) || hasControl(AURL);
}

// Control bytes, '%' and, outside the URL, ':' as "%XX". GBK's second
// bytes are never any of them, so a name's characters stay whole.
std::string Escape(const std::string& AText, bool AColons) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(AText.size());
    for (unsigned char c : AText) {
        if (kitholm::IsControlByte(c) || c == '%' || (AColons && c == ':')) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// False for a '%' not followed by two hexadecimal digits.
bool Unescape(const std::string& AText, std::string& AOut) {
    AOut.clear();
    for (size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] != '%') {
            AOut += AText[i];
            continue;
        }
        if (i + 2 >= AText.size()) return false;
        const int nHigh = kitholm::HexDigitValue(static_cast<unsigned char>(AText[i + 1])),
                  nLow = kitholm::HexDigitValue(static_cast<unsigned char>(AText[i + 2]));
        if (nHigh < 0 || nLow < 0) return false;
        AOut += static_cast<char>(nHigh * 16 + nLow);
        i += 2;
    }
    return true;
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
    if (NeedsEscapes(AMIKey, AClassName, AURL))
        sLine += kEscapedMark + Escape(AMIKey, true) + kSeparator + Escape(AClassName, true) +
                 kSeparator + Escape(AURL, false) + "\r\n";
    else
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
        std::string sKey = sLine.substr(0, nFirst),
                    sClass = sLine.substr(nFirst + 2, nSecond - nFirst - 2),
                    sURL = sLine.substr(nSecond + 2);
        if (sLine[0] == kEscapedMark) {
            std::string sRaw[3];
            if (!Unescape(sKey.substr(1), sRaw[0]) || !Unescape(sClass, sRaw[1]) ||
                !Unescape(sURL, sRaw[2]))
                continue;
            sKey = std::move(sRaw[0]);
            sClass = std::move(sRaw[1]);
            sURL = std::move(sRaw[2]);
        }
        Add(sKey, sClass, false, sURL);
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
