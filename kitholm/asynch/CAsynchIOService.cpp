/*
 * Carries socket operations on one I/O thread. Other threads queue commands under m_mutex; the
 * loop executes them, tries reads and writes at once and leaves what would block to the reactor. A
 * table indexed by descriptor number holds what is pending on each socket, and only the I/O thread
 * touches it while running, so the lock covers just the queue and its flags. Open comes before
 * Start, and Stop or Close must come from another thread. Connects to a host name pass through a
 * resolver before their socket is made. Complete ends a request by calling its handler and
 * deleting it.
 */
#include "asynch/CAsynchIOService.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include "asynch/CAsynchHandler.h"
#include "asynch/CAsynchRequest.h"
#include "asynch/CAsynchResolver.h"
#include "log/CLogger.h"

namespace kitholm {

namespace {

using Clock = std::chrono::steady_clock;
using Guard = ACE_Guard<ACE_Thread_Mutex>;

constexpr ACE_Reactor_Mask kRead = ACE_Event_Handler::READ_MASK;
constexpr ACE_Reactor_Mask kWrite = ACE_Event_Handler::WRITE_MASK;

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Gives the number of descriptors that can be had, up to the wanted one, raising the soft limit to
// the hard limit when it is too low. With soft 1024 and hard 4096, a wish for 2000 returns 2000
// and a wish for 10000 returns 4096. If the limit cannot be read, the wish is returned as it is.
size_t RaiseDescriptorLimit(size_t wanted) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted)
        return static_cast<size_t>(rl.rlim_cur);
    return wanted;
}

}  // namespace

// What the I/O thread knows of one socket with operations pending. An entry
// exists only while something is pending, so a socket with nothing pending is
// out of the reactor and may be closed by anyone.
struct CAsynchIOService::SSocketEntry {
    ACE_HANDLE hHandle = ACE_INVALID_HANDLE;
    // One at a time: a second read is completed with EBUSY.
    CAsynchRequest* pRead = nullptr;     // stream read or datagram receive
    // Served from the front, and a request leaves the queue before its completion is reported.
    std::deque<CAsynchRequest*> qWrite;  // stream write (one) or datagram sends
    CAsynchRequest* pConnect = nullptr;
    ACE_Reactor_Mask resolverWant = 0;  // a socket of the resolver's
    // Must agree with the reactor, since SyncMask acts only on the difference: a bit wrongly left
    // set would never be registered again, and its operation would wait for ever.
    ACE_Reactor_Mask registered = 0;    // what the reactor watches for us
};

CAsynchIOService::CAsynchIOService() : ACE_Task_Base(&m_threadManager), m_reactorHandler(*this) {}

CAsynchIOService::~CAsynchIOService() {
    Close();
}

// Gives the reactor and the table the same size, so a descriptor that fits one fits the other. It
// fails when already open or when asked for zero handles.
int CAsynchIOService::Open(size_t nMaxHandles) {
    if (m_pReactor != nullptr || nMaxHandles == 0) return -1;
    m_nMaxHandles = RaiseDescriptorLimit(nMaxHandles);
    // Read after the raise above, so what is put back below is the raised limit and not the old
    // one.
    rlimit limit{};
    const bool bHaveLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0;
    // No signal masking around the wait (two system calls per loop turn for
    // nothing), restart after EINTR.
    auto* pImpl = new (std::nothrow)
        ACE_Dev_Poll_Reactor(m_nMaxHandles, true, nullptr, nullptr, 0, nullptr, 0);
    // The reactor sets the process's descriptor limit to its own size, which
    // would lower it for everything else in the process (another library's
    // sockets, the program's files): put it back.
    rlimit now{};
    if (bHaveLimit && ::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur < limit.rlim_cur) {
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (pImpl == nullptr) return -1;
    if (!pImpl->initialized()) {
        delete pImpl;
        return -1;
    }
    // The second argument makes the reactor own its implementation, so deleting m_pReactor frees
    // both. Until this succeeds, the implementation has to be deleted by hand.
    m_pReactor = new (std::nothrow) ACE_Reactor(pImpl, true);
    if (m_pReactor == nullptr) {
        delete pImpl;
        return -1;
    }
    m_vEntries.clear();
    m_vEntries.resize(m_nMaxHandles);
    return 0;
}

int CAsynchIOService::Start() {
    if (m_pReactor == nullptr || m_bRunning.load()) return -1;
    {
        // Commands are accepted before the thread exists: what is posted meanwhile stays queued
        // for the loop's first turn.
        Guard guard(m_mutex);
        m_bAccepting = true;
        m_bStopRequested = false;
    }
    m_bRunning.store(true, std::memory_order_release);
    // One joinable thread: the table has no lock, so a second would break it, and Stop waits for
    // this one to end.
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) != 0) {
        Guard guard(m_mutex);
        m_bAccepting = false;
        m_bRunning.store(false);
        return -1;
    }
    return 0;
}

