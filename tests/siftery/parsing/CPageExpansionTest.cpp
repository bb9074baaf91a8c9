// Page expansion over canned pages handed to the nodes as the parsing
// connector hands them fetched pages: categories from a root page, paging,
// meta refresh, the regex alarm, failed pages, charsets, and the order in
// which auto-actioned children and their parents finish.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CNodeRuntimeInfo.h"
#include "CParsingWorkerContext.h"
#include "CSiteRuntimeInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "ChechHealthParam.h"
#include "ParsingTestUtil.h"
#include "hash/SHA1.h"
#include "support/TempDir.h"

using namespace siftery;

namespace {

// Root lists categories over several pages (relative next links); each
// category lists songs; a song page lists mirrors and URLs; a mirror page
// lists URLs; URLs are checked for health.
std::string ExpansionRules(const std::string& strCatExtra = "",
                           const std::string& strSystemExtra = "") {
    return "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n" + strSystemExtra +
           "[SysHTMLFilter]\nFilterRegex0=<!--ad-->.*?<!--/ad-->\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
           "GuideURL=http://s.example/list/index.html\nChild0=Cat\n"
           "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=MultiPage\n"
           "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\n"
           "NextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\n"
           "NextPageURLVar=$FFmtURL(X1)\n"
           "GuideURL=%s\nGuideURLVar=$FFmtURL(V1)\nFilterCondition=V2!=Ads,V1!=\"#\"\n"
           "UniqueVar=V1\nAutoAction=FALSE\nAction=Expand\nInfo0=%MatchCount,Number\n"
           "Info1=%PageCount,Page\nChild0=Song\n" +
           strCatExtra +
           "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<li class=\"song\">([^<]*)</li>\nRegion=n\nGuideURL=http://s.example/song/%s\n"
           "GuideURLVar=$FHttpEncode(V1)\nAutoAction=TRUE\nAction=Expand\n"
           "Info0=parent.info[Number],CatNumber\nChild0=Mirror\nChild1=Url\n"
           "[Mirror]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<mirror>([^<]*)</mirror>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "AutoAction=TRUE\nAction=Expand\nChild0=Url\n"
           "[Url]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<url>([^<]*)</url>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "AutoAction=TRUE\nAction=CheckHealth\n";
}

class PageExpansionTest : public ::testing::Test {
protected:
    void Open(const std::string& strRules) {
        ASSERT_TRUE(m_dir.ok());
        m_pSite = qvtest::LoadSite(m_dir.path(), strRules, "ExpSite");
        ASSERT_TRUE(m_pSite);
        m_pStore =
            std::make_unique<CSiteRuntimeInfoFile>(m_dir / "ExpSite.sri", m_pSite.get(), 3600);
        ASSERT_EQ(m_pStore->Open(), 0);
        m_pTree = std::make_unique<CSiteRuntimeInfo>(&m_owner, m_pSite.get(), m_pStore.get());
        ASSERT_EQ(m_worker.Init(), 0);
    }
    void TearDown() override {
        // Requests still out belong to the engine: the nodes only mark them
        // abandoned, so they are freed after the tree.
        std::vector<stChechHealthParam_t*> vOut;
        if (m_pTree)
            for (uint32_t i = 0; i < m_pTree->GetNodeCount(); ++i) {
                CNodeRuntimeInfo* p = m_pTree->GetNodeAt(i);
                if (p->GetCurStatus() == PG_NS_GETPAGE && p->GetPageContext())
                    vOut.push_back(p->GetPageContext());
            }
        m_pTree.reset();
        for (auto* p : vOut) delete p;
    }
    int Expand(CNodeRuntimeInfo* pNode) {
        CParsingEvent ev = {};
        ev.m_uiEventType = PE_EXPAND;
        std::memcpy(ev.m_AccessCode, pNode->GetAccessCode(), SG_ACCESS_CODE_LEN);
        return pNode->ExpandNode(&ev, &m_worker);
    }
    CNodeRuntimeInfo* Root() {
        CNodeRuntimeInfo* p = m_pTree->CreateRootNodeRuntimeInstance(nullptr, &m_worker);
        EXPECT_NE(p, nullptr);
        if (p) {
            EXPECT_EQ(Expand(p), 0);
        }
        return p;
    }
    std::string PendingURL(CNodeRuntimeInfo* pNode) {
        return pNode->GetPageContext() && pNode->GetCurStatus() == PG_NS_GETPAGE
                   ? pNode->GetPageContext()->GetURL()
                   : "(none)";
    }
    // Answers the node's request as the connector's PageReady does.
    int Deliver(CNodeRuntimeInfo* pNode, const std::string& strBody, int32_t nCode = 0) {
        stChechHealthParam_t* pPage = pNode->GetPageContext();
        EXPECT_NE(pPage, nullptr);
        EXPECT_EQ(pNode->GetCurStatus(), uint32_t{PG_NS_GETPAGE});
        if (pPage == nullptr) return -1;
        pPage->nResultCode = nCode;
        pPage->pPageBody = new ACE_Message_Block(strBody.size() + 1);
        std::memcpy(pPage->pPageBody->wr_ptr(), strBody.data(), strBody.size());
        pPage->pPageBody->wr_ptr(strBody.size());
        m_worker.ClearCurPage();
        int nRet = pNode->ProcessGetPageReady(pPage, &m_worker);
        m_worker.ClearCurPage();
        // Back in GETPAGE the node freed the answered request; a node that
        // keeps it (a health check) frees it later; else the event frees it.
        if (pNode->GetCurStatus() != PG_NS_GETPAGE && pNode->GetPageContext() != pPage)
            delete pPage;
        if (nRet != 0) {
            pNode->SetExpandResultCode(SG_PG_EXPANDFAIL);
            pNode->SendActionFinishedEvent(false);
            pNode->ReleaseExpandObjects();
        }
        return nRet;
    }
    std::string Record(CNodeRuntimeInfo* pNode, stNodeRuntimeInfo_t* pOut = nullptr) {
        stNodeRuntimeInfo_t& r = pOut ? *pOut : m_worker.m_stOtherNodeInfo;
        EXPECT_EQ(pNode->GetNodeInfo(&r), 0);
        return r.szName;
    }
    std::vector<std::string> ChildNames(CNodeRuntimeInfo* pNode) {
        std::vector<std::string> v;
        for (uint32_t i = 0; i < pNode->GetChildCount(); ++i)
            v.push_back(Record(pNode->GetChildNode(i)));
        return v;
    }
    // Position in the event list of a node's event, -1 when missing.
    int EventAt(uint32_t uiEvent, CNodeRuntimeInfo* pNode) {
        for (size_t i = 0; i < m_owner.m_vEvents.size(); ++i)
            if (m_owner.m_vEvents[i].uiEvent == uiEvent && m_owner.m_vEvents[i].pNode == pNode)
                return static_cast<int>(i);
        return -1;
    }
    int Finished(CNodeRuntimeInfo* pNode) {
        int n = 0;
        for (const auto& e : m_owner.m_vEvents) n += e.uiEvent == 110 && e.pNode == pNode;
        return n;
    }
    // The tree read again from the store, as at the next start.
    void ReadTreeAgain() {
        m_pTree.reset();
        m_pStore->Close();
        ASSERT_EQ(m_pStore->Open(), 0);
        m_pTree = std::make_unique<CSiteRuntimeInfo>(&m_owner, m_pSite.get(), m_pStore.get());
        ASSERT_EQ(m_pTree->RebuildNodeRuntimeInfoFromStorage(), 0);
    }

