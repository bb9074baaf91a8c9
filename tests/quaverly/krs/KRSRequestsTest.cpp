// The program's request classes and their dispatch over the real engine and
// the metadata test peer: what each class puts on the wire, what it reads
// back, and when the engine instance behind it is released.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KRSPeerFixture.h"
#include "quaverly/krs/TKRSRequests.h"
#include "quaverly/krs/TKRSSvrStatusEvent.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;

// What became of one request.
struct TOutcome {
    uint32_t Code = 0;  // 1002, 1003 or 1004
    int Calls = 0;      // outcome calls heard
    bool Freed = false;
    void* Instance = nullptr;
    size_t Mark = 0;                // releases before the request was made
    size_t DestroyedAtOutcome = 0;  // releases of its instance when the outcome came
};

// A request of kind T that notes its outcome, reads its answer during the
// response and may keep itself (AFree false).
template <class T>
class Probe : public T {
public:
    explicit Probe(TOutcome& AOut) : T(FixtureBinding()), m_Out(AOut) {
        m_Out.Instance = this->MsgInstance();
        m_Out.Mark = DestroyedInstances().size();
    }
    ~Probe() override { m_Out.Freed = true; }
    std::function<void(Probe&)> Answer;
    bool Keep = false;

    void OnResponse(bool& AFree) override {
        Note(ET_KRS_MSG_RESPONSE, AFree);
        if (Answer) Answer(*this);
    }
    void OnSendFailed(bool& AFree) override { Note(ET_KRS_MSG_SENDFAILED, AFree); }
    void OnSendTimeOut(bool& AFree) override { Note(ET_KRS_MSG_TIMEOUT, AFree); }

private:
    void Note(uint32_t ACode, bool& AFree) {
        m_Out.Code = ACode;
        ++m_Out.Calls;
        m_Out.DestroyedAtOutcome = TimesDestroyed(m_Out.Instance, m_Out.Mark);
        if (Keep) AFree = false;
    }
    TOutcome& m_Out;
};

TMIKey Key(uint8_t AByte) {
    TMIKey key;
    key.fill(AByte);
    return key;
}

class KRSRequestsTest : public KRSPeerEnv {
protected:
    // Sends the request and waits for its outcome; 0 when Send failed.
    uint32_t SendAndWait(TKRSMsgHandle* ARequest, TOutcome& AOut) {
        if (!ARequest->Send()) return 0;
        EXPECT_EQ(TimesDestroyed(AOut.Instance, AOut.Mark), 0u);  // the engine's until its outcome
        EXPECT_TRUE(Until([&] { return AOut.Code != 0; }));
        return AOut.Code;
    }
    // The request's instance was released exactly once, after its outcome.
    void ExpectReleasedOnceAfter(const TOutcome& AOut) {
        EXPECT_EQ(AOut.Calls, 1);
        EXPECT_EQ(AOut.DestroyedAtOutcome, 0u);
        EXPECT_TRUE(AOut.Freed);
        EXPECT_EQ(TimesDestroyed(AOut.Instance, AOut.Mark), 1u);
    }
};

