#pragma once
// The program's side of Fetchery's metadata-server exports: the function
// table, the slot list that turns request objects into the 32-bit references
// the engine carries back in its events, the process-wide list of connection
// listeners in creation order, and the dispatch of events 1000 to 1099.
// The application owns the one binding and hands it to every request and
// listener it makes.
//
// An engine instance that has been sent belongs to the engine until its one
// outcome event (1002, 1003 or 1004); the instance is released only after
// that outcome has been handled. A request object freed while its instance
// is in flight leaves the instance here, and the instance is released when
// its outcome arrives (or with the binding, after Fetchery's service stopped).
//
// User-interface thread only.

#include <cstdint>
#include <map>
#include <vector>

#include "quaverly/engineclient/TFixedObjectList.h"
#include "quaverly/engineclient/UtilityRoutines.h"

struct TFetcheryLib;
struct stEventOutputInfo_t;
class TKRSMsgHandle;
class TKRSSvrStatusEvent;

class TKRSBinding {
public:
    enum { kDefaultCapacity = 8192 };

    // ALib stays valid for the life of the process (libraries are never unloaded).
    explicit TKRSBinding(const TFetcheryLib& ALib, int32_t ACapacity = kDefaultCapacity);
    // Frees the requests still in flight, detaches the unsent ones and the
    // listeners, and releases the instances left in flight: call it after
    // Fetchery's service has stopped, when the engine holds no instance any more.
    ~TKRSBinding();
    TKRSBinding(const TKRSBinding&) = delete;
    TKRSBinding& operator=(const TKRSBinding&) = delete;

    const TFetcheryLib& Lib() const { return m_Lib; }

    // The dispatch of one metadata-server event (codes 1000 to 1099), called
    // on the user-interface thread by the Fetchery event thread's hand-over.
    void OnProcessKRSGUIEvent(stEventOutputInfo_t& AEvent);

    int32_t ListenerCount() const { return static_cast<int32_t>(m_Listeners.size()); }
    int32_t RequestCount() const { return m_Requests.Count(); }
    // Instances of freed requests still waiting for their outcome.
    int32_t OrphanCount() const { return static_cast<int32_t>(m_Orphans.size()); }

private:
    friend class TKRSMsgHandle;
    friend class TKRSSvrStatusEvent;

    uint32_t AddRequest(TKRSMsgHandle* AHandle);
    void RemoveRequest(uint32_t ARef);
    void AdoptSentInstance(uint32_t ARef, void* AInstance);
    void AddListener(TKRSSvrStatusEvent* AListener);
    void RemoveListener(TKRSSvrStatusEvent* AListener);
    bool HasListener(TKRSSvrStatusEvent* AListener) const;

    const TFetcheryLib& m_Lib;
    TFixedObjectList m_Requests;
    std::vector<TKRSSvrStatusEvent*> m_Listeners;
    uint64_t m_nListenerSerial = 0;  // a freed listener's address may come back
    std::map<uint32_t, void*> m_Orphans;  // reference -> instance
};

// Wire times: whole seconds since 1970 taken from the local date-time
// without a time-zone conversion.
int64_t KRSDateTimeToSeconds(TDateTime ADateTime);
TDateTime KRSSecondsToDateTime(uint32_t ASeconds);
// The current local date-time.
TDateTime KRSNow();