    qvtest::TempDir m_dir;
    std::unique_ptr<CSiteConfigInfo> m_pSite;
    std::unique_ptr<CSiteRuntimeInfoFile> m_pStore;
    qvtest::CRecordingOwner m_owner;
    std::unique_ptr<CSiteRuntimeInfo> m_pTree;
    CParsingWorkerContext m_worker;
};

std::string Cat(const std::string& strHref, const std::string& strName) {
    return "<a class=\"cat\" href=\"" + strHref + "\">" + strName + "</a>\n";
}

TEST_F(PageExpansionTest, RootGivesCategoriesWithoutAdsOrDuplicates) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(PendingURL(pRoot), "http://s.example/list/index.html");
    std::string strPage = "<html>" + Cat("pop.html", " Pop ") + Cat("/rock.html", "Rock") +
                          Cat("ads.html", "Ads") + Cat("#", "Hash") + "<!--ad-->" +
                          Cat("spam.html", "Spam") + "<!--/ad-->" + Cat("pop.html", "Pop again") +
                          Cat("jazz.html", "Jazz") + "</html>";
    ASSERT_EQ(Deliver(pRoot, strPage), 0);
    EXPECT_EQ(ChildNames(pRoot), (std::vector<std::string>{"Pop", "Rock", "Jazz"}));
    // No auto-actioned child: the root finishes at once, fully expanded.
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDED});
    EXPECT_EQ(Finished(pRoot), 1);

    stNodeRuntimeInfo_t r;
    Record(pRoot->GetChildNode(1), &r);
    EXPECT_STREQ(r.GuideURL, "http://s.example/rock.html");
    Record(pRoot->GetChildNode(0), &r);
    EXPECT_STREQ(r.GuideURL, "http://s.example/list/pop.html");
    EXPECT_EQ(r.uiInfoNum, 2u);
    EXPECT_STREQ(r.InfoValue[0], "1");  // %MatchCount: the child's number
    EXPECT_STREQ(r.InfoValue[1], "1");  // %PageCount
    // AccessCode: SHA-1 of the parent's code in hexadecimal and the name.
    std::string strText = AccessCodeToHex(pRoot->GetAccessCode()) + "Pop";
    uint8_t code[20];
    SHA1Digest(strText.data(), strText.size(), code);
    EXPECT_EQ(std::memcmp(r.AccessCode, code, 20), 0);
    std::string strRootText = std::string(40, '0') + "root";
    SHA1Digest(strRootText.data(), strRootText.size(), code);
    EXPECT_EQ(std::memcmp(pRoot->GetAccessCode(), code, 20), 0);
}

TEST_F(PageExpansionTest, CategoriesOverSeveralPagesUpToTheRegion) {
    Open(ExpansionRules("Region=4\n"));
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, Cat("a.html", "A") + Cat("b.html", "B") +
                                 "<a class=\"next\" href=\"more/p2.html\">"),
              0);
    // The relative next page is fetched against the page's own URL.
    ASSERT_EQ(PendingURL(pRoot), "http://s.example/list/more/p2.html");
    EXPECT_EQ(Finished(pRoot), 0);
    // B again is a duplicate across pages; Region 4 stops after D.
    ASSERT_EQ(Deliver(pRoot, Cat("b.html", "B2") + Cat("c.html", "C") + Cat("d.html", "D") +
                                 Cat("e.html", "E") + "<a class=\"next\" href=\"p3.html\">"),
              0);
    EXPECT_EQ(ChildNames(pRoot), (std::vector<std::string>{"A", "B", "C", "D"}));
    // The region is full: no third page, the expansion ends.
    EXPECT_EQ(PendingURL(pRoot), "(none)");
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDED});
    stNodeRuntimeInfo_t r;
    Record(pRoot->GetChildNode(3), &r);
    EXPECT_STREQ(r.InfoValue[0], "4");
    EXPECT_STREQ(r.InfoValue[1], "2");
}

TEST_F(PageExpansionTest, FailedFirstPageFailsTheExpansionAndALaterOneLeavesItPartlyDone) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, "", 103), 0);
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDFAIL});
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(Finished(pRoot), 1);
    // With children from an earlier page the expansion is partly done.
    ASSERT_EQ(Expand(pRoot), 0);
    ASSERT_EQ(Deliver(pRoot, Cat("a.html", "A") + "<a class=\"next\" href=\"p2.html\">"), 0);
    ASSERT_EQ(Deliver(pRoot, "", 104), 0);
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_PARTLY});
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    EXPECT_EQ(pRoot->GetChildCount(), 1u);
    EXPECT_EQ(Finished(pRoot), 2);
}

TEST_F(PageExpansionTest, MetaRefreshIsFollowedUpToItsLimit) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    for (int i = 1; i <= 5; ++i) {
        std::string strTarget = "http://s.example/r" + std::to_string(i) + ".html";
        ASSERT_EQ(
            Deliver(pRoot, "<META http-equiv=\"Refresh\" content=\"0; url=" + strTarget + "\">"),
            0);
        ASSERT_EQ(PendingURL(pRoot), strTarget) << i;
    }
    // The sixth in a row is refused; with no child the expansion fails.
    EXPECT_EQ(Deliver(pRoot, "<meta http-equiv=\"Refresh\" content=\"0; url=http://x/6\">"), -1);
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(Finished(pRoot), 1);
    // A page with matches ends the run of redirects.
    ASSERT_EQ(Expand(pRoot), 0);
    ASSERT_EQ(Deliver(pRoot, Cat("a.html", "A")), 0);
    EXPECT_EQ(pRoot->GetRedirectCount(), 0u);
}