// Asks the loop to end and joins its thread; the loop cancels what is pending on its way out. From
// the I/O thread this would wait for itself, hence -1. The reactor is kept, so Start may follow.
int CAsynchIOService::Stop() {
    if (IsIOThread()) return -1;
    if (!m_bRunning.load(std::memory_order_acquire)) return 0;
    bool bWake = false;
    {
        Guard guard(m_mutex);
        m_bStopRequested = true;
        // Unlike Post, this does not look at m_bWaiting: a wake-up that finds the loop busy costs
        // one short wait at most, and the stop flag is tested in each turn.
        if (!m_bNotified) {
            m_bNotified = true;
            bWake = true;
        }
    }
    if (bWake && m_pReactor->notify(&m_reactorHandler, ACE_Event_Handler::EXCEPT_MASK) == -1) {
        Guard guard(m_mutex);
        m_bNotified = false;
    }
    wait();
    m_bRunning.store(false, std::memory_order_release);
    return 0;
}

// The thread must be joined first, since it uses the reactor and the table without a lock.
void CAsynchIOService::Close() {
    Stop();
    delete m_pReactor;
    m_pReactor = nullptr;
    m_vEntries.clear();
    // A wake-up still queued went with the reactor. Left set, this flag would keep Post from
    // waking the loop after the next Open.
    m_bNotified = false;
}

// The flag is tested first: before the loop runs no thread id is stored, and after it ends the
// system may give the same id to another thread.
bool CAsynchIOService::IsIOThread() const {
    return m_bInLoop.load(std::memory_order_acquire) &&
           ACE_OS::thr_equal(ACE_Thread::self(), m_ioThread.load(std::memory_order_acquire));
}

int CAsynchIOService::svc() {
    try {
        return RunEventLoop();
    } catch (...) {
        // Only the shut-down can get here (every turn catches its own):
        // the thread ends as after a reactor failure.
        LogEscaped("the I/O thread ends");
        m_bInLoop.store(false, std::memory_order_release);
        return -1;
    }
}

// Throws the current exception again to learn its type, so it may be called only inside a catch
// block: a bare throw with nothing in flight ends the process.
void CAsynchIOService::LogEscaped(const char* szWhere) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        KH_LOG(LOG_LEVEL_ERR, "Asynch I/O service: exception %s, %s", e.what(), szWhere);
    } catch (...) {
        KH_LOG(LOG_LEVEL_ERR, "Asynch I/O service: unknown exception, %s", szWhere);
    }
}

int CAsynchIOService::RunEventLoop() {
    // Stored before the flag: whoever reads m_bInLoop as true is then sure to see this id too.
    m_ioThread.store(ACE_Thread::self(), std::memory_order_release);
    m_bInLoop.store(true, std::memory_order_release);
    int nResult = 0;
    for (;;) {
        // What fails in one turn (no memory for a record) costs the
        // operation it hit; the loop and every other socket go on.
        try {
            ProcessRetries();
            ProcessResolver();
            ExpireConnects();
            // Last, so that what the handlers above started is under way
            // before the wait; handlers called here get their own commands
            // drained too.
            DrainCommands(false);
        } catch (...) {
            LogEscaped("the loop goes on");
        }
        {
            Guard guard(m_mutex);
            // Stop goes before queued commands; ShutdownPending drains those, completing the
            // starts among them as cancelled.
            if (m_bStopRequested) break;
            // Posted since the drain: take them before waiting. From here on
            // a poster wakes the wait; before, the loop comes round by itself.
            if (!m_vCommands.empty()) continue;
            // The queue check and this flag share one hold of the lock. Apart, a command posted
            // between them would send no wake-up and lie there until something else ended the
            // wait. A wake-up sent before handle_events begins is not lost, as it stays queued in
            // the reactor.
            m_bWaiting = true;
        }
        ACE_Time_Value tv;
        const bool bTimed = NextTimeout(tv);
        int n = 0;
        int nError = 0;
        try {
            n = m_pReactor->handle_events(bTimed ? &tv : nullptr);
            // Saved at once, before locking or logging can change errno.
            nError = errno;
        } catch (...) {
            LogEscaped("the loop goes on");
        }
        {
            Guard guard(m_mutex);
            m_bWaiting = false;
        }
        // An interruption or a time-out just leads to the next turn. With another error the
        // reactor can no longer wait, and going on would spin.
        if (n == -1 && nError != EINTR && nError != ETIME) {
            nResult = -1;
            break;
        }
    }
    // Runs while m_bInLoop is still true, so a Stop called from one of its hooks is refused
    // instead of waiting for its own thread.
    ShutdownPending();
    m_bInLoop.store(false, std::memory_order_release);
    return nResult;
}

// Queues a command for the I/O thread. After 0 the command is the service's; after -1 with
// ESHUTDOWN it was not taken, and a request in it still belongs to the caller.
int CAsynchIOService::Post(const SCommand& command) {
    bool bWake = false;
    {
        Guard guard(m_mutex);
        if (!m_bAccepting) {
            errno = ESHUTDOWN;
            return -1;
        }
        m_vCommands.push_back(command);
        // The I/O thread drains after every loop turn, so only a waiting
        // loop needs a wake-up, and only one.
        if (m_bWaiting && !m_bNotified && !IsIOThread()) {
            m_bNotified = true;
            bWake = true;
        }
    }
    if (bWake && m_pReactor->notify(&m_reactorHandler, ACE_Event_Handler::EXCEPT_MASK) == -1) {
        Guard guard(m_mutex);
        // Lets a later post try again. The command itself stays queued, which is why 0 is still
        // returned.
        m_bNotified = false;
    }
    return 0;
}

