#pragma once
// A Kestrum metadata server on loopback for tests and the demo. It answers
// heartbeats, sign-ons and sign-offs and every program command from a
// content model read from a fixture file (guide and system categories,
// metadata items filed under categories with paging, item properties and
// download points); the write commands (register, modify, usage report) are
// recorded for assertions and answered with a scripted error code. It can
// misbehave as the DG peer does (dgpeer::Fault), and go silent for a number
// of heartbeats.
//
// The codec is the test peers' own (DGPeerWire), not the engine's. One
// thread serves the socket; the test thread scripts and inspects under the
// peer's lock. Waits are bounded by the caller.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CDGTestPeer.h"
#include "DGPeerWire.h"

namespace krspeer {

using dgpeer::Bytes;
using dgpeer::Fault;
using dgpeer::Message;
using dgpeer::Request;

// The content the peer serves.
struct Category {
    uint32_t order = 0;
    std::string name;
    uint32_t childType = 0;
};
struct DownloadPoint {
    std::string attachName;
    uint32_t size = 0;
    std::string type;
    std::string url;
};
struct FiledItem {
    uint32_t order = 0;
    Bytes key;  // 20 bytes
};
struct Content {
    uint32_t pageSize = 30;
    uint32_t lastUpdate = 0;
    // The last page names next index 0 (as the engine reads a missing one),
    // not -1.
    bool zeroAtEnd = false;
    // (site, parent category) -> sub-categories; system categories use site "".
    std::map<std::pair<std::string, std::string>, std::vector<Category>> guide;
    std::map<std::string, std::vector<Category>> sys;
    // (source, category) -> items; the metadata server's own categories use source "".
    std::map<std::pair<std::string, std::string>, std::vector<FiledItem>> filed;
    std::map<Bytes, std::vector<std::pair<std::string, std::string>>> props;
    std::map<Bytes, std::vector<DownloadPoint>> points;
};

// Reads the fixture: one record a line, fields separated by tabs, "-" for an
// empty field, "#" starts a comment line. Records:
//   pagesize <n> | lastupdate <n>
//   guide <site> <parent> <order> <name> <childtype>
//   sys <parent> <order> <name> <childtype>
//   item <source> <category> <order> <key: 40 hex digits>
//   prop <key> <name> <value>
//   dp <key> <attach name> <size> <type> <url>
// false with a message naming the line on a malformed record.
bool LoadContent(const std::string& path, Content* pContent, std::string* pError);
Bytes KeyFromHex(const std::string& hex);

class CKRSTestPeer : public dgpeer::CUdpTestPeer {
public:
    CKRSTestPeer();
    ~CKRSTestPeer() override;

    void SetContent(const Content& content);
    // Error codes of the answers.
    void SetHeartBeatError(uint32_t error);
    void SetSignOnError(uint32_t error);
    void SetWriteError(uint32_t error);  // commands 10, 130, 150, 170
    // Answers nothing until `heartbeats` heartbeats have gone unanswered.
    void GoSilent(uint32_t heartbeats);
    uint32_t SilentHeartBeatsLeft();

    // Every datagram as it arrived (packages singly), oldest first.
    std::vector<Bytes> Datagrams();

private:
    Bytes AnswerContent(const Message& msg) override;
    uint32_t OtherAnswerCode(uint32_t command) const override;
    bool Silent(const Message& msg) override;

    Content m_content;
    uint32_t m_heartBeatError = 0;
    uint32_t m_signOnError = 0;
    uint32_t m_writeError = 0;
    uint32_t m_silentHeartBeats = 0;
};

}  // namespace krspeer
