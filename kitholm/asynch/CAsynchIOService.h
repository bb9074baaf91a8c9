#pragma once
// The completion layer that stands in for ACE's proactor: one epoll reactor
// (ACE_Dev_Poll_Reactor, owned here, never the process-wide one) and one I/O
// thread that runs its event loop, performs the socket I/O of the started
// operations with non-blocking calls and calls their handlers. Several
// instances work side by side in one process; stopping one leaves the others
// running.
//
// Life: Open -> Start -> Stop (-> Start -> Stop ...) -> Close (or destroy).
// Open, Start, Stop and Close are called by the owner's thread, not
// concurrently and never from a completion handler.
//
// Stop: operations pending when Stop is called, and operations posted but not
// yet begun, complete on the I/O thread with success 0 and ECANCELED before
// Stop returns (sockets of pending connects are closed). Starting an operation
// while the service is not running fails at once (-1, ESHUTDOWN). No handler
// is called after Stop has returned. Close only once no other thread can
// start operations any more.
//
// Sockets: the layer owns none but the ones its connects are creating. A
// socket with operations pending is closed through CloseHandle (or after
// cancelling and receiving the completions), never behind the layer's back;
// one with nothing pending is out of the reactor and may be closed by anyone.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ace/Task.h>
#include <ace/Thread_Manager.h>
#include <ace/Thread_Mutex.h>

#include "asynch/CAsynchReactorHandler.h"

class ACE_Reactor;

namespace kitholm {

class CAsynchResolver;
struct CAsynchRequest;

class CAsynchIOService : public ACE_Task_Base {
public:
    CAsynchIOService();
    ~CAsynchIOService() override;

    // Creates the reactor for descriptors below `nMaxHandles` (clamped to
    // the descriptor limit; the soft limit is raised to the hard one when it
    // is lower than asked, and never lowered). An operation on a descriptor
    // beyond the table completes with EMFILE. -1 on failure or when already
    // open.
    int Open(size_t nMaxHandles = 16384);
    // Starts the I/O thread. -1 when not open or already running.
    int Start();
    // Ends the loop and waits for the I/O thread (see above). Safe to call
    // twice and on a service that never started. -1 only when called from
    // the I/O thread, which it cannot wait for.
    int Stop();
    // Stop, then destroys the reactor.
    void Close();

    // Cancels every operation pending on `handle` (each completes with
    // ECANCELED), takes the socket out of the reactor and closes it, then
    // calls the completions; done on the I/O thread soon after the call
    // (also when called from a handler: after that handler returns). When
    // the service is not running the socket is closed at once. -1 on an
    // invalid handle.
    int CloseHandle(ACE_HANDLE handle);

    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }
    // True on this service's I/O thread.
    bool IsIOThread() const;
    size_t MaxHandles() const { return m_nMaxHandles; }

    // The I/O thread's body: runs the loop until Stop; 0 after a stop, -1
    // when the reactor failed (pending operations are then cancelled as for
    // a stop). A derived thread may override svc() to log around it.
    int RunEventLoop();
    int svc() override;

    // For the operation objects: posts a started request (the service owns
    // it from here), or a cancel of an owner's requests on a handle, or of
    // an owner's pending connects (all of them, or the one with `act`).
    // -1 (ESHUTDOWN) when the service does not accept work; a refused
    // request is not deleted.
    int PostStart(CAsynchRequest* pRequest);
    int PostCancel(const void* pOwner, ACE_HANDLE handle);
    int PostCancelConnect(const void* pOwner, bool bOneAct, const void* pAct);

    // For the resolver, on the I/O thread: one of its sockets to watch (or,
    // with neither, to let go), and a connect whose lookups have all answered.
    void WatchResolverSocket(ACE_HANDLE handle, bool bRead, bool bWrite);
    void OnLookupsDone(CAsynchRequest* pRequest);

private:
    friend class CAsynchReactorHandler;
    struct SSocketEntry;
    struct SCommand {
        enum EType { eStart, eCancel, eCancelConnect, eClose } eType;
        CAsynchRequest* pRequest;
        const void* pOwner;
        ACE_HANDLE hHandle;
        bool bOneAct;
        const void* pAct;
    };

    int Post(const SCommand& command);
    void DrainCommands(bool bShuttingDown);
    void Execute(const SCommand& command, bool bShuttingDown);
    void StartRequest(CAsynchRequest* pRequest);
    void CancelOwner(const void* pOwner, ACE_HANDLE handle);
    void CancelConnects(const void* pOwner, bool bOneAct, const void* pAct);
    void CloseNow(ACE_HANDLE handle);
    void ShutdownPending();

    SSocketEntry* Entry(ACE_HANDLE handle) const;
    SSocketEntry* MakeEntry(ACE_HANDLE handle);
    void SyncMask(SSocketEntry& entry);
    void FreeIfIdle(SSocketEntry& entry);
    void TryRead(SSocketEntry& entry);
    void TryWrite(SSocketEntry& entry);
    void TryConnect(SSocketEntry& entry);
    void TakeConnect(CAsynchRequest* pRequest);
    // A connect to a name: its lookups first, then the socket.
    void StartLookups(CAsynchRequest* pRequest);
    void StartResolvedConnect(CAsynchRequest* pRequest);
    void ProcessResolver();
    void ExpireConnects();
    void ProcessRetries();
    bool NextTimeout(ACE_Time_Value& tv) const;

    // Reactor upcalls, through CAsynchReactorHandler.
    int OnInput(ACE_HANDLE handle);
    int OnOutput(ACE_HANDLE handle);
    void OnClose(ACE_HANDLE handle, unsigned long mask);
    void OnNotify();

    void Complete(CAsynchRequest* pRequest, bool bSuccess, int nError);
    // Logs the exception being handled, and where the thread goes from there.
    static void LogEscaped(const char* szWhere) noexcept;

    ACE_Thread_Manager m_threadManager;
    CAsynchReactorHandler m_reactorHandler;
    ACE_Reactor* m_pReactor = nullptr;
    size_t m_nMaxHandles = 0;

    // Shared with the posting threads, under m_mutex.
    ACE_Thread_Mutex m_mutex;
    std::vector<SCommand> m_vCommands;
    bool m_bAccepting = false;
    bool m_bStopRequested = false;
    bool m_bNotified = false;
    bool m_bWaiting = false;  // the I/O thread is in (or about to enter) its wait

    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bInLoop{false};
    std::atomic<ACE_thread_t> m_ioThread{};

    // I/O thread only.
    std::vector<std::unique_ptr<SSocketEntry>> m_vEntries;
    std::unordered_set<CAsynchRequest*> m_setConnects;
    std::multimap<std::chrono::steady_clock::time_point, CAsynchRequest*> m_mapDeadlines;
    std::vector<ACE_HANDLE> m_vRetry;
    std::vector<SCommand> m_vWork;
    std::unique_ptr<CAsynchResolver> m_pResolver;  // made at the first lookup
    std::vector<std::pair<ACE_HANDLE, ACE_Reactor_Mask>> m_vResolverReady;
    std::vector<CAsynchRequest*> m_vResolved;  // lookups done, socket not yet made
};

}  // namespace kitholm
