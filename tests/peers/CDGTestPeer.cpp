#include "CDGTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace dgpeer {

namespace {

int OpenLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CDGTestPeer::CDGTestPeer() = default;

CDGTestPeer::~CDGTestPeer() {
    Stop();
}

int CDGTestPeer::Start(uint16_t port) {
    m_fd = OpenLoopback(port);
    m_otherFd = OpenLoopback(0);
    if (m_fd < 0 || m_otherFd < 0) return -1;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
    return 0;
}

void CDGTestPeer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    if (m_otherFd >= 0) ::close(m_otherFd);
    m_fd = m_otherFd = -1;
}

void CDGTestPeer::SetScript(const Script& script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = script;
}

CDGTestPeer::Script CDGTestPeer::GetScript() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_script;
}

void CDGTestPeer::SetHeartBeatError(uint32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.heartBeatError = error;
}

void CDGTestPeer::AddFile(const Bytes& urlKey, const CatalogueEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_catalogue[urlKey] = entry;
}

void CDGTestPeer::AddFault(uint32_t command, Fault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[command].push_back(fault);
}

void CDGTestPeer::ReleaseHeld() {
    std::vector<std::pair<uint16_t, Bytes>> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held.swap(m_held);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) SendTo(m_fd, it->first, it->second);
}

bool CDGTestPeer::WaitFor(uint32_t command, size_t count, unsigned ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        size_t n = 0;
        for (const Request& r : m_requests) n += r.msg.command == command;
        return n >= count;
    });
}

bool CDGTestPeer::WaitForDatagrams(size_t count, unsigned ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_datagrams >= count; });
}

std::vector<Request> CDGTestPeer::Requests(uint32_t command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Request> out;
    for (const Request& r : m_requests)
        if (r.msg.command == command) out.push_back(r);
    return out;
}

size_t CDGTestPeer::Count(uint32_t command) {
    return Requests(command).size();
}

size_t CDGTestPeer::Datagrams() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_datagrams;
}

void CDGTestPeer::SendRaw(uint16_t clientPort, const Bytes& bytes) {
    SendTo(m_fd, clientPort, bytes);
}

void CDGTestPeer::SendTo(int fd, uint16_t port, const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void CDGTestPeer::Serve() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) return;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &len);
        if (n <= 0) continue;
        HandleDatagram(buf.data(), size_t(n), ntohs(from.sin_port));
    }
}

void CDGTestPeer::HandleDatagram(const uint8_t* p, size_t n, uint16_t fromPort) {
    Request req;
    req.fromPort = fromPort;
    Bytes whole;
    if (n >= 4 && Get32(p) == kPackageMagic) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_datagrams;
        ++m_pendingPackages;
        if (!m_joiner.Add(p, n, &whole)) {
            m_cv.notify_all();
            return;
        }
        req.datagrams = m_pendingPackages;
        m_pendingPackages = 0;
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_datagrams;
        whole.assign(p, p + n);
    }
    if (!ParseMessage(whole.data(), whole.size(), &req.msg)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
        return;
    }
    req.bytes = whole.size();
    HandleRequest(std::move(req));
}

void CDGTestPeer::HandleRequest(Request req) {
    Fault fault = Fault::None;
    Bytes content;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_faults.find(req.msg.command);
        if (it != m_faults.end() && !it->second.empty()) {
            fault = it->second.front();
            it->second.pop_front();
        }
        content = AnswerContent(req.msg);
    }
    const Message& m = req.msg;
    uint32_t requestId = m.requestId;
    uint32_t field4 = m.field4;
    uint32_t command = m.command + 1;
    if (fault == Fault::WrongRequestId) requestId += 100000;
    if (fault == Fault::WrongField4) field4 += 1;
    // Another request's answer code, so the message itself still parses.
    if (fault == Fault::WrongCommand) command = m.command == 100 ? 81 : 101;
    Bytes answer = BuildMessage(1, 272, requestId, field4, command, content);
    const uint16_t port = req.fromPort;
    {
        // Recorded before answering, so a test that saw the request may
        // expect its answer to be on the way.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fault == Fault::Hold) m_held.emplace_back(port, answer);
        if (m.command == 100) {
            const Bytes payload = m.Raw(1);
            AppReport report;
            if (ParseAppReport(payload.data(), payload.size(), &report)) {
                if (m_onReport) m_onReport(report);
                m_reports.push_back(std::move(report));
            } else {
                ++m_undecodedReports;
            }
        }
        m_requests.push_back(std::move(req));
        m_cv.notify_all();
    }
    switch (fault) {
        case Fault::Drop:
        case Fault::Hold:
            return;
        case Fault::Duplicate:
            SendTo(m_fd, port, answer);
            SendTo(m_fd, port, answer);
            return;
        case Fault::WrongSourcePort:
            SendTo(m_otherFd, port, answer);
            return;
        case Fault::Garbage:
            SendTo(m_fd, port, Bytes{0, 0, 0, 0xEF, 0, 0, 0, 9, 1});
            return;
        default:
            SendTo(m_fd, port, answer);
    }
}

