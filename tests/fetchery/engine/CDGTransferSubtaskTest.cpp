// The transfer subtask driven by hand, without a DG server or groups: its
// start switches, its answers to the DG server's download information and
// URL lists, and the URL lists it writes back into the task's record.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CDGTask.h"
#include "hash/SHA1.h"
#include "protocol/CDGGetDownloadInfoRsp.h"
#include "protocol/CDGQueryURLsRsp.h"
#include "CDGLogicConnGroup.h"
#include "transfersubtask/CDGTransferSubtask.h"
#include "transfersubtask/CDGTransferSubtaskStates.h"

namespace {

const char* kOwnURL = "http://127.0.0.1:1/own/song.mp3";

std::unique_ptr<stTaskInfo_t> MakeRecord(uint32_t uiServerRetryTimes) {
    std::unique_ptr<stTaskInfo_t> p(new stTaskInfo_t{});
    stTaskBasicProfile_t& b = p->stBasicProfile;
    b.nTaskID = 4;
    b.uiTaskSeq = 2;
    std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "%s", kOwnURL);
    GetSHA1Digest(kOwnURL, std::strlen(kOwnURL), b.ucOriginalURLKey);
    std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "/tmp");
    std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "song.mp3");
    b.eTaskType = DG_TASKTYPE_URL;
    stTRNSubtaskProfile_t& t = p->stTRNSubtaskProfile;
    t.bP2SPMode = 1;
    t.bExtraSourceMode = 1;
    t.uiServerRetryTimes = uiServerRetryTimes;
    t.uiGroupMaxConnections = 0;
    t.uiMaxConnGroups = 2000;
    return p;
}

// A task and its transfer subtask; the request to the DG server counts as
// sent, so the start waits for the answer instead of finding no server.
struct Subtask {
    std::unique_ptr<stTaskInfo_t> rec;
    CDGTask task;
    CDGTransferSubtask sub;

    explicit Subtask(uint32_t uiServerRetryTimes, bool bSwitchesOn = true)
        : rec(MakeRecord(uiServerRetryTimes)) {
        if (!bSwitchesOn) {
            rec->stTRNSubtaskProfile.bP2SPMode = 0;
            rec->stTRNSubtaskProfile.bExtraSourceMode = 0;
        }
        EXPECT_EQ(task.init(rec.get()), 0);
        EXPECT_EQ(sub.init(&task), 0);
        sub.m_bGetDownloadInfoSent = 1;
    }
    ~Subtask() {
        sub.fini();
        task.fini();
    }
    const stTRNSubtaskProfile_t& Profile() { return task.GetTaskInfo().stTRNSubtaskProfile; }
    int Answer501(uint32_t uiError) {
        std::unique_ptr<CDGGetDownloadInfoRsp> rsp(new CDGGetDownloadInfoRsp());
        rsp->ErrorCode = uiError;
        rsp->DGRID = 321;
        rsp->DGResourceInfo.FileSizeGB = 0;
        rsp->DGResourceInfo.FileSizeB = 123456;
        sub.m_bGetDownloadInfoSent = 1;
        return sub.ProcessGetDownloadInfoEvent(rsp.get());
    }
    // Brings the subtask to GetData without making groups.
    void ToGetDataWithoutGroups() {
        ASSERT_EQ(sub.Start(), 0);
        ASSERT_EQ(Answer501(0), CDGTask::TRN_GOT_DOWNLOAD_INFO);
        sub.m_bStopping = 1;
        ASSERT_EQ(sub.Start(), 0);
        ASSERT_EQ(sub.GetState(), CDGTransferSubtask::STATE_GET_DATA);
    }
    int Answer502(uint32_t uiError, uint32_t uiGroupId, const std::vector<std::string>& vecUrls) {
        std::unique_ptr<CDGQueryURLsRsp> rsp(new CDGQueryURLsRsp());
        rsp->ErrorCode = uiError;
        rsp->URLGroupId = uiGroupId;
        rsp->URLsCount = static_cast<uint32_t>(vecUrls.size());
        for (const std::string& strUrl : vecUrls)
            std::snprintf(rsp->URLList.AddItem()->URL, 301, "%s", strUrl.c_str());
        return sub.ProcessQueryURLsEvent(rsp.get());
    }
    size_t Count(const URLItemInfo* p) {
        size_t n = 0;
        for (; p != nullptr; p = p->pNext) ++n;
        return n;
    }
};

