/*
 * Turns messages into bytes and back, with all integers big-endian. Everything rests on items of a
 * 4-byte tag, a 4-byte length and the value: ItemWriter appends them and ReadItems walks them.
 * BuildMessage and ParseMessage wrap two such items, header and content, behind a magic and a
 * total length. SplitPackages cuts a built message into numbered packages, and PackageJoiner puts
 * them together again before parsing. Only the joiner keeps state between calls, and it has no
 * lock of its own.
 */
#include "DGPeerWire.h"

namespace dgpeer {

// The caller must have checked that four bytes are there. Each byte is widened before its shift,
// so a high top byte does not land in the sign bit of an int.
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void Put32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// An empty run is valid and gives no items. On failure the items read so far stay in pItems.
bool ReadItems(const uint8_t* p, size_t n, std::vector<Item>* pItems) {
    size_t at = 0;
    while (at < n) {
        if (n - at < 8) return false;
        const uint32_t tag = Get32(p + at);
        const uint32_t len = Get32(p + at + 4);
        // Compared with what is left rather than by adding to at, so a huge length cannot wrap
        // around. With 12 bytes left, a length of 4 fits and 5 fails.
        if (len > n - at - 8) return false;
        pItems->push_back(Item{tag, Bytes(p + at + 8, p + at + 8 + len)});
        at += 8 + size_t(len);
    }
    return true;
}

ItemWriter& ItemWriter::U32(uint32_t tag, uint32_t v) {
    Bytes value;
    Put32(value, v);
    return Raw(tag, value);
}

ItemWriter& ItemWriter::Text(uint32_t tag, const std::string& s) {
    return Raw(tag, Bytes(s.begin(), s.end()));
}

ItemWriter& ItemWriter::Raw(uint32_t tag, const Bytes& v) {
    Put32(m_b, tag);
    Put32(m_b, uint32_t(v.size()));
    m_b.insert(m_b.end(), v.begin(), v.end());
    return *this;
}

// Gives 0 for a missing tag and for a value that is not four bytes long, so a caller that must
// tell these from a real 0 needs Has or Raw.
uint32_t Message::U32(uint32_t tag) const {
    auto it = content.find(tag);
    return it != content.end() && it->second.size() == 4 ? Get32(it->second.data()) : 0;
}

std::string Message::Text(uint32_t tag) const {
    auto it = content.find(tag);
    return it != content.end() ? std::string(it->second.begin(), it->second.end()) : std::string();
}

Bytes Message::Raw(uint32_t tag) const {
    auto it = content.find(tag);
    return it != content.end() ? it->second : Bytes();
}

// A multimap keeps equal keys in insertion order, so repeated items come out as they stood in the
// message.
std::vector<Bytes> Message::All(uint32_t tag) const {
    std::vector<Bytes> out;
    auto range = content.equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

bool ParseMessage(const uint8_t* p, size_t n, Message* pMsg, uint32_t magic) {
    // 84 is the smallest message: 8 bytes of magic and length, 8 for the header item's tag and
    // length, five fields of 12 bytes, and 8 for an empty content item.
    if (n < 84 || Get32(p) != magic) return false;
    const uint32_t total = Get32(p + 4);
    // The length covers the whole message, its own first 8 bytes included, so both a truncated
    // message and one with trailing bytes are refused.
    if (total != n) return false;
    std::vector<Item> top;
    if (!ReadItems(p + 8, n - 8, &top) || top.size() != 2 || top[0].tag != 1 || top[1].tag != 2)
        return false;
    std::vector<Item> header;
    if (!ReadItems(top[0].value.data(), top[0].value.size(), &header) || header.size() != 5)
        return false;
    // In wire order: header tag i + 1 fills entry i. Fields are written as they are checked, so
    // after a false return pMsg may be partly filled.
    uint32_t* fields[5] = {&pMsg->field1, &pMsg->field2, &pMsg->requestId, &pMsg->field4,
                           &pMsg->command};
    for (size_t i = 0; i < 5; ++i) {
        if (header[i].tag != i + 1 || header[i].value.size() != 4) return false;
        *fields[i] = Get32(header[i].value.data());
    }
    std::vector<Item> content;
    if (!ReadItems(top[1].value.data(), top[1].value.size(), &content)) return false;
    // Adds to what pMsg already holds, so the caller passes a fresh Message.
    for (Item& item : content) pMsg->content.emplace(item.tag, std::move(item.value));
    pMsg->raw.assign(p, p + n);
    return true;
}

Bytes BuildMessage(uint32_t field1, uint32_t field2, uint32_t requestId, uint32_t field4,
                   uint32_t command, const Bytes& content, uint32_t magic) {
    ItemWriter header;
    header.U32(1, field1).U32(2, field2).U32(3, requestId).U32(4, field4).U32(5, command);
    ItemWriter top;
    top.Raw(1, header.bytes()).Raw(2, content);
    Bytes b;
    Put32(b, magic);
    // The 8 counts the magic and this length field. With empty content the items take 76 bytes and
    // the field says 84, which ParseMessage accepts as its minimum.
    Put32(b, uint32_t(top.bytes().size() + 8));
    b.insert(b.end(), top.bytes().begin(), top.bytes().end());
    return b;
}

std::vector<Bytes> SplitPackages(const Bytes& message, uint32_t requestId) {
    std::vector<Bytes> out;
    size_t at = 0;
    // The out.empty() test gives an empty message one package with no payload, marked last.
    for (uint32_t seq = 1; at < message.size() || out.empty(); ++seq) {
        const size_t n = std::min<size_t>(kPackagePayload, message.size() - at);
        const bool last = at + n >= message.size();
        Bytes pkg;
        Put32(pkg, kPackageMagic);
        Put32(pkg, requestId);
        // The sequence number sits above a low bit that marks the last package. A 2500-byte
        // message is cut into 1012, 1012 and 476 bytes with the words 2, 4 and 7.
        Put32(pkg, seq * 2 + (last ? 1 : 0));
        pkg.insert(pkg.end(), message.begin() + long(at), message.begin() + long(at + n));
        out.push_back(std::move(pkg));
        at += n;
        if (last) break;
    }
    return out;
}

bool PackageJoiner::Add(const uint8_t* p, size_t n, Bytes* pMessage) {
    if (n < 12 || Get32(p) != kPackageMagic) return false;
    const uint32_t requestId = Get32(p + 4);
    const uint32_t word = Get32(p + 8);
    auto& group = m_groups[requestId];
    // Keyed by sequence number, so packages may come in any order and a repeated one replaces its
    // earlier copy.
    group[word / 2] = {(word & 1) != 0, Bytes(p + 12, p + n)};
    // Whole when sequences run 1..k without a gap and k is the last.
    uint32_t expect = 1;
    // The map runs in sequence order. If 3 (last) and 1 have arrived, the walk stops at 3 where 2
    // was expected; once 2 comes, it reaches the last package and joins all three.
    for (const auto& entry : group) {
        if (entry.first != expect++) return false;
        if (entry.second.first) {
            pMessage->clear();
            for (const auto& part : group)
                pMessage->insert(pMessage->end(), part.second.second.begin(),
                                 part.second.second.end());
            // Frees the request ID for a later message. It also destroys the group being walked,
            // so the return must follow at once.
            m_groups.erase(requestId);
            return true;
        }
    }
    // No gap so far, but the last package has not come yet.
    return false;
}

bool ParseAppReport(const uint8_t* p, size_t n, AppReport* pReport) {
    std::vector<Item> items;
    if (!ReadItems(p, n, &items) || items.empty()) return false;
    // Filled locally and moved out only on success, so a refused payload leaves *pReport as it
    // was.
    AppReport r;
    auto text = [](const Item& it) { return std::string(it.value.begin(), it.value.end()); };
    // The kind must come first, because it decides what the later tags mean: tag 2 is the only
    // other one a kind 2 report may have.
    if (items[0].tag != 1 || items[0].value.size() != 4) return false;
    r.kind = Get32(items[0].value.data());
    for (const Item& it : items) {
        r.tags.push_back(it.tag);
        if (it.tag == 1) continue;
        if (r.kind == 2) {
            if (it.tag != 2) return false;
            r.clientId = text(it);
            continue;
        }
        if (r.kind != 1) return false;
        switch (it.tag) {
            case 2: r.clientId = text(it); break;
            case 3: r.miKey = text(it); break;
            case 4: r.defineId = text(it); break;
            case 20: r.fileName = text(it); break;
            case 21: r.url = text(it); break;
            default:
                if (it.tag < 10 || it.tag > 19) return false;
                // Tags 10 to 19 become indexes 0 to 9, so tag 12 fills keys[2].
                r.keys[it.tag - 10] = text(it);
        }
    }
    // Kind 1 must start with tags 1, 2, 3, 4 and end with 20, 21; keys in between are optional, so
    // those six alone are enough. The size test goes first to keep the indexing in range. It also
    // turns away an unknown kind that came with no other item.
    const bool complete = r.kind == 2 ? r.tags == std::vector<uint32_t>{1, 2}
                                      : r.tags.size() >= 6 && r.tags[1] == 2 && r.tags[2] == 3 &&
                                            r.tags[3] == 4 && r.tags[r.tags.size() - 2] == 20 &&
                                            r.tags.back() == 21;
    if (!complete) return false;
    *pReport = std::move(r);
    return true;
}

}  // namespace dgpeer
