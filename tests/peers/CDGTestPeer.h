#pragma once
// A DG server on loopback for tests and the demo: it answers the client's
// heartbeats, sign-ons, registrations, download-information and URL queries
// and application-defined reports from a script and a catalogue, records
// every request, and can misbehave on purpose (drop, hold back, duplicate an
// answer, or answer with a wrong field, request ID, command or source port).
//
// One thread serves the socket; the test thread scripts and inspects under
// the peer's lock. Waits are bounded by the caller.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DGPeerWire.h"

namespace dgpeer {

// One request as the peer received it.
struct Request {
    Message msg;
    uint16_t fromPort = 0;
    size_t datagrams = 1;  // packages it came in (1 for a whole datagram)
    size_t bytes = 0;      // length of the whole message
};

// How the peer mistreats the answer to the next request of a command.
enum class Fault {
    None,
    Drop,            // no answer
    Hold,            // answer only on ReleaseHeld (a delay, or a reorder)
    Duplicate,       // answer twice
    WrongField4,     // header tag 4 differs from the request's
    WrongRequestId,  // answers a request ID nobody asked
    WrongCommand,    // the answer code of another request
    WrongSourcePort, // sent from another socket
    Garbage,         // a datagram that is no message at all
};

// A file the peer knows by the SHA-1 of its URL.
struct CatalogueEntry {
    std::string fileName;
    Bytes content;
    uint32_t dgrid = 0;
};

class CDGTestPeer {
public:
    CDGTestPeer();
    ~CDGTestPeer();

    // Binds 127.0.0.1 on a free port (or `port`) and starts serving. 0 or -1.
    int Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return m_port; }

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
    // Faults for the answers to the next requests of a command, in order.
    void AddFault(uint32_t command, Fault fault);
    // Sends every held answer, oldest last (so held answers arrive reordered).
    void ReleaseHeld();

    // Waits until `count` requests of the command have arrived. false on time-out.
    bool WaitFor(uint32_t command, size_t count, unsigned ms);
    // Waits for the given number of whole datagrams (packages count singly).
    bool WaitForDatagrams(size_t count, unsigned ms);
    std::vector<Request> Requests(uint32_t command);
    // The application-defined reports that decoded, in arrival order, and
    // the number of command-100 payloads that did not.
    std::vector<AppReport> Reports();
    size_t UndecodedReports();
    // Called on the peer's thread for each decoded report (set before Start).
    void OnReport(std::function<void(const AppReport&)> fn) { m_onReport = std::move(fn); }
    size_t Count(uint32_t command);
    size_t Datagrams();
    // Sends raw bytes to the client's port from the peer's socket.
    void SendRaw(uint16_t clientPort, const Bytes& bytes);

    // The seed block size for a file size, and the DGI and block digests of
    // content. A block's digest is the SHA-1 of its 32 KiB pieces' SHA-1
    // values laid end to end, as the engine checks it.
    static uint32_t BlockSize(uint64_t fileSize);
    static std::vector<Bytes> BlockHashes(const Bytes& content);
    static Bytes Sha1(const Bytes& data);

private:
    void Serve();
    void HandleDatagram(const uint8_t* p, size_t n, uint16_t fromPort);
    void HandleRequest(Request req);
    Bytes AnswerContent(const Message& msg);
    void SendTo(int fd, uint16_t port, const Bytes& bytes);

    int m_fd = -1;
    int m_otherFd = -1;
    uint16_t m_port = 0;
    bool m_stop = false;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Script m_script;
    std::map<Bytes, CatalogueEntry> m_catalogue;
    std::map<uint32_t, std::deque<Fault>> m_faults;
    std::vector<std::pair<uint16_t, Bytes>> m_held;
    std::vector<Request> m_requests;
    std::vector<AppReport> m_reports;
    size_t m_undecodedReports = 0;
    std::function<void(const AppReport&)> m_onReport;
    size_t m_datagrams = 0;
    PackageJoiner m_joiner;
    size_t m_pendingPackages = 0;
};

}  // namespace dgpeer
