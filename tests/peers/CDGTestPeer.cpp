#include "CDGTestPeer.h"

#include <openssl/sha.h>

#include <chrono>

namespace dgpeer {

CDGTestPeer::CDGTestPeer()
    : CUdpTestPeer(Envelope{kDGMagic, 272, Bytes{0, 0, 0, 0xEF, 0, 0, 0, 9, 1}, false}) {}

CDGTestPeer::~CDGTestPeer() {
    Stop();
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

bool CDGTestPeer::WaitForDatagrams(size_t count, unsigned ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_datagrams.size() >= count; });
}

size_t CDGTestPeer::Datagrams() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_datagrams.size();
}

uint32_t CDGTestPeer::OtherAnswerCode(uint32_t command) const {
    return command == 100 ? 81 : 101;
}

void CDGTestPeer::OnRequest(const Request& req) {
    if (req.msg.command != 100) return;
    const Bytes payload = req.msg.Raw(1);
    AppReport report;
    if (ParseAppReport(payload.data(), payload.size(), &report)) {
        if (m_onReport) m_onReport(report);
        m_reports.push_back(std::move(report));
    } else {
        ++m_undecodedReports;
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
