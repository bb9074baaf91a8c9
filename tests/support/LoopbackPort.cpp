/*
 * Picks free loopback ports by letting the kernel choose, sends bursts of datagrams, and finds out
 * whether a process owns a listener. For the last, the kernel's TCP table gives the inodes of the
 * sockets listening on the port, and the links in the process's descriptor folder show whether it
 * holds one of them.
 */
#include "support/LoopbackPort.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

namespace {

uint16_t FreeLoopbackPortOfType(int nType) {
    int fd = ::socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // Stays 0, the answer for failure, unless both bind and getsockname succeed.
    uint16_t nPort = 0;
    socklen_t nLen = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0) {
        nPort = ntohs(addr.sin_port);
    }
    ::close(fd);
    return nPort;
}

}  // namespace

size_t SendUdpBurst(uint16_t nPort, size_t nCount) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(nPort);
    size_t nSent = 0;
    const char c = 'x';
    // Each comparison adds 1 or 0. A datagram the system refuses is not sent again, so the result
    // can be below nCount.
    for (size_t i = 0; i < nCount; ++i)
        nSent += ::sendto(fd, &c, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 1;
    ::close(fd);
    return nSent;
}

uint16_t FreeLoopbackPort() { return FreeLoopbackPortOfType(SOCK_STREAM); }

uint16_t FreeLoopbackUdpPort() { return FreeLoopbackPortOfType(SOCK_DGRAM); }

bool ProcessListensOn(pid_t nPid, uint16_t nPort) {
    // Inodes of listening sockets on the port, from the kernel's table.
    std::set<std::string> setInodes;
    std::ifstream in("/proc/net/tcp");
    std::string strLine;
    std::getline(in, strLine);  // column titles
    while (std::getline(in, strLine)) {
        // The widths in the format (63, 63, 7) leave room in each buffer for the closing zero.
        char szLocal[64] = {0}, szRemote[64] = {0}, szState[8] = {0};
        unsigned long nInode = 0;
        // sl local rem st tx:rx tr:tm retrnsmt uid timeout inode
        if (std::sscanf(strLine.c_str(), " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", szLocal,
                        szRemote, szState, &nInode) != 4) {
            // Fewer than four fields converted: not a socket line of the expected form.
            continue;
        }
        // State 0A is LISTEN; connections on the same port have other states and are passed over.
        if (std::strcmp(szState, "0A") != 0) continue;
        const char* pColon = std::strchr(szLocal, ':');
        if (pColon == nullptr) continue;
        std::string strAddr(szLocal, static_cast<size_t>(pColon - szLocal));
        // The port is in hexadecimal: "0100007F:1F90" is port 8080.
        unsigned long nLocalPort = std::strtoul(pColon + 1, nullptr, 16);
        if (nLocalPort != nPort) continue;
        if (strAddr != "0100007F" && strAddr != "00000000") continue;
        // Spelled just as a descriptor's link names its socket, so that the link text can be
        // looked up directly.
        setInodes.insert("socket:[" + std::to_string(nInode) + "]");
    }
    if (setInodes.empty()) return false;

    std::string strFdDir = "/proc/" + std::to_string(nPid) + "/fd";
    DIR* pDir = ::opendir(strFdDir.c_str());
    // The folder cannot be opened when the process has ended or may not be inspected: the answer
    // is then false.
    if (pDir == nullptr) return false;
    bool bFound = false;
    while (dirent* pEnt = ::readdir(pDir)) {
        if (pEnt->d_name[0] == '.') continue;
        char szTarget[128];
        std::string strFd = strFdDir + "/" + pEnt->d_name;
        // readlink writes no closing zero; one byte is kept back for it.
        ssize_t n = ::readlink(strFd.c_str(), szTarget, sizeof(szTarget) - 1);
        // A descriptor may be closed between the listing and this read; the others still count.
        if (n <= 0) continue;
        szTarget[n] = '\0';
        if (setInodes.count(szTarget) != 0) {
            bFound = true;
            break;
        }
    }
    ::closedir(pDir);
    return bFound;
}

}  // namespace qvtest