std::string Mirror(int n) {
    return "http://127.0.0.1:2/m" + std::to_string(n) + "/song.mp3";
}

TEST(CDGTransferSubtask, InitCorrectsTheGroupLimitsInTheTaskRecord) {
    Subtask s(0);
    EXPECT_EQ(s.Profile().uiGroupMaxConnections, 3u);
    EXPECT_EQ(s.Profile().uiMaxConnGroups, 5u);
    EXPECT_EQ(s.sub.GetState(), CDGTransferSubtask::STATE_INIT);
}

TEST(CDGTransferSubtask, BothSwitchesOffDeclineTheStartAndKeepInit) {
    Subtask s(0, false);
    EXPECT_EQ(s.sub.Start(), CDGTask::TRN_DECLINED);
    EXPECT_EQ(s.sub.GetState(), CDGTransferSubtask::STATE_INIT);
    EXPECT_EQ(s.sub.Stop(), CDGTask::TRN_STOPPED);
}

// Download-information answers: 702 is asked again while the retry count
// lasts, any other error ends with 433, a usable answer gives 435.
TEST(CDGTransferSubtask, DownloadInformationAnswers) {
    struct Case {
        uint32_t uiRetries;
        std::vector<uint32_t> vecErrors;
        std::vector<int> vecResults;
    } cases[] = {
        {0, {702}, {CDGTask::TRN_ENDED}},
        {2, {702, 702, 702}, {0, 0, CDGTask::TRN_ENDED}},
        {2, {702, 702, 0}, {0, 0, CDGTask::TRN_GOT_DOWNLOAD_INFO}},
        {2, {702, 1}, {0, CDGTask::TRN_DOWNLOAD_INFO_ERROR}},  // a time-out arrives as error 1
        {0, {0}, {CDGTask::TRN_GOT_DOWNLOAD_INFO}},
    };
    for (const Case& c : cases) {
        Subtask s(c.uiRetries);
        ASSERT_EQ(s.sub.Start(), 0);
        ASSERT_EQ(s.sub.GetState(), CDGTransferSubtask::STATE_GET_SEED);
        for (size_t i = 0; i < c.vecErrors.size(); ++i) {
            EXPECT_EQ(s.Answer501(c.vecErrors[i]), c.vecResults[i]) << c.uiRetries << "/" << i;
            EXPECT_EQ(s.sub.m_bGetDownloadInfoSent, 0);
        }
        if (c.vecResults.back() == CDGTask::TRN_GOT_DOWNLOAD_INFO) {
            EXPECT_EQ(s.sub.GetState(), CDGTransferSubtask::STATE_GET_SEED_OK);
            EXPECT_EQ(s.sub.GetFileSizeB(), 123456u);
            EXPECT_EQ(s.Profile().uiDGRID, 321u);
            EXPECT_TRUE(s.sub.IsSeedReady());
            // GetSeedOk waits for the task's start; a tick is refused.
            EXPECT_EQ(s.sub.ProcessTimerEvent(nullptr), -1);
        }
    }
}

