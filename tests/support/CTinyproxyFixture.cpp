/*
 * Writes a tinyproxy configuration, runs the proxy as a child process and waits until its port
 * answers. Start checks user, password and folder path before they go into the configuration, then
 * tries up to kAttempts ports. The options are kept in m_opt, from which AuthorizationValue builds
 * the matching credentials with Base64. m_nPort is set only on success; after a failure the folder
 * remains, so Log can be read until Stop.
 */
#include "support/CTinyproxyFixture.h"

#include <fstream>

#include "support/LoopbackPort.h"

namespace qvtest {

namespace {

constexpr int kAttempts = 5;
constexpr int kStartTimeoutMs = 10000;

// tinyproxy's configuration grammar takes a user and a password as plain words.
bool PlainWord(const std::string& s) {
    // An empty word is refused, so Start fails when only one of user and password is set.
    if (s.empty()) return false;
    for (char c : s) {
        bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.';
        if (!bOk) return false;
    }
    return true;
}

}  // namespace

std::string Base64(const std::string& strIn) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strOut;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes. Each three bytes become four characters: "abc" gives "YWJj".
    for (; i + 2 < strIn.size(); i += 3) {
        // Without the uint8_t casts, a byte of 0x80 or more would be sign-extended and spoil the
        // bits of its neighbours.
        uint32_t n =
            (uint8_t(strIn[i]) << 16) | (uint8_t(strIn[i + 1]) << 8) | uint8_t(strIn[i + 2]);
        strOut += kAlphabet[(n >> 18) & 63];
        strOut += kAlphabet[(n >> 12) & 63];
        strOut += kAlphabet[(n >> 6) & 63];
        strOut += kAlphabet[n & 63];
    }
    // One byte left: its 8 bits fill two characters, the second padded with zero bits, so "a"
    // gives "YQ==".
    if (i + 1 == strIn.size()) {
        uint32_t n = uint8_t(strIn[i]) << 16;
        strOut += kAlphabet[(n >> 18) & 63];
        strOut += kAlphabet[(n >> 12) & 63];
        strOut += "==";
    } else if (i + 2 == strIn.size()) {
        // Two bytes left: 16 bits fill three characters, so "ab" gives "YWI=". With nothing left,
        // neither branch runs and no padding is added.
        uint32_t n = (uint8_t(strIn[i]) << 16) | (uint8_t(strIn[i + 1]) << 8);
        strOut += kAlphabet[(n >> 18) & 63];
        strOut += kAlphabet[(n >> 12) & 63];
        strOut += kAlphabet[(n >> 6) & 63];
        strOut += '=';
    }
    return strOut;
}

CTinyproxyFixture::~CTinyproxyFixture() {
    Stop();
}

void CTinyproxyFixture::Stop() {
    // The child must be gone before the folder that holds its log and configuration is removed.
    m_child.Stop();
    m_nPort = 0;
    m_pDir.reset();
}

std::string CTinyproxyFixture::AuthorizationValue() const {
    // Only the value, without the header name. With user and password both empty it is still
    // "Basic Og==", the encoding of a lone colon.
    return "Basic " + Base64(m_opt.m_strUser + ":" + m_opt.m_strPassword);
}

std::string CTinyproxyFixture::Log() const {
    return m_pDir ? ReadFileTail(*m_pDir / "tinyproxy.log", 1 << 20) : "";
}

EFixtureStart CTinyproxyFixture::Start(const STinyproxyOptions& opt) {
    Stop();
    m_strError.clear();
    m_opt = opt;
    std::string strProgram =
        FindExecutable({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"});
    if (strProgram.empty()) {
        m_strError = "tinyproxy is not installed";
        return EFixtureStart::NotInstalled;
    }
    bool bAuth = !opt.m_strUser.empty() || !opt.m_strPassword.empty();
    // Both are written unquoted into one BasicAuth line, where a blank would split a word and a
    // line break would start another directive.
    if (bAuth && (!PlainWord(opt.m_strUser) || !PlainWord(opt.m_strPassword))) {
        m_strError = "user and password must be plain words (letters, digits, - _ .)";
        return EFixtureStart::Failed;
    }
    m_pDir = std::make_unique<TempDir>();
    // The path is put between quotes in the configuration, so a quote or line break in it would
    // break the directive.
    if (!m_pDir->ok() || m_pDir->path().find_first_of("\" \n") != std::string::npos) {
        m_strError = "no usable temporary folder";
        return EFixtureStart::Failed;
    }
    const TempDir& dir = *m_pDir;
    const std::string strConf = dir / "tinyproxy.conf";
    const std::string strLog = dir / "tinyproxy.log";

    for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
        // The port is only free at this moment; another process may take it before tinyproxy binds
        // it, so each attempt asks for a new one.
        uint16_t nPort = FreeLoopbackPort();
        if (nPort == 0) continue;
        {
            // The enclosing block closes the file before tinyproxy is spawned to read it; trunc
            // drops the text of the previous attempt with its old port.
            std::ofstream out(strConf, std::ios::trunc);
            out << "Port " << nPort << "\n"
                << "Listen 127.0.0.1\n"
                << "Timeout 60\n"
                << "LogFile \"" << strLog << "\"\n"
                << "LogLevel Info\n"
                << "PidFile \"" << (dir / "tinyproxy.pid") << "\"\n"
                << "MaxClients 100\n"
                << "Allow 127.0.0.1\n";
            if (bAuth) out << "BasicAuth " << opt.m_strUser << " " << opt.m_strPassword << "\n";
            // An empty list writes no ConnectPort line, which leaves tinyproxy's default in force.
            for (uint16_t n : opt.m_vecConnectPorts) out << "ConnectPort " << n << "\n";
            if (!opt.m_bViaHeader) out << "DisableViaHeader Yes\n";
            if (!out) {
                m_strError = "cannot write " + strConf;
                return EFixtureStart::Failed;
            }
        }
        std::string strSpawnError;
        // -d: stay in the foreground, so the child we reap is the proxy itself.
        if (!m_child.Spawn({strProgram, "-d", "-c", strConf}, dir / "stdout.log", &strSpawnError)) {
            m_strError = strSpawnError;
            return EFixtureStart::Failed;
        }
        if (m_child.WaitListening(nPort, kStartTimeoutMs)) {
            m_nPort = nPort;
            return EFixtureStart::Started;
        }
        m_child.Stop();
        // The message may be in tinyproxy's own log or on its output, so both are searched.
        // Without "in use" in them a new port wouldn't help, and the text goes into the error.
        std::string strOut = ReadFileTail(strLog) + ReadFileTail(dir / "stdout.log");
        if (strOut.find("in use") == std::string::npos) {
            m_strError = "tinyproxy did not start: " + strOut;
            return EFixtureStart::Failed;
        }
    }
    // Reached when each attempt either got no port or found "in use" in the output.
    m_strError = "tinyproxy found no free port: " + ReadFileTail(strLog);
    return EFixtureStart::Failed;
}

}  // namespace qvtest
