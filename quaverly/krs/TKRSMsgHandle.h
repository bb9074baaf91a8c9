#pragma once
// Base of every program request to the metadata server. It owns its engine
// message instance until a successful Send; from then until its outcome
// event the engine reads the request and writes the answer into the
// instance, and only one of the three outcome calls follows. The dispatch
// frees the request after the call unless the override cleared AFree (the
// overriding module then owns the request and frees it later); the instance
// is released with the request, never before its outcome.
//
// User-interface thread only.

#include <cstdint>

#include "quaverly/engineclient/TEngineBindings.h"

class TKRSBinding;

class TKRSMsgHandle {
public:
    // Creates the engine instance through the binding, with this object's
    // reference as the request value the engine hands back. Without a
    // binding, or with its slot list full, there is no instance: every
    // builder and Send then fail.
    explicit TKRSMsgHandle(TKRSBinding* ABinding);
    virtual ~TKRSMsgHandle();
    TKRSMsgHandle(const TKRSMsgHandle&) = delete;
    TKRSMsgHandle& operator=(const TKRSMsgHandle&) = delete;

    // Queues the request; true when the engine took it.
    bool Send();

    // Outcomes, in slot order; AFree arrives true. Empty here.
    virtual void OnSendFailed(bool& /*AFree*/) {}   // event 1003
    virtual void OnSendTimeOut(bool& /*AFree*/) {}  // event 1004
    virtual void OnResponse(bool& /*AFree*/) {}     // event 1002

    void* MsgInstance() const { return FMsgInstance; }
    bool OwnsInstance() const { return FOwnsInstance; }
    // The 32-bit reference the engine's events carry; 0 without a binding.
    uint32_t Reference() const { return FRef; }
    TKRSBinding* Binding() const { return FBinding; }

protected:
    // The export's result for this request's instance; -1 without one.
    template <class Fn, class... Args>
    int32_t CallExport(Fn* TFetcheryLib::*AExport, Args... AArgs) const {
        if (FLib == nullptr || FMsgInstance == nullptr || (FLib->*AExport) == nullptr) return -1;
        return (FLib->*AExport)(FMsgInstance, AArgs...);
    }
    const TFetcheryLib* Lib() const { return FLib; }

private:
    friend class TKRSBinding;

    void* FMsgInstance = nullptr;
    bool FOwnsInstance = true;
    TKRSBinding* FBinding = nullptr;
    const TFetcheryLib* FLib = nullptr;
    uint32_t FRef = 0;
};