TEST_F(PageExpansionTest, RegexAlarmAfterTheConfiguredEmptyPages) {
    Open(ExpansionRules("Region=n\nAlarmRegexException=TRUE\nRegexExceptionLimitTime=3\n"));
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, Cat("a.html", "A") + Cat("b.html", "B") + Cat("c.html", "C") +
                                 Cat("d.html", "D")),
              0);
    // Each category page yields no song; the kind's count reaches 3 on the third.
    for (uint32_t i = 0; i < 4; ++i) {
        CNodeRuntimeInfo* pCat = pRoot->GetChildNode(i);
        ASSERT_EQ(Expand(pCat), 0);
        EXPECT_EQ(Deliver(pCat, "<p>nothing here</p>"), -1);
        EXPECT_EQ(m_owner.Count(117), i < 2 ? 0 : static_cast<int>(i) - 1) << i;
        EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_FAILED});
    }
    // A page that matches resets the count.
    CNodeRuntimeInfo* pCat = pRoot->GetChildNode(0);
    ASSERT_EQ(Expand(pCat), 0);
    ASSERT_EQ(Deliver(pCat, "<li class=\"song\">s</li>"), 0);
    EXPECT_EQ(m_pSite->GetRootNode()->GetChild(0)->m_uiRegexExceptionCount, 0u);
}

TEST_F(PageExpansionTest, SongFinishesOnlyAfterItsMirrorsAndURLs) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, Cat("a.html", "A")), 0);
    CNodeRuntimeInfo* pCat = pRoot->GetChildNode(0);
    ASSERT_EQ(Expand(pCat), 0);
    ASSERT_EQ(Deliver(pCat, "<li class=\"song\">Song One</li>"), 0);
    ASSERT_EQ(pCat->GetChildCount(), 1u);
    CNodeRuntimeInfo* pSong = pCat->GetChildNode(0);
    stNodeRuntimeInfo_t r;
    Record(pSong, &r);
    EXPECT_STREQ(r.GuideURL, "http://s.example/song/Song%20One");
    EXPECT_STREQ(r.InfoValue[0], "1");  // parent.info[Number]
    // The song was started by its category and waits for its page.
    ASSERT_EQ(pSong->GetCurStatus(), uint32_t{PG_NS_GETPAGE});
    EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_PROCESSING});
    ASSERT_EQ(Deliver(pSong,
                      "<mirror>http://m1.example/</mirror><mirror>http://m2.example/</mirror>"
                      "<url>http://u.example/1.mp3</url>"),
              0);
    ASSERT_EQ(pSong->GetChildCount(), 3u);
    CNodeRuntimeInfo* pM1 = pSong->GetChildNode(0);
    CNodeRuntimeInfo* pM2 = pSong->GetChildNode(1);
    CNodeRuntimeInfo* pUrl = pSong->GetChildNode(2);
    EXPECT_EQ(pSong->GetChildAutoActionNum(), 3u);
    // An Expand while the song waits for its children is an action under way.
    EXPECT_EQ(Expand(pSong), 0);
    EXPECT_EQ(pSong->GetCurStatus(), uint32_t{PG_NS_PROCESSING});

    ASSERT_EQ(Deliver(pUrl, "ok"), 0);
    ASSERT_EQ(Deliver(pM1, "<url>http://m1.example/a.mp3</url>"), 0);
    CNodeRuntimeInfo* pM1Url = pM1->GetChildNode(0);
    ASSERT_NE(pM1Url, nullptr);
    ASSERT_EQ(Deliver(pM2, "<p>gone</p>"), -1);  // a mirror that fails still finishes
    EXPECT_EQ(Finished(pSong), 0);
    EXPECT_EQ(Finished(pM1), 0);
    ASSERT_EQ(Deliver(pM1Url, "", 104), 0);
    EXPECT_EQ(Finished(pSong), 1);
    EXPECT_EQ(Finished(pCat), 1);
    int nSong = EventAt(110, pSong);
    for (CNodeRuntimeInfo* p : {pM1, pM2, pUrl, pM1Url}) {
        ASSERT_GE(EventAt(110, p), 0);
        EXPECT_LT(EventAt(110, p), nSong);
    }
    EXPECT_LT(nSong, EventAt(110, pCat));
    EXPECT_EQ(pSong->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    Record(pM1Url, &r);
    EXPECT_STREQ(r.szHealthState, "DEGRADE");
}

// The program resets a song (destroys its children) or destroys it while its
// category waits for it: a song whose action was under way counts down as a
// failed child, once, whatever it does later; one that had finished already
// counted.
TEST_F(PageExpansionTest, ASongResetOrDestroyedWhileUnderWayCountsDownItsCategoryOnce) {
    enum EState { PAGE_OUT, PAGE_PARSED, CHILDREN_EXPANDING };
    struct Case {
        const char* szName;
        EState eState;
        bool bDestroy;
    };
    const Case kCases[] = {
        {"reset, page out", PAGE_OUT, false},
        {"destroyed, page out", PAGE_OUT, true},
        {"reset, page parsed before the reset", PAGE_PARSED, false},
        {"reset, its own children expanding", CHILDREN_EXPANDING, false},
        {"destroyed, its own children expanding", CHILDREN_EXPANDING, true},
    };
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    std::string strCats;
    for (const Case& c : kCases) strCats += Cat(std::string(c.szName) + ".html", c.szName);
    ASSERT_EQ(Deliver(pRoot, strCats), 0);
    ASSERT_EQ(pRoot->GetChildCount(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.szName);
        CNodeRuntimeInfo* pCat = pRoot->GetChildNode(static_cast<uint32_t>(i));
        ASSERT_EQ(Expand(pCat), 0);
        ASSERT_EQ(Deliver(pCat, "<li class=\"song\">S1</li><li class=\"song\">S2</li>"), 0);
        ASSERT_EQ(pCat->GetChildCount(), 2u);
        CNodeRuntimeInfo* pS1 = pCat->GetChildNode(0);
        CNodeRuntimeInfo* pS2 = pCat->GetChildNode(1);
        ASSERT_EQ(pCat->GetChildAutoActionNum(), 2u);
        if (c.eState == CHILDREN_EXPANDING) {
            ASSERT_EQ(Deliver(pS1, "<mirror>http://m.example/</mirror>"), 0);
        }
        if (c.eState == PAGE_PARSED) {
            // Its URL finished it before the reset came.
            ASSERT_EQ(Deliver(pS1, "<url>http://u/1.mp3</url>"), 0);
            ASSERT_EQ(Deliver(pS1->GetChildNode(0), "ok"), 0);
            ASSERT_EQ(pS1->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
        }
        ASSERT_EQ(pCat->GetChildAutoActionNum(), c.eState == PAGE_PARSED ? 1u : 2u);
        // A page still out belongs to the engine, which frees it after the answer.
        std::unique_ptr<stChechHealthParam_t> pOut;
        CNodeRuntimeInfo* pPending = c.eState == CHILDREN_EXPANDING ? pS1->GetChildNode(0) : pS1;
        if (pPending->GetCurStatus() == PG_NS_GETPAGE) pOut.reset(pPending->GetPageContext());

        CParsingEvent ev = {};
        ev.m_uiEventType = c.bDestroy ? PE_MANUAL_DESTROY_NODE : PE_MANUAL_DESTROY_ALL_CHILD;
        std::memcpy(ev.m_AccessCode, pS1->GetAccessCode(), SG_ACCESS_CODE_LEN);
        ASSERT_EQ(m_pTree->ProcessManualDestroyNodeEvent(&ev, &m_worker), 0);
        if (pOut) {
            EXPECT_TRUE(pOut->bAbandoned);
        }
        EXPECT_EQ(pCat->GetChildAutoActionNum(), 1u);
        EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_PROCESSING});
        if (!c.bDestroy) {
            // Expanded again by the person, the reset song finishes on its
            // own: the category still waits for the other one.
            EXPECT_EQ(pS1->GetCurStatus(), uint32_t{PG_NS_NEW});
            ASSERT_EQ(Expand(pS1), 0);
            ASSERT_EQ(Deliver(pS1, "<url>http://u/1b.mp3</url>"), 0);
            ASSERT_EQ(Deliver(pS1->GetChildNode(0), "ok"), 0);
            EXPECT_EQ(pS1->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
            EXPECT_EQ(pCat->GetChildAutoActionNum(), 1u);
        }
        EXPECT_EQ(Finished(pCat), 0);
        // The other song ends the wait.
        ASSERT_EQ(Deliver(pS2, "<url>http://u/2.mp3</url>"), 0);
        ASSERT_EQ(Deliver(pS2->GetChildNode(0), "ok"), 0);
        EXPECT_EQ(Finished(pCat), 1);
        EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    }
}

