#pragma once
// Function types of every export the program binds, one alias per export
// name: `qvfetchery::GuiNewTask` is the type of Fetchery's GuiNewTask,
// `qvsiftery::GuiNewTask` that of Siftery's. Where a library's header
// declares the export, the type is taken from it; the rest follow the
// libraries' documented signatures.

#include <cstdint>

#include "FetcheryApi.h"
#include "TlvExports.h"

#define SIFTERY_API_NO_PROTOTYPES
#include "SifteryApi.h"

namespace qvfetchery {

using GuiInitService = decltype(::GuiInitService);
using GuiStartService = decltype(::GuiStartService);
using GuiStopService = decltype(::GuiStopService);
using GuiCleanupService = decltype(::GuiCleanupService);
using VerifyServiceProviderCfg = decltype(::VerifyServiceProviderCfg);
using VerifyTaskBasicProfile = decltype(::VerifyTaskBasicProfile);
using VerifyURLSubtaskProfile = decltype(::VerifyURLSubtaskProfile);
using VerifyTRNSubtaskProfile = decltype(::VerifyTRNSubtaskProfile);
using VerifyTaskProgressInfo = decltype(::VerifyTaskProgressInfo);
using VerifyProxyProfileInfo = decltype(::VerifyProxyProfileInfo);
using VerifyUpgradeInfo = decltype(::VerifyUpgradeInfo);
using GuiNewTask = decltype(::GuiNewTask);
using GuiStartTask = decltype(::GuiStartTask);
using GuiStopTask = decltype(::GuiStopTask);
using GuiDeleteTask = decltype(::GuiDeleteTask);
using GuiDeleteTemporaryFile = decltype(::GuiDeleteTemporaryFile);
using GuiDeleteSeedFile = int32_t(const char* sURL);
using GuiGetTaskBasicProfile = decltype(::GuiGetTaskBasicProfile);
using GuiGetURLSubtaskProfile = decltype(::GuiGetURLSubtaskProfile);
using GuiGetTRNSubtaskProfile = decltype(::GuiGetTRNSubtaskProfile);
using GuiGetTaskProgressInfo = decltype(::GuiGetTaskProgressInfo);
using GuiGetUpgradeInfo = decltype(::GuiGetUpgradeInfo);
using GuiResponse = decltype(::GuiResponse);
using GuiAppDefinedMsgReq = int32_t(const void* pMsg, uint32_t uiLength);
using GuiBuildAppDefinedDGMsg = int32_t(const void* pPayload, uint32_t uiPayloadLength,
                                        uint8_t* pOutBuf, uint32_t uiOutBufSize,
                                        uint32_t* puiOutLength);
using FuncParseURL = int32_t(const char* sURL, stURLParseInfo_t* pURLParseInfo,
                             uint32_t uiParseInfoSize);
using NeedLog2File = int32_t(int32_t nLevel);
using Log2File = int32_t(int32_t nLevel, const char* sText);
using tlv_CreateInstance = decltype(::tlv_CreateInstance);
using tlv_DestroyInstance = decltype(::tlv_DestroyInstance);
using tlv_Init = decltype(::tlv_Init);
using tlv_GetLength = decltype(::tlv_GetLength);
using tlv_SetTagStrValue = decltype(::tlv_SetTagStrValue);
using tlv_SetTagUIntValue = decltype(::tlv_SetTagUIntValue);

// Metadata-server message handles: the handle first; 0 or -1.
using krs_SvrIsConnected = int32_t();
using krs_CreateMsgInstance = void*(uint32_t uiGUIReqID);
using krs_DestroyMsgInstance = int32_t(void* pHandle);
using krs_SendMsg = int32_t(void* pHandle);

using KrsGetU32 = int32_t(void* pHandle, uint32_t* puiValue);
using KrsGetTwoU32 = int32_t(void* pHandle, uint32_t* puiFirst, uint32_t* puiSecond);
using KrsGetIndexedU32 = int32_t(void* pHandle, uint32_t uiIndex, uint32_t* puiValue);
using KrsGetIndexedText = int32_t(void* pHandle, uint32_t uiIndex, char* pBuffer, uint32_t uiSize);
using KrsSetU32 = int32_t(void* pHandle, uint32_t uiValue);
using KrsAddText = int32_t(void* pHandle, const char* pszText);
using KrsAddNameValue = int32_t(void* pHandle, const char* pszName, const char* pszValue);

using krs_RegisterMIInfo_Init = int32_t(void* pHandle, const uint8_t* pMetaInfoKey,
                                        uint32_t uiMetaInfoType);
using krs_RegisterMIInfo_AddProp = KrsAddNameValue;
using krs_RegisterMIInfo_AddDPInfo = int32_t(void* pHandle, const char* pszAttachFileName,
                                             uint32_t uiFileSize, const char* pszFileType,
                                             const char* pszFileURL);
using krs_QuerySubGuideCat_Init = int32_t(void* pHandle, const char* pszSourceSiteName,
                                          const char* pszCategoryName, uint32_t uiStartOrderIndex,
                                          uint32_t uiStartPage);
using krs_QuerySubGuideCat_SetLastUpdateTime = KrsSetU32;
using krs_QuerySubGuideCat_Rsp_GetErrorCode = KrsGetU32;
using krs_QuerySubGuideCat_Rsp_GetNextOrderIndex = KrsGetTwoU32;
using krs_QuerySubGuideCat_Rsp_GetSubCatCount = KrsGetU32;
using krs_QuerySubGuideCat_Rsp_GetSubCatName = KrsGetIndexedText;
using krs_QuerySubGuideCat_Rsp_GetSubCatOrderIndex = KrsGetIndexedU32;
using krs_QuerySubGuideCat_Rsp_GetSubCatChildType = KrsGetIndexedU32;
using krs_QuerySubGuideCat_Rsp_GetLastUpdateTime = KrsGetU32;
using krs_ModifySubGuideCat_Init = int32_t(void* pHandle, const char* pszSourceSiteName,
                                           const char* pszCategoryName);
using krs_ModifySubGuideCat_AddActionItem = int32_t(void* pHandle, uint32_t uiActionType,
                                                    uint32_t uiOrderIndex,
                                                    const char* pszCategoryName);
using krs_QuerySubMetaInfo_Init = int32_t(void* pHandle, uint32_t uiCategoryType,
                                          const char* pszSourceIdentify,
                                          const char* pszCategoryName, uint32_t uiStartOrderIndex,
                                          uint32_t uiStartPage);
using krs_QuerySubMetaInfo_AddProp = KrsAddText;
using krs_QuerySubMetaInfo_SetLastUpdateTime = KrsSetU32;
using krs_QuerySubMetaInfo_Rsp_GetErrorCode = KrsGetU32;
using krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex = KrsGetTwoU32;
using krs_QuerySubMetaInfo_Rsp_GetSubMICount = KrsGetU32;
using krs_QuerySubMetaInfo_Rsp_GetMIPropValue = int32_t(void* pHandle, uint32_t uiIndex,
                                                        const char* pszPropName, char* pBuffer,
                                                        uint32_t uiSize);
using krs_QuerySubMetaInfo_Rsp_GetMIKeyInfo = int32_t(void* pHandle, uint32_t uiIndex,
                                                      uint8_t* pMetaInfoKey);
using krs_QuerySubMetaInfo_Rsp_GetMIOrderIndex = KrsGetIndexedU32;
using krs_QuerySubMetaInfo_Rsp_GetLastUpdateTime = KrsGetU32;
using krs_ModifySubMetaInfo_Init = int32_t(void* pHandle, uint32_t uiCategoryType,
                                           const char* pszSourceIdentify,
                                           const char* pszCategoryName, uint32_t uiMetaInfoType);
using krs_ModifySubMetaInfo_AddActionItem = int32_t(void* pHandle, uint32_t uiActionType,
                                                    uint32_t uiOrderIndex,
                                                    const uint8_t* pMetaInfoKey,
                                                    uint32_t* puiItemIndex);
using krs_ModifySubMetaInfo_AddActionItemProp = int32_t(void* pHandle, uint32_t uiItemIndex,
                                                        const char* pszPropName,
                                                        const char* pszPropValue);
using krs_QueryMIPropInfo_Init = int32_t(void* pHandle, const uint8_t* pMetaInfoKey);
using krs_QueryMIPropInfo_AddProp = KrsAddText;
using krs_QueryMIPropInfo_Rsp_GetErrorCode = KrsGetU32;
// *puiSize: the buffer's size in, the value's length out.
using krs_QueryMIPropInfo_Rsp_GetPropValue = int32_t(void* pHandle, const char* pszPropName,
                                                     char* pBuffer, uint32_t* puiSize);
using krs_QueryMIDPInfo_Init = int32_t(void* pHandle, const uint8_t* pMetaInfoKey,
                                       const char* pszAttachFileName, uint32_t uiStartIndex);
using krs_QueryMIDPInfo_Rsp_GetErrorCode = KrsGetU32;
using krs_QueryMIDPInfo_Rsp_GetDPInfoCount = KrsGetTwoU32;
using krs_QueryMIDPInfo_Rsp_GetDPInfo = int32_t(void* pHandle, uint32_t uiIndex,
                                                uint32_t* puiFileSize, char* pFileType,
                                                uint32_t uiFileTypeSize, char* pFileURL,
                                                uint32_t uiFileURLSize);
using krs_QuerySubSysCat_Init = int32_t(void* pHandle, const char* pszCategoryName,
                                        uint32_t uiStartOrderIndex, uint32_t uiStartPage);
using krs_QuerySubSysCat_SetLastUpdateTime = KrsSetU32;
using krs_QuerySubSysCat_Rsp_GetErrorCode = KrsGetU32;
using krs_QuerySubSysCat_Rsp_GetNextOrderIndex = KrsGetTwoU32;
using krs_QuerySubSysCat_Rsp_GetSubCatCount = KrsGetU32;
using krs_QuerySubSysCat_Rsp_GetSubCatName = KrsGetIndexedText;
using krs_QuerySubSysCat_Rsp_GetSubCatOrderIndex = KrsGetIndexedU32;
using krs_QuerySubSysCat_Rsp_GetSubCatChildType = KrsGetIndexedU32;
using krs_QuerySubSysCat_Rsp_GetLastUpdateTime = KrsGetU32;
using krs_ADRReport_Init = KrsAddText;

}  // namespace qvfetchery

