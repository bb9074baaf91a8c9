#pragma once
// Debian's tinyproxy as an HTTP proxy on a free 127.0.0.1 port that only 127.0.0.1 may use, with
// Basic authentication, as a child of the test process; configuration, pid file and log live in
// a private temporary folder. Not thread-safe: one test thread drives it.
// The child is killed if the thread that started it ends: start it from the test's own thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/CChildProcess.h"
#include "support/FixtureStart.h"
#include "support/TempDir.h"

namespace qvtest {

struct STinyproxyOptions {
    // Both empty: no authentication. tinyproxy's configuration takes words without blanks or
    // quotes; Start() refuses anything else.
    std::string m_strUser = "quaverly";
    std::string m_strPassword = "proxy-pass";
    // Ports CONNECT may reach; empty: tinyproxy's default (any).
    std::vector<uint16_t> m_vecConnectPorts;
    bool m_bViaHeader = true;
};

class CTinyproxyFixture {
public:
    CTinyproxyFixture() = default;
    // Kills and reaps tinyproxy and removes its folder.
    ~CTinyproxyFixture();
    CTinyproxyFixture(const CTinyproxyFixture&) = delete;
    CTinyproxyFixture& operator=(const CTinyproxyFixture&) = delete;

    // Returns once the port answers (at most about 10 s per attempt), retrying a port taken in
    // the meantime by another process.
    EFixtureStart Start(const STinyproxyOptions& opt = STinyproxyOptions());
    void Stop();

    uint16_t Port() const { return m_nPort; }
    pid_t Pid() const { return m_child.Pid(); }
    // "Proxy-Authorization: Basic ..." value for the configured user and password.
    std::string AuthorizationValue() const;
    const std::string& Error() const { return m_strError; }
    // tinyproxy's log as it stands.
    std::string Log() const;

private:
    std::unique_ptr<TempDir> m_pDir;
    CChildProcess m_child;
    STinyproxyOptions m_opt;
    uint16_t m_nPort = 0;
    std::string m_strError;
};

// RFC 4648 base64, for Basic credentials in tests.
std::string Base64(const std::string& strIn);

}  // namespace qvtest