TEST_F(KRSRequestsTest, EveryRequestClassRoundTripsAndIsReleasedOnceAfterItsAnswer) {
    Start();
    struct Case {
        const char* name;
        // Makes and fills the request; checks run in its answer and after it.
        std::function<TKRSMsgHandle*(TOutcome&)> make;
        std::function<void()> after;
    };
    std::vector<std::string> names;
    const std::vector<Case> cases = {
        {"guide categories",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSQuerySubGuideCategory>(o);
             EXPECT_TRUE(p->Init("qvsite", "Top", 0, 0));
             p->Answer = [](TKRSQuerySubGuideCategory& r) {
                 EXPECT_EQ(r.GetErrorCode(), 0);
                 ASSERT_EQ(r.GetSubCatCount(), 3);
                 const char* names[] = {"Pop", "Rock", "Folk Songs"};
                 const int32_t orders[] = {10, 20, 30}, childs[] = {1, 1, 2};
                 for (int32_t i = 0; i < 3; ++i) {
                     EXPECT_EQ(r.GetSubCatName(i), names[i]);
                     EXPECT_EQ(r.GetSubCatOrderIndex(i), orders[i]);
                     EXPECT_EQ(r.GetSubCatChildType(i), childs[i]);
                 }
                 EXPECT_EQ(r.GetSubCatName(3), "");
                 EXPECT_EQ(r.GetSubCatChildType(-1), 0);
                 EXPECT_EQ(r.GetNextOrderIndex(), -1);
                 EXPECT_EQ(r.GetNextPage(), 0);
                 EXPECT_EQ(r.GetLastUpdateTime(), KRSSecondsToDateTime(1700000000));
             };
             return p;
         },
         {}},
        {"system categories",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSQuerySubSysCategory>(o);
             EXPECT_TRUE(p->Init("Charts", 0, 0));
             p->Answer = [](TKRSQuerySubSysCategory& r) {
                 ASSERT_EQ(r.GetSubCatCount(), 2);
                 EXPECT_EQ(r.GetSubCatName(1), "Monthly");
                 EXPECT_EQ(r.GetSubCatChildType(1), 3);
             };
             return p;
         },
         {}},
        {"songs of a site's category",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSQueryCategorySubMetaInfo>(o);
             EXPECT_TRUE(p->Init("qvsite", "Pop", 0, 0));
             EXPECT_TRUE(p->AddProp("Title"));
             p->Answer = [](TKRSQueryCategorySubMetaInfo& r) {
                 EXPECT_EQ(r.GetErrorCode(), 0);
                 ASSERT_EQ(r.GetSubMICount(), 2);
                 TMIKey key = Key(0xEE);
                 r.GetMIKeyInfo(1, key);
                 EXPECT_EQ(key, Key(0x22));
                 r.GetMIKeyInfo(7, key);  // no such song: the key stays
                 EXPECT_EQ(key, Key(0x22));
                 EXPECT_EQ(r.GetMIOrderIndex(1), 200);
                 std::string value = "kept";
                 EXPECT_TRUE(r.GetMIPropValue(0, "title", value));
                 EXPECT_EQ(value, "Morning Song");
                 value = "kept";
                 EXPECT_FALSE(r.GetMIPropValue(0, "Album", value));
                 EXPECT_EQ(value, "kept");
                 EXPECT_EQ(r.GetLastUpdateTime(), KRSSecondsToDateTime(1700000000));
             };
             return p;
         },
         {}},
        // "KRSSystem" names the server's own categories; the same letters in
        // another case are just a site.
        {"the server's own category",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSQueryCategorySubMetaInfo>(o);
             EXPECT_TRUE(p->Init("KRSSystem", "Weekly", 0, 0));
             p->Answer = [](TKRSQueryCategorySubMetaInfo& r) {
                 ASSERT_EQ(r.GetSubMICount(), 1);
                 TMIKey key{};
                 r.GetMIKeyInfo(0, key);
                 EXPECT_EQ(key, Key(0x33));
             };
             return p;
         },
         [&] { EXPECT_EQ(Peer.Requests(140).back().msg.U32(1), 0u); }},
        {"a site spelt like the server",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSQueryCategorySubMetaInfo>(o);
             EXPECT_TRUE(p->Init("krssystem", "Weekly", 0, 0));
             p->Answer = [](TKRSQueryCategorySubMetaInfo& r) { EXPECT_EQ(r.GetSubMICount(), 0); };
             return p;
         },
         [&] {
             EXPECT_EQ(Peer.Requests(140).back().msg.U32(1), 1u);
             EXPECT_EQ(Peer.Requests(140).back().msg.Text(2), "krssystem");
         }},
        {"properties",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSQueryMIPropInfo>(o);
             EXPECT_TRUE(p->Init(Key(0x11)));
             EXPECT_TRUE(p->AddProp("Title"));
             EXPECT_TRUE(p->AddProp("Artist"));
             p->Answer = [](TKRSQueryMIPropInfo& r) {
                 EXPECT_EQ(r.GetErrorCode(), 0);
                 EXPECT_EQ(r.GetPropValue("Artist"), "The Larks");
                 EXPECT_EQ(r.GetPropValue("Title"), "Morning Song");
                 EXPECT_EQ(r.GetPropValue("Album"), "");
             };
             return p;
         },
         {}},
        {"download points, both lists of the answer",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSQueryDPInfo>(o);
             EXPECT_TRUE(p->Init(Key(0x11), "morning.mp3", 0));
             p->Answer = [](TKRSQueryDPInfo& r) {
                 EXPECT_EQ(r.GetErrorCode(), 0);
                 ASSERT_EQ(r.GetDPInfoCount(), 5);
                 EXPECT_EQ(r.GetNextDPInfoIndex(), -1);
                 std::vector<std::string> urls;
                 for (int32_t i = 0; i < 5; ++i) {
                     int32_t size = 0;
                     std::string type, url;
                     ASSERT_TRUE(r.GetDPInfo(i, size, type, url)) << i;
                     EXPECT_EQ(size, 1000 + i);
                     EXPECT_EQ(type, i == 2 ? "wma" : "mp3");
                     urls.push_back(url);
                 }
                 EXPECT_EQ(urls[4], "http://127.0.0.1/e/morning.mp3");
                 int32_t size = 7;
                 std::string type = "t", url = "u";
                 EXPECT_FALSE(r.GetDPInfo(5, size, type, url));
                 EXPECT_EQ(size, 7);
                 EXPECT_EQ(url, "u");
             };
             return p;
         },
         {}},
        // The points go as name, size, type, URL: the export's order.
        {"register a song",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSRegisterMIInfo>(o);
             EXPECT_TRUE(p->Init(Key(0x99), 1));
             EXPECT_TRUE(p->AddProp("SongName", "New Song"));
             EXPECT_TRUE(p->AddDPInfo("new.mp3", 4096, "mp3", "http://127.0.0.1/new.mp3"));
             return p;
         },
         [&] {
             auto reqs = Peer.Requests(10);
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].msg.Raw(1), dgpeer::Bytes(20, 0x99));
             EXPECT_EQ(reqs[0].msg.U32(2), 1u);
             auto dps = reqs[0].msg.All(4);
             ASSERT_EQ(dps.size(), 1u);
             auto f = NestedFields(dps[0]);
             EXPECT_EQ(AsText(f[1]), "new.mp3");
             EXPECT_EQ(dgpeer::Get32(f[2].data()), 4096u);
             EXPECT_EQ(AsText(f[3]), "mp3");
             EXPECT_EQ(AsText(f[4]), "http://127.0.0.1/new.mp3");
         }},
        {"change guide categories",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSModifySubGuideCategory>(o);
             EXPECT_TRUE(p->Init("qvsite", "Top"));
             EXPECT_TRUE(p->AddActionItem(1, "Jazz", 40));
             return p;
         },
         [&] {
             auto reqs = Peer.Requests(130);
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].msg.Text(1), "qvsite");
             EXPECT_EQ(reqs[0].msg.Text(2), "Top");
             auto items = reqs[0].msg.All(3);
             ASSERT_EQ(items.size(), 1u);
             auto f = NestedFields(items[0]);
             EXPECT_EQ(dgpeer::Get32(f[1].data()), 1u);
             EXPECT_EQ(dgpeer::Get32(f[2].data()), 40u);
             EXPECT_EQ(AsText(f[3]), "Jazz");
         }},
        {"file songs under a category",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSModifyGuideCategorySubMetaInfo>(o);
             EXPECT_TRUE(p->Init("qvsite", "Pop", 1));
             int32_t index = -5;
             EXPECT_TRUE(p->AddActionItem(1, Key(0x99), 300, index));
             EXPECT_EQ(index, 0);
             EXPECT_TRUE(p->AddActionItemProp(0, "Title", "New Song"));
             EXPECT_FALSE(p->AddActionItemProp(1, "Title", "x"));
             return p;
         },
         [&] {
             auto reqs = Peer.Requests(150);
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].msg.U32(1), 1u);
             EXPECT_EQ(reqs[0].msg.Text(2), "qvsite");
             EXPECT_EQ(reqs[0].msg.Text(3), "Pop");
             EXPECT_EQ(reqs[0].msg.All(5).size(), 1u);
         }},
        {"usage report",
         [&](TOutcome& o) {
             auto* p = new Probe<TKRSADRReport>(o);
             EXPECT_TRUE(p->Init("played=3;copied=1"));
             return p;
         },
         [&] {
             auto reqs = Peer.Requests(170);
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].msg.Text(1), "played=3;copied=1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOutcome out;
        TKRSMsgHandle* request = c.make(out);
        ASSERT_NE(out.Instance, nullptr);
        ASSERT_EQ(SendAndWait(request, out), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));
        ExpectReleasedOnceAfter(out);
        if (c.after) c.after();
    }
    EXPECT_EQ(Binding->RequestCount(), 0);
}

