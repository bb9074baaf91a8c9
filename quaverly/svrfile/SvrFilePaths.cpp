#include "quaverly/svrfile/SvrFilePaths.h"

#include <sys/stat.h>

#include <vector>

#include "platform/PlatformFile.h"

#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

bool IsGbkLead(unsigned char c) {
    return c >= 0x81 && c <= 0xFE;
}

bool IsGbkTrail(unsigned char c) {
    return c >= 0x40 && c <= 0xFE && c != 0x7F;
}

// Splits at '\' and '/', never inside a double-byte character (whose second
// byte may be 0x5C); a lead byte before a byte that cannot follow it stands
// alone. False for a control byte or a ':'.
bool SplitParts(const std::string& APath, std::vector<std::string>& AParts) {
    std::string sPart;
    for (size_t i = 0; i < APath.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(APath[i]);
        if (IsGbkLead(c) && i + 1 < APath.size() && IsGbkTrail(static_cast<unsigned char>(APath[i + 1]))) {
            sPart += APath[i];
            sPart += APath[++i];
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == ':') return false;
        if (c == '\\' || c == '/') {
            AParts.push_back(sPart);
            sPart.clear();
            continue;
        }
        sPart += APath[i];
    }
    AParts.push_back(sPart);
    return true;
}

}  // namespace

bool ResolveInsideProgramFolder(const std::string& ABase, const std::string& ARelative,
                                std::string& AResult) {
    if (!ARelative.empty() && (ARelative[0] == '\\' || ARelative[0] == '/')) return false;
    std::vector<std::string> base, rel, stack;
    if (!SplitParts(ABase, base) || !SplitParts(ARelative, rel)) return false;
    for (const std::vector<std::string>* pParts : {&base, &rel}) {
        for (const std::string& part : *pParts) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (stack.empty()) return false;
                stack.pop_back();
                continue;
            }
            stack.push_back(part);
        }
    }
    AResult.clear();
    for (const std::string& part : stack) {
        if (!AResult.empty()) AResult += '/';
        AResult += part;
    }
    return true;
}

bool IsServerFileFolder(const std::string& AResolved, const std::string& ASvrFolderRel) {
    if (ASvrFolderRel.empty()) return true;
    for (const std::string& sRoot : {ASvrFolderRel, std::string("ad")})
        if (AResolved == sRoot || AResolved.compare(0, sRoot.size() + 1, sRoot + "/") == 0)
            return true;
    return false;
}

std::string FirstLinkBelow(const std::string& AProgramFolder, const std::string& AResolved) {
    for (size_t n = 0; n < AResolved.size();) {
        size_t nEnd = AResolved.find('/', n);
        if (nEnd == std::string::npos) nEnd = AResolved.size();
        const std::string sPart = AResolved.substr(0, nEnd);
        struct stat st {};
        if (::lstat(kitholm::NativePath(AProgramFolder + sPart).c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) return sPart;
        n = nEnd + 1;
    }
    return std::string();
}

bool IsProgramCodePath(const std::string& AResolved, const std::string& AExecutableName) {
    std::string sFirst = AResolved.substr(0, AResolved.find('/'));
    if (SameTextNoCase(sFirst, "lib")) return true;
    return !AExecutableName.empty() && AResolved == AExecutableName;
}
