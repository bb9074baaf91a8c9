#pragma once
// An FTP server on 127.0.0.1 that serves one file in passive mode and answers from a script, for
// tests that need replies no stock server sends: long multi-line greetings, a SIZE of 0, a
// refused REST, 125 to RETR, noise before the 227, a 227 that names another host. Every command
// of every control connection is recorded.
//
// Threads: one accepting thread and one per control connection, all owned by the peer; public
// methods may be called from any thread. Stop() ends every wait.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct SFtpScript {
    std::string m_strFile;  // the bytes RETR and SIZE serve, whatever path is asked for
    std::string m_strGreeting = "220 scripted peer ready\r\n";
    // Replies that replace the peer's own for a command word ("SIZE", "REST", "RETR", "PASV",
    // "USER"), each a whole reply with its CR LF. RETR then opens no transfer.
    std::map<std::string, std::string> m_mapReplies;
    // A user who is logged in by USER alone (230), so PASS must not follow.
    std::string m_strUserWithoutPassword;
    // The address the 227 reply names; the data listener is on 127.0.0.1 regardless.
    std::string m_strPasvAddress = "127,0,0,1";
    // After a transfer the client cut short: 426 (as common servers send), or 226.
    int m_nCutTransferCode = 426;
    // Every transfer after the first sends nothing until the client has
    // dropped the first: the first connection runs into the pieces the
    // others hold.
    bool m_bHoldLaterTransfers = false;
};

class CScriptedFtpPeer {
public:
    CScriptedFtpPeer() = default;
    ~CScriptedFtpPeer();
    CScriptedFtpPeer(const CScriptedFtpPeer&) = delete;
    CScriptedFtpPeer& operator=(const CScriptedFtpPeer&) = delete;

    bool Start(const SFtpScript& script);
    void Stop();
    uint16_t Port() const { return m_nPort; }
    std::string Url(const std::string& strPath) const;

    // The command lines (without CR LF) of each control connection so far.
    std::vector<std::vector<std::string>> Sessions();

private:
    void AcceptLoop();
    void Serve(int nFd, size_t nSession);

    SFtpScript m_script;
    int m_nListenFd = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nTransfers{0};
    std::atomic<bool> m_bFirstTransferDone{false};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<std::vector<std::string>> m_sessions;
};

}  // namespace qvtest