TEST_F(KRSRequestsTest, PagesFollowTheNextOrderIndexAndAZeroTimeIsNotSent) {
    Start();
    std::vector<std::string> names;
    int32_t order = 0, page = 0;
    const TDateTime since = KRSSecondsToDateTime(1600000000);
    for (int n = 0; n < 5 && order != -1; ++n) {
        TOutcome out;
        auto* p = new Probe<TKRSQuerySubGuideCategory>(out);
        ASSERT_TRUE(p->Init("qvsite", "Long", order, page));
        // A time before 1970 has no wire form: refused, nothing sent.
        if (n == 0) {
            EXPECT_FALSE(p->SetLastUpdateTime(1.0));
        }
        ASSERT_TRUE(p->SetLastUpdateTime(n == 0 ? 0 : since));
        p->Answer = [&](TKRSQuerySubGuideCategory& r) {
            for (int32_t i = 0; i < r.GetSubCatCount(); ++i) names.push_back(r.GetSubCatName(i));
            order = r.GetNextOrderIndex();
            page = r.GetNextPage();
        };
        ASSERT_EQ(SendAndWait(p, out), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));
        if (n == 0) {
            EXPECT_EQ(order, 5);
            EXPECT_EQ(page, 2);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"L1", "L2", "L3", "L4", "L5", "L6"}));
    auto reqs = Peer.Requests(120);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].msg.Has(4));
    EXPECT_EQ(reqs[1].msg.U32(4), 1600000000u);
}

