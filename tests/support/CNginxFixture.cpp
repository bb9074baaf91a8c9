/*
 * Runs nginx as a child process for a test. Start finds the program, writes a configuration into a
 * fresh temporary folder, spawns nginx and waits until the port accepts connections, trying again
 * on another port when the chosen one was taken. Stop undoes this and also runs at the start of
 * each Start and on destruction.
 */
#include "support/CNginxFixture.h"

#include <fstream>

#include "support/LoopbackPort.h"

namespace qvtest {

namespace {

// With the timeout below, waiting for the port can take about 50 seconds in all.
constexpr int kAttempts = 5;
constexpr int kStartTimeoutMs = 10000;

// nginx reads a double-quoted string; a path with a quote or a backslash would need escaping
// that the tests never need.
bool Quotable(const std::string& s) {
    // A dollar sign is refused as well, because nginx expands variables in values such as root.
    return s.find_first_of("\"\\\n$") == std::string::npos;
}

std::string Q(const std::string& s) {
    return "\"" + s + "\"";
}

}  // namespace

CNginxFixture::~CNginxFixture() {
    Stop();
}

void CNginxFixture::Stop() {
    // The child goes first, since it keeps its logs and temporary files in the folder removed
    // last.
    m_child.Stop();
    m_nPort = 0;
    m_pDir.reset();
}

std::string CNginxFixture::Url(const std::string& strPath) const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + strPath;
}

std::string CNginxFixture::ErrorLog() const {
    // Reads at most the last 1 MiB. After Stop there is no folder, so the result is empty.
    return m_pDir ? ReadFileTail(*m_pDir / "error.log", 1 << 20) : "";
}

EFixtureStart CNginxFixture::Start(const std::string& strRoot, uint64_t nLimitRate) {
    Stop();
    m_strError.clear();
    std::string strNginx =
        FindExecutable({"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"});
    // Reported apart from Failed so that a caller can tell a missing program from a broken start.
    if (strNginx.empty()) {
        m_strError = "nginx is not installed";
        return EFixtureStart::NotInstalled;
    }
    m_pDir = std::make_unique<TempDir>();
    if (!m_pDir->ok() || !Quotable(m_pDir->path()) || !Quotable(strRoot)) {
        m_strError = "no usable temporary folder or root";
        return EFixtureStart::Failed;
    }
    const TempDir& dir = *m_pDir;
    const std::string strConf = dir / "nginx.conf";
    const std::string strError = dir / "error.log";

    for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
        // The port was free only when asked for; another process can take it before nginx binds
        // it, hence the loop.
        uint16_t nPort = FreeLoopbackPort();
        if (nPort == 0) continue;
        {
            // This block closes the stream before nginx is spawned and reads the file. Truncating
            // replaces the previous attempt's port.
            std::ofstream out(strConf, std::ios::trunc);
            // Without daemon and master process nginx stays in the process that was spawned, so
            // Pid() and the signals from Stop concern the server itself.
            out << "daemon off;\n"
                   "master_process off;\n"
                   "worker_processes 1;\n"
                << "pid " << Q(dir / "nginx.pid") << ";\n"
                << "error_log " << Q(strError) << " info;\n"
                << "events { worker_connections 512; }\n"
                   "http {\n"
                << "  access_log " << Q(dir / "access.log") << ";\n"
                << "  client_body_temp_path " << Q(dir / "body") << ";\n"
                << "  proxy_temp_path " << Q(dir / "proxy") << ";\n"
                << "  fastcgi_temp_path " << Q(dir / "fastcgi") << ";\n"
                << "  uwsgi_temp_path " << Q(dir / "uwsgi") << ";\n"
                << "  scgi_temp_path " << Q(dir / "scgi") << ";\n"
                << "  default_type application/octet-stream;\n"
                   "  sendfile on;\n"
                   "  keepalive_timeout 30s;\n"
                   "  server {\n"
                << "    listen 127.0.0.1:" << nPort << ";\n"
                << "    server_name localhost;\n"
                << "    root " << Q(strRoot) << ";\n";
            if (nLimitRate > 0) out << "    limit_rate " << nLimitRate << ";\n";
            out << "    location / { }\n"
                   "  }\n"
                   "}\n";
            if (!out) {
                m_strError = "cannot write " + strConf;
                return EFixtureStart::Failed;
            }
        }
        std::string strSpawnError;
        // -e sends messages from before the configuration is read to the private log too.
        if (!m_child.Spawn({strNginx, "-p", dir.path() + "/", "-c", strConf, "-e", strError},
                           dir / "stdout.log", &strSpawnError)) {
            m_strError = strSpawnError;
            return EFixtureStart::Failed;
        }
        if (m_child.WaitListening(nPort, kStartTimeoutMs)) {
            // Set only on success, so Port() stays 0 after a failed start.
            m_nPort = nPort;
            return EFixtureStart::Started;
        }
        // The child is ended before its logs are read and before the next attempt spawns another.
        m_child.Stop();
        std::string strLog = ReadFileTail(strError) + ReadFileTail(dir / "stdout.log");
        if (strLog.find("Address already in use") == std::string::npos) {
            m_strError = "nginx did not start: " + strLog;
            return EFixtureStart::Failed;
        }
    }
    m_strError = "nginx found no free port: " + ReadFileTail(strError);
    return EFixtureStart::Failed;
}

}  // namespace qvtest
