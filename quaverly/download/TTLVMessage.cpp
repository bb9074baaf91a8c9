/*
 * Forwards each call through the function table to one TLV handle, which the constructor creates
 * and the destructor gives back, and turns a 0 from the setters into true.
 */
#include "quaverly/download/TTLVMessage.h"

#include "quaverly/engineclient/TEngineBindings.h"

TTLVMessage::TTLVMessage(const TFetcheryLib& ALib) : FLib(ALib), FMsg(ALib.tlv_CreateInstance()) {}

TTLVMessage::~TTLVMessage() {
    FLib.tlv_DestroyInstance(FMsg);
}

bool TTLVMessage::Init(uint32_t ASize, void* ABuffer) {
    return FLib.tlv_Init(FMsg, ASize, ABuffer) == 0;
}

// The export's number is passed on unchanged, not turned into a Boolean.
int32_t TTLVMessage::GetLength() {
    return FLib.tlv_GetLength(FMsg);
}

bool TTLVMessage::SetTagStrValue(uint32_t ATag, uint32_t ALength, const void* AText) {
    return FLib.tlv_SetTagStrValue(FMsg, ATag, ALength, AText) == 0;
}

bool TTLVMessage::SetTagUIntValue(uint32_t ATag, uint32_t AValue) {
    return FLib.tlv_SetTagUIntValue(FMsg, ATag, AValue) == 0;
}
