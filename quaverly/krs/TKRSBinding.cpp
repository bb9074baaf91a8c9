#include "quaverly/krs/TKRSBinding.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/krs/TKRSMsgHandle.h"
#include "quaverly/krs/TKRSSvrStatusEvent.h"

namespace {

constexpr double kUnixEpochDays = 25569.0;

}  // namespace

TKRSBinding::TKRSBinding(const TFetcheryLib& ALib, int32_t ACapacity)
    : m_Lib(ALib), m_Requests(ACapacity) {}

TKRSBinding::~TKRSBinding() {
    // A sent request is the dispatch's to free at its outcome, which will never
    // come now: free it here (its instance joins the orphans released below).
    // One not sent yet belongs to whoever made it and is only detached.
    std::vector<TKRSMsgHandle*> sent;
    for (int32_t i = 1; i <= m_Requests.Capacity(); ++i)
        if (auto* pHandle = static_cast<TKRSMsgHandle*>(m_Requests.GetItem(i))) {
            if (pHandle->OwnsInstance())
                pHandle->FBinding = nullptr;
            else
                sent.push_back(pHandle);
        }
    for (TKRSMsgHandle* pHandle : sent) delete pHandle;
    for (TKRSSvrStatusEvent* pListener : m_Listeners) pListener->FBinding = nullptr;
    for (const auto& orphan : m_Orphans)
        if (m_Lib.krs_DestroyMsgInstance) m_Lib.krs_DestroyMsgInstance(orphan.second);
}

uint32_t TKRSBinding::AddRequest(TKRSMsgHandle* AHandle) {
    return m_Requests.AddRef(AHandle);
}

void TKRSBinding::RemoveRequest(uint32_t ARef) {
    m_Requests.DeleteRef(ARef);
}

void TKRSBinding::AdoptSentInstance(uint32_t ARef, void* AInstance) {
    m_Orphans[ARef] = AInstance;
}

void TKRSBinding::AddListener(TKRSSvrStatusEvent* AListener) {
    if (HasListener(AListener)) return;
    AListener->FSerial = ++m_nListenerSerial;
    m_Listeners.push_back(AListener);
}

void TKRSBinding::RemoveListener(TKRSSvrStatusEvent* AListener) {
    m_Listeners.erase(std::remove(m_Listeners.begin(), m_Listeners.end(), AListener),
                      m_Listeners.end());
}

bool TKRSBinding::HasListener(TKRSSvrStatusEvent* AListener) const {
    return std::find(m_Listeners.begin(), m_Listeners.end(), AListener) != m_Listeners.end();
}

void TKRSBinding::OnProcessKRSGUIEvent(stEventOutputInfo_t& AEvent) {
    const uint32_t nCode = AEvent.uiEventCode;
    if (nCode == ET_KRS_SVR_CONNECTED || nCode == ET_KRS_SVR_DISCONNECTED) {
        // The walk is over the listeners present when the event came; one
        // freed by an earlier listener's call is no longer called, even when
        // a new listener took its address.
        std::vector<std::pair<TKRSSvrStatusEvent*, uint64_t>> listeners;
        for (TKRSSvrStatusEvent* pListener : m_Listeners)
            listeners.emplace_back(pListener, pListener->FSerial);
        for (const auto& entry : listeners) {
            TKRSSvrStatusEvent* pListener = entry.first;
            if (!HasListener(pListener) || pListener->FSerial != entry.second) continue;
            if (nCode == ET_KRS_SVR_CONNECTED)
                pListener->OnSvrConnected();
            else
                pListener->OnSvrDisconnected();
        }
        return;
    }

    const uint32_t nRef = AEvent.uiGUITaskID;
    const bool bOutcome = nCode == ET_KRS_MSG_RESPONSE || nCode == ET_KRS_MSG_SENDFAILED ||
                          nCode == ET_KRS_MSG_TIMEOUT;
    auto* pHandle = static_cast<TKRSMsgHandle*>(m_Requests.Resolve(nRef));
    if (pHandle == nullptr) {
        // The request was freed while in flight: its instance is the
        // engine's no longer.
        auto it = m_Orphans.find(nRef);
        if (bOutcome && it != m_Orphans.end()) {
            if (m_Lib.krs_DestroyMsgInstance) m_Lib.krs_DestroyMsgInstance(it->second);
            m_Orphans.erase(it);
        } else {
            WriteLogFmt(4,
                        "(GUI) KRS event %u for unknown request %u ignored <OnProcessKRSGUIEvent>",
                        nCode, nRef);
        }
        return;
    }

    bool bFree = true;
    if (bOutcome) {
        // Exactly one outcome per send: a request not in flight (a kept
        // request answered again) hears nothing.
        if (pHandle->FOwnsInstance) return;
        pHandle->FOwnsInstance = true;
        if (nCode == ET_KRS_MSG_RESPONSE)
            pHandle->OnResponse(bFree);
        else if (nCode == ET_KRS_MSG_SENDFAILED)
            pHandle->OnSendFailed(bFree);
        else
            pHandle->OnSendTimeOut(bFree);
    }
    if (bFree) delete pHandle;
}

int64_t KRSDateTimeToSeconds(TDateTime ADateTime) {
    return std::llround((ADateTime - kUnixEpochDays) * 86400.0);
}

TDateTime KRSSecondsToDateTime(uint32_t ASeconds) {
    return static_cast<double>(ASeconds) / 86400.0 + kUnixEpochDays;
}

TDateTime KRSNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeToLocalDateTime(now);
}
