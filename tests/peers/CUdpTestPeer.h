#pragma once
// What the DG and metadata-server test peers share: a loopback UDP socket
// served by one thread, packages joined into messages, every request and
// datagram recorded, and the scripted faults applied to the answers. A peer
// says only what it answers and how its envelope looks.
//
// The test thread scripts and inspects under the peer's lock. Waits are
// bounded by the caller. A peer's destructor calls Stop() before its own
// members go, since the serving thread calls into it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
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

class CUdpTestPeer {
public:
    CUdpTestPeer(const CUdpTestPeer&) = delete;
    CUdpTestPeer& operator=(const CUdpTestPeer&) = delete;
    virtual ~CUdpTestPeer();

    // Binds 127.0.0.1 on a free port (or `port`) and starts serving. 0 or -1.
    int Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return m_port; }

    // Faults for the answers to the next requests of a command, in order.
    void AddFault(uint32_t command, Fault fault);
    // Sends every held answer, oldest last (so held answers arrive reordered).
    void ReleaseHeld();

    // Waits until `count` requests of the command have arrived. false on time-out.
    bool WaitFor(uint32_t command, size_t count, unsigned ms);
    std::vector<Request> Requests(uint32_t command);
    size_t Count(uint32_t command);
    // Sends raw bytes to the client's port from the peer's socket.
    void SendRaw(uint16_t clientPort, const Bytes& bytes);

protected:
    struct Envelope {
        uint32_t magic = kDGMagic;
        uint32_t field2 = 0;       // header field 2 of an answer
        Bytes garbage;             // what Fault::Garbage sends
        bool splitLong = false;    // an answer longer than one package goes out in packages
    };
    explicit CUdpTestPeer(Envelope envelope);

    // Under the lock: the content of the answer to `msg`.
    virtual Bytes AnswerContent(const Message& msg) = 0;
    // The answer code of another request, for Fault::WrongCommand.
    virtual uint32_t OtherAnswerCode(uint32_t command) const = 0;
    // Under the lock: true when this request goes unanswered, its faults untouched.
    virtual bool Silent(const Message&) { return false; }
    // Under the lock, as the request is recorded.
    virtual void OnRequest(const Request&) {}

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Bytes> m_datagrams;  // every datagram as it arrived, packages singly

private:
    void Serve();
    void HandleDatagram(const uint8_t* p, size_t n, uint16_t fromPort);
    void HandleRequest(Request req);
    void SendTo(int fd, uint16_t port, const Bytes& bytes);

    const Envelope m_envelope;
    int m_fd = -1;
    int m_otherFd = -1;
    uint16_t m_port = 0;
    bool m_stop = false;
    std::thread m_thread;
    std::map<uint32_t, std::deque<Fault>> m_faults;
    std::vector<std::pair<uint16_t, Bytes>> m_held;
    std::vector<Request> m_requests;
    PackageJoiner m_joiner;
    size_t m_pendingPackages = 0;
};

// For a peer run as a program. Blocks SIGINT and SIGTERM in the calling
// thread and every thread it starts later: call before the peer's Start.
void BlockStopSignals();
// Starts `peer` on `port` (0: a free one), prints the port it serves on and
// waits for SIGINT or SIGTERM. 0, or 1 when it cannot bind (said as szName).
int ServeUntilSignalled(CUdpTestPeer& peer, uint16_t port, const char* szName);

}  // namespace dgpeer
