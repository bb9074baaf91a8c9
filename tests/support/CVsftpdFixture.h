#pragma once
// Debian's vsftpd on a free 127.0.0.1 port as a child of the test process: anonymous login only,
// read-only, passive mode with data ports on 127.0.0.1. It runs as the user who starts it and
// without a chroot, so files are named by their absolute path (Url() builds the URL). Not
// thread-safe: one test thread drives it, and the child is killed if that thread ends.

#include <cstdint>
#include <memory>
#include <string>

#include "support/CChildProcess.h"
#include "support/FixtureStart.h"
#include "support/TempDir.h"

namespace qvtest {

class CVsftpdFixture {
public:
    CVsftpdFixture() = default;
    ~CVsftpdFixture();
    CVsftpdFixture(const CVsftpdFixture&) = delete;
    CVsftpdFixture& operator=(const CVsftpdFixture&) = delete;

    // Serves strRoot (an absolute folder without blanks). Returns once the port answers.
    EFixtureStart Start(const std::string& strRoot);
    void Stop();

    uint16_t Port() const { return m_nPort; }
    // "ftp://127.0.0.1:<port><root>/<name>" for a file in the served folder.
    std::string Url(const std::string& strName) const;
    const std::string& Error() const { return m_strError; }
    // The commands vsftpd logged ("FTP command: ..." lines) and its replies.
    std::string Log() const;

private:
    std::unique_ptr<TempDir> m_pDir;
    CChildProcess m_child;
    std::string m_strRoot;
    uint16_t m_nPort = 0;
    std::string m_strError;
};

}  // namespace qvtest