int CAsynchIOService::PostStart(CAsynchRequest* pRequest) {
    return Post(SCommand{SCommand::eStart, pRequest, nullptr, ACE_INVALID_HANDLE, false, nullptr});
}

int CAsynchIOService::PostCancel(const void* pOwner, ACE_HANDLE handle) {
    return Post(SCommand{SCommand::eCancel, nullptr, pOwner, handle, false, nullptr});
}

// The flag is separate from the act so that a null act can be asked for as well.
int CAsynchIOService::PostCancelConnect(const void* pOwner, bool bOneAct, const void* pAct) {
    return Post(
        SCommand{SCommand::eCancelConnect, nullptr, pOwner, ACE_INVALID_HANDLE, bOneAct, pAct});
}

// The close takes its turn in the queue: operations posted earlier on the socket are carried out
// or cancelled before the descriptor goes, and its number cannot be reused while the reactor still
// watches it.
int CAsynchIOService::CloseHandle(ACE_HANDLE handle) {
    if (handle == ACE_INVALID_HANDLE) return -1;
    if (Post(SCommand{SCommand::eClose, nullptr, nullptr, handle, false, nullptr}) == 0) return 0;
    // Not running: nothing can be pending on it.
    ACE_OS::closesocket(handle);
    return 0;
}

// Returns only when the queue is empty, so commands posted by the hooks it runs are carried out in
// the same call.
void CAsynchIOService::DrainCommands(bool bShuttingDown) {
    for (;;) {
        {
            Guard guard(m_mutex);
            if (m_vCommands.empty()) return;
            // Swapped out so that the lock is not held during execution: the hooks called there
            // may post, and Post takes the same mutex.
            m_vWork.swap(m_vCommands);
        }
        // Commands posted by the handlers below land in m_vCommands and are
        // taken by the next round; the two vectors keep their capacity.
        for (const SCommand& command : m_vWork) {
            try {
                Execute(command, bShuttingDown);
            } catch (...) {
                LogEscaped("a command failed; the loop goes on");
            }
        }
        // Must be empty before the next swap, or the commands just executed would go back into the
        // queue and run twice.
        m_vWork.clear();
    }
}

void CAsynchIOService::Execute(const SCommand& command, bool bShuttingDown) {
    switch (command.eType) {
        case SCommand::eStart:
            // During shut-down nothing is started any more, but cancels and closes are carried out
            // as usual. Only a connect's socket is closed here, because the socket of a read or
            // write belongs to the caller.
            if (bShuttingDown) {
                CAsynchRequest* pRequest = command.pRequest;
                if (pRequest->eKind == CAsynchResult::eConnect &&
                    pRequest->hHandle != ACE_INVALID_HANDLE) {
                    ACE_OS::closesocket(pRequest->hHandle);
                }
                Complete(pRequest, false, ECANCELED);
            } else {
                StartRequest(command.pRequest);
            }
            break;
        case SCommand::eCancel:
            CancelOwner(command.pOwner, command.hHandle);
            break;
        case SCommand::eCancelConnect:
            CancelConnects(command.pOwner, command.bOneAct, command.pAct);
            break;
        case SCommand::eClose:
            CloseNow(command.hHandle);
            break;
    }
}

// Null means a number outside the table or a socket with nothing pending; callers treat both
// alike.
CAsynchIOService::SSocketEntry* CAsynchIOService::Entry(ACE_HANDLE handle) const {
    if (handle < 0 || static_cast<size_t>(handle) >= m_vEntries.size()) return nullptr;
    return m_vEntries[handle].get();
}

// Whoever makes an entry must put something pending into it or pass it to FreeIfIdle or SyncMask;
// otherwise an idle entry stays in the table.
CAsynchIOService::SSocketEntry* CAsynchIOService::MakeEntry(ACE_HANDLE handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= m_vEntries.size()) return nullptr;
    auto& slot = m_vEntries[handle];
    if (!slot) {
        slot = std::make_unique<SSocketEntry>();
        slot->hHandle = handle;
    }
    return slot.get();
}

