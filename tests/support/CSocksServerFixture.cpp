/*
 * Starts microsocks or danted as a child process and waits until its port answers. Both start
 * methods first call Stop, set m_bDante and pass the program they found to Run, which picks a
 * port, builds the command line and retries when the port was taken. m_bDante also decides which
 * log file Log reads. m_nPort is set only after a successful start, and the folder stays after a
 * failed one, so Log can still be read until the next Stop.
 */
#include "support/CSocksServerFixture.h"

#include <fstream>

#include "support/LoopbackPort.h"

namespace qvtest {

namespace {

constexpr int kAttempts = 5;
constexpr int kStartTimeoutMs = 10000;

// The port is part of the text, so Run writes the file anew for each attempt. The log name must
// match the one in Log.
std::string DanteConfig(const TempDir& dir, uint16_t nPort) {
    return "logoutput: " + (dir / "danted.log") + "\n" +
           "internal: 127.0.0.1 port = " + std::to_string(nPort) + "\n" +
           "external: 127.0.0.1\n"
           "clientmethod: none\n"
           "socksmethod: none\n"
           "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  log: error\n}\n"
           "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  log: connect error\n}\n";
}

}  // namespace

CSocksServerFixture::~CSocksServerFixture() {
    Stop();
}

void CSocksServerFixture::Stop() {
    // The child goes before the folder, because its log files are in there.
    m_child.Stop();
    m_nPort = 0;
    m_pDir.reset();
}

std::string CSocksServerFixture::Log() const {
    if (!m_pDir) return "";
    return ReadFileTail(*m_pDir / (m_bDante ? "danted.log" : "stdout.log"), 1 << 20);
}

EFixtureStart CSocksServerFixture::StartMicrosocks(const std::string& strUser,
                                                   const std::string& strPassword) {
    Stop();
    m_bDante = false;
    m_strUser = strUser;
    m_strPassword = strPassword;
    return Run(FindExecutable({"/usr/bin/microsocks", "/usr/local/bin/microsocks"}), "microsocks",
               "");
}

EFixtureStart CSocksServerFixture::StartDante() {
    Stop();
    m_bDante = true;
    // User and password of an earlier microsocks run may remain set; Run doesn't look at them for
    // danted.
    return Run(FindExecutable({"/usr/sbin/danted", "/usr/local/sbin/danted"}), "danted",
               "danted.conf");
}

EFixtureStart CSocksServerFixture::Run(const std::string& strProgram, const std::string& strName,
                                       const std::string& strConfig) {
    m_strError.clear();
    // Kept apart from Failed, so a test can tell a missing program from a broken start.
    if (strProgram.empty()) {
        m_strError = strName + " is not installed";
        return EFixtureStart::NotInstalled;
    }
    m_pDir = std::make_unique<TempDir>();
    if (!m_pDir->ok()) {
        m_strError = "no temporary folder";
        return EFixtureStart::Failed;
    }
    const TempDir& dir = *m_pDir;
    for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
        // Another process can take the port before the server binds it, hence the attempts. A port
        // of 0 uses up one of them too.
        uint16_t nPort = FreeLoopbackPort();
        if (nPort == 0) continue;
        std::vector<std::string> vecArgv{strProgram};
        if (m_bDante) {
            // The stream closes at the end of this block, so the file is complete before danted is
            // spawned.
            std::ofstream out(dir / strConfig, std::ios::trunc);
            out << DanteConfig(dir, nPort);
            if (!out) {
                m_strError = "cannot write the configuration";
                return EFixtureStart::Failed;
            }
            vecArgv.insert(vecArgv.end(),
                           {"-f", dir / strConfig, "-N", "1", "-p", dir / "danted.pid"});
        } else {
            vecArgv.insert(vecArgv.end(), {"-i", "127.0.0.1", "-p", std::to_string(nPort)});
            // If just one of the two is set, both options are still passed, one with an empty
            // value.
            if (!m_strUser.empty() || !m_strPassword.empty())
                vecArgv.insert(vecArgv.end(), {"-u", m_strUser, "-P", m_strPassword});
        }
        std::string strSpawnError;
        if (!m_child.Spawn(vecArgv, dir / "stdout.log", &strSpawnError)) {
            m_strError = strSpawnError;
            return EFixtureStart::Failed;
        }
        if (m_child.WaitListening(nPort, kStartTimeoutMs)) {
            m_nPort = nPort;
            return EFixtureStart::Started;
        }
        m_child.Stop();
        std::string strOut = Log() + ReadFileTail(dir / "stdout.log");
        // Only a message such as "Address already in use" is worth another port; any other output,
        // or a timeout without that text, ends the start at once.
        if (strOut.find("in use") == std::string::npos) {
            m_strError = strName + " did not start: " + strOut;
            return EFixtureStart::Failed;
        }
    }
    m_strError = strName + " found no free port";
    return EFixtureStart::Failed;
}

}  // namespace qvtest
