#pragma once
// A DG server on loopback for tests and the demo: it answers the client's
// heartbeats, sign-ons, registrations, download-information and URL queries
// and application-defined reports from a script and a catalogue, records
// every request, and can misbehave on purpose (drop, hold back, duplicate an
// answer, or answer with a wrong field, request ID, command or source port).
//
// One thread serves the socket; the test thread scripts and inspects under
// the peer's lock. Waits are bounded by the caller.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CUdpTestPeer.h"
#include "DGPeerWire.h"

namespace dgpeer {

// A file the peer knows by the SHA-1 of its URL.
struct CatalogueEntry {
    std::string fileName;
    Bytes content;
    uint32_t dgrid = 0;
};

class CDGTestPeer : public CUdpTestPeer {
public:
    CDGTestPeer();
    ~CDGTestPeer() override;

    // Answers (defaults: everything accepted, no upgrade, MinFileSize 0).
    struct Script {
        uint32_t heartBeatError = 0;
        uint32_t heartBeatInterval = 3;
        uint32_t updateInterval = 4294967295u;
        uint32_t updateDGINumbers = 1;
        uint32_t minFileSizeKB = 0;
        uint32_t signOnError = 0;
        int32_t upgradeType = 0;
        uint32_t upgradeVersion = 0;
        std::string upgradeURL;
        std::string upgradePackage;
        uint32_t registerDGIError = 0;
        uint32_t registerDGIRID = 77;
        uint32_t urlMappingError = 0;
        uint32_t downloadInfoError = 0;  // used when the key is in the catalogue
        uint32_t queryURLsError = 0;
        std::vector<std::string> queryURLs;
        uint32_t urlGroupId = 5;
    };
    void SetScript(const Script& script);
    Script GetScript();
    // Makes `error` the answer to heartbeats until changed (310 asks for sign-on).
    void SetHeartBeatError(uint32_t error);
    void AddFile(const Bytes& urlKey, const CatalogueEntry& entry);

    // Waits for the given number of whole datagrams (packages count singly).
    bool WaitForDatagrams(size_t count, unsigned ms);
    // The application-defined reports that decoded, in arrival order, and
    // the number of command-100 payloads that did not.
    std::vector<AppReport> Reports();
    size_t UndecodedReports();
    // Called on the peer's thread for each decoded report (set before Start).
    void OnReport(std::function<void(const AppReport&)> fn) { m_onReport = std::move(fn); }
    size_t Datagrams();

    // The seed block size for a file size, and the DGI and block digests of
    // content. A block's digest is the SHA-1 of its 32 KiB pieces' SHA-1
    // values laid end to end, as the engine checks it.
    static uint32_t BlockSize(uint64_t fileSize);
    static std::vector<Bytes> BlockHashes(const Bytes& content);
    static Bytes Sha1(const Bytes& data);

private:
    Bytes AnswerContent(const Message& msg) override;
    uint32_t OtherAnswerCode(uint32_t command) const override;
    void OnRequest(const Request& req) override;

    Script m_script;
    std::map<Bytes, CatalogueEntry> m_catalogue;
    std::vector<AppReport> m_reports;
    size_t m_undecodedReports = 0;
    std::function<void(const AppReport&)> m_onReport;
};

}  // namespace dgpeer
