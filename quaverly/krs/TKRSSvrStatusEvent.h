#pragma once
// A listener of the metadata server's connection state. Listeners hear
// events 1000 (connected) and 1001 (disconnected) in creation order. A
// listener may be freed or created during a call: one freed before its turn
// is skipped, one created during the walk is heard from the next event on.
// User-interface thread only.

#include <cstdint>

class TKRSBinding;
struct TFetcheryLib;

class TKRSSvrStatusEvent {
public:
    // Joins the binding's listener list; without a binding it hears nothing.
    explicit TKRSSvrStatusEvent(TKRSBinding* ABinding);
    virtual ~TKRSSvrStatusEvent();
    TKRSSvrStatusEvent(const TKRSSvrStatusEvent&) = delete;
    TKRSSvrStatusEvent& operator=(const TKRSSvrStatusEvent&) = delete;

    // Whether Fetchery's metadata-server client has its server: a state of
    // the whole binding, not of this listener.
    bool IsSvrConnected() const;

    virtual void OnSvrConnected() {}     // event 1000
    virtual void OnSvrDisconnected() {}  // event 1001

private:
    friend class TKRSBinding;
    TKRSBinding* FBinding = nullptr;
    const TFetcheryLib* FLib = nullptr;
    uint64_t FSerial = 0;
};
