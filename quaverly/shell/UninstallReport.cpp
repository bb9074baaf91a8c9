/*
 * Handles the uninstall argument by building one message and sending it over UDP without waiting
 * for an answer. The steps run from cheap to costly: argument, server settings, library, message,
 * datagram. The first one that fails ends the attempt quietly, so a failed report cannot hold up
 * the removal.
 */
#include "quaverly/shell/UninstallReport.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "quaverly/engineclient/TEngineBindings.h"
#include "platform/PlatformFile.h"
#include "quaverly/shell/InstallationId.h"
#include "quaverly/engineclient/TIniFile.h"
#include "text/AsciiTable.h"

bool ReadReportServer(const std::string& AProgramFolder, std::string& AHost, int32_t& APort) {
    std::string sFile = AProgramFolder + "cfg/AppManager.dat";
    if (!kitholm::FileExists(sFile)) return false;
    TIniFile ini(sFile);
    AHost = ini.ReadString("Engine", "ServerIP", "");
    // A missing port falls back to 27198, while a missing host stays empty and makes the caller
    // send nothing.
    APort = ini.ReadInteger("Engine", "ServerPort", 27198);
    return true;
}

namespace {

void SendDatagram(const std::string& AHost, int32_t APort, const uint8_t* AData, size_t ALength) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* pResult = nullptr;
    // Looks up IPv4 only and uses the first address found. The lookup can block, but nothing waits
    // for a reply.
    if (::getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &pResult) != 0) return;
    int fd = ::socket(pResult->ai_family, pResult->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::sendto(fd, AData, ALength, 0, pResult->ai_addr, pResult->ai_addrlen);
        ::close(fd);
    }
    ::freeaddrinfo(pResult);
}

}  // namespace

bool SendUninstallReport(int argc, const char* const* argv, int32_t AChannel,
                         const std::string& AProgramFolder, const TFetcheryLib* ALib) {
    if (argc < 2 || argv[1] == nullptr) return false;
    std::string sArg = argv[1];
    for (char& c : sArg) c = kitholm::AsciiToUpper(c);
    if (sArg != "-UNINSTALL") return false;

    std::string sHost;
    int32_t nPort = 0;
    if (!ReadReportServer(AProgramFolder, sHost, nPort) || sHost.empty() || nPort < 1 || nPort > 65535)
        return true;
    // Declared at function level because ALib may point to it until the datagram is built.
    TFetcheryLib lib;
    if (ALib == nullptr) {
        std::string sError;
        if (!BindFetcheryLibrary(EngineLibraryFolder() + "libfetchery.so", lib, sError)) return true;
        ALib = &lib;
    }
    std::string sId;
    GetInstallationID(AChannel, sId);

    uint8_t payload[1024];
    void* pMsg = ALib->tlv_CreateInstance();
    if (pMsg == nullptr) return true;
    // Stays -1 unless each step below succeeds, so one test after the clean-up covers them all.
    int32_t nLength = -1;
    if (ALib->tlv_Init(pMsg, sizeof payload, payload) == 0 && ALib->tlv_SetTagUIntValue(pMsg, 1, 2) == 0 &&
        ALib->tlv_SetTagStrValue(pMsg, 2, static_cast<uint32_t>(sId.size()), sId.data()) == 0)
        nLength = ALib->tlv_GetLength(pMsg);
    // Destroyed before the length test so that the failure path frees it too. The encoded bytes
    // are in payload, which outlives the instance.
    ALib->tlv_DestroyInstance(pMsg);
    if (nLength <= 0) return true;

    uint8_t datagram[4096];
    uint32_t nOut = 0;
    if (ALib->GuiBuildAppDefinedDGMsg(payload, static_cast<uint32_t>(nLength), datagram, sizeof datagram, &nOut) != 0)
        return true;
    SendDatagram(sHost, nPort, datagram, nOut);
    return true;
}