// A node that waits for children of which none can still finish fails when
// asked to expand, instead of staying "expanding".
TEST_F(PageExpansionTest, AnExpandOfANodeThatCanNoLongerFinishFailsIt) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, Cat("a.html", "A")), 0);
    CNodeRuntimeInfo* pCat = pRoot->GetChildNode(0);
    ASSERT_EQ(Expand(pCat), 0);
    ASSERT_EQ(Deliver(pCat, "<li class=\"song\">S</li>"), 0);
    CNodeRuntimeInfo* pSong = pCat->GetChildNode(0);
    ASSERT_EQ(Deliver(pSong, "<url>http://u/1.mp3</url>"), 0);
    // While the song's URL is out the category is under way.
    EXPECT_EQ(Expand(pCat), 0);
    EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_PROCESSING});
    ASSERT_EQ(Deliver(pSong->GetChildNode(0), "ok"), 0);
    ASSERT_EQ(Finished(pCat), 1);
    // A countdown left over with every child finished.
    pCat->SetCurStatus(PG_NS_PROCESSING);
    pCat->SetChildAutoActionNum(1);
    EXPECT_EQ(Expand(pCat), -1);
    EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(pCat->GetChildAutoActionNum(), 0u);
}

// A song (MetaInfo) whose download points are checked against its rules; the
// rules read the song's Info through the section form and the point's own
// Info through its own section.
TEST_F(PageExpansionTest, DownloadPointsGetTheIndexOfTheFirstRuleThatHolds) {
    Open(
        "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n"
        "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=http://s.example/\nChild0=Song\n"
        "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
        "RegEx=<s>([^<]*)</s>\nRegion=n\nAutoAction=FALSE\nAction=Expand\n"
        "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=Song\nInfo0=V1,Title\n"
        "MetaInfoRule0=[Song].Info[Title]=nothing\n"
        "MetaInfoRule1=,[Dp].Info[Kind]=mp3,[Song].Info[Title]<<parent.info[Title]\n"
        "MetaInfoRule2=*\nChild0=Dp\n"
        "[Dp]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
        "RegEx=<dp>([^<]*)\\.(\\w+)</dp>\nRegion=n\nAutoAction=FALSE\nAction=Expand\n"
        "MetaInfoNodeType=MetaDownloadPoint\nMIDownloadPointIdentify=dp\n"
        "CheckMetaInfoRule=TRUE\nInfo0=V2,Kind\nInfo1=[Dp].Info[Kind],Again\n");
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, "<s>Jay Chou</s>"), 0);
    CNodeRuntimeInfo* pSong = pRoot->GetChildNode(0);
    ASSERT_NE(pSong, nullptr);
    ASSERT_EQ(Expand(pSong), 0);
    ASSERT_EQ(Deliver(pSong, "<dp>a.mp3</dp><dp>b.wma</dp>"), 0);
    ASSERT_EQ(pSong->GetChildCount(), 2u);
    stNodeRuntimeInfo_t r;
    Record(pSong->GetChildNode(0), &r);
    EXPECT_STREQ(r.InfoValue[1], "mp3");  // an earlier Info of the node being made
    EXPECT_EQ(r.iMetaInfoRuleIndex, 1);
    Record(pSong->GetChildNode(1), &r);
    EXPECT_EQ(r.iMetaInfoRuleIndex, 2);
    Record(pSong, &r);
    EXPECT_EQ(r.iMetaInfoRuleIndex, -1);  // not a checked kind
}

TEST_F(PageExpansionTest, KindWhoseUniqueKeyCannotBeMadeKeepsNoMatch) {
    Open(
        "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n"
        "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=http://s.example/\nChild0=Item\n"
        "[Item]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
        "RegEx=<i>([^<]*)</i>\nRegion=n\nUniqueVar=V1,,V1\nAutoAction=FALSE\nAction=Expand\n");
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, "<i>a</i><i>b</i>"), 0);
    EXPECT_EQ(pRoot->GetChildCount(), 0u);
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDFAIL});
}

std::string Cats(int nFrom, int nCount) {
    std::string s;
    for (int i = nFrom; i < nFrom + nCount; ++i)
        s += Cat("c" + std::to_string(i) + ".html", "C" + std::to_string(i));
    return s;
}

