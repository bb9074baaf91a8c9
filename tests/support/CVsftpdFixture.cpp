/*
 * Runs vsftpd as a child process over a given folder and waits until its port answers. Start
 * checks the folder name, writes a configuration with a fresh port for each attempt and spawns the
 * server on it. Url combines the port and root of that start, so it is of use only between a
 * successful Start and the next Stop. The log file named in the configuration is the one Log
 * reads, and it goes away with the folder in Stop.
 */
#include "support/CVsftpdFixture.h"

#include <fstream>

#include "support/LoopbackPort.h"

namespace qvtest {

namespace {

constexpr int kAttempts = 5;
constexpr int kStartTimeoutMs = 10000;

}  // namespace

CVsftpdFixture::~CVsftpdFixture() {
    Stop();
}

void CVsftpdFixture::Stop() {
    // The server is stopped first, since it logs into the folder removed below.
    m_child.Stop();
    m_nPort = 0;
    m_pDir.reset();
}

std::string CVsftpdFixture::Url(const std::string& strName) const {
    return "ftp://127.0.0.1:" + std::to_string(m_nPort) + m_strRoot + "/" + strName;
}

std::string CVsftpdFixture::Log() const {
    return m_pDir ? ReadFileTail(*m_pDir / "vsftpd.log", 1 << 20) : "";
}

EFixtureStart CVsftpdFixture::Start(const std::string& strRoot) {
    Stop();
    m_strError.clear();
    m_strRoot = strRoot;
    std::string strProgram = FindExecutable({"/usr/sbin/vsftpd", "/usr/local/sbin/vsftpd"});
    if (strProgram.empty()) {
        m_strError = "vsftpd is not installed";
        return EFixtureStart::NotInstalled;
    }
    // The root goes unquoted into the anon_root line, where a line break would start another
    // setting. The test for empty comes first, so that strRoot[0] is a real character.
    if (strRoot.empty() || strRoot[0] != '/' || strRoot.find_first_of(" \n") != std::string::npos) {
        m_strError = "the root must be an absolute folder without blanks";
        return EFixtureStart::Failed;
    }
    m_pDir = std::make_unique<TempDir>();
    if (!m_pDir->ok()) {
        m_strError = "no temporary folder";
        return EFixtureStart::Failed;
    }
    const TempDir& dir = *m_pDir;
    const std::string strConf = dir / "vsftpd.conf";
    for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
        uint16_t nPort = FreeLoopbackPort();
        if (nPort == 0) continue;
        {
            // background=NO keeps the server in the spawned process, the one that m_child waits
            // for and stops. log_ftp_protocol puts the commands into the log that tests read
            // through Log. The block's end closes the file before the spawn.
            std::ofstream out(strConf, std::ios::trunc);
            // run_as_launching_user: no privilege drop and no chroot, so it runs for any user.
            out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
                << "listen_port=" << nPort << "\n"
                << "background=NO\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
                << "anonymous_enable=YES\nno_anon_password=NO\nlocal_enable=NO\n"
                << "write_enable=NO\nanon_root=" << strRoot << "\n"
                << "pasv_enable=YES\npasv_address=127.0.0.1\n"
                << "secure_chroot_dir=" << dir.path() << "\n"
                << "max_clients=50\nmax_per_ip=50\n"
                << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
                << "vsftpd_log_file=" << (dir / "vsftpd.log") << "\n";
            if (!out) {
                m_strError = "cannot write " + strConf;
                return EFixtureStart::Failed;
            }
        }
        std::string strSpawnError;
        if (!m_child.Spawn({strProgram, strConf}, dir / "stdout.log", &strSpawnError)) {
            m_strError = strSpawnError;
            return EFixtureStart::Failed;
        }
        if (m_child.WaitListening(nPort, kStartTimeoutMs)) {
            m_nPort = nPort;
            return EFixtureStart::Started;
        }
        m_child.Stop();
        std::string strOut = ReadFileTail(dir / "stdout.log");
        // Only output that contains "in use" leads to another attempt; other text, or none at all,
        // ends the start with that output in the error.
        if (strOut.find("in use") == std::string::npos) {
            m_strError = "vsftpd did not start: " + strOut;
            return EFixtureStart::Failed;
        }
    }
    m_strError = "vsftpd found no free port";
    return EFixtureStart::Failed;
}

}  // namespace qvtest
