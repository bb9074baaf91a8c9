#pragma once
// A SOCKS4/SOCKS5 proxy on 127.0.0.1 that answers from a script, for tests that check the bytes
// a client sends and how it takes refusals and odd replies. It records every handshake message
// of every connection; a granted CONNECT is relayed to 127.0.0.1, whatever address the client
// asked for: at the script's upstream port, or at the port asked for when that is 0.
//
// Threads: one accepting thread and one per connection, all owned by the peer; public methods
// may be called from any thread. Stop() ends every wait.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct SSocksScript {
    int m_nVersion = 5;              // what the peer speaks: 4 or 5
    uint8_t m_ucMethod = 0x00;       // SOCKS5: the method it chooses (0xFF: none acceptable)
    uint8_t m_ucAuthStatus = 0x00;   // SOCKS5: status of the user name and password answer
    uint8_t m_ucReplyCode = 0x00;    // CONNECT answer: SOCKS5 REP (0 granted), SOCKS4 CD byte
    uint8_t m_ucAddressType = 0x01;  // SOCKS5 bound address: 1 IPv4, 3 domain, 4 IPv6
    std::string m_strBoundName = "p";  // the domain for address type 3
    size_t m_nSplitAt = 0;  // >0: the CONNECT answer in two writes, the first this long
    uint16_t m_nUpstreamPort = 0;  // 0: the port of the CONNECT request
};

class CScriptedSocksPeer {
public:
    CScriptedSocksPeer() = default;
    ~CScriptedSocksPeer();
    CScriptedSocksPeer(const CScriptedSocksPeer&) = delete;
    CScriptedSocksPeer& operator=(const CScriptedSocksPeer&) = delete;

    bool Start(const SSocksScript& script);
    void Stop();
    uint16_t Port() const { return m_nPort; }

    // The handshake messages of each connection so far, in order (greeting, sub-negotiation,
    // CONNECT), as raw bytes.
    std::vector<std::vector<std::string>> Sessions();

private:
    void AcceptLoop();
    void Serve(int nFd, size_t nSession);
    void Record(size_t nSession, const std::string& strMessage);

    SSocksScript m_script;
    int m_nListenFd = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<int> m_vecFds;
    std::vector<std::vector<std::string>> m_sessions;
};

// Hex of bytes ("05 01 00"), for messages in test output.
std::string HexBytes(const std::string& strBytes);

}  // namespace qvtest