// Takes a request from the queue to its first attempt. It may complete, and so delete, the request
// before returning.
void CAsynchIOService::StartRequest(CAsynchRequest* pRequest) {
    // Tested first, since a connect refused at once has no descriptor left for the tests below to
    // work with.
    if (pRequest->eKind == CAsynchResult::eConnect && pRequest->bConnectDecided) {
        Complete(pRequest, pRequest->bSuccess, pRequest->nError);
        return;
    }
    // No socket yet means a name is still to be looked up. That may be the extra host alone, with
    // the main address already known.
    if (pRequest->eKind == CAsynchResult::eConnect && pRequest->hHandle == ACE_INVALID_HANDLE &&
        (!pRequest->strHost.empty() || !pRequest->strExtraHost.empty())) {
        StartLookups(pRequest);
        return;
    }
    SSocketEntry* pEntry = MakeEntry(pRequest->hHandle);
    if (pEntry == nullptr) {
        if (pRequest->eKind == CAsynchResult::eConnect) ACE_OS::closesocket(pRequest->hHandle);
        Complete(pRequest, false, pRequest->hHandle == ACE_INVALID_HANDLE ? EBADF : EMFILE);
        return;
    }
    switch (pRequest->eKind) {
        case CAsynchResult::eConnect:
            pEntry->pConnect = pRequest;
            // The connect was already issued when its socket was opened. It only has to be found
            // again: by owner through this set, by time through the deadlines, and by descriptor
            // through the entry.
            m_setConnects.insert(pRequest);
            if (pRequest->bHasDeadline) m_mapDeadlines.emplace(pRequest->deadline, pRequest);
            break;
        case CAsynchResult::eReadStream:
        case CAsynchResult::eReadDgram:
            if (pEntry->pRead != nullptr) {
                Complete(pRequest, false, EBUSY);
                FreeIfIdle(*pEntry);
                return;
            }
            pEntry->pRead = pRequest;
            // Tried before asking the reactor, so data already received completes without a wait.
            TryRead(*pEntry);
            break;
        case CAsynchResult::eWriteStream:
        case CAsynchResult::eWriteDgram:
            pEntry->qWrite.push_back(pRequest);
            // With more than one queued, an earlier write is blocked; sending this one now would
            // overtake it.
            if (pEntry->qWrite.size() == 1) TryWrite(*pEntry);
            break;
    }
    // Registers for what is still blocked, or frees the entry when nothing is. The entry may be
    // gone afterwards.
    SyncMask(*pEntry);
}

// Makes one receive and completes with whatever came: 512 bytes asked for and 200 there give a
// success with 200. On a stream, 0 bytes is also a success and means that the peer has closed its
// side. If it would block, the request stays in place for the next readiness.
void CAsynchIOService::TryRead(SSocketEntry& entry) {
    CAsynchRequest* pRequest = entry.pRead;
    if (pRequest == nullptr) return;
    ACE_Message_Block* pBlock = pRequest->pBlock;
    ssize_t n;
    do {
        if (pRequest->eKind == CAsynchResult::eReadDgram) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            n = ::recvfrom(entry.hHandle, pBlock->wr_ptr(), pRequest->nRequested, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0 && len >= sizeof(sockaddr_in) && from.sin_family == AF_INET) {
                pRequest->addr.set(&from, sizeof(from));
            }
        } else {
            n = ::recv(entry.hHandle, pBlock->wr_ptr(), pRequest->nRequested, MSG_DONTWAIT);
        }
    } while (n < 0 && errno == EINTR);
    if (n < 0 && WouldBlock(errno)) return;
    // Taken out before Complete, which deletes the request.
    entry.pRead = nullptr;
    if (n < 0) {
        Complete(pRequest, false, errno);
        return;
    }
    pBlock->wr_ptr(static_cast<size_t>(n));
    pRequest->nTransferred = static_cast<size_t>(n);
    Complete(pRequest, true, 0);
}

// Sends from the front until the queue is empty or the socket would block. A failed request is
// completed with its error, and the next one still gets its turn.
void CAsynchIOService::TryWrite(SSocketEntry& entry) {
    while (!entry.qWrite.empty()) {
        CAsynchRequest* pRequest = entry.qWrite.front();
        ACE_Message_Block* pBlock = pRequest->pBlock;
        int nError = 0;
        if (pRequest->eKind == CAsynchResult::eWriteDgram) {
            ssize_t n;
            do {
                // MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a signal that
                // could end the process.
                n = ::sendto(entry.hHandle, pBlock->rd_ptr(), pRequest->nRequested,
                             MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(pRequest->addr.get_addr()),
                             static_cast<socklen_t>(pRequest->addr.get_size()));
            } while (n < 0 && errno == EINTR);
            if (n < 0 && WouldBlock(errno)) return;
            if (n < 0)
                nError = errno;
            else
                pRequest->nTransferred = static_cast<size_t>(n);
        } else {
            // A stream write completes only when all of it is sent. For 3000 bytes of which 1000
            // are accepted, the read pointer and the count move by 1000 and the next call offers
            // 2000. If that blocks, the same state carries on at the next readiness.
            while (pRequest->nTransferred < pRequest->nRequested) {
                const ssize_t n = ::send(entry.hHandle, pBlock->rd_ptr(),
                                         pRequest->nRequested - pRequest->nTransferred,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (WouldBlock(errno)) return;
                    nError = errno;
                    break;
                }
                pBlock->rd_ptr(static_cast<size_t>(n));
                pRequest->nTransferred += static_cast<size_t>(n);
            }
        }
        entry.qWrite.pop_front();
        Complete(pRequest, nError == 0, nError);
    }
}

