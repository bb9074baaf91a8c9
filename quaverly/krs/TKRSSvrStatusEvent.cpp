/*
 * Joins a listener to its binding's list for its whole lifetime and reads the server state through
 * the binding's library, answering false without a binding or the krs_SvrIsConnected export.
 */
#include "quaverly/krs/TKRSSvrStatusEvent.h"

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/krs/TKRSBinding.h"

TKRSSvrStatusEvent::TKRSSvrStatusEvent(TKRSBinding* ABinding) : FBinding(ABinding) {
    if (FBinding == nullptr) return;
    FLib = &FBinding->Lib();
    FBinding->AddListener(this);
}

TKRSSvrStatusEvent::~TKRSSvrStatusEvent() {
    if (FBinding != nullptr) FBinding->RemoveListener(this);
}

bool TKRSSvrStatusEvent::IsSvrConnected() const {
    return FLib != nullptr && FLib->krs_SvrIsConnected != nullptr &&
           FLib->krs_SvrIsConnected() != 0;
}
