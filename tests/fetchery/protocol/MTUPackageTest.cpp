#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WireBuilder.h"
#include "protocol/CKRSMTUPackageManager.h"
#include "protocol/MTUPackage.h"

using wire::Bytes;

namespace {

class TestMTUManager : public CKRSMTUPackageManager {
public:
    TestMTUManager() : CKRSMTUPackageManager(100, 60) {}
    int64_t m_nNow = 1000;
    std::vector<std::string> m_Lines;

protected:
    int64_t GetCurrentTime() override { return m_nNow; }
    void Log(const char* szLine) override { m_Lines.push_back(szLine); }
};

Bytes Package(uint32_t requestId, uint32_t sequence, bool last, const Bytes& payload) {
    Bytes b;
    wire::Put32(b, 6954);
    wire::Put32(b, requestId);
    wire::Put32(b, sequence * 2 + (last ? 1 : 0));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<Bytes> Split(const Bytes& message, uint32_t requestId) {
    std::vector<Bytes> out;
    const uint8_t* p = message.data();
    uint32_t remaining = uint32_t(message.size());
    bool last = false;
    for (uint32_t seq = 1; !last; ++seq) {
        uint8_t buf[MTU_PACKAGE_SIZE];
        uint32_t length = 0;
        EXPECT_EQ(BuildMTUPackage(&p, &remaining, requestId, seq, &last, buf, &length), length);
        out.emplace_back(buf, buf + length);
    }
    return out;
}

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
}

struct Receiver {
    explicit Receiver(TestMTUManager& manager) : m(manager) {}
    TestMTUManager& m;
    uint8_t out[5012] = {};
    uint32_t outLength = 0;
    bool Feed(const Bytes& datagram, uint32_t size = 5012) {
        uint32_t length = size;
        bool done = m.Mediate(nullptr, datagram.data(), uint32_t(datagram.size()), out, &length);
        if (done) outLength = length;
        return done;
    }
    Bytes Message() const { return Bytes(out, out + outLength); }
};

}  // namespace

TEST(MTUPackage, SplitsAbove1012BytesIntoHandWrittenPackages) {
    EXPECT_FALSE(NeedSplitToMTUPackages(1012));
    EXPECT_TRUE(NeedSplitToMTUPackages(1013));
    EXPECT_EQ(Split(Pattern(1012), 3).size(), 1u);

    Bytes message = Pattern(1013);
    std::vector<Bytes> packages = Split(message, 0x01020304);
    ASSERT_EQ(packages.size(), 2u);
    Bytes first = {0x00, 0x00, 0x1B, 0x2A, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x02};
    first.insert(first.end(), message.begin(), message.begin() + 1012);
    Bytes second = {0x00, 0x00, 0x1B, 0x2A, 0x01, 0x02,         0x03,
                    0x04, 0x00, 0x00, 0x00, 0x05, message[1012]};
    EXPECT_EQ(packages[0], first);
    EXPECT_EQ(packages[1], second);

    EXPECT_TRUE(IsMTUPackage(first.data(), 4));
    EXPECT_FALSE(IsMTUPackage(first.data(), 3));
    const uint8_t dg[] = {0, 0, 0, 0xEF};
    EXPECT_FALSE(IsMTUPackage(dg, 4));
}

TEST(MTUPackage, SinglePackageWithLastFlagCompletesAtOnce) {
    TestMTUManager m;
    Receiver r{m};
    ASSERT_TRUE(r.Feed(Package(1, 1, true, {9, 8, 7})));
    EXPECT_EQ(r.Message(), Bytes({9, 8, 7}));
    EXPECT_EQ(m.GetGroupCount(), 0u);
    EXPECT_EQ(m.GetFreeCount(), 1u);
}

TEST(MTUPackage, OutOfOrderArrivalCompletesTheGroup) {
    TestMTUManager m;
    Receiver r{m};
    Bytes message = Pattern(3000);
    std::vector<Bytes> packages = Split(message, 42);
    ASSERT_EQ(packages.size(), 3u);
    EXPECT_FALSE(r.Feed(packages[2]));
    EXPECT_FALSE(r.Feed(packages[0]));
    ASSERT_TRUE(r.Feed(packages[1]));
    EXPECT_EQ(r.Message(), message);
    // Released packages are reused by the next group.
    EXPECT_EQ(m.GetFreeCount(), 3u);
    EXPECT_FALSE(r.Feed(packages[0]));
    EXPECT_EQ(m.GetFreeCount(), 2u);
}