// Finds out how a connect ended. SO_ERROR is also 0 while it is still under way, so getpeername
// has to confirm it: ENOTCONN means to go on waiting.
void CAsynchIOService::TryConnect(SSocketEntry& entry) {
    CAsynchRequest* pRequest = entry.pConnect;
    if (pRequest == nullptr) return;
    int nError = 0;
    socklen_t len = sizeof(nError);
    if (::getsockopt(entry.hHandle, SOL_SOCKET, SO_ERROR, &nError, &len) != 0) nError = errno;
    if (nError == 0) {
        sockaddr_in peer{};
        socklen_t peerLen = sizeof(peer);
        if (::getpeername(entry.hHandle, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
            if (errno == ENOTCONN) {  // still under way
                SyncMask(entry);
                return;
            }
            nError = errno;
        }
    }
    TakeConnect(pRequest);
    entry.pConnect = nullptr;
    // Out of the reactor before the descriptor is closed or handed over.
    SyncMask(entry);
    // Uses the request's own copy of the descriptor, because SyncMask may have freed the entry.
    if (nError != 0) ACE_OS::closesocket(pRequest->hHandle);
    Complete(pRequest, nError == 0, nError);
}

// Takes a connect out of the set, the lookups and the deadlines, and must run before Complete
// deletes the request, or they would keep a dangling pointer. Clearing the entry's pConnect and
// closing the socket are left to the caller.
void CAsynchIOService::TakeConnect(CAsynchRequest* pRequest) {
    m_setConnects.erase(pRequest);
    if (pRequest->nLookups != 0 && m_pResolver) m_pResolver->Abandon(pRequest);
    pRequest->nLookups = 0;
    if (!m_vResolved.empty())
        m_vResolved.erase(std::remove(m_vResolved.begin(), m_vResolved.end(), pRequest),
                          m_vResolved.end());
    if (!pRequest->bHasDeadline) return;
    // Several connects may share one deadline, so the right one is picked by its pointer; erasing
    // by key would drop the others' time-outs.
    auto range = m_mapDeadlines.equal_range(pRequest->deadline);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == pRequest) {
            m_mapDeadlines.erase(it);
            break;
        }
    }
}

// Makes the reactor watch just what is pending. If the read is done and a write has blocked,
// registered is read and want is write, so read is removed and write added. It ends by freeing an
// idle entry, so the reference must not be used afterwards unless something is known to be
// pending.
void CAsynchIOService::SyncMask(SSocketEntry& entry) {
    ACE_Reactor_Mask want = entry.resolverWant;
    if (entry.pRead != nullptr) want |= kRead;
    if (!entry.qWrite.empty() || entry.pConnect != nullptr) want |= kWrite;
    const ACE_Reactor_Mask remove = entry.registered & ~want;
    const ACE_Reactor_Mask add = want & ~entry.registered;
    if (remove != 0) {
        // DONT_CALL keeps the reactor from reporting a removal we asked for as a closed handle.
        m_pReactor->remove_handler(entry.hHandle, remove | ACE_Event_Handler::DONT_CALL);
        entry.registered &= ~remove;
    }
    if (add != 0) {
        if (m_pReactor->register_handler(entry.hHandle, &m_reactorHandler, add) == -1) {
            const int nError = errno != 0 ? errno : EBADF;
            // Nothing can wake these operations: fail them now.
            if ((add & kRead) != 0 && entry.pRead != nullptr) {
                CAsynchRequest* pRequest = entry.pRead;
                entry.pRead = nullptr;
                Complete(pRequest, false, nError);
            }
            if ((add & kWrite) != 0) {
                std::deque<CAsynchRequest*> qWrite;
                // Emptied first, so that no completed and deleted request is still in the entry.
                qWrite.swap(entry.qWrite);
                for (CAsynchRequest* pRequest : qWrite) Complete(pRequest, false, nError);
                if (entry.pConnect != nullptr) {
                    CAsynchRequest* pRequest = entry.pConnect;
                    entry.pConnect = nullptr;
                    TakeConnect(pRequest);
                    ACE_OS::closesocket(pRequest->hHandle);
                    Complete(pRequest, false, nError);
                }
            }
        } else {
            entry.registered |= add;
        }
    }
    FreeIfIdle(entry);
}

// Destroys the entry the argument refers to once no operation, resolver interest or registration
// is left. A registered bit alone keeps it, as the reactor would still report the socket.
void CAsynchIOService::FreeIfIdle(SSocketEntry& entry) {
    if (entry.pRead != nullptr || !entry.qWrite.empty() || entry.pConnect != nullptr ||
        entry.resolverWant != 0 || entry.registered != 0)
        return;
    m_vEntries[entry.hHandle].reset();
}

// Returns 0 to stay registered for reading and -1 to be dropped. An unknown handle, or one without
// read interest, gets -1.
int CAsynchIOService::OnInput(ACE_HANDLE handle) {
    SSocketEntry* pEntry = Entry(handle);
    if (pEntry == nullptr || (pEntry->registered & kRead) == 0) return -1;
    if ((pEntry->resolverWant & kRead) != 0) {
        // The resolver reads it once the upcall is over.
        m_vResolverReady.emplace_back(handle, kRead);
        return 0;
    }
    TryRead(*pEntry);
    // A read started by the completion hook is only queued, so one found here is the old one,
    // which would still block.
    if (pEntry->pRead != nullptr) return 0;
    // The reactor drops the read interest when we return -1.
    pEntry->registered &= ~kRead;
    FreeIfIdle(*pEntry);
    return -1;
}

// The counterpart for writing, with the same return values. A connect is also reported here, since
// a socket becomes writable when its connect ends.
int CAsynchIOService::OnOutput(ACE_HANDLE handle) {
    SSocketEntry* pEntry = Entry(handle);
    if (pEntry == nullptr || (pEntry->registered & kWrite) == 0) return -1;
    if ((pEntry->resolverWant & kWrite) != 0) {
        m_vResolverReady.emplace_back(handle, kWrite);
        return 0;
    }
    if (pEntry->pConnect != nullptr) {
        // Finished outside the upcall: the reactor must let go of the socket
        // before it is closed or handed to the handler.
        pEntry->registered &= ~kWrite;
        // NextTimeout asks for a zero wait while this list holds anything, so the connect is
        // looked at in the next turn without delay.
        m_vRetry.push_back(handle);
        return -1;
    }
    TryWrite(*pEntry);
    if (!pEntry->qWrite.empty()) return 0;
    pEntry->registered &= ~kWrite;
    FreeIfIdle(*pEntry);
    return -1;
}