// A lost answer and a refused send (the client has no server) each end the
// request with their one outcome, after which its instance goes once.
TEST_F(KRSRequestsTest, ATimedOutRequestIsReleasedOnceAfterItsOutcome) {
    Cfg.KRSServerTalkCfg.ServerTimeout = 2;
    Peer.AddFault(160, dgpeer::Fault::Drop);
    Start();
    TOutcome out;
    auto* p = new Probe<TKRSQuerySubSysCategory>(out);
    ASSERT_TRUE(p->Init("Charts", 0, 0));
    EXPECT_EQ(SendAndWait(p, out), static_cast<uint32_t>(ET_KRS_MSG_TIMEOUT));
    ExpectReleasedOnceAfter(out);
}

TEST_F(KRSRequestsTest, ARefusedRequestIsReleasedOnceAfterItsOutcome) {
    Cfg.KRSServerTalkCfg.ServerIP[0] = '\0';
    Start();
    TOutcome out;
    auto* p = new Probe<TKRSADRReport>(out);
    ASSERT_TRUE(p->Init("report"));
    EXPECT_EQ(SendAndWait(p, out), static_cast<uint32_t>(ET_KRS_MSG_SENDFAILED));
    ExpectReleasedOnceAfter(out);
}

TEST_F(KRSRequestsTest, AFailedSendLeavesTheRequestToItsCreatorWhoseFreeReleasesItOnce) {
    // No service: the engine refuses the send at once.
    TOutcome out;
    auto request = std::make_unique<Probe<TKRSADRReport>>(out);
    ASSERT_TRUE(request->Init("report"));
    EXPECT_FALSE(request->Send());
    EXPECT_TRUE(request->OwnsInstance());
    request.reset();
    EXPECT_EQ(TimesDestroyed(out.Instance, out.Mark), 1u);
    EXPECT_EQ(DestroyedInstances().size(), 1u);
    EXPECT_EQ(out.Calls, 0);
}

TEST_F(KRSRequestsTest, AKeptRequestOutlivesItsAnswerAndReleasesItsInstanceWhenFreed) {
    Start();
    TOutcome out;
    auto* p = new Probe<TKRSQuerySubGuideCategory>(out);
    p->Keep = true;
    ASSERT_TRUE(p->Init("qvsite", "Top", 0, 0));
    ASSERT_EQ(SendAndWait(p, out), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));
    EXPECT_FALSE(out.Freed);
    EXPECT_EQ(TimesDestroyed(out.Instance, out.Mark), 0u);
    // The answer is still there to read.
    EXPECT_EQ(p->GetSubCatCount(), 3);
    // A second outcome naming it (none should come) is not heard.
    stEventOutputInfo_t again{};
    again.uiEventCode = ET_KRS_MSG_RESPONSE;
    again.uiGUITaskID = p->Reference();
    Binding->OnProcessKRSGUIEvent(again);
    EXPECT_EQ(out.Calls, 1);
    EXPECT_FALSE(out.Freed);
    delete p;
    EXPECT_EQ(TimesDestroyed(out.Instance, out.Mark), 1u);
}

