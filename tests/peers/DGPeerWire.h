#pragma once
// The DG test peer's own codec: TLV items, the DG envelope and MTU packages,
// written from the wire tables and sharing no code with the engine, so a
// misreading on one side shows up as a failed exchange.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dgpeer {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDGMagic = 239;
constexpr uint32_t kKRSMagic = 2799;  // the metadata server's messages share the envelope
constexpr uint32_t kPackageMagic = 6954;
constexpr uint32_t kPackagePayload = 1012;

uint32_t Get32(const uint8_t* p);
void Put32(Bytes& b, uint32_t v);

// One item as read: its tag and value bytes.
struct Item {
    uint32_t tag;
    Bytes value;
};

// Reads a run of items; false when an item runs past the end.
bool ReadItems(const uint8_t* p, size_t n, std::vector<Item>* pItems);

// Builds a run of items.
class ItemWriter {
public:
    ItemWriter& U32(uint32_t tag, uint32_t v);
    ItemWriter& Text(uint32_t tag, const std::string& s);
    ItemWriter& Raw(uint32_t tag, const Bytes& v);
    ItemWriter& Nest(uint32_t tag, const ItemWriter& children) { return Raw(tag, children.m_b); }
    const Bytes& bytes() const { return m_b; }

private:
    Bytes m_b;
};

// A whole DG message as read: the five header fields and the content items
// by tag (repeated tags keep their order).
struct Message {
    uint32_t field1 = 0, field2 = 0, requestId = 0, field4 = 0, command = 0;
    std::multimap<uint32_t, Bytes> content;
    Bytes raw;

    bool Has(uint32_t tag) const { return content.count(tag) != 0; }
    uint32_t U32(uint32_t tag) const;
    std::string Text(uint32_t tag) const;
    Bytes Raw(uint32_t tag) const;
    std::vector<Bytes> All(uint32_t tag) const;
};

// false for anything that is not a well-formed message of the magic.
bool ParseMessage(const uint8_t* p, size_t n, Message* pMsg, uint32_t magic = kDGMagic);
Bytes BuildMessage(uint32_t field1, uint32_t field2, uint32_t requestId, uint32_t field4,
                   uint32_t command, const Bytes& content, uint32_t magic = kDGMagic);
// A message cut into packages, as a client that sends long messages does.
std::vector<Bytes> SplitPackages(const Bytes& message, uint32_t requestId);

// The program's application-defined reports, the payload of command 100:
// kind 1 reports a black-listed download point, kind 2 an uninstall.
struct AppReport {
    uint32_t kind = 0;
    std::string clientId;                 // kind 1: tag 2; kind 2: the installation id
    std::string miKey;                    // kind 1: tag 3
    std::string defineId;                 // kind 1: tag 4
    std::map<uint32_t, std::string> keys;  // kind 1: tags 10..19, key properties by index
    std::string fileName;                 // kind 1: tag 20
    std::string url;                      // kind 1: tag 21
    std::vector<uint32_t> tags;           // every tag in the order it came
};
// false when the payload is no report of a known kind or misses a field.
bool ParseAppReport(const uint8_t* p, size_t n, AppReport* pReport);

// Gathers packages per request ID until a message is whole.
class PackageJoiner {
public:
    // true with the message when the package completed one.
    bool Add(const uint8_t* p, size_t n, Bytes* pMessage);

private:
    std::map<uint32_t, std::map<uint32_t, std::pair<bool, Bytes>>> m_groups;
};

}  // namespace dgpeer
