// The check-health task's metadata-server queries against the metadata test
// peer: paged answers followed page by page to one end, download-point
// limits, missing properties, and answers whose last page names next index 0.
#include "KRSPeerFixture.h"
#include "SiteTaskFixture.h"

using namespace qvtest;

namespace {

// The comma goes in only once the text is non-empty, so {"Morning Song", ""} gives "Morning Song,"
// with its trailing comma showing the empty value, while an empty value in front leaves no trace:
// {"", "a"} gives "a".
std::string Join(const std::vector<std::string>& AList) {
    std::string s;
    for (const auto& v : AList) s += (s.empty() ? "" : ",") + v;
    return s;
}

// Every answer of the task, as text.
class TAnswers : public TGUISGTaskContext {
public:
    using TGUISGTaskContext::TGUISGTaskContext;
    void KRSOnSubCategoryCreated(const std::string& ASite, const std::string& ACat, int32_t AOrder,
                                 const std::string& ASub, int32_t AType) override {
        Log.push_back("cat:" + ASite + "/" + ACat + "/" + std::to_string(AOrder) + "/" + ASub + "/" +
                      std::to_string(AType));
    }
    void KRSOnQuerySubCategoryActioned(const std::string& ASite, const std::string& ACat, int32_t AResult,
                                       TDateTime) override {
        Log.push_back("catend:" + ASite + "/" + ACat + "/" + std::to_string(AResult));
    }
    void KRSOnSubMetaInfoCreated(const std::string& ASite, const std::string& ACat, int32_t AOrder,
                                 const TMIKey& AKey, const std::vector<std::string>& AValues) override {
        // Four hex digits of the key are enough here, as the two songs begin with 1111 and 2222.
        Log.push_back("mi:" + ASite + "/" + ACat + "/" + std::to_string(AOrder) + "/" + MIKeyToHexStr(AKey).substr(0, 4) +
                      "/" + Join(AValues));
    }
    void KRSOnQuerySubMetaInfoActioned(const std::string& ASite, const std::string& ACat, int32_t AResult,
                                       TDateTime) override {
        Log.push_back("miend:" + ASite + "/" + ACat + "/" + std::to_string(AResult));
    }
    void KRSOnQueryMIPropInfoActioned(const TMIKey&, int32_t AResult, const std::vector<std::string>* ANames,
                                      const std::vector<std::string>* AValues) override {
        std::string s = "prop:" + std::to_string(AResult);
        // Without both lists the entry is just "prop:<result>". Pairs stop at the shorter list, so
        // lists of unequal length are not read past their ends.
        if (ANames && AValues)
            for (size_t i = 0; i < ANames->size() && i < AValues->size(); ++i)
                s += ":" + (*ANames)[i] + "=" + (*AValues)[i];
        Log.push_back(s);
    }
    void KRSOnMIDPInfoCreated(const TMIKey&, const std::string&, const std::string& AURL, int32_t,
                              const std::string&) override {
        Log.push_back("dp:" + AURL);
    }
    void KRSOnQueryMIDPInfoActioned(const TMIKey&, const std::string&) override { Log.push_back("dpend"); }