void CAsynchIOService::OnClose(ACE_HANDLE handle, unsigned long mask) {
    SSocketEntry* pEntry = Entry(handle);
    // After a -1 from OnInput or OnOutput the bit is already clear, so the close that the reactor
    // reports for it is ignored here.
    if (pEntry == nullptr || (pEntry->registered & mask) == 0) return;
    // The reactor dropped interest we still hold (an error or hang-up without
    // readiness): retry the operations, whose system calls report the error.
    pEntry->registered &= ~mask;
    if (pEntry->resolverWant != 0) m_vResolverReady.emplace_back(handle, pEntry->resolverWant);
    m_vRetry.push_back(handle);
}

void CAsynchIOService::OnNotify() {
    // The loop drains the commands once the upcall has returned.
    Guard guard(m_mutex);
    m_bNotified = false;
}

// Runs before the wait, outside reactor upcalls, where sockets can be taken out, closed or handed
// over.
void CAsynchIOService::ProcessRetries() {
    if (m_vRetry.empty()) return;
    std::vector<ACE_HANDLE> vRetry;
    vRetry.swap(m_vRetry);
    for (ACE_HANDLE handle : vRetry) {
        SSocketEntry* pEntry = Entry(handle);
        // The handle may be listed twice, or its operations may have ended since; then there is
        // nothing left to try.
        if (pEntry == nullptr) continue;
        try {
            if (pEntry->pConnect != nullptr) {
                TryConnect(*pEntry);
                // TryConnect has already called SyncMask, so the entry may be gone.
                continue;
            }
            TryRead(*pEntry);
            TryWrite(*pEntry);
            // The reactor has dropped these sockets, so what is still blocked must be registered
            // again here.
            SyncMask(*pEntry);
        } catch (...) {
            LogEscaped("a retry failed; the loop goes on");
        }
    }
}

// Sets how long the loop may wait: not at all when work is left over, else until the nearest
// connect or resolver deadline. False means that there is none and the wait has no limit.
bool CAsynchIOService::NextTimeout(ACE_Time_Value& tv) const {
    if (!m_vRetry.empty() || !m_vResolverReady.empty() || !m_vResolved.empty()) {
        tv = ACE_Time_Value::zero;
        return true;
    }
    Clock::time_point next = Clock::time_point::max();
    if (!m_mapDeadlines.empty()) next = m_mapDeadlines.begin()->first;
    Clock::time_point resolverAt;
    if (m_pResolver && m_pResolver->NextTimeout(resolverAt)) next = std::min(next, resolverAt);
    if (next == Clock::time_point::max()) return false;
    const auto left = next - Clock::now();
    // The cast cuts off fractions, so one microsecond is added to keep the loop from waking just
    // before the deadline and finding nothing expired. With 1500000.4 left, the wait is 1500001,
    // that is 1 second and 500001 microseconds. A deadline already past gives 0.
    const auto usec = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1);
    tv.set(static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000));
    return true;
}

void CAsynchIOService::ExpireConnects() {
    const auto now = Clock::now();
    // The map is sorted by time, so the first deadline still ahead ends the search.
    while (!m_mapDeadlines.empty() && m_mapDeadlines.begin()->first <= now) {
        CAsynchRequest* pRequest = m_mapDeadlines.begin()->second;
        TakeConnect(pRequest);
        // A connect still looking up its host has no descriptor, so Entry gives null and there is
        // nothing to unregister or close.
        if (SSocketEntry* pEntry = Entry(pRequest->hHandle)) {
            pEntry->pConnect = nullptr;
            SyncMask(*pEntry);
        }
        if (pRequest->hHandle != ACE_INVALID_HANDLE) ACE_OS::closesocket(pRequest->hHandle);
        Complete(pRequest, false, ETIMEDOUT);
    }
}

// Cancels one owner's operations on a socket and leaves those of other owners, and the socket
// itself, alone. A stream write cancelled here may already have been sent in part.
void CAsynchIOService::CancelOwner(const void* pOwner, ACE_HANDLE handle) {
    SSocketEntry* pEntry = Entry(handle);
    if (pEntry == nullptr) return;
    std::vector<CAsynchRequest*> vCancelled;
    if (pEntry->pRead != nullptr && pEntry->pRead->pOwner == pOwner) {
        vCancelled.push_back(pEntry->pRead);
        pEntry->pRead = nullptr;
    }
    for (auto it = pEntry->qWrite.begin(); it != pEntry->qWrite.end();) {
        if ((*it)->pOwner == pOwner) {
            vCancelled.push_back(*it);
            it = pEntry->qWrite.erase(it);
        } else {
            ++it;
        }
    }
    // The entry is finished with before the hooks run, since this call may free it.
    SyncMask(*pEntry);
    for (CAsynchRequest* pRequest : vCancelled) Complete(pRequest, false, ECANCELED);
}