TEST(MTUPackage, DuplicatesAreDroppedAndExtendOnlyTheFirstPackagesTime) {
    TestMTUManager m;
    Receiver r{m};
    EXPECT_FALSE(r.Feed(Package(5, 1, false, {1})));
    m.m_nNow = 1050;
    EXPECT_FALSE(r.Feed(Package(5, 1, false, {0xEE})));  // duplicate of the first
    EXPECT_FALSE(r.Feed(Package(5, 3, true, {3})));
    m.m_nNow = 1070;
    EXPECT_FALSE(r.Feed(Package(5, 3, true, {0xEE})));  // duplicate, not the first
    m.m_nNow = 1109;
    m.CheckTimeOut();
    EXPECT_EQ(m.GetGroupCount(), 1u);
    ASSERT_TRUE(r.Feed(Package(5, 2, false, {2})));
    EXPECT_EQ(r.Message(), Bytes({1, 2, 3}));
}

TEST(MTUPackage, GapExpiresAtItsTime) {
    TestMTUManager m;
    Receiver r{m};
    EXPECT_FALSE(r.Feed(Package(7, 1, false, {1})));
    EXPECT_FALSE(r.Feed(Package(7, 3, true, {3})));
    m.m_nNow = 1059;
    m.CheckTimeOut();
    EXPECT_EQ(m.GetGroupCount(), 1u);
    m.m_nNow = 1060;  // equal to the expiry time: released
    m.CheckTimeOut();
    EXPECT_EQ(m.GetGroupCount(), 0u);
    EXPECT_EQ(m.GetFreeCount(), 2u);
    // The late package starts a group of its own that never completes.
    EXPECT_FALSE(r.Feed(Package(7, 2, false, {2})));
}

TEST(MTUPackage, GroupWithoutLastFlagNeverCompletes) {
    TestMTUManager m;
    Receiver r{m};
    EXPECT_FALSE(r.Feed(Package(8, 1, false, {1})));
    EXPECT_FALSE(r.Feed(Package(8, 2, false, {2})));
    m.m_nNow += 60;
    m.CheckTimeOut();
    EXPECT_EQ(m.GetGroupCount(), 0u);
}

TEST(MTUPackage, MalformedDatagramsAreIgnored) {
    TestMTUManager m;
    Receiver r{m};
    EXPECT_FALSE(r.Feed(Bytes({0, 0, 0x1B, 0x2A, 0, 0, 0, 1, 0, 0})));  // shorter than a head
    EXPECT_FALSE(r.Feed(Package(1, 1, true, Bytes(1025, 0))));          // payload over 1,024
    EXPECT_EQ(m.GetGroupCount(), 0u);
    EXPECT_TRUE(r.Feed(Package(1, 1, true, Bytes(1024, 1))));
}

TEST(MTUPackage, GroupLargerThanTheReceiveBufferIsDroppedWithALogLine) {
    TestMTUManager m;
    Receiver r{m};
    // Six packages of 1,000 bytes would not fit the 5,012-byte buffer.
    for (uint32_t seq = 1; seq <= 4; ++seq)
        EXPECT_FALSE(r.Feed(Package(9, seq, false, Bytes(1000, 1))));
    EXPECT_FALSE(r.Feed(Package(9, 6, true, Bytes(1000, 1))));
    EXPECT_EQ(m.GetGroupCount(), 1u);
    m.m_Lines.clear();
    EXPECT_FALSE(r.Feed(Package(9, 5, false, Bytes(1000, 1))));
    EXPECT_EQ(m.GetGroupCount(), 0u);
    bool logged = false;
    for (const std::string& line : m.m_Lines) logged |= line.find("dropped") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(MTUPackage, IncompleteGroupsAndPackagesPerGroupAreBounded) {
    TestMTUManager m;
    Receiver r{m};
    for (uint32_t id = 0; id < MTU_MAX_GROUPS + 10; ++id)
        EXPECT_FALSE(r.Feed(Package(id, 2, true, {1})));
    EXPECT_EQ(m.GetGroupCount(), MTU_MAX_GROUPS);
    // The oldest groups went first: request 0's package 1 now starts anew.
    EXPECT_FALSE(r.Feed(Package(0, 1, false, {1})));
    // The newest survived: its package 1 completes it.
    EXPECT_TRUE(r.Feed(Package(MTU_MAX_GROUPS + 9, 1, false, {0})));

    TestMTUManager n;
    Receiver s{n};
    for (uint32_t seq = 2; seq < 2 + MTU_MAX_GROUP_PACKAGES; ++seq)
        EXPECT_FALSE(s.Feed(Package(1, seq, false, {})));
    EXPECT_EQ(n.GetGroupCount(), 1u);
    EXPECT_FALSE(s.Feed(Package(1, 1000, false, {})));
    EXPECT_EQ(n.GetGroupCount(), 0u);
}
