/*
 * Offers CMessage as plain functions over an untyped handle. A handle comes from
 * tlv_CreateInstance, goes into the other calls and ends with tlv_DestroyInstance. Each function
 * checks for a null handle where needed and otherwise forwards to the method, whose result is
 * passed back unchanged or as a 32-bit signed number.
 */
#include "TlvExports.h"

#include <new>

#include "CMessage.h"

namespace {
// The cast is unchecked: the pointer must be one that tlv_CreateInstance gave and that has not
// been destroyed.
CMessage* AsMsg(void* p) {
    return static_cast<CMessage*>(p);
}
}  // namespace

// Nothing here can throw: CMessage allocates with nothrow and never throws.

void* tlv_CreateInstance(void) {
    // Gives null when memory is short; the calls that return a number then answer -1 for that
    // handle.
    return new (std::nothrow) CMessage();
}

// Deleting null does nothing. The returned value is only the old address and must not be used as a
// handle again.
void* tlv_DestroyInstance(void* pMsg) {
    delete AsMsg(pMsg);
    return pMsg;
}

int32_t tlv_Init(void* pMsg, uint32_t uiLength, void* pBuffer) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->init(uiLength, pBuffer);
}

int32_t tlv_SetBuffer(void* pMsg, uint32_t uiLength, void* pBuffer) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->SetBuffer(uiLength, pBuffer);
}

int32_t tlv_Reset(void* pMsg) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->Reset();
}

// Returns the handle rather than a status, so a null result means only that the handle was null.
void* tlv_SetLength(void* pMsg, uint32_t uiLength) {
    if (pMsg != nullptr) AsMsg(pMsg)->SetLength(uiLength);
    return pMsg;
}

// -1 stands for a null handle, so callers must test for it before using the result as a size.
int32_t tlv_GetLength(void* pMsg) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->GetLength();
}

void* tlv_GetBuffer(void* pMsg) {
    return pMsg == nullptr ? nullptr : AsMsg(pMsg)->GetBuffer();
}

int32_t tlv_GetBufferLength(void* pMsg) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->GetBufferLength();
}

int32_t tlv_GetStrValueByTag(void* pMsg, uint32_t uiTag, uint32_t* puiSize, void* pBuffer) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->GetStrValueByTag(uiTag, puiSize, pBuffer);
}

int32_t tlv_GetUIntValueByTag(void* pMsg, uint32_t uiTag, uint32_t* puiValue) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->GetUIntValueByTag(uiTag, puiValue);
}

int32_t tlv_GetStrValueNextBySameTag(void* pMsg, uint32_t uiTag, uint32_t* puiSize, void* pBuffer) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->GetStrValueNextBySameTag(uiTag, puiSize, pBuffer);
}

int32_t tlv_GetUIntValueNextBySameTag(void* pMsg, uint32_t uiTag, uint32_t* puiValue) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->GetUIntValueNextBySameTag(uiTag, puiValue);
}

// The local pointer gives GetByTag the uint8_t* type it works with. *ppValue is written only on
// success, so after a failure it keeps its old value; ppValue may be null when only the length is
// wanted.
int32_t tlv_GetByTag(void* pMsg, uint32_t uiTag, uint32_t* puiLength, void** ppValue) {
    if (pMsg == nullptr) return -1;
    uint8_t* pValue = nullptr;
    int32_t nResult = AsMsg(pMsg)->GetByTag(uiTag, puiLength, &pValue);
    if (nResult == 0 && ppValue != nullptr) *ppValue = pValue;
    return nResult;
}

// Follows the same rules for ppValue as tlv_GetByTag.
int32_t tlv_GetNextBySameTag(void* pMsg, uint32_t uiTag, uint32_t* puiLength, void** ppValue) {
    if (pMsg == nullptr) return -1;
    uint8_t* pValue = nullptr;
    int32_t nResult = AsMsg(pMsg)->GetNextBySameTag(uiTag, puiLength, &pValue);
    if (nResult == 0 && ppValue != nullptr) *ppValue = pValue;
    return nResult;
}

int32_t tlv_GetCount(void* pMsg) {
    // The count is converted to a signed number so that -1 can report a null handle.
    return pMsg == nullptr ? -1 : int32_t(AsMsg(pMsg)->GetCount());
}

// Despite the name, the value is passed as bytes with an explicit length, and no terminator is
// looked for here.
int32_t tlv_SetTagStrValue(void* pMsg, uint32_t uiTag, uint32_t uiLength, const void* pValue) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->SetTagValue(uiTag, uiLength, pValue);
}

int32_t tlv_SetTagUIntValue(void* pMsg, uint32_t uiTag, uint32_t uiValue) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->SetTagUIntValue(uiTag, uiValue);
}

int32_t tlv_SetNestTag(void* pMsg, uint32_t uiTag) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->SetNestTag(uiTag);
}

int32_t tlv_SetNestTagStrValue(void* pMsg, uint32_t uiTag, uint32_t uiLength, const void* pValue) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->SetNestTagValue(uiTag, uiLength, pValue);
}

int32_t tlv_SetNestTagUIntValue(void* pMsg, uint32_t uiTag, uint32_t uiValue) {
    return pMsg == nullptr ? -1 : AsMsg(pMsg)->SetNestTagUIntValue(uiTag, uiValue);
}