TEST(CDGTransferSubtask, URLListAnswersImportOnlyNewURLs) {
    Subtask s(0);
    s.ToGetDataWithoutGroups();
    EXPECT_EQ(s.Answer502(0, 7, {Mirror(1), Mirror(2), kOwnURL, Mirror(1)}), 0);
    EXPECT_EQ(s.Count(s.sub.GetAvailList()), 2u);
    EXPECT_STREQ(s.sub.GetAvailList()->sURL, Mirror(2).c_str());  // new items go to the head
    EXPECT_EQ(s.Profile().uiFirstURLGroupID, 7u);
    EXPECT_EQ(s.Profile().uiLastURLGroupID, 7u);
    // Known on the black list counts as known too.
    EXPECT_EQ(s.sub.AddURLToBlackList(Mirror(2).c_str()), 0);
    EXPECT_EQ(s.Answer502(0, 8, {Mirror(2), Mirror(3)}), 0);
    EXPECT_EQ(s.Count(s.sub.GetAvailList()), 2u);
    EXPECT_EQ(s.Count(s.sub.GetBlackList()), 1u);
    EXPECT_EQ(s.Profile().uiLastURLGroupID, 8u);
    // The server has come round to the first batch: nothing of it is imported.
    EXPECT_EQ(s.Answer502(0, 7, {Mirror(4)}), 0);
    EXPECT_EQ(s.Profile().bGetAllURLListFinish, 1u);
    EXPECT_EQ(s.Count(s.sub.GetAvailList()), 2u);
}

// Answers that end the subtask; without groups the end is at once.
TEST(CDGTransferSubtask, URLListAnswersThatWindDown) {
    struct Case {
        uint32_t uiRetries, uiError, uiGroupId;
        std::vector<std::string> vecUrls;
        int nResult;
        uint32_t bAllFinish;
    } cases[] = {
        {0, 1, 5, {Mirror(1)}, CDGTask::TRN_ENDED, 0},
        {0, 0, 5, {}, CDGTask::TRN_ENDED, 1},
        {0, 0, 0, {Mirror(1)}, CDGTask::TRN_ENDED, 0},
        {0, 702, 5, {}, 0, 0},  // asked again at the next tick, or not at all
    };
    for (const Case& c : cases) {
        Subtask s(c.uiRetries);
        s.ToGetDataWithoutGroups();
        EXPECT_EQ(s.Answer502(c.uiError, c.uiGroupId, c.vecUrls), c.nResult) << c.uiError;
        EXPECT_EQ(s.Profile().bGetAllURLListFinish, c.bAllFinish) << c.uiError;
    }
}

// At the end the lists go back into the record: at most 100 entries,
// available ones first (newest first), then black-listed ones.
TEST(CDGTransferSubtask, FiniWritesAtMostAHundredURLsInListOrder) {
    Subtask s(0);
    s.ToGetDataWithoutGroups();
    int n = 0;
    for (uint32_t uiGroup = 1; n < 120; ++uiGroup) {
        std::vector<std::string> vecUrls;
        for (int i = 0; i < 7 && n < 120; ++i) vecUrls.push_back(Mirror(++n));
        ASSERT_EQ(s.Answer502(0, uiGroup, vecUrls), 0);
    }
    ASSERT_EQ(s.Count(s.sub.GetAvailList()), 120u);
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(s.sub.AddURLToBlackList(Mirror(i).c_str()), 0);
    s.sub.fini();
    const stTRNSubtaskProfile_t& p = s.Profile();
    EXPECT_EQ(p.uiURLCount, 100u);
    for (int i = 0; i < 90; ++i) {
        EXPECT_STREQ(p.stURLList[i].sURL, Mirror(120 - i).c_str()) << i;
        EXPECT_EQ(p.stURLList[i].nURLStatus, 0) << i;
    }
    for (int i = 90; i < 100; ++i) {
        EXPECT_STREQ(p.stURLList[i].sURL, Mirror(30 - (i - 90)).c_str()) << i;
        EXPECT_EQ(p.stURLList[i].nURLStatus, 1) << i;
        uint8_t ucKey[20];
        GetSHA1Digest(p.stURLList[i].sURL, std::strlen(p.stURLList[i].sURL), ucKey);
        EXPECT_EQ(std::memcmp(ucKey, p.stURLList[i].ucURLKey, 20), 0);
    }
}

