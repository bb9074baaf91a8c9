#pragma once
// Shared by the TCP-layer and connection-base tests: a captured log file, an
// event pool and queue standing in for the process thread's, loopback
// listeners on free ports and a logic connection that records its events.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ace/Message_Block.h>

#include "CDGConnection.h"
#include "CDGLogicConnGroup.h"
#include "DGEvent.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "memory/CMemoryManager.h"
#include "url/url_addr.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace sockettest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kWaitMs =
    unsigned(std::chrono::duration_cast<std::chrono::milliseconds>(qvtest::kLoadedBound).count());

// Every log line of the test goes, synchronously, to a file of its own.
class CLogCapture {
public:
    CLogCapture() : m_path(m_dir / "test.log") {
        CLogger::Instance()->SetLogFile(m_path.c_str(), 4);
        CLogger::Instance()->Stop();
    }
    std::string Text() const {
        std::ifstream in(m_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Contains(const std::string& needle) const {
        return Text().find(needle) != std::string::npos;
    }
    size_t Count(const std::string& needle) const {
        const std::string text = Text();
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    qvtest::TempDir m_dir;
    std::string m_path;
};

// An event pool and an input queue as the provider and process thread make them.
class CEventPlumbing {
public:
    explicit CEventPlumbing(uint32_t uiElements = 64) {
        m_nPoolID = CMemoryManager::Instance()->CreatePool(
            "Standard Event Pool", uiElements, sizeof(stEventElement_t), nullptr, true, true);
        // Room for every element of the pool: tests drain at their own pace.
        m_queue.high_water_mark(static_cast<size_t>(uiElements + 1) * 1024);
        m_queue.low_water_mark(static_cast<size_t>(uiElements + 1) * 1024);
    }
    ~CEventPlumbing() {
        ACE_Message_Block* pmb = nullptr;
        while (TakeHeadWithin(&m_queue, &pmb, 0) == 0) {
            CloseUnclaimedConnectSocket(EventOf(pmb));
            GiveEventElement(pmb, m_nPoolID);
        }
        CMemoryManager::Instance()->ReleasePool(m_nPoolID);
    }
    int PoolID() const { return m_nPoolID; }
    DGMessageQueue* Queue() { return &m_queue; }

    // The next element within `msec`, or null.
    ACE_Message_Block* Next(unsigned msec = kWaitMs) {
        ACE_Message_Block* pmb = nullptr;
        return TakeHeadWithin(&m_queue, &pmb, msec) == 0 ? pmb : nullptr;
    }
    void Give(ACE_Message_Block* pmb) { GiveEventElement(pmb, m_nPoolID); }

private:
    int m_nPoolID = -1;
    DGMessageQueue m_queue;
};

// A listening loopback socket on a free port.
class CListener {
public:
    explicit CListener(int nBacklog = 64) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_fd, nBacklog);
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~CListener() {
        for (int fd : m_accepted) ::close(fd);
        if (m_fd >= 0) ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    // Accepts one connection (blocking); the listener owns it.
    int Accept() {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_accepted.push_back(fd);
        return fd;
    }
    int LastAccepted() const { return m_accepted.empty() ? -1 : m_accepted.back(); }
    // Connections waiting to be accepted (a listening socket reports its
    // queue length in tcpi_unacked), or -1.
    int QueuedConnections() const {
        tcp_info info{};
        socklen_t len = sizeof(info);
        if (::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
        return static_cast<int>(info.tcpi_unacked);
    }
    void CloseListening() {
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<int> m_accepted;
};

// A port on which nothing listens.
inline uint16_t ClosedPort() {
    CListener l;
    return l.Port();  // closed again when l goes
}

// A logic connection that records the events handed to it and adopts the
// socket of its connect.
class CRecordingConnection : public CDGLogicConnection {
public:
    int ProcessEvent(uint32_t uiCode, void* pValue) override {
        stEventElement_t* p = static_cast<stEventElement_t*>(pValue);
        m_vCodes.push_back(uiCode);
        if (uiCode == ET_CONNECT) {
            m_nTakeResult = m_tcp.TakeConnectResult(p);
            if (m_nTakeResult == 0) {
                m_tcp.OpenWriteStream();
                m_tcp.OpenReadStream();
            }
        } else if (uiCode == ET_MESSAGERECV) {
            m_tcp.ClearReadPending();
        } else if (uiCode == ET_MESSAGESEND) {
            m_tcp.ClearWritePending();
        }
        return m_nAnswer;
    }
    int ProcessEvent(uint32_t uiCode) override {
        m_vCodes.push_back(uiCode);
        return m_nAnswer;
    }

    CDGConnection m_tcp;
    std::vector<uint32_t> m_vCodes;
    int m_nTakeResult = -2;
    int m_nAnswer = 0;
};

// A connection record with the fields the base checks.
inline stConnInfo_t MakeConnInfo(url_addr* pUrl, int32_t nConnID, uint32_t uiConnSeq,
                                 uint32_t uiTimeout = 5) {
    stConnInfo_t st{};
    st.stParent.nTaskID = 3;
    st.stParent.uiTaskSeq = 1;
    st.stParent.eSubTaskType = DG_SUBTASK_TYPE_URL;
    st.stParent.nGroupID = 1;
    st.stParent.uiGroupSeq = 1;
    st.nConnID = nConnID;
    st.uiConnSeq = uiConnSeq;
    st.pUrlAddress = pUrl;
    st.uiConnectTimeout = uiTimeout;
    return st;
}

inline bool IsOpenDescriptor(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace sockettest