// Matches are collected first because TakeConnect erases from the set being walked. The hooks run
// only after the last socket is closed.
void CAsynchIOService::CancelConnects(const void* pOwner, bool bOneAct, const void* pAct) {
    std::vector<CAsynchRequest*> vCancelled;
    for (CAsynchRequest* pRequest : m_setConnects) {
        if (pRequest->pOwner == pOwner && (!bOneAct || pRequest->pAct == pAct))
            vCancelled.push_back(pRequest);
    }
    for (CAsynchRequest* pRequest : vCancelled) {
        TakeConnect(pRequest);
        if (SSocketEntry* pEntry = Entry(pRequest->hHandle)) {
            pEntry->pConnect = nullptr;
            SyncMask(*pEntry);
        }
        if (pRequest->hHandle != ACE_INVALID_HANDLE) ACE_OS::closesocket(pRequest->hHandle);
    }
    for (CAsynchRequest* pRequest : vCancelled) Complete(pRequest, false, ECANCELED);
}

// Fails everything pending on the socket, whoever owns it, and then closes it. Interest is removed
// before the close: the system may hand the number out again at once, and the new socket would
// meet the old registration.
void CAsynchIOService::CloseNow(ACE_HANDLE handle) {
    std::vector<CAsynchRequest*> vCancelled;
    if (SSocketEntry* pEntry = Entry(handle)) {
        if (pEntry->pRead != nullptr) vCancelled.push_back(pEntry->pRead);
        pEntry->pRead = nullptr;
        vCancelled.insert(vCancelled.end(), pEntry->qWrite.begin(), pEntry->qWrite.end());
        pEntry->qWrite.clear();
        if (pEntry->pConnect != nullptr) {
            TakeConnect(pEntry->pConnect);
            vCancelled.push_back(pEntry->pConnect);
            pEntry->pConnect = nullptr;
        }
        SyncMask(*pEntry);
    }
    ACE_OS::closesocket(handle);
    for (CAsynchRequest* pRequest : vCancelled) Complete(pRequest, false, ECANCELED);
}

// Ends every request still held, in a fixed order: refuse new commands, drain the queued ones,
// drop the resolver, empty the table, close the connect sockets and only then call the hooks.
void CAsynchIOService::ShutdownPending() {
    {
        Guard guard(m_mutex);
        // From here on Post fails, so a hook cannot start an operation that nobody would finish.
        m_bAccepting = false;
    }
    DrainCommands(true);
    // Connects still looking up end with the rest below; the resolver's own
    // sockets leave the reactor with it.
    m_vResolved.clear();
    m_vResolverReady.clear();
    m_pResolver.reset();
    std::vector<CAsynchRequest*> vCancelled;
    for (auto& slot : m_vEntries) {
        if (!slot) continue;
        SSocketEntry& entry = *slot;
        if (entry.pRead != nullptr) vCancelled.push_back(entry.pRead);
        entry.pRead = nullptr;
        vCancelled.insert(vCancelled.end(), entry.qWrite.begin(), entry.qWrite.end());
        entry.qWrite.clear();
        if (entry.pConnect != nullptr) {
            TakeConnect(entry.pConnect);
            vCancelled.push_back(entry.pConnect);
            entry.pConnect = nullptr;
        }
        if (entry.registered != 0) {
            m_pReactor->remove_handler(entry.hHandle,
                                       entry.registered | ACE_Event_Handler::DONT_CALL);
        }
        slot.reset();
    }
    // Connects with a socket left this set through TakeConnect above, so those remaining were
    // still at their lookups.
    for (CAsynchRequest* pRequest : m_setConnects) {
        pRequest->nLookups = 0;
        vCancelled.push_back(pRequest);
    }
    for (CAsynchRequest* pRequest : vCancelled) {
        if (pRequest->eKind == CAsynchResult::eConnect && pRequest->hHandle != ACE_INVALID_HANDLE)
            ACE_OS::closesocket(pRequest->hHandle);
    }
    m_setConnects.clear();
    m_mapDeadlines.clear();
    m_vRetry.clear();
    // Last, when no table or list refers to the requests any more, since each is deleted here.
    for (CAsynchRequest* pRequest : vCancelled) Complete(pRequest, false, ECANCELED);
}

void CAsynchIOService::StartLookups(CAsynchRequest* pRequest) {
    // Entered before the lookups begin, so that a cancel or the time-out can end the connect while
    // it is still waiting for an address.
    m_setConnects.insert(pRequest);
    if (pRequest->bHasDeadline) m_mapDeadlines.emplace(pRequest->deadline, pRequest);
    // The resolver is made for the first name and then kept. If it cannot open, this connect fails
    // as unresolved and the next one tries again.
    if (!m_pResolver) {
        m_pResolver = std::make_unique<CAsynchResolver>(*this);
        if (!m_pResolver->Open()) m_pResolver.reset();
    }
    if (!m_pResolver) {
        TakeConnect(pRequest);
        Complete(pRequest, false, EHOSTUNREACH);
        return;
    }
    // Held at one until both lookups are out: the first may answer at once.
    pRequest->nLookups = 1;
    if (!pRequest->strHost.empty()) m_pResolver->Lookup(pRequest, pRequest->strHost, false);
    if (!pRequest->strExtraHost.empty())
        m_pResolver->Lookup(pRequest, pRequest->strExtraHost, true);
    if (--pRequest->nLookups == 0) OnLookupsDone(pRequest);
}

