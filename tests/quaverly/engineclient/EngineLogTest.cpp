// The program's log calls and GetTaskInfo over stand-ins for Fetchery's exports.

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TEngineBindings.h"

namespace {

struct EngineLog : ::testing::Test {
    // Unbinding here also covers a test that stops early, so the capture does not stay bound for
    // the next one.
    void TearDown() override { qvtest::RemoveLogCapture(); }
};

TEST_F(EngineLog, WriteLogPassesPercentSignsThroughUntouched) {
    qvtest::InstallLogCapture();
    const char* szText = "(GUI)100% of http://h/a%20b%s%n%d <T.M>";
    WriteLog(2, szText);
    EXPECT_EQ(qvtest::CapturedLines(), std::vector<std::string>{szText});
}

TEST_F(EngineLog, DisabledLevelAsksOnceAndFormatsNothing) {
    // With mask 1 only level 1 shares a bit with the mask; levels 4 and 2 are refused. Each of the
    // two calls asks once, which makes two questions and no line.
    qvtest::InstallLogCapture(1);
    WriteLogFmt(4, "detail %d %s", 1, "x");
    WriteLog(2, "status");
    EXPECT_EQ(qvtest::NeedLogCalls(), 2);
    EXPECT_EQ(qvtest::LogCalls(), 0);
    // Level 1 is enabled, so this line is formatted and kept; "%.2x" writes 10 as two hex digits,
    // "0a".
    WriteLogFmt(1, "error %d %s %.2x", 7, "x", 10);
    EXPECT_EQ(qvtest::CapturedLines(), std::vector<std::string>{"error 7 x 0a"});
}

TEST_F(EngineLog, LongFormattedLineIsHandedOnWhole) {
    qvtest::InstallLogCapture();
    // With its brackets the line is 5002 characters long, enough to show that a long result is
    // neither cut off nor split into several lines.
    std::string longText(5000, 'a');
    WriteLogFmt(2, "<%s>", longText.c_str());
    EXPECT_EQ(qvtest::CapturedLines(), std::vector<std::string>{"<" + longText + ">"});
}

TEST_F(EngineLog, NoBindingNoCall) {
    qvtest::InstallLogCapture();
    qvtest::RemoveLogCapture();
    WriteLog(1, "lost");
    WriteLogFmt(1, "lost %d", 1);
    EXPECT_EQ(qvtest::NeedLogCalls(), 0);
}

// Getters that fill their part with a mark and answer a scripted result.
int32_t g_nFailAt = 0;  // 1..4: the getter that fails; 0 none
int32_t g_nCalls = 0;
// The task number, sequence number and GUI task number as the latest getter call received them.
uint32_t g_uiSeen[3];

// One body serves as all four getters. N tells them apart, both for choosing which one fails and
// for the mark it leaves, and T gives each the record type its export expects.
template <int N, typename T>
int32_t Getter(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID, T* pOut,
               uint32_t uiSize) {
    ++g_nCalls;
    g_uiSeen[0] = static_cast<uint32_t>(nTaskID);
    g_uiSeen[1] = uiTaskSeq;
    g_uiSeen[2] = uiGUITaskID;
    // A wrong size is answered before anything is written, so GetTaskInfo must pass the size of
    // each part and not that of the whole record.
    if (uiSize != sizeof(T)) return -1;
    if (g_nFailAt == N) return 202;
    // The mark is 0x10 plus the getter's number, so the third getter fills its part with 0x13 and
    // a mixed-up part is noticed.
    std::memset(pOut, 0x10 + N, sizeof(T));
    return 0;
}

TFetcheryLib GetterLib() {
    TFetcheryLib lib;
    lib.GuiGetTaskBasicProfile = &Getter<1, stTaskBasicProfile_t>;
    lib.GuiGetURLSubtaskProfile = &Getter<2, stURLSubtaskProfile_t>;
    lib.GuiGetTRNSubtaskProfile = &Getter<3, stTRNSubtaskProfile_t>;
    lib.GuiGetTaskProgressInfo = &Getter<4, stTaskProgressInfo_t>;
    return lib;
}

bool AllBytes(const void* p, size_t n, unsigned char b) {
    const unsigned char* q = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (q[i] != b) return false;
    return true;
}

TEST(GetTaskInfo, FillsTheFourPartsInOrderAndLeavesTheProxyProfile) {
    TFetcheryLib lib = GetterLib();
    g_nFailAt = 0;
    g_nCalls = 0;
    auto pInfo = std::make_unique<stTaskInfo_t>();
    std::memset(pInfo.get(), 0xEE, sizeof(stTaskInfo_t));
    // A size of 0 is accepted here; the next test passes the full record size instead.
    EXPECT_EQ(GetTaskInfo(lib, 7, 8, 9, pInfo.get(), 0), 0);
    EXPECT_EQ(g_nCalls, 4);
    EXPECT_EQ(g_uiSeen[0], 7u);
    EXPECT_EQ(g_uiSeen[1], 8u);
    EXPECT_EQ(g_uiSeen[2], 9u);
    EXPECT_TRUE(AllBytes(&pInfo->stBasicProfile, sizeof(pInfo->stBasicProfile), 0x11));
    EXPECT_TRUE(AllBytes(&pInfo->stURLSubtaskProfile, sizeof(pInfo->stURLSubtaskProfile), 0x12));
    EXPECT_TRUE(AllBytes(&pInfo->stTRNSubtaskProfile, sizeof(pInfo->stTRNSubtaskProfile), 0x13));
    EXPECT_TRUE(AllBytes(&pInfo->stProgressInfo, sizeof(pInfo->stProgressInfo), 0x14));
    // No getter supplies the proxy profile, so the filler put there beforehand must survive.
    EXPECT_TRUE(AllBytes(&pInfo->stProxyProfile, sizeof(pInfo->stProxyProfile), 0xEE));
}

TEST(GetTaskInfo, FirstFailingGetterEndsTheSequenceWithItsResult) {
    TFetcheryLib lib = GetterLib();
    for (int32_t nFail = 1; nFail <= 4; ++nFail) {
        SCOPED_TRACE(nFail);
        g_nFailAt = nFail;
        g_nCalls = 0;
        auto pInfo = std::make_unique<stTaskInfo_t>();
        std::memset(pInfo.get(), 0xEE, sizeof(stTaskInfo_t));
        EXPECT_EQ(GetTaskInfo(lib, 1, 2, 3, pInfo.get(), sizeof(stTaskInfo_t)), 202);
        // Getter number nFail being reached on exactly that call, for each value from 1 to 4, is
        // what proves the order of the calls.
        EXPECT_EQ(g_nCalls, nFail);
        const std::pair<const void*, size_t> parts[] = {
            {&pInfo->stBasicProfile, sizeof(pInfo->stBasicProfile)},
            {&pInfo->stURLSubtaskProfile, sizeof(pInfo->stURLSubtaskProfile)},
            {&pInfo->stTRNSubtaskProfile, sizeof(pInfo->stTRNSubtaskProfile)},
            {&pInfo->stProgressInfo, sizeof(pInfo->stProgressInfo)}};
        // The check starts at the failing part itself. With nFail 3, parts 3 and 4 keep the
        // filler, while parts 1 and 2 were already written and are not looked at.
        for (int32_t i = nFail; i <= 4; ++i)
            EXPECT_TRUE(AllBytes(parts[i - 1].first, parts[i - 1].second, 0xEE)) << i;
    }
}

}  // namespace
