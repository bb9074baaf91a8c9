/*
 * Works out where a server file may land, then moves finished files there.
 * ResolveInsideProgramFolder turns a folder and a name into one '/'-joined path; the three checks
 * after it judge that resolved form, so it has to be made first. ReplaceWithSyncedFiles does the
 * moving. No state is kept between calls.
 */
#include "quaverly/svrfile/SvrFilePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// The names of a path; false for a control byte or a ':' (neither is ever
// the second byte of a character).
bool SplitParts(const std::string& APath, std::vector<std::string>& AParts) {
    // The bytes are read as unsigned because a GBK byte from 0x80 up would be negative in a signed
    // char and count as below 0x20.
    for (unsigned char c : APath)
        if (c < 0x20 || c == 0x7F || c == ':') return false;
    AParts = kitholm::SplitPath(APath);
    return true;
}

}  // namespace

bool ResolveInsideProgramFolder(const std::string& ABase, const std::string& ARelative,
                                std::string& AResult) {
    if (kitholm::StartsWithPathSeparator(ARelative)) return false;
    std::vector<std::string> base, rel, stack;
    if (!SplitParts(ABase, base) || !SplitParts(ARelative, rel)) return false;
    // One stack takes both lists, so ".." in ARelative may climb out of ABase but not above the
    // program folder: "a/b" with "../c" gives "a/c", while "../../../c" meets an empty stack and
    // is refused.
    for (const std::vector<std::string>* pParts : {&base, &rel}) {
        for (const std::string& part : *pParts) {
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
    // The added '/' keeps a mere name prefix out: "ad/x" matches "ad", "ads" does not.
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
        // lstat examines the link itself, not its target. A failure ends the walk, as nothing can
        // exist below a missing part.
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

bool ReplaceWithSyncedFiles(const std::vector<std::pair<std::string, std::string>>& AFiles,
                            std::string& AError) {
    for (const auto& file : AFiles) {
        // O_NOFOLLOW makes a link fail to open; O_NONBLOCK keeps a FIFO from blocking the open,
        // and S_ISREG then refuses it.
        const int fd = kitholm::OpenFile(file.first, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        const bool ok =
            fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && kitholm::SyncFileData(fd);
        if (fd >= 0) ::close(fd);
        if (!ok) {
            AError = "cannot put " + file.first + " on the disk";
            return false;
        }
    }
    // A rename that fails here leaves the earlier pairs already moved.
    for (const auto& file : AFiles)
        if (!kitholm::MoveFileReplace(file.first, file.second)) {
            AError = "cannot move " + file.second + " into place";
            return false;
        }
    return true;
}
