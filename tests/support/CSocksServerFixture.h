#pragma once
// A stock SOCKS server on a free 127.0.0.1 port as a child of the test process: Debian's
// microsocks (SOCKS5, with or without user name and password) or Dante's danted (SOCKS4 and
// SOCKS5 without authentication, only 127.0.0.0/8 as clients and targets). Configuration and
// logs live in a private temporary folder. Not thread-safe: one test thread drives it, and the
// child is killed if the thread that started it ends.

#include <cstdint>
#include <memory>
#include <string>

#include "support/CChildProcess.h"
#include "support/FixtureStart.h"
#include "support/TempDir.h"

namespace qvtest {

class CSocksServerFixture {
public:
    CSocksServerFixture() = default;
    ~CSocksServerFixture();
    CSocksServerFixture(const CSocksServerFixture&) = delete;
    CSocksServerFixture& operator=(const CSocksServerFixture&) = delete;

    // Both empty: no authentication. Returns once the port answers.
    EFixtureStart StartMicrosocks(const std::string& strUser, const std::string& strPassword);
    EFixtureStart StartDante();
    void Stop();

    uint16_t Port() const { return m_nPort; }
    const std::string& Error() const { return m_strError; }
    std::string Log() const;

private:
    EFixtureStart Run(const std::string& strProgram, const std::string& strName,
                      const std::string& strConfig);

    std::unique_ptr<TempDir> m_pDir;
    CChildProcess m_child;
    uint16_t m_nPort = 0;
    std::string m_strUser;
    std::string m_strPassword;
    bool m_bDante = false;
    std::string m_strError;
};

}  // namespace qvtest
