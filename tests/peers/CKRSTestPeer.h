#pragma once
// A Kestrum metadata server on loopback for tests and the demo. It answers
// heartbeats, sign-ons and sign-offs and every program command from a
// content model read from a fixture file (guide and system categories,
// metadata items filed under categories with paging, item properties and
// download points); the write commands (register, modify, usage report) are
// recorded for assertions and answered with a scripted error code. It can
// misbehave as the DG peer does (dgpeer::Fault), and go silent for a number
// of heartbeats.
//
// The codec is the test peers' own (DGPeerWire), not the engine's. One
// thread serves the socket; the test thread scripts and inspects under the
// peer's lock. Waits are bounded by the caller.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CDGTestPeer.h"
#include "DGPeerWire.h"

namespace krspeer {

using dgpeer::Bytes;
using dgpeer::Fault;
using dgpeer::Message;
using dgpeer::Request;

// The content the peer serves.
struct Category {
    uint32_t order = 0;
    std::string name;
    uint32_t childType = 0;
};
struct DownloadPoint {
    std::string attachName;
    uint32_t size = 0;
    std::string type;
    std::string url;
};
struct FiledItem {
    uint32_t order = 0;
    Bytes key;  // 20 bytes
};
struct Content {
    uint32_t pageSize = 30;
    uint32_t lastUpdate = 0;
    // The last page names next index 0 (as the engine reads a missing one),
    // not -1.
    bool zeroAtEnd = false;
    // (site, parent category) -> sub-categories; system categories use site "".
    std::map<std::pair<std::string, std::string>, std::vector<Category>> guide;
    std::map<std::string, std::vector<Category>> sys;
    // (source, category) -> items; the metadata server's own categories use source "".
    std::map<std::pair<std::string, std::string>, std::vector<FiledItem>> filed;
    std::map<Bytes, std::vector<std::pair<std::string, std::string>>> props;
    std::map<Bytes, std::vector<DownloadPoint>> points;
};

// Reads the fixture: one record a line, fields separated by tabs, "-" for an
// empty field, "#" starts a comment line. Records:
//   pagesize <n> | lastupdate <n>
//   guide <site> <parent> <order> <name> <childtype>
//   sys <parent> <order> <name> <childtype>
//   item <source> <category> <order> <key: 40 hex digits>
//   prop <key> <name> <value>
//   dp <key> <attach name> <size> <type> <url>
// false with a message naming the line on a malformed record.
bool LoadContent(const std::string& path, Content* pContent, std::string* pError);
Bytes KeyFromHex(const std::string& hex);

class CKRSTestPeer {
public:
    CKRSTestPeer();
    ~CKRSTestPeer();

    // Binds 127.0.0.1 on a free port (or `port`) and starts serving. 0 or -1.
    int Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return m_port; }

    void SetContent(const Content& content);
    // Error codes of the answers.
    void SetHeartBeatError(uint32_t error);
    void SetSignOnError(uint32_t error);
    void SetWriteError(uint32_t error);  // commands 10, 130, 150, 170
    void AddFault(uint32_t command, Fault fault);
    void ReleaseHeld();
    // Answers nothing until `heartbeats` heartbeats have gone unanswered.
    void GoSilent(uint32_t heartbeats);
    uint32_t SilentHeartBeatsLeft();

    bool WaitFor(uint32_t command, size_t count, unsigned ms);
    std::vector<Request> Requests(uint32_t command);
    size_t Count(uint32_t command);
    // Every datagram as it arrived (packages singly), oldest first.
    std::vector<Bytes> Datagrams();
    // Sends raw bytes to the client's port from the peer's socket.
    void SendRaw(uint16_t clientPort, const Bytes& bytes);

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
    Content m_content;
    uint32_t m_heartBeatError = 0;
    uint32_t m_signOnError = 0;
    uint32_t m_writeError = 0;
    uint32_t m_silentHeartBeats = 0;
    std::map<uint32_t, std::deque<Fault>> m_faults;
    std::vector<std::pair<uint16_t, Bytes>> m_held;
    std::vector<Request> m_requests;
    std::vector<Bytes> m_datagrams;
    dgpeer::PackageJoiner m_joiner;
    size_t m_pendingPackages = 0;
};

}  // namespace krspeer