void CAsynchIOService::OnLookupsDone(CAsynchRequest* pRequest) {
    // The socket is made in the loop, never inside a resolver call.
    m_vResolved.push_back(pRequest);
}

// Called with the directions to watch, or with neither to stop. An entry is made only when there
// is something to watch, so stopping an unknown socket does nothing.
void CAsynchIOService::WatchResolverSocket(ACE_HANDLE handle, bool bRead, bool bWrite) {
    const ACE_Reactor_Mask want = (bRead ? kRead : 0) | (bWrite ? kWrite : 0);
    SSocketEntry* pEntry = want != 0 ? MakeEntry(handle) : Entry(handle);
    if (pEntry == nullptr) {
        // Unwatched, its lookups end at their deadline.
        if (want != 0) KH_LOG(LOG_LEVEL_ERR, "Asynch resolver: socket %d beyond the handle table", handle);
        return;
    }
    pEntry->resolverWant = want;
    SyncMask(*pEntry);
}

void CAsynchIOService::ProcessResolver() {
    if (!m_pResolver) return;
    std::vector<std::pair<ACE_HANDLE, ACE_Reactor_Mask>> vReady;
    // Swapped out first, so that sockets reported during the calls wait for the next turn and do
    // not disturb this walk.
    vReady.swap(m_vResolverReady);
    for (const auto& ready : vReady) {
        // Only the direction that is ready carries the handle; the other gets the invalid one.
        m_pResolver->Process((ready.second & kRead) != 0 ? ready.first : ACE_INVALID_HANDLE,
                             (ready.second & kWrite) != 0 ? ready.first : ACE_INVALID_HANDLE);
    }
    // Time-outs and retries of the lookups.
    m_pResolver->Process(ACE_INVALID_HANDLE, ACE_INVALID_HANDLE);
    while (!m_vResolved.empty()) {
        CAsynchRequest* pRequest = m_vResolved.back();
        // Removed before the start, which may complete and delete the request.
        m_vResolved.pop_back();
        try {
            StartResolvedConnect(pRequest);
        } catch (...) {
            LogEscaped("a connect failed to start; the loop goes on");
        }
    }
}

// Goes on with a connect whose lookups are over. Only the main host's failure ends it. It is still
// in the set and among the deadlines, so the paths that complete it here call TakeConnect first.
void CAsynchIOService::StartResolvedConnect(CAsynchRequest* pRequest) {
    if (pRequest->bHostFailed) {
        KH_LOG(LOG_LEVEL_MSG, "Asynch connector: host %s does not resolve",
               pRequest->strHost.c_str());
        TakeConnect(pRequest);
        Complete(pRequest, false, EHOSTUNREACH);
        return;
    }
    const int nOpened = OpenConnectSocket(*pRequest, m_nMaxHandles);
    if (nOpened != 0 || pRequest->bConnectDecided) {
        // Read before TakeConnect, whose calls might change errno.
        const int nError = nOpened != 0 ? errno : pRequest->nError;
        TakeConnect(pRequest);
        Complete(pRequest, nOpened == 0 && pRequest->bSuccess, nError);
        return;
    }
    SSocketEntry* pEntry = MakeEntry(pRequest->hHandle);
    if (pEntry == nullptr) {
        TakeConnect(pRequest);
        ACE_OS::closesocket(pRequest->hHandle);
        Complete(pRequest, false, EMFILE);
        return;
    }
    // The set and the deadline were filled in when the lookups began, so only the entry is
    // missing.
    pEntry->pConnect = pRequest;
    SyncMask(*pEntry);
}

// The one place where a request ends: it records the result, calls the hook for its kind and
// deletes the request, even when the hook throws. The request must be out of the tables before,
// and must not be touched afterwards.
void CAsynchIOService::Complete(CAsynchRequest* pRequest, bool bSuccess, int nError) {
    pRequest->bSuccess = bSuccess;
    pRequest->nError = bSuccess ? 0 : nError;
    // Counted down before the hook, so the hook no longer sees its own operation as pending. For
    // the same reason a count of 0 does not mean that the last hook has returned, and does not
    // show that the handler may be destroyed.
    if (pRequest->pPending != nullptr) pRequest->pPending->fetch_sub(1, std::memory_order_acq_rel);
    CAsynchHandler* pHandler = pRequest->pHandler;
    const CAsynchResult result(*pRequest);
    try {
        switch (pRequest->eKind) {
            case CAsynchResult::eConnect:
                pHandler->handle_connect(result);
                break;
            case CAsynchResult::eReadStream:
                pHandler->handle_read_stream(result);
                break;
            case CAsynchResult::eWriteStream:
                pHandler->handle_write_stream(result);
                break;
            case CAsynchResult::eReadDgram:
                pHandler->handle_read_dgram(result);
                break;
            case CAsynchResult::eWriteDgram:
                pHandler->handle_write_dgram(result);
                break;
        }
    } catch (...) {
        // A handler's exception must not unwind the reactor.
        LogEscaped("from a completion handler; the loop goes on");
    }
    delete pRequest;
}

}  // namespace kitholm