TEST_F(PageExpansionTest, PageOfThousandsOfMatchesMakesThemAllUpToThePagesBound) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, Cats(0, 2000) + "<a class=\"next\" href=\"p2.html\">"), 0);
    EXPECT_EQ(pRoot->GetChildCount(), 2000u);
    // The bound is the page's, not the expansion's: the next page makes
    // children up to it, then stops, fails its node and keeps what it made.
    ASSERT_EQ(PendingURL(pRoot), "http://s.example/list/p2.html");
    EXPECT_EQ(Deliver(pRoot, Cats(2000, 6000) + "<a class=\"next\" href=\"p3.html\">"), -1);
    ASSERT_EQ(pRoot->GetChildCount(), 7000u);
    EXPECT_EQ(Record(pRoot->GetChildNode(6999)), "C6999");
    EXPECT_EQ(PendingURL(pRoot), "(none)");
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDFAIL});
    EXPECT_EQ(m_owner.Count(109), 1 + 7000);
}

TEST_F(PageExpansionTest, FullStoreStopsThePageAndKeepsTheNodesItHolds) {
    Open(ExpansionRules("Region=n\n"));
    const std::string strStore = m_dir / "ExpSite.sri";
    // The store is grown (sparse) to where its 32-bit offsets leave room for
    // the root and three children of four blocks each, and half a fourth; its
    // bound of size is lifted past them.
    m_pStore->SetMaxStoreSize(UINT64_MAX);
    m_pStore->Close();
    const uint64_t uiMaxBlocks = (0xFFFFFFFFull - SRI_FILE_HEADER_SIZE) / SRI_BLOCK_SIZE;
    ASSERT_EQ(truncate(strStore.c_str(),
                       SRI_FILE_HEADER_SIZE + (uiMaxBlocks - 4 * 4 - 2) * SRI_BLOCK_SIZE),
              0);
    ASSERT_EQ(m_pStore->Open(), 0);
    CNodeRuntimeInfo* pRoot = Root();
    EXPECT_EQ(Deliver(pRoot, Cats(0, 5)), -1);
    EXPECT_EQ(ChildNames(pRoot), (std::vector<std::string>{"C0", "C1", "C2"}));
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(m_pStore->GetFileSize(), SRI_FILE_HEADER_SIZE + uiMaxBlocks * SRI_BLOCK_SIZE);

    // Read again, the store holds the root and its three children, whole.
    ASSERT_NO_FATAL_FAILURE(ReadTreeAgain());
    ASSERT_EQ(m_pTree->GetNodeCount(), 4u);
    ASSERT_NE(m_pTree->GetRootNodeRuntimeInfo(), nullptr);
    EXPECT_EQ(ChildNames(m_pTree->GetRootNodeRuntimeInfo()),
              (std::vector<std::string>{"C0", "C1", "C2"}));
    // The half-made child's blocks went back to the store: with those of a
    // destroyed child they make a new one, which is read back in its turn.
    CParsingEvent ev = {};
    ev.m_uiEventType = PE_MANUAL_DESTROY_NODE;
    std::memcpy(ev.m_AccessCode,
                m_pTree->GetRootNodeRuntimeInfo()->GetChildNode(0)->GetAccessCode(),
                SG_ACCESS_CODE_LEN);
    ASSERT_EQ(m_pTree->ProcessManualDestroyNodeEvent(&ev, &m_worker), 0);
    ASSERT_NE(m_pTree->CreateNodeRuntimeInstance(m_pTree->GetRootNodeRuntimeInfo(),
                                                 m_pSite->GetRootNode()->GetChild(0), nullptr,
                                                 nullptr, &m_worker),
              nullptr);
    EXPECT_EQ(m_pStore->GetFileSize(), SRI_FILE_HEADER_SIZE + uiMaxBlocks * SRI_BLOCK_SIZE);
    ASSERT_NO_FATAL_FAILURE(ReadTreeAgain());
    EXPECT_EQ(m_pTree->GetNodeCount(), 4u);
    ASSERT_NE(m_pTree->GetRootNodeRuntimeInfo(), nullptr);
    EXPECT_EQ(ChildNames(m_pTree->GetRootNodeRuntimeInfo()),
              (std::vector<std::string>{"C1", "C2", ""}));
}

std::string Next(const std::string& strHref) {
    return "<a class=\"next\" href=\"" + strHref + "\">";
}

// A next link to a page the expansion fetched already (the page itself, an
// earlier one, the same URL spelt otherwise, the page an HTTP redirect
// landed on) ends the chain: the node finishes with what it made, once.
TEST_F(PageExpansionTest, ANextPageFetchedAlreadyEndsTheExpansionWithItsChildren) {
    struct Case {
        const char* szName;
        std::vector<std::string> vNext;  // the next link of each page
        const char* szLandedOn;          // where the second request was redirected, if it was
    };
    const Case kCases[] = {
        {"the first page names itself", {"index.html"}, nullptr},
        {"a later page names itself", {"p2.html", "p2.html"}, nullptr},
        {"a later page names the first", {"p2.html", "p3.html", "/list/index.html"}, nullptr},
        {"the same page spelt otherwise", {"p2.html", "a/../p2.html"}, nullptr},
        {"the page the redirect landed on",
         {"p2.html", "p3.html"},
         "http://s.example/list/p3.html"},
    };
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szName);
        if (pRoot->GetCurStatus() != PG_NS_GETPAGE) {
            // Reset by the person, as the program does, and expanded afresh.
            CParsingEvent ev = {};
            ev.m_uiEventType = PE_MANUAL_DESTROY_ALL_CHILD;
            std::memcpy(ev.m_AccessCode, pRoot->GetAccessCode(), SG_ACCESS_CODE_LEN);
            ASSERT_EQ(m_pTree->ProcessManualDestroyNodeEvent(&ev, &m_worker), 0);
            ASSERT_EQ(Expand(pRoot), 0);
        }
        m_owner.m_vEvents.clear();
        m_owner.m_vPages.clear();
        ASSERT_EQ(PendingURL(pRoot), "http://s.example/list/index.html");
        std::vector<std::string> vWant;
        for (size_t i = 0; i < c.vNext.size(); ++i) {
            if (i == 1 && c.szLandedOn != nullptr) pRoot->GetPageContext()->SetURL(c.szLandedOn);
            const std::string strName = "C" + std::to_string(i);
            vWant.push_back(strName);
            ASSERT_EQ(Deliver(pRoot, Cat(strName + ".html", strName) + Next(c.vNext[i])), 0);
            if (i + 1 < c.vNext.size()) {
                ASSERT_EQ(Finished(pRoot), 0) << "page " << i;
            }
        }
        EXPECT_EQ(PendingURL(pRoot), "(none)");
        EXPECT_EQ(ChildNames(pRoot), vWant);
        EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
        EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDED});
        EXPECT_EQ(Finished(pRoot), 1);
        // Every page but the first was asked for once.
        EXPECT_EQ(m_owner.m_vPages.size(), c.vNext.size() - 1);
    }
}