namespace qvsiftery {

using GuiInitService = siftery::FnGuiInitService;
using GuiStartService = siftery::FnGuiStartService;
using GuiStopService = siftery::FnGuiStopService;
using GuiCleanupService = siftery::FnGuiCleanupService;
using GuiNewAndStartTask = siftery::FnGuiNewTask;
using GuiResponse = siftery::FnGuiResponse;
using GuiTaskCreateRootNode = siftery::FnGuiTaskCommand;
using GuiTaskDoActionNode = siftery::FnGuiTaskNodeCommand;
using GuiTaskGetNodeInfo = siftery::FnGuiTaskGetNodeInfo;
using GuiTaskGetNodeInfoVarByName = siftery::FnGuiTaskGetNodeInfoVarByName;
using GuiTaskManualCreateNode = siftery::FnGuiTaskManualCreateNode;
using GuiTaskManualDestroyNode = siftery::FnGuiTaskNodeCommand;
using GuiTaskManualDestroyAllChildNode = siftery::FnGuiTaskNodeCommand;
using GuiTaskLockSiteInfo = siftery::FnGuiTaskCommand;
using GuiTaskUnLockSiteInfo = siftery::FnGuiTaskCommand;
using GuiTaskSetDynamicNodeCfgInfo = siftery::FnGuiTaskSetDynamicNodeCfgInfo;
using GuiSGGetSiteIdentifyFromPsrFile = siftery::FnGuiSGGetSiteIdentifyFromPsrFile;
using GuiURLCheckHealth = siftery::FnGuiURLCheckHealth;
using CalculateSHA = siftery::FnCalculateSHA;
using abcd = siftery::FnDecodeIniLine;
using VerifyServiceProviderCfg = siftery::FnVerify;
using VerifyTaskBasicProfile = siftery::FnVerify;
using VerifyTaskProgressInfo = siftery::FnVerify;
using VerifyDirectSubtaskProfile = siftery::FnVerify;
using VerifyDynamicNodeConfigInfo = siftery::FnVerify;
using VerifyRuntimeNodeInfo = siftery::FnVerify;
using VerifyProxyProfileInfo = siftery::FnVerify;

}  // namespace qvsiftery
