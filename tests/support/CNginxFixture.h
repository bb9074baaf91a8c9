#pragma once
// Debian's nginx serving a folder on a free 127.0.0.1 port, as a child of the test process, with
// its configuration, pid file, logs and temporary folders in a private temporary folder.
// Byte ranges are on (nginx's default for static files). Not thread-safe: one test thread drives
// it.
// The child is killed if the thread that started it ends: start it from the test's own thread.

#include <cstdint>
#include <memory>
#include <string>

#include "support/CChildProcess.h"
#include "support/FixtureStart.h"
#include "support/TempDir.h"

namespace qvtest {

class CNginxFixture {
public:
    CNginxFixture() = default;
    // Kills and reaps nginx and removes its folder.
    ~CNginxFixture();
    CNginxFixture(const CNginxFixture&) = delete;
    CNginxFixture& operator=(const CNginxFixture&) = delete;

    // Serves strRoot (an existing folder) at "/". nLimitRate > 0 caps every connection at that
    // many bytes per second. Returns once the port answers (at most about 10 s per attempt);
    // a port taken in the meantime by another process is retried on a fresh one.
    EFixtureStart Start(const std::string& strRoot, uint64_t nLimitRate = 0);
    void Stop();

    uint16_t Port() const { return m_nPort; }
    // "http://127.0.0.1:<port>" + strPath.
    std::string Url(const std::string& strPath) const;
    pid_t Pid() const { return m_child.Pid(); }
    // Why Start() failed, with the tail of nginx's error log.
    const std::string& Error() const { return m_strError; }
    // nginx's error log as it stands.
    std::string ErrorLog() const;

private:
    std::unique_ptr<TempDir> m_pDir;
    CChildProcess m_child;
    uint16_t m_nPort = 0;
    std::string m_strError;
};

}  // namespace qvtest