// Next links that never repeat (a query that grows page after page): the
// expansion stops at its bound of pages, partly expanded, with every child of
// the pages it read; expanded again it starts over with a bound of its own.
TEST_F(PageExpansionTest, AnEndlessChainOfNextPagesStopsAtTheBoundPartlyExpanded) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    const uint32_t uiBound = m_worker.m_uiMaxPagesPerExpansion;
    uint32_t uiPages = 0;
    while (pRoot->GetCurStatus() == PG_NS_GETPAGE && uiPages <= uiBound) {
        ++uiPages;
        const std::string strNext = "p.html?n=" + std::to_string(uiPages);
        ASSERT_EQ(Deliver(pRoot, Cats(static_cast<int>(uiPages), 1) + Next(strNext)), 0);
    }
    EXPECT_EQ(uiPages, uiBound);
    EXPECT_EQ(pRoot->GetChildCount(), uiBound);
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_PARTLY});
    EXPECT_EQ(Finished(pRoot), 1);

    ASSERT_EQ(Expand(pRoot), 0);
    ASSERT_EQ(PendingURL(pRoot), "http://s.example/list/index.html");
    ASSERT_EQ(Deliver(pRoot, Cats(0, 1) + Next("p2.html")), 0);
    EXPECT_EQ(PendingURL(pRoot), "http://s.example/list/p2.html");
    EXPECT_EQ(pRoot->GetChildCount(), 1u);
}

// A chain of long pages grows the site's store only up to its bound: the
// page that needs a block past it fails its node, which keeps the children it
// made, and the store reads back with them.
TEST_F(PageExpansionTest, AChainPastTheStoreBoundFailsItsNodeAndTheStoreReadsBack) {
    Open(ExpansionRules("Region=n\n"));
    // Room for the root and 100 children of four blocks each, and half another.
    const uint64_t uiBound = SRI_FILE_HEADER_SIZE + (4 * 101 + 2) * uint64_t{SRI_BLOCK_SIZE};
    m_pStore->SetMaxStoreSize(uiBound);
    CNodeRuntimeInfo* pRoot = Root();
    int nPages = 0;
    while (pRoot->GetCurStatus() == PG_NS_GETPAGE && nPages < 10) {
        const std::string strNext = "p.html?n=" + std::to_string(nPages + 1);
        EXPECT_EQ(Deliver(pRoot, Cats(nPages * 40, 40) + Next(strNext)), nPages < 2 ? 0 : -1);
        ++nPages;
    }
    EXPECT_EQ(nPages, 3);
    EXPECT_EQ(pRoot->GetChildCount(), 100u);
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(Finished(pRoot), 1);
    EXPECT_EQ(m_pStore->GetFileSize(), uiBound);

    ASSERT_NO_FATAL_FAILURE(ReadTreeAgain());
    EXPECT_EQ(m_pTree->GetNodeCount(), 101u);
    CNodeRuntimeInfo* pRead = m_pTree->GetRootNodeRuntimeInfo();
    ASSERT_NE(pRead, nullptr);
    ASSERT_EQ(pRead->GetChildCount(), 100u);
    EXPECT_EQ(Record(pRead->GetChildNode(0)), "C0");
    EXPECT_EQ(Record(pRead->GetChildNode(99)), "C99");
}

// Root -> categories -> songs (MetaInfo) -> download URLs: the categories
// are the song lists the store may let go of.
std::string SongListRules() {
    return "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
           "GuideURL=http://s.example/list/index.html\nChild0=Cat\n"
           "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\n"
           "GuideURL=http://s.example/cat/%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=Guide\nChild0=Song\n"
           "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<li class=\"song\">([^<]*)</li>\nRegion=n\nGuideURL=http://s.example/song/%s\n"
           "GuideURLVar=$FHttpEncode(V1)\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=MetaInfo\nMetaInfoTypeID=Song\nChild0=Url\n"
           "[Url]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<url>([^<]*)</url>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "AutoAction=TRUE\nAction=CheckHealth\nMetaInfoNodeType=MetaDownloadURL\n";
}

std::string Songs(const std::string& strPrefix, int nCount) {
    std::string s;
    for (int i = 0; i < nCount; ++i)
        s += "<li class=\"song\">" + strPrefix + std::to_string(i) + "</li>\n";
    return s;
}

