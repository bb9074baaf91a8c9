#pragma once
// The real libfetchery.so, bound as the program binds it, running its
// metadata-server client against the metadata test peer on loopback. The
// test's thread is the user-interface thread: it fetches the engine's events
// and hands the metadata-server ones to the program's dispatch. The table the
// program's binding uses counts every instance it releases (a spy around the
// real export), so a test can tell when and how often an instance went.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CKRSTestPeer.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/krs/TKRSBinding.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"
#include "support/LoopbackPort.h"

namespace qvtest {

inline const TFetcheryLib& RealFetchery() {
    static TFetcheryLib lib;
    static bool bBound = [] {
        std::string error;
        bool ok = BindFetcheryLibrary(FETCHERY_SO_PATH, lib, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }();
    (void)bBound;
    return lib;
}

// Every instance released through the program's table, in order.
inline std::vector<void*>& DestroyedInstances() {
    static std::vector<void*> list;
    return list;
}
inline int32_t SpyDestroyMsgInstance(void* AHandle) {
    DestroyedInstances().push_back(AHandle);
    return RealFetchery().krs_DestroyMsgInstance(AHandle);
}
// Releases of the instance since the list had ASince entries: the heap
// hands a released address to a later instance.
inline size_t TimesDestroyed(void* AInstance, size_t ASince = 0) {
    size_t n = 0;
    const auto& list = DestroyedInstances();
    for (size_t i = ASince; i < list.size(); ++i) n += list[i] == AInstance;
    return n;
}

// The binding of the running fixture, which the tests' requests and
// listeners are made with.
inline TKRSBinding*& FixtureBinding() {
    static TKRSBinding* s_pBinding = nullptr;
    return s_pBinding;
}

class KRSPeerEnv : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(m_Dir.ok());
        ASSERT_NE(RealFetchery().krs_SendMsg, nullptr);
        std::string error;
        ASSERT_TRUE(krspeer::LoadContent(KRS_FIXTURE, &Content, &error)) << error;
        Peer.SetContent(Content);
        ASSERT_EQ(Peer.Start(), 0);
        std::snprintf(Cfg.LogFileName, sizeof(Cfg.LogFileName), "%s",
                      (m_Dir / "engine.log").c_str());
        std::snprintf(Cfg.SeedFilePath, sizeof(Cfg.SeedFilePath), "%s", (m_Dir / "Seed").c_str());
        Cfg.ClientVersion = 7211;
        std::snprintf(Cfg.ClientId, sizeof(Cfg.ClientId), "QV-CLIENT-000042");
        stKRSServerTalkCfg_t& krs = Cfg.KRSServerTalkCfg;
        std::snprintf(krs.ServerIP, sizeof(krs.ServerIP), "127.0.0.1");
        krs.ServerPort = Peer.Port();
        krs.RecvUdpPort = qvtest::FreeLoopbackUdpPort();
        krs.ServerTimeout = 6;
        krs.ServerResendTimes = 0;
        Lib = RealFetchery();
        Lib.krs_DestroyMsgInstance = &SpyDestroyMsgInstance;
        DestroyedInstances().clear();
        Binding = std::make_unique<TKRSBinding>(Lib);
        FixtureBinding() = Binding.get();
    }
    void TearDown() override {
        if (m_bStarted) {
            // Overrides may point at the test body's locals, gone by now.
            RealFetchery().GuiStopService();
            Pump(false);
        }
        FixtureBinding() = nullptr;
        Binding.reset();
        if (m_bStarted) RealFetchery().GuiCleanupService();
        Peer.Stop();
    }

    void Start() {
        // The receive port was free when chosen, but a parallel test's socket
        // can take it before the engine opens it: a start that fails tries a
        // fresh port.
        int32_t nRet = RealFetchery().GuiStartService(&Cfg, sizeof(Cfg));
        for (int i = 0; i < 2 && nRet != 0; ++i) {
            RealFetchery().GuiCleanupService();
            Cfg.KRSServerTalkCfg.RecvUdpPort = qvtest::FreeLoopbackUdpPort();
            nRet = RealFetchery().GuiStartService(&Cfg, sizeof(Cfg));
        }
        ASSERT_EQ(nRet, 0);
        m_bStarted = true;
    }
    // Fetches every waiting event; the metadata-server ones go to the
    // program's dispatch, as the event thread hands them over.
    void Pump(bool ADispatch = true) {
        for (;;) {
            stEventOutputInfo_t out{};
            RealFetchery().GuiResponse(&out, sizeof(out), 0);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE || out.nReturnCode == 101 ||
                out.nReturnCode == -1)
                break;
            Events.push_back(out);
            if (ADispatch && out.uiEventCode >= 1000 && out.uiEventCode <= 1099)
                Binding->OnProcessKRSGUIEvent(out);
        }
    }
    bool Until(const std::function<bool()>& ADone,
               std::chrono::steady_clock::duration ABound = kLoadedBound) {
        return WaitUntil(
            [&] {
                Pump();
                return ADone();
            },
            ABound);
    }
    size_t CountOf(uint32_t ACode) const {
        size_t n = 0;
        for (const auto& e : Events) n += e.uiEventCode == ACode;
        return n;
    }

    krspeer::Content Content;
    krspeer::CKRSTestPeer Peer;
    stServiceProviderCfg_t Cfg{};
    TFetcheryLib Lib;
    std::unique_ptr<TKRSBinding> Binding;
    std::vector<stEventOutputInfo_t> Events;

private:
    TempDir m_Dir;
    bool m_bStarted = false;
};

// The fields of one nested item of a recorded request, by tag.
inline std::map<uint32_t, dgpeer::Bytes> NestedFields(const dgpeer::Bytes& ABlob) {
    std::vector<dgpeer::Item> items;
    std::map<uint32_t, dgpeer::Bytes> fields;
    if (dgpeer::ReadItems(ABlob.data(), ABlob.size(), &items))
        for (auto& item : items) fields.emplace(item.tag, item.value);
    return fields;
}
inline std::string AsText(const dgpeer::Bytes& AValue) {
    std::string s(AValue.begin(), AValue.end());
    return s.substr(0, s.find('\0'));
}

}  // namespace qvtest