    // Looks at the newest entry alone: rfind with position 0 is a "starts with" test. Anything
    // logged after the end makes this false again, so a wait on it expects the end to be the last
    // thing heard.
    bool Ended(const char* APrefix) const { return !Log.empty() && Log.back().rfind(APrefix, 0) == 0; }
    std::vector<std::string> Log;
};

// Spells a key for the task's queries from 40 hex digits. The key is zeroed before the conversion,
// whose result is not checked.
TMIKey Key(const char* AHex) {
    TMIKey key{};
    HexStrToMIKey(AHex, key);
    return key;
}

// The same text fills the peer's table through krspeer::KeyFromHex and asks the task through Key,
// so both sides name the same song.
const char* const kTwoPoints = "4444444444444444444444444444444444444444";
const char* const kEightPoints = "5555555555555555555555555555555555555555";

class ServerQueryTest : public KRSPeerEnv {
protected:
    void SetUp() override {
        // The base comes first, since the lines below use its Content, Peer and Binding.
        KRSPeerEnv::SetUp();
        // One item a page; two songs with two and eight download points.
        Content.pageSize = 1;
        for (int i = 0; i < 2; ++i)
            Content.points[krspeer::KeyFromHex(kTwoPoints)].push_back(
                {"two.mp3", 100u + i, "mp3", "http://127.0.0.1/two" + std::to_string(i)});
        for (int i = 0; i < 8; ++i)
            Content.points[krspeer::KeyFromHex(kEightPoints)].push_back(
                {"eight.mp3", 200u + i, "mp3", "http://127.0.0.1/eight" + std::to_string(i)});
        // Changes to Content are handed to the peer with SetContent, here and again in
        // TheServerEndsWithZero.
        Peer.SetContent(Content);
        m_Manager = std::make_unique<TGUISGTaskManager>(RealSiftery(), m_Prompter, "/nonexistent", "*.*", 0);
        m_Manager->SetKRSBinding(Binding.get());
        ASSERT_EQ(m_Manager->CreateKestrumSearchTask(), 0);
        // Built on the task that CreateKestrumSearchTask has just made, found under (1, 1). The
        // queries in the tests go out through this context and their answers come back to its log.
        Answers = std::make_unique<TAnswers>(m_Manager->FindTask(1, 1));
        Start();
        // The tests query at once, so the set-up ends only when the task reports its server
        // reachable.
        ASSERT_TRUE(Until([&] { return m_Manager->FindTask(1, 1)->IsKRSServerReachable(); }));
    }
    void TearDown() override {
        // Taken down against the order of construction: the context stands on a task of the
        // manager, and the manager uses the base's Binding.
        Answers.reset();
        m_Manager.reset();
        KRSPeerEnv::TearDown();
    }
    // The download points of a song, up to the end.
    std::vector<std::string> Points(const char* AHex, int32_t ALimit) {
        // A "dpend" left from an earlier call would satisfy the wait below before the new query
        // had been answered.
        Answers->Log.clear();
        EXPECT_EQ(Answers->KRSHandleQueryMIDPInfo(Key(AHex), "", ALimit), 0);
        EXPECT_TRUE(Until([&] { return Answers->Ended("dpend"); }));
        // Nothing follows the end.
        EXPECT_TRUE(Until([&] { return Binding->RequestCount() == 0; }));
        // The log includes the closing "dpend", so its size is one more than the number of points.
        return Answers->Log;
    }
    // Call this before the query it is meant to affect.
    void TheServerEndsWithZero() {
        Content.zeroAtEnd = true;
        Peer.SetContent(Content);
    }

    TScriptedPrompter m_Prompter{IDOK};
    std::unique_ptr<TGUISGTaskManager> m_Manager;
    std::unique_ptr<TAnswers> Answers;
};

}  // namespace