std::vector<AppReport> CDGTestPeer::Reports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

size_t CDGTestPeer::UndecodedReports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_undecodedReports;
}

Bytes CDGTestPeer::AnswerContent(const Message& m) {
    ItemWriter w;
    const Script& s = m_script;
    switch (m.command) {
        case 70:
            w.U32(1, s.heartBeatError).U32(2, s.heartBeatInterval).U32(3, s.updateInterval);
            w.U32(4, s.updateDGINumbers).U32(5, s.minFileSizeKB);
            break;
        case 60:
            w.U32(1, s.signOnError).U32(2, s.heartBeatInterval).U32(3, s.updateInterval);
            w.U32(4, s.updateDGINumbers).U32(5, uint32_t(s.upgradeType)).U32(6, s.upgradeVersion);
            w.Text(7, s.upgradeURL).Text(8, s.upgradePackage);
            break;
        case 10:
            w.U32(1, s.registerDGIError);
            if (s.registerDGIRID != 0) w.U32(2, s.registerDGIRID);
            break;
        case 30: {
            auto it = m_catalogue.find(m.Raw(1));
            if (it == m_catalogue.end()) {
                w.U32(1, 2).U32(2, 0).Raw(3, Bytes(20, 0));
                break;
            }
            const CatalogueEntry& e = it->second;
            std::vector<Bytes> hashes = BlockHashes(e.content);
            Bytes all;
            for (const Bytes& h : hashes) all.insert(all.end(), h.begin(), h.end());
            ItemWriter res;
            const uint64_t size = e.content.size();
            res.Text(1, e.fileName).U32(2, uint32_t(size >> 30)).U32(3, uint32_t(size & 0x3FFFFFFF));
            res.U32(4, uint32_t(hashes.size()));
            for (size_t i = 0; i < hashes.size(); ++i) res.Raw(uint32_t(5 + i), hashes[i]);
            w.U32(1, s.downloadInfoError).U32(2, e.dgrid).Raw(3, Sha1(all)).Nest(4, res);
            break;
        }
        case 40:
            w.U32(1, s.queryURLsError).U32(2, uint32_t(s.queryURLs.size())).U32(3, s.urlGroupId);
            for (const std::string& url : s.queryURLs) w.Nest(4, ItemWriter().Text(1, url));
            break;
        case 20:
            w.U32(1, s.urlMappingError);
            break;
        default:
            w.U32(1, 0);
            break;
    }
    return w.bytes();
}

uint32_t CDGTestPeer::BlockSize(uint64_t fileSize) {
    const uint64_t unit = 131072;
    if (fileSize <= 16777216) return uint32_t(unit);
    const uint64_t perBlock = (fileSize + 127) / 128;
    return uint32_t((perBlock + unit - 1) / unit * unit);
}

std::vector<Bytes> CDGTestPeer::BlockHashes(const Bytes& content) {
    std::vector<Bytes> out;
    if (content.empty()) return out;
    const size_t block = BlockSize(content.size());
    for (size_t at = 0; at < content.size(); at += block) {
        const size_t n = std::min(block, content.size() - at);
        const size_t piece = 32768;
        Bytes digests;
        for (size_t p = at; p < at + n; p += piece) {
            const size_t m = std::min(piece, at + n - p);
            const Bytes d = Sha1(Bytes(content.begin() + long(p), content.begin() + long(p + m)));
            digests.insert(digests.end(), d.begin(), d.end());
        }
        out.push_back(Sha1(digests));
    }
    return out;
}

Bytes CDGTestPeer::Sha1(const Bytes& data) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

}  // namespace dgpeer
