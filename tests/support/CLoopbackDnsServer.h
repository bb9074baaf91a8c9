#pragma once
// A DNS server on a free UDP port of 127.0.0.1, for tests of host-name
// lookups: answers A queries from a table of its own, optionally after a
// delay or only once the test lets the held queries go, and never answers the
// names it is told to stay silent on. Point the engines' resolver at
// Servers().
//
// Threads: one serving thread owned by the server; every public method may be
// called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace qvtest {

class CLoopbackDnsServer {
public:
    CLoopbackDnsServer() = default;
    ~CLoopbackDnsServer();
    CLoopbackDnsServer(const CLoopbackDnsServer&) = delete;
    CLoopbackDnsServer& operator=(const CLoopbackDnsServer&) = delete;

    bool Start();
    void Stop();
    uint16_t Port() const { return m_nPort; }
    // "127.0.0.1:<port>", as the resolver takes it.
    std::string Servers() const;

    // The address a name (case-insensitive, without the final dot) has; an
    // empty address makes it a name that does not exist.
    void SetAnswer(const std::string& strName, const std::string& strIPv4);
    // The address of every name not in the table (empty: none exists).
    void SetDefaultAnswer(const std::string& strIPv4);
    // Queries for the name are read and never answered.
    void SetSilent(const std::string& strName);
    // Every answer goes out this long after its query came.
    void SetDelay(std::chrono::milliseconds delay);
    // While holding, queries wait unanswered; Release sends their answers
    // and stops holding.
    void Hold();
    void Release();

    // Queries read so far, and those waiting for Release.
    size_t Queries() const;
    size_t Held() const;

private:
    struct SPending {
        std::vector<uint8_t> vecQuery;
        sockaddr_in from;
        std::chrono::steady_clock::time_point due;
    };
    void Serve();
    // The answer to a query, or empty when there is none to send.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& vecQuery);

    int m_nFd = -1;
    int m_nWake[2] = {-1, -1};
    uint16_t m_nPort = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    bool m_bStop = false;
    std::map<std::string, std::string> m_mapAnswers;
    std::string m_strDefault;
    std::set<std::string> m_setSilent;
    std::chrono::milliseconds m_delay{0};
    bool m_bHolding = false;
    size_t m_nQueries = 0;
    std::vector<SPending> m_vecHeld;
    std::vector<SPending> m_vecDelayed;
};

}  // namespace qvtest
