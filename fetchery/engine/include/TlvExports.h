#pragma once
// The TLV family exported by libfetchery.so. Each function takes the message
// object made by tlv_CreateInstance first and forwards to the CMessage
// operation of the same name; a null object gives -1 (or null), and only
// tlv_DestroyInstance accepts one silently. Results are 0 on success, -1 on
// failure. The object belongs to the caller and is used by one thread at a time.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new empty message without a buffer, or null when memory is short.
void* tlv_CreateInstance(void);
// Frees an owned buffer and the object; gives back the pointer (no meaning).
void* tlv_DestroyInstance(void* pMsg);
int32_t tlv_Init(void* pMsg, uint32_t uiLength, void* pBuffer);
int32_t tlv_SetBuffer(void* pMsg, uint32_t uiLength, void* pBuffer);
int32_t tlv_Reset(void* pMsg);
// Gives back the object pointer (no meaning).
void* tlv_SetLength(void* pMsg, uint32_t uiLength);
int32_t tlv_GetLength(void* pMsg);
void* tlv_GetBuffer(void* pMsg);
int32_t tlv_GetBufferLength(void* pMsg);
int32_t tlv_GetStrValueByTag(void* pMsg, uint32_t uiTag, uint32_t* puiSize, void* pBuffer);
int32_t tlv_GetUIntValueByTag(void* pMsg, uint32_t uiTag, uint32_t* puiValue);
int32_t tlv_GetStrValueNextBySameTag(void* pMsg, uint32_t uiTag, uint32_t* puiSize, void* pBuffer);
int32_t tlv_GetUIntValueNextBySameTag(void* pMsg, uint32_t uiTag, uint32_t* puiValue);
// The value pointer points into the message's buffer.
int32_t tlv_GetByTag(void* pMsg, uint32_t uiTag, uint32_t* puiLength, void** ppValue);
int32_t tlv_GetNextBySameTag(void* pMsg, uint32_t uiTag, uint32_t* puiLength, void** ppValue);
int32_t tlv_GetCount(void* pMsg);
int32_t tlv_SetTagStrValue(void* pMsg, uint32_t uiTag, uint32_t uiLength, const void* pValue);
int32_t tlv_SetTagUIntValue(void* pMsg, uint32_t uiTag, uint32_t uiValue);
int32_t tlv_SetNestTag(void* pMsg, uint32_t uiTag);
int32_t tlv_SetNestTagStrValue(void* pMsg, uint32_t uiTag, uint32_t uiLength, const void* pValue);
int32_t tlv_SetNestTagUIntValue(void* pMsg, uint32_t uiTag, uint32_t uiValue);

#ifdef __cplusplus
}
#endif