// A request freed while its instance is in flight: the instance stays with
// the engine until the outcome, which then only releases it; an answer
// naming no request at all is ignored.
TEST_F(KRSRequestsTest, AnswersForFreedOrUnknownRequestsOnlyReleaseWhatIsLeft) {
    Start();
    TOutcome out;
    auto* p = new Probe<TKRSQuerySubSysCategory>(out);
    ASSERT_TRUE(p->Init("Charts", 0, 0));
    const uint32_t ref = p->Reference();
    ASSERT_TRUE(p->Send());
    delete p;
    EXPECT_EQ(TimesDestroyed(out.Instance, out.Mark), 0u);
    EXPECT_EQ(Binding->OrphanCount(), 1);
    ASSERT_TRUE(Until([&] { return Binding->OrphanCount() == 0; }));
    EXPECT_EQ(TimesDestroyed(out.Instance, out.Mark), 1u);
    EXPECT_EQ(out.Calls, 0);

    // The slot is reused, but the old reference does not reach its new occupant.
    TOutcome fresh;
    auto* q = new Probe<TKRSQuerySubSysCategory>(fresh);
    for (uint32_t unknown : {ref, ref + 1, 0u, 0xFFFFFFFFu}) {
        stEventOutputInfo_t ev{};
        ev.uiEventCode = ET_KRS_MSG_RESPONSE;
        ev.uiGUITaskID = unknown;
        Binding->OnProcessKRSGUIEvent(ev);
    }
    EXPECT_EQ(fresh.Calls, 0);
    EXPECT_FALSE(fresh.Freed);
    delete q;
}

class Listener : public TKRSSvrStatusEvent {
public:
    explicit Listener(std::vector<std::string>& ALog, std::string AName)
        : TKRSSvrStatusEvent(FixtureBinding()), m_Log(ALog), m_Name(std::move(AName)) {}
    void OnSvrConnected() override {
        m_Log.push_back(m_Name + "+");
        if (OnConnected) OnConnected();
    }
    void OnSvrDisconnected() override { m_Log.push_back(m_Name + "-"); }
    std::function<void()> OnConnected;

private:
    std::vector<std::string>& m_Log;
    std::string m_Name;
};

// The program closing while a request waits for the server (an upload in
// flight): the request is freed with the binding, its instance released once.
TEST_F(KRSRequestsTest, ARequestInFlightWhenTheBindingGoesIsFreedWithItsInstance) {
    Start();
    TOutcome out;
    auto* p = new Probe<TKRSQuerySubSysCategory>(out);
    ASSERT_TRUE(p->Init("Charts", 0, 0));
    ASSERT_TRUE(p->Send());
    RealFetchery().GuiStopService();
    Pump(false);  // an answer that came meanwhile is never dispatched
    FixtureBinding() = nullptr;
    Binding.reset();
    EXPECT_TRUE(out.Freed);
    EXPECT_EQ(out.Calls, 0);
    EXPECT_EQ(TimesDestroyed(out.Instance, out.Mark), 1u);
}

TEST_F(KRSRequestsTest, ListenersHearTheServerGoAndComeBackInCreationOrder) {
    Peer.GoSilent(10);
    std::vector<std::string> heard;
    Listener a(heard, "a"), b(heard, "b");
    EXPECT_FALSE(a.IsSvrConnected());
    Start();
    ASSERT_TRUE(Until([&] { return heard.size() >= 4; }, 150s));
    EXPECT_EQ(heard, (std::vector<std::string>{"a-", "b-", "a+", "b+"}));
    EXPECT_TRUE(b.IsSvrConnected());
}

// Listeners freed or made by another listener's call: the freed one is not
// called, the new one hears the next event.
TEST_F(KRSRequestsTest, AListenerFreedDuringTheWalkIsSkipped) {
    std::vector<std::string> heard;
    auto a = std::make_unique<Listener>(heard, "a");
    auto b = std::make_unique<Listener>(heard, "b");
    std::unique_ptr<Listener> c;
    a->OnConnected = [&] {
        b.reset();
        if (!c) c = std::make_unique<Listener>(heard, "c");
    };
    stEventOutputInfo_t ev{};
    ev.uiEventCode = ET_KRS_SVR_CONNECTED;
    Binding->OnProcessKRSGUIEvent(ev);
    EXPECT_EQ(heard, (std::vector<std::string>{"a+"}));
    Binding->OnProcessKRSGUIEvent(ev);
    EXPECT_EQ(heard, (std::vector<std::string>{"a+", "a+", "c+"}));
    EXPECT_EQ(Binding->ListenerCount(), 2);
}

}  // namespace
}  // namespace qvtest
