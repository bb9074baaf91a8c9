#include "CKRSTestPeer.h"


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace krspeer {

using dgpeer::ItemWriter;

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) out.push_back(field == "-" ? std::string() : field);
    return out;
}

bool ToU32(const std::string& s, uint32_t* pOut) {
    if (s.empty()) return false;
    char* pEnd = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &pEnd, 10);
    if (*pEnd != '\0' || v > 0xFFFFFFFFul) return false;
    *pOut = uint32_t(v);
    return true;
}

// One page of an ordered list from StartOrderIndex: the items, the next
// order index (all ones when none is left) and the next page (0 when none).
template <class T>
std::vector<T> Page(std::vector<T> all, uint32_t pageSize, uint32_t startOrder, uint32_t startPage,
                    uint32_t* pNextOrder, uint32_t* pNextPage) {
    std::stable_sort(all.begin(), all.end(), [](const T& a, const T& b) { return a.order < b.order; });
    auto it = std::find_if(all.begin(), all.end(), [&](const T& t) { return t.order >= startOrder; });
    std::vector<T> page;
    while (it != all.end() && page.size() < pageSize) page.push_back(*it++);
    const bool more = it != all.end();
    *pNextOrder = more ? it->order : 0xFFFFFFFFu;
    *pNextPage = more ? std::max<uint32_t>(startPage, 1) + 1 : 0;
    return page;
}

}  // namespace

Bytes KeyFromHex(const std::string& hex) {
    Bytes out;
    if (hex.size() != 40) return out;
    for (char ch : hex)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return out;
    for (size_t i = 0; i < 40; i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool LoadContent(const std::string& path, Content* pContent, std::string* pError) {
    std::ifstream in(path);
    if (!in) {
        *pError = "cannot open " + path;
        return false;
    }
    Content c;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = SplitTabs(line);
        bool ok = false;
        const std::string& kind = f[0];
        if (kind == "pagesize" && f.size() == 2) {
            ok = ToU32(f[1], &c.pageSize) && c.pageSize > 0;
        } else if (kind == "lastupdate" && f.size() == 2) {
            ok = ToU32(f[1], &c.lastUpdate);
        } else if (kind == "guide" && f.size() == 6) {
            Category cat;
            cat.name = f[4];
            ok = ToU32(f[3], &cat.order) && ToU32(f[5], &cat.childType);
            if (ok) c.guide[{f[1], f[2]}].push_back(cat);
        } else if (kind == "sys" && f.size() == 5) {
            Category cat;
            cat.name = f[3];
            ok = ToU32(f[2], &cat.order) && ToU32(f[4], &cat.childType);
            if (ok) c.sys[f[1]].push_back(cat);
        } else if (kind == "item" && f.size() == 5) {
            FiledItem item;
            item.key = KeyFromHex(f[4]);
            ok = ToU32(f[3], &item.order) && item.key.size() == 20;
            if (ok) c.filed[{f[1], f[2]}].push_back(item);
        } else if (kind == "prop" && f.size() == 4) {
            const Bytes key = KeyFromHex(f[1]);
            ok = key.size() == 20;
            if (ok) c.props[key].emplace_back(f[2], f[3]);
        } else if (kind == "dp" && f.size() == 6) {
            const Bytes key = KeyFromHex(f[1]);
            DownloadPoint dp;
            dp.attachName = f[2];
            dp.type = f[4];
            dp.url = f[5];
            ok = key.size() == 20 && ToU32(f[3], &dp.size);
            if (ok) c.points[key].push_back(dp);
        }
        if (!ok) {
            *pError = path + ":" + std::to_string(n) + ": bad record";
            return false;
        }
    }
    *pContent = std::move(c);
    return true;
}

CKRSTestPeer::CKRSTestPeer()
    : CUdpTestPeer(Envelope{dgpeer::kKRSMagic, 256, Bytes{0, 0, 0x0A, 0xEF, 0, 0, 0, 9, 1}, true}) {}

CKRSTestPeer::~CKRSTestPeer() {
    Stop();
}

void CKRSTestPeer::SetContent(const Content& content) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_content = content;
}

void CKRSTestPeer::SetHeartBeatError(uint32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heartBeatError = error;
}

void CKRSTestPeer::SetSignOnError(uint32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signOnError = error;
}

void CKRSTestPeer::SetWriteError(uint32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeError = error;
}

void CKRSTestPeer::GoSilent(uint32_t heartbeats) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silentHeartBeats = heartbeats;
}

uint32_t CKRSTestPeer::SilentHeartBeatsLeft() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_silentHeartBeats;
}

std::vector<Bytes> CKRSTestPeer::Datagrams() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_datagrams;
}

uint32_t CKRSTestPeer::OtherAnswerCode(uint32_t command) const {
    return command == 120 ? 161 : 121;
}

