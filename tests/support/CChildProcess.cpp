/*
 * Starts a program as a child process, waits until it listens on a port, and ends it. The process
 * id is the shared state: Spawn sets it, and it stays positive until the child has been reaped,
 * after which it is -1 and the wait status holds the result. WaitListening and Stop both go
 * through IsRunning, which reaps a finished child as a side effect. Two free helpers read the end
 * of an output file and pick a program to run.
 */
#include "support/CChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/LoopbackPort.h"

namespace qvtest {

CChildProcess::~CChildProcess() {
    Stop();
}

bool CChildProcess::Spawn(const std::vector<std::string>& vecArgv, const std::string& strOutputFile,
                          std::string* pstrError) {
    // A child that has exited still blocks a new start until IsRunning or Stop has reaped it.
    if (m_nPid > 0 || vecArgv.empty()) {
        if (pstrError) *pstrError = "already running or no program";
        return false;
    }
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<char*> vecArgs;
    // The pointers borrow from the caller's strings, which outlive the fork; execv also needs the
    // closing null.
    for (const std::string& s : vecArgv) vecArgs.push_back(const_cast<char*>(s.c_str()));
    vecArgs.push_back(nullptr);
    const char* pszOut = strOutputFile.c_str();
    pid_t nParent = ::getpid();

    pid_t nPid = ::fork();
    if (nPid < 0) {
        if (pstrError) *pstrError = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (nPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was set up, that signal would never come, so
        // a changed parent id ends the child here.
        if (::getppid() != nParent) ::_exit(127);
        sigset_t set;
        // A blocked signal mask survives exec, and a child that inherited a blocked SIGTERM would
        // not react to Stop's polite request.
        sigemptyset(&set);
        ::sigprocmask(SIG_SETMASK, &set, nullptr);
        int fdIn = ::open("/dev/null", O_RDONLY);
        int fdOut = ::open(pszOut, O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Failures from here on show up only as exit codes 126 or 127, since the parent's Spawn
        // has already succeeded once fork did.
        if (fdIn < 0 || fdOut < 0) ::_exit(126);
        ::dup2(fdIn, 0);
        ::dup2(fdOut, 1);
        ::dup2(fdOut, 2);
        ::execv(vecArgs[0], vecArgs.data());
        ::_exit(127);
    }
    m_nPid = nPid;
    m_nWaitStatus = -1;
    return true;
}

bool CChildProcess::IsRunning() {
    if (m_nPid <= 0) return false;
    int nStatus = 0;
    pid_t r = ::waitpid(m_nPid, &nStatus, WNOHANG);
    if (r == 0) return true;
    // If waitpid fails, the status stays -1 as unknown, but the id is dropped all the same.
    if (r == m_nPid) m_nWaitStatus = nStatus;
    m_nPid = -1;
    return false;
}

bool CChildProcess::WaitListening(uint16_t nPort, int nTimeoutMs) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        // Checked first so that an early exit ends the wait at once and the port is looked up for
        // a live id.
        if (!IsRunning()) return false;
        if (ProcessListensOn(m_nPid, nPort)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void CChildProcess::Stop(int nGraceMs) {
    // This guard matters: kill with an id of -1 would signal every process the user may reach.
    if (!IsRunning()) return;
    ::kill(m_nPid, SIGTERM);
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nGraceMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        if (!IsRunning()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_nPid, SIGKILL);
    int nStatus = 0;
    // SIGKILL cannot be ignored, so a blocking wait is enough; it is repeated when a signal
    // interrupts it.
    while (::waitpid(m_nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    m_nWaitStatus = nStatus;
    m_nPid = -1;
}

std::string ReadFileTail(const std::string& strPath, size_t nMaxBytes) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    // A 10-byte file with a limit of 4 gives its last 4 bytes; a shorter file comes back whole.
    return s.size() > nMaxBytes ? s.substr(s.size() - nMaxBytes) : s;
}

// The order of the candidates decides, as the first executable one wins; an empty string means
// none was found.
std::string FindExecutable(const std::vector<std::string>& vecCandidates) {
    for (const std::string& s : vecCandidates) {
        if (::access(s.c_str(), X_OK) == 0) return s;
    }
    return "";
}

}  // namespace qvtest