// With one item a page, three subcategories take three requests, yet the caller hears the items in
// order and a single end with result 0.
TEST_F(ServerQueryTest, PagedAnswersAreFollowedWithTheSameQueryAndEndOnce) {
    // The time goes in as a date-time and must come out of each request as the same number of
    // seconds.
    const uint32_t nCached = 1600000000;
    ASSERT_EQ(Answers->KRSHandleQuerySubCategory("qvsite", "Top", KRSSecondsToDateTime(nCached)), 0);
    ASSERT_TRUE(Until([&] { return Answers->Ended("catend:"); }));
    EXPECT_EQ(Answers->Log, (std::vector<std::string>{"cat:qvsite/Top/10/Pop/1", "cat:qvsite/Top/20/Rock/1",
                                                      "cat:qvsite/Top/30/Folk Songs/2", "catend:qvsite/Top/0"}));
    // The second page is asked from order index 20, page 2, with the first's
    // site, category and time.
    const std::vector<krspeer::Request> sent = Peer.Requests(120);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.msg.Text(1), "qvsite");
        EXPECT_EQ(r.msg.Text(2), "Top");
        EXPECT_EQ(r.msg.U32(4), nCached);
    }
    EXPECT_EQ(sent[0].msg.U32(3), 0u);
    // 20 is the order index of Rock, the first item not yet delivered, and not 10 + 1.
    EXPECT_EQ(sent[1].msg.U32(3), 20u);
    EXPECT_EQ(sent[1].msg.U32(5), 2u);

    // Songs of a category: a property the server does not hold is empty.
    Answers->Log.clear();
    ASSERT_EQ(Answers->KRSHandleQuerySubMetaInfo("qvsite", "Pop", 0, {"Title", "Nothing"}), 0);
    ASSERT_TRUE(Until([&] { return Answers->Ended("miend:"); }));
    EXPECT_EQ(Answers->Log, (std::vector<std::string>{"mi:qvsite/Pop/100/1111/Morning Song,",
                                                      "mi:qvsite/Pop/200/2222/Evening Song,", "miend:qvsite/Pop/0"}));
    // Two songs, one a page, make two requests.
    EXPECT_EQ(Peer.Count(140), 2u);

    Answers->Log.clear();
    // The missing name stands between two known ones, so a value that slipped one place would show
    // up as Nothing=The Larks.
    ASSERT_EQ(Answers->KRSHandleQueryMIPropInfo(Key("1111111111111111111111111111111111111111"),
                                                {"Title", "Nothing", "Artist"}),
              0);
    ASSERT_TRUE(Until([&] { return Answers->Ended("prop:"); }));
    // The missing property does not turn the result into an error: it stays 0 and the value is
    // empty.
    EXPECT_EQ(Answers->Log.back(), "prop:0:Title=Morning Song:Nothing=:Artist=The Larks");
}

TEST_F(ServerQueryTest, DownloadPointLimitsStopTheListsAndNoLimitFollowsEveryList) {
    EXPECT_EQ(Points(kTwoPoints, 1), (std::vector<std::string>{"dp:http://127.0.0.1/two0", "dpend"}));
    // The first answer already meets the limit of 1, so no second page is asked.
    EXPECT_EQ(Peer.Count(110), 1u);
    // A limit of 0 means no limit: eight points and the end make nine entries, the last point
    // being at index 7.
    std::vector<std::string> all = Points(kEightPoints, 0);
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(all[7], "dp:http://127.0.0.1/eight7");
    // The count runs on over the whole test: one request from the query before plus two from this
    // one.
    EXPECT_EQ(Peer.Count(110), 3u);  // two answers of six and two points
    // The limit falls inside the second answer: six points from the first, one from the second,
    // then the end, eight entries in all.
    all = Points(kEightPoints, 7);
    EXPECT_EQ(all.size(), 8u);
    EXPECT_EQ(all.back(), "dpend");
}

// An index of 0 is also where a first query starts, so following it would fetch the list from its
// beginning again.
TEST_F(ServerQueryTest, ALastPageNamingIndexZeroEndsTheChain) {
    TheServerEndsWithZero();
    ASSERT_EQ(Answers->KRSHandleQuerySubCategory("qvsite", "Top", 0), 0);
    ASSERT_TRUE(Until([&] { return Answers->Ended("catend:"); }));
    // Three subcategories and one end; a restarted chain would have added more.
    EXPECT_EQ(Answers->Log.size(), 4u);
    ASSERT_EQ(Answers->KRSHandleQuerySubMetaInfo("qvsite", "Pop", 0, {"Title"}), 0);
    ASSERT_TRUE(Until([&] { return Answers->Ended("miend:"); }));
    const std::vector<std::string> points = Points(kEightPoints, 0);
    EXPECT_EQ(points.size(), 9u);
    EXPECT_TRUE(Until([&] { return Binding->RequestCount() == 0; }));
    // Counted after the binding has no request left open. Three subcategories and two songs at one
    // a page, and eight points in answers of six and two, give 3, 2 and 2 requests.
    EXPECT_EQ(Peer.Count(120), 3u);
    EXPECT_EQ(Peer.Count(140), 2u);
    EXPECT_EQ(Peer.Count(110), 2u);
}