// Past its bound the store makes room by letting go of the song list the
// program opened longest ago with nothing under way: the list is new again
// and told of once, the expansion that needed room lists all its songs, and
// the store stays under its bound whatever is opened after.
TEST_F(PageExpansionTest, AStoreAtItsBoundLetsGoOfTheSongListOpenedLongestAgo) {
    Open(SongListRules());
    // Room for 30 nodes: the root, three categories and 26 songs.
    const uint64_t uiBound = SRI_FILE_HEADER_SIZE + 30 * 4 * uint64_t{SRI_BLOCK_SIZE};
    m_pStore->SetMaxStoreSize(uiBound);
    CNodeRuntimeInfo* pRoot = Root();
    m_pTree->NoteOpened(pRoot);
    ASSERT_EQ(Deliver(pRoot, Cat("a.html", "A") + Cat("b.html", "B") + Cat("c.html", "C")), 0);
    ASSERT_EQ(pRoot->GetChildCount(), 3u);
    CNodeRuntimeInfo* pA = pRoot->GetChildNode(0);
    CNodeRuntimeInfo* pB = pRoot->GetChildNode(1);
    CNodeRuntimeInfo* pC = pRoot->GetChildNode(2);
    // Opened as the connector opens what the program asks for.
    auto OpenAndList = [&](CNodeRuntimeInfo* pList, const std::string& strPrefix, int nSongs) {
        m_pTree->NoteOpened(pList);
        EXPECT_EQ(Expand(pList), 0);
        return Deliver(pList, Songs(strPrefix, nSongs));
    };
    ASSERT_EQ(OpenAndList(pA, "a", 10), 0);
    ASSERT_EQ(OpenAndList(pB, "b", 10), 0);
    // The root lists categories, never a list the store lets go.
    EXPECT_EQ(m_pTree->GetOpenedSongLists(), (std::vector<CNodeRuntimeInfo*>{pA, pB}));

    m_owner.m_vEvents.clear();
    ASSERT_EQ(OpenAndList(pC, "c", 10), 0);
    EXPECT_EQ(pC->GetChildCount(), 10u);
    EXPECT_EQ(pC->GetExpandResultCode(), uint32_t{SG_PG_EXPANDED});
    EXPECT_EQ(pA->GetChildCount(), 0u);
    EXPECT_EQ(pA->GetCurStatus(), uint32_t{PG_NS_NEW});
    EXPECT_EQ(pB->GetChildCount(), 10u);
    EXPECT_EQ(m_owner.Count(119), 1);
    EXPECT_GE(EventAt(119, pA), 0);
    EXPECT_LE(m_pStore->GetFileSize(), uiBound);
    EXPECT_EQ(m_pTree->GetOpenedSongLists(), (std::vector<CNodeRuntimeInfo*>{pB, pC}));

    // A song of B under way (a download's expansion, its page out) keeps B:
    // A opened again takes C's room.
    CNodeRuntimeInfo* pSong = pB->GetChildNode(0);
    ASSERT_EQ(Expand(pSong), 0);
    ASSERT_EQ(pSong->GetCurStatus(), uint32_t{PG_NS_GETPAGE});
    m_owner.m_vEvents.clear();
    ASSERT_EQ(OpenAndList(pA, "a", 10), 0);
    EXPECT_EQ(pA->GetChildCount(), 10u);
    EXPECT_EQ(pB->GetChildCount(), 10u);
    EXPECT_EQ(pC->GetChildCount(), 0u);
    EXPECT_GE(EventAt(119, pC), 0);
    EXPECT_EQ(ChildNames(pA).front(), "a0");

    // A song's own expansion keeps its list as one opened last.
    m_pTree->NoteOpened(pSong);
    EXPECT_EQ(m_pTree->GetOpenedSongLists(), (std::vector<CNodeRuntimeInfo*>{pA, pB}));

    // Nothing left to let go (B is under way, C is empty, A is the one
    // filling): the expansion fails with the songs it made, in the bound.
    m_owner.m_vEvents.clear();
    EXPECT_EQ(OpenAndList(pC, "c", 20), -1);
    EXPECT_GT(pC->GetChildCount(), 0u);
    EXPECT_LT(pC->GetChildCount(), 20u);
    EXPECT_EQ(pC->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(m_owner.Count(119), 1);  // A, opened longest ago, gave its room first
    EXPECT_EQ(pA->GetChildCount(), 0u);
    EXPECT_EQ(pB->GetChildCount(), 10u);
    EXPECT_LE(m_pStore->GetFileSize(), uiBound);

    // Read again, the lists the store holds may be let go, in store order.
    // The song's request, still out, is the engine's: dropped with the tree.
    std::unique_ptr<stChechHealthParam_t> pOut(pSong->GetPageContext());
    pSong->ReleasePageRequest();
    ASSERT_NO_FATAL_FAILURE(ReadTreeAgain());
    std::vector<std::string> vLists;
    for (CNodeRuntimeInfo* p : m_pTree->GetOpenedSongLists()) vLists.push_back(Record(p));
    EXPECT_EQ(vLists, (std::vector<std::string>{"B", "C"}));
}

// The demo's rule file, as the demo serves it, over a category whose songs
// run to a second page by an absolute next link, as the demo's pages do: both
// pages are fetched once and every song is made.
TEST_F(PageExpansionTest, TheDemoSitesCategoryExpandsOverItsPages) {
    std::string strRules;
    std::istringstream in(qvtest::ReadBytes(QV_DEMO_DIR "/site.ini"));
    for (std::string strLine; std::getline(in, strLine);)
        if (strLine.rfind(";", 0) != 0) strRules += strLine + "\n";
    ASSERT_FALSE(strRules.empty());
    const std::string strBase = "http://127.0.0.1:8080";
    for (size_t at; (at = strRules.find("@BASE@")) != std::string::npos;)
        strRules.replace(at, 6, strBase);
    m_pSite = qvtest::LoadSite(m_dir.path(), strRules, "music.quendal.example");
    ASSERT_TRUE(m_pSite);
    m_pStore = std::make_unique<CSiteRuntimeInfoFile>(m_dir / "demo.sri", m_pSite.get(), 3600);
    ASSERT_EQ(m_pStore->Open(), 0);
    m_pTree = std::make_unique<CSiteRuntimeInfo>(&m_owner, m_pSite.get(), m_pStore.get());
    ASSERT_EQ(m_worker.Init(), 0);

    auto song = [&](const char* szId, const char* szName) {
        return "<li class=\"song\"><a href=\"" + strBase + "/song/" + szId + ".html\">" + szName +
               "</a><b>Singer</b></li>\n";
    };
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(PendingURL(pRoot), strBase + "/index.html");
    ASSERT_EQ(Deliver(pRoot, "<a class=\"cat\" href=\"" + strBase + "/cat/c0-1.html\">Pop</a>\n"),
              0);
    ASSERT_EQ(pRoot->GetChildCount(), 1u);
    CNodeRuntimeInfo* pCat = pRoot->GetChildNode(0);
    ASSERT_EQ(Expand(pCat), 0);
    ASSERT_EQ(PendingURL(pCat), strBase + "/cat/c0-1.html");
    ASSERT_EQ(
        Deliver(pCat, song("s1", "One") + song("s2", "Two") + song("s3", "Three") +
                          "<a class=\"next\" href=\"" + strBase + "/cat/c0-2.html\">next</a>"),
        0);
    ASSERT_EQ(PendingURL(pCat), strBase + "/cat/c0-2.html");
    ASSERT_EQ(Deliver(pCat, song("s4", "Four") + song("s5", "Five")), 0);
    EXPECT_EQ(ChildNames(pCat), (std::vector<std::string>{"One", "Two", "Three", "Four", "Five"}));
    EXPECT_EQ(pCat->GetCurStatus(), uint32_t{PG_NS_ACTIONED});
    EXPECT_EQ(pCat->GetExpandResultCode(), uint32_t{SG_PG_EXPANDED});
    EXPECT_EQ(Finished(pCat), 1);
    EXPECT_EQ(m_owner.m_vPages.size(), 3u);  // the index and the category's two pages
}

// GBK of 中 and 文, and their UTF-8 forms.
#define GBK_ZHONG "\xD6\xD0"
#define GBK_WEN "\xCE\xC4"
#define UTF8_ZHONG "\xE4\xB8\xAD"
#define UTF8_WEN "\xE6\x96\x87"

TEST_F(PageExpansionTest, UnifiedCharsetConvertsEveryPageOfAKindWhole) {
    Open(ExpansionRules("Region=n\n", "UnifiedPageCharset=TRUE\n"));
    CNodeRuntimeInfo* pRoot = Root();
    std::string strHead = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">";
    // A long page: the conversion must take it whole, not a buffer's worth.
    std::string strFill(70000, ' ');
    ASSERT_EQ(Deliver(pRoot, strHead + strFill + Cat("a.html", UTF8_ZHONG) +
                                 "<a class=\"next\" href=\"p2.html\">"),
              0);
    ASSERT_EQ(Deliver(pRoot, strHead + Cat("b.html", UTF8_WEN) + strFill + Cat("c.html", "C")), 0);
    EXPECT_EQ(ChildNames(pRoot), (std::vector<std::string>{GBK_ZHONG, GBK_WEN, "C"}));
}

TEST_F(PageExpansionTest, Utf8PagesAreMatchedInUtf8WithoutUnifiedCharset) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    ASSERT_EQ(Deliver(pRoot, "<meta charset=\"utf-8\">" + Cat("a.html", UTF8_ZHONG)), 0);
    EXPECT_EQ(ChildNames(pRoot), (std::vector<std::string>{UTF8_ZHONG}));
    EXPECT_TRUE(PagesMatchedAsUTF8(m_pSite->GetRootNode()));
}

