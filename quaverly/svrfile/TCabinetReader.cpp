#include "quaverly/svrfile/TCabinetReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <mspack.h>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/svrfile/SvrFilePaths.h"

namespace {

struct TMember {
    mscabd_file* pFile;
    std::string sTarget;  // GBK, full path
    std::string sTemp;
};

std::string Parent(const std::string& APath) {
    size_t n = APath.rfind('/');
    return n == std::string::npos ? std::string() : APath.substr(0, n);
}

// libmspack's own file layer writes through fopen(): a pipe at a member's
// temporary name would hold the extraction for good, and a link would send
// the member's bytes to the link's target. This one makes every file it
// writes afresh; the rest is plain stdio.
FILE* AsFile(mspack_file* AFile) {
    return reinterpret_cast<FILE*>(AFile);
}

mspack_file* CabOpen(mspack_system*, const char* AName, int AMode) {
    int fd = -1;
    const char* szMode = nullptr;
    if (AMode == MSPACK_SYS_OPEN_READ) {
        fd = ::open(AName, O_RDONLY | O_CLOEXEC);
        szMode = "rb";
    } else if (AMode == MSPACK_SYS_OPEN_WRITE) {
        fd = kitholm::CreateFreshFileAt(AT_FDCWD, AName, O_WRONLY);
        szMode = "wb";
    }
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, szMode);
    if (f == nullptr) ::close(fd);
    return reinterpret_cast<mspack_file*>(f);
}

void CabClose(mspack_file* AFile) {
    std::fclose(AsFile(AFile));
}

int CabRead(mspack_file* AFile, void* ABuffer, int ABytes) {
    if (ABytes < 0) return -1;
    const size_t n = std::fread(ABuffer, 1, static_cast<size_t>(ABytes), AsFile(AFile));
    return n == 0 && std::ferror(AsFile(AFile)) ? -1 : static_cast<int>(n);
}

int CabWrite(mspack_file* AFile, void* ABuffer, int ABytes) {
    if (ABytes < 0) return -1;
    const size_t n = std::fwrite(ABuffer, 1, static_cast<size_t>(ABytes), AsFile(AFile));
    return n == static_cast<size_t>(ABytes) ? ABytes : -1;
}

int CabSeek(mspack_file* AFile, off_t AOffset, int AMode) {
    const int nWhence = AMode == MSPACK_SYS_SEEK_START ? SEEK_SET : AMode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    return ::fseeko(AsFile(AFile), AOffset, nWhence) == 0 ? 0 : -1;
}

off_t CabTell(mspack_file* AFile) {
    return ::ftello(AsFile(AFile));
}

void CabMessage(mspack_file*, const char*, ...) {}

void* CabAlloc(mspack_system*, size_t ABytes) {
    return std::malloc(ABytes);
}

void CabFree(void* AData) {
    std::free(AData);
}

void CabCopy(void* ASource, void* ATarget, size_t ABytes) {
    std::memmove(ATarget, ASource, ABytes);
}

mspack_system g_CabSystem = {CabOpen, CabClose, CabRead,  CabWrite, CabSeek, CabTell,
                             CabMessage, CabAlloc, CabFree, CabCopy, nullptr};

}  // namespace

TCabinetReader::TCabinetReader() : m_pDecompressor(mspack_create_cab_decompressor(&g_CabSystem)) {}

TCabinetReader::~TCabinetReader() {
    if (m_pDecompressor != nullptr) mspack_destroy_cab_decompressor(m_pDecompressor);
}

bool TCabinetReader::IsCabinetFile(const std::string& AFileName) {
    int fd = kitholm::OpenFile(AFileName, O_RDONLY);
    if (fd < 0) return false;
    char sig[4];
    bool bCab = ::read(fd, sig, sizeof sig) == 4 && sig[0] == 'M' && sig[1] == 'S' &&
                sig[2] == 'C' && sig[3] == 'F';
    ::close(fd);
    return bCab;
}

bool TCabinetReader::ExtractAll(const std::string& ACabFile, const std::string& AProgramFolder,
                                const std::string& ATargetRel, const std::string& AExecutableName,
                                std::string& AError) {
    if (m_pDecompressor == nullptr) {
        AError = "no cabinet decompressor";
        return false;
    }
    // The file layer opens the name as it stands.
    std::string sNative = kitholm::NativePath(ACabFile);
    mscabd_cabinet* pCab = m_pDecompressor->open(m_pDecompressor, sNative.c_str());
    if (pCab == nullptr) {
        AError = "cannot read the cabinet, error " +
                 std::to_string(m_pDecompressor->last_error(m_pDecompressor));
        return false;
    }
    std::vector<TMember> members;
    bool bOk = true;
    for (mscabd_file* f = pCab->files; f != nullptr && bOk; f = f->next) {
        std::string sName = f->filename != nullptr ? f->filename : "";
        if ((f->attribs & MSCAB_ATTRIB_UTF_NAME) != 0) sName = kitholm::Utf8ToGbk(sName);
        // A member stays inside the folder it is extracted into.
        std::string sInner;
        std::string sResolved = ATargetRel;
        if (ResolveInsideProgramFolder("", sName, sInner) && !sInner.empty())
            sResolved += (sResolved.empty() ? "" : "/") + sInner;
        if (sInner.empty() || IsProgramCodePath(sResolved, AExecutableName)) {
            AError = "refused member name " + sName;
            bOk = false;
            break;
        }
        const std::string sLink = FirstLinkBelow(AProgramFolder, sResolved);
        if (!sLink.empty()) {
            AError = "member " + sName + " would be written through the symbolic link " + sLink;
            bOk = false;
            break;
        }
        members.push_back({f, AProgramFolder + sResolved, {}});
    }
    // A member that would land on a folder, or whose path runs through
    // another member, could only be put in place after others had been.
    if (bOk) {
        std::set<std::string> targets;
        for (const TMember& m : members) targets.insert(kitholm::NativePath(m.sTarget));
        for (const std::string& t : targets) {
            for (size_t n = t.find('/', kitholm::NativePath(AProgramFolder).size());
                 bOk && n != std::string::npos; n = t.find('/', n + 1))
                bOk = targets.count(t.substr(0, n)) == 0;
            struct stat st {};
            if (bOk && ::stat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) bOk = false;
            if (!bOk) {
                AError = "member path " + t + " collides with a folder";
                break;
            }
        }
    }
    // Every member into a temporary file first: the folder changes only once all were read.
    for (size_t i = 0; bOk && i < members.size(); ++i) {
        TMember& m = members[i];
        if (!kitholm::CreateDirectories(Parent(m.sTarget))) {
            AError = "cannot create the folder of " + m.sTarget;
            bOk = false;
            break;
        }
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".cab%zu.tmp", i);
        m.sTemp = m.sTarget + suffix;
        std::string sTempNative = kitholm::NativePath(m.sTemp);
        int nErr = m_pDecompressor->extract(m_pDecompressor, m.pFile, sTempNative.c_str());
        if (nErr != MSPACK_ERR_OK) {
            AError = "cannot extract " + m.sTarget + ", error " + std::to_string(nErr);
            bOk = false;
        }
    }
    if (bOk) {
        std::vector<std::pair<std::string, std::string>> moves;
        for (const TMember& m : members) moves.emplace_back(m.sTemp, m.sTarget);
        bOk = ReplaceWithSyncedFiles(moves, AError);
    }
    if (!bOk)
        for (const TMember& m : members)
            if (!m.sTemp.empty()) kitholm::DeleteFile(m.sTemp);
    m_pDecompressor->close(m_pDecompressor, pCab);
    return bOk;
}