TEST(CDGTransferSubtask, AnInvalidBlockFromAnUnknownURLChangesNothing) {
    Subtask s(0);
    s.ToGetDataWithoutGroups();
    ASSERT_EQ(s.Answer502(0, 3, {Mirror(1)}), 0);
    EXPECT_EQ(s.sub.ProcessPieceInvalid(Mirror(9).c_str()), 0);
    EXPECT_EQ(s.sub.ProcessPieceInvalid(nullptr), 0);
    EXPECT_EQ(s.Count(s.sub.GetAvailList()), 1u);
    EXPECT_EQ(s.Count(s.sub.GetBlackList()), 0u);
    // Stopped in GetData without groups: at once.
    EXPECT_EQ(s.sub.Stop(), CDGTask::TRN_STOPPED);
}

// Groups are made for the head of the available list, up to the limit; IDs
// and sequence numbers move on with every group, and a URL whose group gave
// up (501) is the next one taken. Groups are made, never started, here.
TEST(CDGTransferSubtask, GroupsTakeIDsAndSequencesInTurn) {
    Subtask s(0);
    s.ToGetDataWithoutGroups();
    std::vector<std::string> vecUrls;
    for (int i = 1; i <= 7; ++i) vecUrls.push_back(Mirror(i));
    ASSERT_EQ(s.Answer502(0, 9, vecUrls), 0);
    s.sub.m_bStopping = 0;
    ASSERT_EQ(s.sub.NewAvailConnGroup(0), 0);
    ASSERT_EQ(s.sub.GetGroupCount(), 5);
    for (int32_t i = 1; i <= 5; ++i) {
        CDGLogicConnGroup* pGroup = s.sub.GetConnGroupAt(i);
        ASSERT_NE(pGroup, nullptr) << i;
        EXPECT_EQ(pGroup->m_stConnGroupInfo.uiGroupSeq, static_cast<uint32_t>(i));
        EXPECT_EQ(pGroup->m_stConnGroupInfo.eSubTaskType, 2);
        EXPECT_EQ(pGroup->m_stConnGroupInfo.uiMaxConnections, 3u);
        // The last URL named went first.
        EXPECT_STREQ(pGroup->m_stConnGroupInfo.sURL, Mirror(8 - i).c_str());
    }
    EXPECT_EQ(s.Count(s.sub.GetAvailList()), 2u);
    EXPECT_EQ(s.Count(s.sub.GetWorkList()), 5u);

    // Group 3 gives up: its URL heads the available list and the next group
    // (ID 6, sequence 6) takes it.
    CDGLogicConnGroup* pThird = s.sub.GetConnGroupAt(3);
    EXPECT_EQ(TransferGetDataReturn(&s.sub, pThird, GRP_STOP_RETRY, 204), 0);
    EXPECT_EQ(s.sub.GetConnGroupAt(3), nullptr);
    EXPECT_STREQ(s.sub.GetAvailList()->sURL, Mirror(5).c_str());
    ASSERT_EQ(s.sub.NewAvailConnGroup(0), 0);
    ASSERT_NE(s.sub.GetConnGroupAt(6), nullptr);
    EXPECT_EQ(s.sub.GetConnGroupAt(6)->m_stConnGroupInfo.uiGroupSeq, 6u);
    EXPECT_STREQ(s.sub.GetConnGroupAt(6)->m_stConnGroupInfo.sURL, Mirror(5).c_str());

    // A group whose server contradicts it black-lists its URL.
    EXPECT_EQ(TransferGetDataReturn(&s.sub, s.sub.GetConnGroupAt(1), GRP_STOP_CONFLICT, 204), 0);
    EXPECT_STREQ(s.sub.GetBlackList()->sURL, Mirror(7).c_str());
    EXPECT_EQ(s.sub.GetGroupCount(), 4);
    // One group out of pieces while others have not started: go on.
    EXPECT_EQ(TransferGetDataReturn(&s.sub, s.sub.GetConnGroupAt(2), GETNEWPIECE_FINISH, 204), 0);
    EXPECT_EQ(s.sub.GetState(), CDGTransferSubtask::STATE_GET_DATA);
    // fini writes the working URLs back as available ones.
    s.sub.fini();
    EXPECT_EQ(s.Profile().uiURLCount, 7u);
    EXPECT_EQ(s.Profile().stURLList[6].nURLStatus, 1);
}

}  // namespace