TEST_F(PageExpansionTest, FilterCutOffByTheWorkLimitFailsThePageInsteadOfLettingTheAdsThrough) {
    Open(ExpansionRules("Region=n\n"));
    CNodeRuntimeInfo* pRoot = Root();
    // A 30-byte decoy opens an ad block that the filter follows, '<' after
    // '<', to the close of the real one; the page's work runs out on the way.
    const std::string strPage = Cat("news.html", "News") + "<!--ad-->" + std::string(21, '<') +
                                "<!--ad-->" + Cat("spam.html", "Spam") + "<!--/ad-->";
    m_worker.m_llPageWork = 20;
    EXPECT_EQ(Deliver(pRoot, strPage), -1);
    EXPECT_EQ(pRoot->GetChildCount(), 0u);
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDFAIL});
    EXPECT_EQ(Finished(pRoot), 1);
    // With the work it needs the filter takes the ads out.
    m_worker.m_llPageWork = CRegexpWorkBudget::kUnlimited;
    ASSERT_EQ(Expand(pRoot), 0);
    ASSERT_EQ(Deliver(pRoot, strPage), 0);
    EXPECT_EQ(ChildNames(pRoot), (std::vector<std::string>{"News"}));
}

TEST_F(PageExpansionTest, CharsetTestCutOffFailsThePageAndLeavesTheKindsCharsetUnknown) {
    Open(ExpansionRules("Region=n\n", "UnifiedPageCharset=TRUE\n"));
    CNodeRuntimeInfo* pRoot = Root();
    const std::string strPage = "<meta charset=\"utf-8\">" + Cat("a.html", UTF8_ZHONG);
    // No work left for the page: the test of its charset is cut off at once.
    m_worker.m_llPageWork = 0;
    EXPECT_EQ(Deliver(pRoot, strPage), -1);
    EXPECT_EQ(pRoot->GetChildCount(), 0u);
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(m_pSite->GetRootNode()->m_ucPageCharsetKnown, 0);
    // Taken for GBK, it would have been kept for the kind's later pages.
    m_worker.m_llPageWork = CRegexpWorkBudget::kUnlimited;
    ASSERT_EQ(Expand(pRoot), 0);
    ASSERT_EQ(Deliver(pRoot, strPage), 0);
    EXPECT_EQ(ChildNames(pRoot), (std::vector<std::string>{GBK_ZHONG}));
}

TEST_F(PageExpansionTest, PageWhoseMatchesTogetherSpendItsRegexWorkFails) {
    // Every "<li>" starts a match whose group runs to the page's end for a
    // "</li>" that never comes: each match is cheap, all of them together
    // cost the square of the page.
    Open(
        "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n"
        "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=http://s.example/\nChild0=Item\n"
        "[Item]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
        "RegEx=<li>(?:(.*)</li>)?\nRegion=n\nUniqueVar=V0\nAutoAction=FALSE\n"
        "Action=Expand\n");
    m_worker.m_llPageWork = 1000000;
    CNodeRuntimeInfo* pRoot = Root();
    std::string strItems;
    for (int i = 0; i < 250; ++i) strItems += "<li>";
    // Forty times the page below, some 1,600 times its work: past the budget.
    std::string strPage;
    for (int i = 0; i < 40; ++i) strPage += strItems;
    EXPECT_EQ(Deliver(pRoot, strPage), -1);
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDFAIL});
    EXPECT_EQ(Finished(pRoot), 1);
    ASSERT_EQ(Expand(pRoot), 0);
    ASSERT_EQ(Deliver(pRoot, strItems), 0);
    EXPECT_EQ(pRoot->GetChildCount(), 1u);
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDED});
}

TEST_F(PageExpansionTest, AScanCutOffByTheRegexEngineFailsThePagesWholeExpansion) {
    // Each subpattern call goes one level deeper on a run of 'a'.
    Open(
        "[System]\nSiteIdentify=ExpSite\nVersion=1\nRootNode=Root\n"
        "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=http://s.example/list/index.html\nChild0=Cat\nChild1=Deep\n"
        "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=MultiPage\n"
        "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\n"
        "NextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\n"
        "NextPageURLVar=$FFmtURL(X1)\nRegion=n\nGuideURL=%s\nGuideURLVar=$FFmtURL(V1)\n"
        "AutoAction=FALSE\nAction=Expand\n"
        "[Deep]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
        "RegEx=(a(?1)?b)\nRegion=n\nGuideURL=http://s.example/"
        "x\nAutoAction=FALSE\nAction=Expand\n");
    CNodeRuntimeInfo* pRoot = Root();
    const std::string strNext = "<a class=\"next\" href=\"p2.html\">";
    ASSERT_EQ(Deliver(pRoot, Cat("a.html", "A") + "ab" + strNext), 0);
    ASSERT_EQ(PendingURL(pRoot), "http://s.example/list/p2.html");
    // The second page matches its categories, then one scan gives up: no
    // next page is asked for and the node ends failed, not partly expanded.
    EXPECT_EQ(Deliver(pRoot, Cat("b.html", "B") + std::string(200000, 'a') +
                                 "<a class=\"next\" href=\"p3.html\">"),
              -1);
    EXPECT_EQ(PendingURL(pRoot), "(none)");
    EXPECT_EQ(pRoot->GetCurStatus(), uint32_t{PG_NS_FAILED});
    EXPECT_EQ(pRoot->GetExpandResultCode(), uint32_t{SG_PG_EXPANDFAIL});
    EXPECT_EQ(Finished(pRoot), 1);
}

}  // namespace
