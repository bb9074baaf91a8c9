#pragma once
// A server program run by a test fixture: started, watched, killed and reaped.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qvtest {

class CChildProcess {
public:
    CChildProcess() = default;
    // Stops the child (see Stop()).
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts vecArgv[0] (an absolute path) with the given arguments, stdin from /dev/null and
    // stdout/stderr appended to strOutputFile. The child gets SIGKILL when the thread that
    // spawned it ends, so a crashed test leaves no server behind: spawn from a thread that
    // outlives the child. Returns false (and says why in *pstrError) when it cannot start.
    bool Spawn(const std::vector<std::string>& vecArgv, const std::string& strOutputFile,
               std::string* pstrError);

    // True while the child has not exited; reaps it once it has.
    bool IsRunning();

    // Waits up to nTimeoutMs until the child listens on 127.0.0.1:nPort. False when it exited
    // first or the time ran out.
    bool WaitListening(uint16_t nPort, int nTimeoutMs);

    // SIGTERM, up to nGraceMs for it to end, then SIGKILL; always reaps. Safe to call twice.
    void Stop(int nGraceMs = 2000);

    pid_t Pid() const { return m_nPid; }
    // Wait status of the reaped child, -1 while none.
    int WaitStatus() const { return m_nWaitStatus; }

private:
    pid_t m_nPid = -1;
    int m_nWaitStatus = -1;
};

// The last nMaxBytes of a text file ("" when unreadable), for error messages.
std::string ReadFileTail(const std::string& strPath, size_t nMaxBytes = 4096);

// Absolute path of the first existing executable among vecCandidates, else "".
std::string FindExecutable(const std::vector<std::string>& vecCandidates);

}  // namespace qvtest
