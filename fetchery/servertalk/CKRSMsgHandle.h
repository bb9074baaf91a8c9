#pragma once
// One metadata-server request of the program: the request content it fills,
// the response content the engine parses the answer into, and the program's
// 32-bit reference that every event about the request carries back.
//
// The program makes, fills, reads and destroys the handle through the krs_
// exports; the engine borrows it from krs_SendMsg until it posts the one
// outcome event (1002, 1003 or 1004). Neither side touches it outside its
// turn, so it has no lock.
//
// Every accessor checks the command the handle was initialised for; a wrong
// command, index, name, full list or short buffer gives -1 (logged) and
// leaves the handle and the caller's outputs as they were.

#include <cstdint>

#include "protocol/CKRSMsgContent.h"

class CKRSMsgHandle {
public:
    explicit CKRSMsgHandle(uint32_t uiGUIReqID) : m_uiGUIReqID(uiGUIReqID) {}
    ~CKRSMsgHandle();
    CKRSMsgHandle(const CKRSMsgHandle&) = delete;
    CKRSMsgHandle& operator=(const CKRSMsgHandle&) = delete;

    uint32_t GUIReqID() const { return m_uiGUIReqID; }
    int32_t Command() const { return m_RealCMDOperationCode; }
    CKRSMsgContent* RequestMsg() const { return m_pRequest; }
    CKRSMsgContent* ResponseMsg() const { return m_pResponse; }

    // Command 10.
    int RegisterMIInfo_Init(const uint8_t* pKey, uint32_t uiType);
    int RegisterMIInfo_AddProp(const char* szName, const char* szValue);
    int RegisterMIInfo_AddDPInfo(const char* szName, uint32_t uiSize, const char* szType,
                                 const char* szURL);
    int RegisterMIInfo_Rsp_GetErrorCode(uint32_t* puiError);
    // Command 100.
    int QueryMIPropInfo_Init(const uint8_t* pKey);
    int QueryMIPropInfo_AddProp(const char* szName);
    int QueryMIPropInfo_Rsp_GetErrorCode(uint32_t* puiError);
    int QueryMIPropInfo_Rsp_GetPropValue(const char* szName, char* pBuf, uint32_t* puiSize);
    // Command 110.
    int QueryMIDPInfo_Init(const uint8_t* pKey, const char* szAttachName, uint32_t uiStart);
    int QueryMIDPInfo_Rsp_GetErrorCode(uint32_t* puiError);
    int QueryMIDPInfo_Rsp_GetDPInfoCount(uint32_t* puiCount, uint32_t* puiNext);
    int QueryMIDPInfo_Rsp_GetDPInfo(uint32_t uiIndex, uint32_t* puiSize, char* pType,
                                    uint32_t uiTypeSize, char* pURL, uint32_t uiURLSize);
    // Commands 120 and 160 share their answer's getters.
    int QuerySubGuideCat_Init(const char* szSite, const char* szCategory, uint32_t uiStartOrder,
                              uint32_t uiStartPage);
    int QuerySubSysCat_Init(const char* szCategory, uint32_t uiStartOrder, uint32_t uiStartPage);
    int SubCat_SetLastUpdateTime(int32_t nCmd, uint32_t uiTime);
    int SubCat_Rsp_GetErrorCode(int32_t nCmd, uint32_t* puiError);
    int SubCat_Rsp_GetLastUpdateTime(int32_t nCmd, uint32_t* puiTime);
    int SubCat_Rsp_GetSubCatCount(int32_t nCmd, uint32_t* puiCount);
    int SubCat_Rsp_GetNextOrderIndex(int32_t nCmd, uint32_t* puiNext, uint32_t* puiNextPage);
    int SubCat_Rsp_GetSubCatChildType(int32_t nCmd, uint32_t uiIndex, uint32_t* puiChildType);
    int SubCat_Rsp_GetSubCatOrderIndex(int32_t nCmd, uint32_t uiIndex, uint32_t* puiOrder);
    int SubCat_Rsp_GetSubCatName(int32_t nCmd, uint32_t uiIndex, char* pBuf, uint32_t uiSize);
    // Command 130.
    int ModifySubGuideCat_Init(const char* szSite, const char* szCategory);
    int ModifySubGuideCat_AddActionItem(uint32_t uiAction, uint32_t uiOrder, const char* szName);
    int ModifySubGuideCat_Rsp_GetErrorCode(uint32_t* puiError);
    // Command 140.
    int QuerySubMetaInfo_Init(uint32_t uiCatType, const char* szSource, const char* szCategory,
                              uint32_t uiStartOrder, uint32_t uiStartPage);
    int QuerySubMetaInfo_SetLastUpdateTime(uint32_t uiTime);
    int QuerySubMetaInfo_AddProp(const char* szName);
    int QuerySubMetaInfo_Rsp_GetErrorCode(uint32_t* puiError);
    int QuerySubMetaInfo_Rsp_GetLastUpdateTime(uint32_t* puiTime);
    int QuerySubMetaInfo_Rsp_GetSubMICount(uint32_t* puiCount);
    int QuerySubMetaInfo_Rsp_GetNextOrderIndex(uint32_t* puiNext, uint32_t* puiNextPage);
    int QuerySubMetaInfo_Rsp_GetMIKeyInfo(uint32_t uiIndex, uint8_t* pKey);
    int QuerySubMetaInfo_Rsp_GetMIOrderIndex(uint32_t uiIndex, uint32_t* puiOrder);
    int QuerySubMetaInfo_Rsp_GetMIPropValue(uint32_t uiIndex, const char* szName, char* pBuf,
                                            uint32_t uiSize);
    // Command 150.
    int ModifySubMetaInfo_Init(uint32_t uiCatType, const char* szSource, const char* szCategory,
                               uint32_t uiMetaInfoType);
    int ModifySubMetaInfo_AddActionItem(uint32_t uiAction, uint32_t uiOrder, const uint8_t* pKey,
                                        uint32_t* puiIndex);
    int ModifySubMetaInfo_AddActionItemProp(uint32_t uiIndex, const char* szName,
                                            const char* szValue);
    int ModifySubMetaInfo_Rsp_GetErrorCode(uint32_t* puiError);
    // Command 170.
    int ADRReport_Init(const char* szContent);
    int ADRReport_Rsp_GetErrorCode(uint32_t* puiError);

private:
    // Makes the request and response contents of the command; -1 when the
    // handle holds a request already or memory is short.
    int InitContents(int32_t nCmd);
    // True when the handle is of the command; else logs the check line.
    bool Is(int32_t nCmd, const char* szConst, const char* szMethod) const;
    int GetErrorCode(int32_t nCmd, const char* szConst, const char* szMethod, uint32_t* puiError);

    uint32_t m_uiGUIReqID;
    int32_t m_RealCMDOperationCode = 0;
    CKRSMsgContent* m_pRequest = nullptr;
    CKRSMsgContent* m_pResponse = nullptr;
};
