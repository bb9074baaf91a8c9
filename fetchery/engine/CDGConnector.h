#pragma once
// The engine's single asynchronous TCP connector, owned by the task manager.
// Every connect reserves its event element when it starts; the element
// travels as the connect's token and comes back as event 201 on the process
// thread's queue, tagged with the connection's (ID, sequence).
//
// init, Connect, CancelConnect and fini run on the process thread (init and
// fini also at service start and clean-up); handle_connect on the proactor
// thread. The connector also carries the event sink that the engine's TCP
// connections post their read and write completions through.

#include <cstdint>
#include <memory>

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include "CDGSocketEventSink.h"
#include "asynch/CAsynchConnector.h"

class CDGProcessThread;

class CDGConnector : public kitholm::CAsynchConnector {
public:
    CDGConnector();
    ~CDGConnector() override;

    // Takes the event pool and the process thread's queue from the provider
    // and opens on the engine's proactor thread; this becomes the engine's
    // connector (EngineConnector). -1 without a provider, or "Tcp Connector
    // open failed!" and -1.
    int init();
    // The same on explicit parts (a second engine, tests). `pLoop` may be null.
    int init(kitholm::CAsynchIOService& service, int nEventPoolID, DGMessageQueue* pQueue,
             const CDGProcessThread* pLoop);
    // Stops being the engine's connector; the task manager deletes it.
    void fini();

    // Starts connecting `remote` for connection (nConnID, uiConnSeq), bound
    // to `local` (the any address for none), with SO_REUSEADDR when `bReuse`,
    // failing with ETIMEDOUT after `tvTimeout` unless that is zero. 0 when
    // started: exactly one 201 follows, and *ppToken (if given) names this
    // connect for CancelConnect and for matching the 201 (see IsConnectToken).
    // -1 when it could not start (the line is logged): nothing follows.
    int Connect(const ACE_INET_Addr& remote, const ACE_INET_Addr& local, int bReuse,
                int32_t nConnID, uint32_t uiConnSeq,
                const ACE_Time_Value& tvTimeout = ACE_Time_Value::zero, void** ppToken = nullptr);
    // Abandons one started connect: it completes as a failed 201 (ECANCELED),
    // or as the success it already was, which the engine then closes unless
    // someone adopts the socket.
    void CancelConnect(void* pToken);
    // True when `pElement` is the 201 of the connect that returned `pToken`.
    static bool IsConnectToken(const stEventElement_t* pElement, const void* pToken);

    kitholm::CAsynchIOService* GetService() { return m_pIOService; }
    // False once this connector is destroyed: connections that outlive it
    // (freed late at clean-up) must not call it any more.
    std::shared_ptr<const bool> GetAliveFlag() const { return m_pAlive; }
    CDGSocketEventSink& GetSink() { return m_sink; }

    // The connector made by the task manager's init, or null.
    static CDGConnector* EngineConnector() { return m_pEngineConnector; }

    void handle_connect(const kitholm::CAsynchResult& result) override;

private:
    kitholm::CAsynchIOService* m_pIOService = nullptr;
    CDGSocketEventSink m_sink;
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);

    static CDGConnector* m_pEngineConnector;
};