bool CKRSTestPeer::Silent(const Message& msg) {
    if (m_silentHeartBeats == 0) return false;
    if (msg.command == 70) --m_silentHeartBeats;
    return true;
}

Bytes CKRSTestPeer::AnswerContent(const Message& m) {
    ItemWriter w;
    const Content& c = m_content;
    auto subCategories = [&](const std::vector<Category>& all, uint32_t startOrder,
                             uint32_t startPage) {
        uint32_t nextOrder = 0, nextPage = 0;
        std::vector<Category> page =
            Page(all, c.pageSize, startOrder, startPage, &nextOrder, &nextPage);
        if (c.zeroAtEnd && nextOrder == 0xFFFFFFFFu) nextOrder = 0;
        w.U32(1, 0).U32(2, c.lastUpdate).U32(3, nextOrder);
        for (const Category& cat : page)
            w.Nest(4, ItemWriter().U32(1, 0).U32(2, cat.order).Text(3, cat.name).U32(4, cat.childType));
        if (nextPage != 0) w.U32(5, nextPage);
    };
    switch (m.command) {
        case 70:
            w.U32(1, m_heartBeatError).U32(2, 3);
            break;
        case 60:
            w.U32(1, m_signOnError).U32(2, 3).U32(3, 0).U32(4, 0).Text(5, "").Text(6, "");
            break;
        case 10:
        case 130:
        case 150:
        case 170:
            w.U32(1, m_writeError);
            break;
        case 100: {
            auto it = c.props.find(m.Raw(1));
            if (it == c.props.end()) {
                w.U32(1, 2);
                break;
            }
            w.U32(1, 0);
            for (const Bytes& name : m.All(2)) {
                const std::string wanted(name.begin(), name.end());
                for (const auto& prop : it->second)
                    if (prop.first == wanted)
                        w.Nest(2, ItemWriter().Text(1, prop.first).Text(2, prop.second));
            }
            break;
        }
        case 110: {
            auto it = c.points.find(m.Raw(1));
            if (it == c.points.end()) {
                w.U32(1, 2);
                break;
            }
            const std::string attach = m.Text(2);
            std::vector<DownloadPoint> points;
            for (const DownloadPoint& dp : it->second)
                if (attach.empty() || dp.attachName == attach) points.push_back(dp);
            const size_t start = m.U32(3);
            w.U32(1, 0);
            for (uint32_t list = 0; list < 2; ++list) {
                for (size_t i = start + list * 3; i < start + list * 3 + 3 && i < points.size(); ++i) {
                    const DownloadPoint& dp = points[i];
                    w.Nest(2 + list, ItemWriter()
                                         .Text(1, dp.attachName)
                                         .U32(2, dp.size)
                                         .Text(3, dp.type)
                                         .Text(4, dp.url));
                }
            }
            // The last page says there is no next one: index -1.
            w.U32(4, start + 6 < points.size() ? uint32_t(start + 6) : c.zeroAtEnd ? 0u : 0xFFFFFFFFu);
            break;
        }
        case 120: {
            auto it = c.guide.find({m.Text(1), m.Text(2)});
            subCategories(it != c.guide.end() ? it->second : std::vector<Category>(), m.U32(3),
                          m.U32(5));
            break;
        }
        case 160: {
            auto it = c.sys.find(m.Text(1));
            subCategories(it != c.sys.end() ? it->second : std::vector<Category>(), m.U32(2),
                          m.U32(4));
            break;
        }
        case 140: {
            const std::string source = m.U32(1) == 1 ? m.Text(2) : std::string();
            auto it = c.filed.find({source, m.Text(3)});
            uint32_t nextOrder = 0, nextPage = 0;
            std::vector<FiledItem> page =
                Page(it != c.filed.end() ? it->second : std::vector<FiledItem>(), c.pageSize,
                     m.U32(4), m.U32(7), &nextOrder, &nextPage);
            if (c.zeroAtEnd && nextOrder == 0xFFFFFFFFu) nextOrder = 0;
            w.U32(1, 0).U32(2, c.lastUpdate).U32(3, nextOrder);
            const std::vector<Bytes> wanted = m.All(6);
            for (const FiledItem& item : page) {
                ItemWriter nest;
                nest.U32(1, 3).U32(2, item.order).Raw(3, item.key);
                auto props = c.props.find(item.key);
                for (const Bytes& name : wanted) {
                    if (props == c.props.end()) break;
                    for (const auto& prop : props->second)
                        if (prop.first == std::string(name.begin(), name.end()))
                            nest.Nest(4, ItemWriter().Text(1, prop.first).Text(2, prop.second));
                }
                w.Nest(4, nest);
            }
            if (nextPage != 0) w.U32(5, nextPage);
            break;
        }
        default:
            w.U32(1, 0);
            break;
    }
    return w.bytes();
}

}  // namespace krspeer
