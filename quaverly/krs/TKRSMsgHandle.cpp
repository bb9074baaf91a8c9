/*
 * Ties a request object to its engine instance through a slot reference taken from the binding.
 * Send lends the instance to the engine and clears FOwnsInstance. That flag then decides whether
 * the destructor destroys the instance or leaves it with the binding.
 */
#include "quaverly/krs/TKRSMsgHandle.h"

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/krs/TKRSBinding.h"

TKRSMsgHandle::TKRSMsgHandle(TKRSBinding* ABinding) : FBinding(ABinding) {
    if (FBinding == nullptr) {
        WriteLog(
            1, "(GUI) No metadata-server binding, request has no instance <TKRSMsgHandle.Create>");
        return;
    }
    FLib = &FBinding->Lib();
    FRef = FBinding->AddRequest(this);
    if (FRef == 0) {
        WriteLog(1, "(GUI) Request list is full, request has no instance <TKRSMsgHandle.Create>");
        return;
    }
    if (FLib->krs_CreateMsgInstance) FMsgInstance = FLib->krs_CreateMsgInstance(FRef);
}

TKRSMsgHandle::~TKRSMsgHandle() {
    // The slot goes first, so that a later event can no longer resolve to the object being freed.
    if (FBinding != nullptr && FRef != 0) FBinding->RemoveRequest(FRef);
    if (FMsgInstance == nullptr) return;
    if (FOwnsInstance) {
        if (FLib->krs_DestroyMsgInstance) FLib->krs_DestroyMsgInstance(FMsgInstance);
    } else if (FBinding != nullptr) {
        // Still in the engine's hands: released when its outcome arrives.
        FBinding->AdoptSentInstance(FRef, FMsgInstance);
    }
}

bool TKRSMsgHandle::Send() {
    // A request in flight is the engine's until its outcome.
    if (!FOwnsInstance || FMsgInstance == nullptr || FLib->krs_SendMsg == nullptr) return false;
    if (FLib->krs_SendMsg(FMsgInstance) != 0) return false;
    // Reached only when the engine took the request; a refused one keeps its instance and may be
    // sent again.
    FOwnsInstance = false;
    return true;
}
