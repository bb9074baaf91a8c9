/*
 * Holds two lists of bare names and produces no code itself: a user passes a one-argument macro as
 * X and gets one expansion per name. A macro that turns name into "qvfetchery::name* name;" would
 * make the entry tlv_Init a function pointer called tlv_Init, which is the spelling TTLVMessage
 * calls through its table. Each name here has an alias of the same spelling in
 * EngineExportTypes.h, in qvfetchery for the first list and in qvsiftery for the second. An export
 * added or renamed here therefore needs the same change there, or an expansion that uses the alias
 * does not compile.
 */
#pragma once
// The exports the program binds, as X-macro lists: X(name) once per export.
// Every name must be present in its library or the program does not start.

#define QV_FETCHERY_EXPORTS(X)                                                                     \
    X(GuiInitService) X(GuiStartService) X(GuiStopService) X(GuiCleanupService)                    \
    X(VerifyServiceProviderCfg) X(VerifyTaskBasicProfile) X(VerifyURLSubtaskProfile)               \
    X(VerifyTRNSubtaskProfile) X(VerifyTaskProgressInfo) X(VerifyProxyProfileInfo)                 \
    X(VerifyUpgradeInfo)                                                                           \
    X(GuiNewTask) X(GuiStartTask) X(GuiStopTask) X(GuiDeleteTask) X(GuiDeleteTemporaryFile)        \
    X(GuiDeleteSeedFile)                                                                           \
    X(GuiGetTaskBasicProfile) X(GuiGetURLSubtaskProfile) X(GuiGetTRNSubtaskProfile)                \
    X(GuiGetTaskProgressInfo) X(GuiGetUpgradeInfo)                                                 \
    X(GuiResponse)                                                                                 \
    X(GuiAppDefinedMsgReq) X(GuiBuildAppDefinedDGMsg)                                              \
    X(FuncParseURL)                                                                                \
    X(NeedLog2File) X(Log2File)                                                                    \
    X(tlv_CreateInstance) X(tlv_DestroyInstance) X(tlv_Init) X(tlv_GetLength)                      \
    X(tlv_SetTagStrValue) X(tlv_SetTagUIntValue)                                                   \
    X(krs_CreateMsgInstance) X(krs_DestroyMsgInstance) X(krs_SendMsg) X(krs_SvrIsConnected)        \
    X(krs_RegisterMIInfo_Init) X(krs_RegisterMIInfo_AddProp) X(krs_RegisterMIInfo_AddDPInfo)       \
    X(krs_QuerySubGuideCat_Init) X(krs_QuerySubGuideCat_SetLastUpdateTime)                         \
    X(krs_QuerySubGuideCat_Rsp_GetErrorCode) X(krs_QuerySubGuideCat_Rsp_GetNextOrderIndex)         \
    X(krs_QuerySubGuideCat_Rsp_GetSubCatCount) X(krs_QuerySubGuideCat_Rsp_GetSubCatName)           \
    X(krs_QuerySubGuideCat_Rsp_GetSubCatOrderIndex)                                                \
    X(krs_QuerySubGuideCat_Rsp_GetSubCatChildType)                                                 \
    X(krs_QuerySubGuideCat_Rsp_GetLastUpdateTime)                                                  \
    X(krs_ModifySubGuideCat_Init) X(krs_ModifySubGuideCat_AddActionItem)                           \
    X(krs_QuerySubMetaInfo_Init) X(krs_QuerySubMetaInfo_AddProp)                                   \
    X(krs_QuerySubMetaInfo_SetLastUpdateTime) X(krs_QuerySubMetaInfo_Rsp_GetErrorCode)             \
    X(krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex) X(krs_QuerySubMetaInfo_Rsp_GetSubMICount)        \
    X(krs_QuerySubMetaInfo_Rsp_GetMIPropValue) X(krs_QuerySubMetaInfo_Rsp_GetMIKeyInfo)            \
    X(krs_QuerySubMetaInfo_Rsp_GetMIOrderIndex) X(krs_QuerySubMetaInfo_Rsp_GetLastUpdateTime)      \
    X(krs_ModifySubMetaInfo_Init) X(krs_ModifySubMetaInfo_AddActionItem)                           \
    X(krs_ModifySubMetaInfo_AddActionItemProp)                                                     \
    X(krs_QueryMIPropInfo_Init) X(krs_QueryMIPropInfo_AddProp)                                     \
    X(krs_QueryMIPropInfo_Rsp_GetErrorCode) X(krs_QueryMIPropInfo_Rsp_GetPropValue)                \
    X(krs_QueryMIDPInfo_Init) X(krs_QueryMIDPInfo_Rsp_GetErrorCode)                                \
    X(krs_QueryMIDPInfo_Rsp_GetDPInfoCount) X(krs_QueryMIDPInfo_Rsp_GetDPInfo)                     \
    X(krs_QuerySubSysCat_Init) X(krs_QuerySubSysCat_SetLastUpdateTime)                             \
    X(krs_QuerySubSysCat_Rsp_GetErrorCode) X(krs_QuerySubSysCat_Rsp_GetNextOrderIndex)             \
    X(krs_QuerySubSysCat_Rsp_GetSubCatCount) X(krs_QuerySubSysCat_Rsp_GetSubCatName)               \
    X(krs_QuerySubSysCat_Rsp_GetSubCatOrderIndex) X(krs_QuerySubSysCat_Rsp_GetSubCatChildType)     \
    X(krs_QuerySubSysCat_Rsp_GetLastUpdateTime)                                                    \
    X(krs_ADRReport_Init)

// Nine names, GuiInitService, GuiResponse and VerifyTaskBasicProfile among them, also stand in the
// Fetchery list. The two lists therefore need separate structs or namespaces when they are
// expanded into declarations: in one struct the same member would be declared twice. Only spaces
// separate the entries, so the macro passed as X has to bring its own semicolon or comma. Each
// line but the last ends in a backslash. A line without one ends the list there, and a // comment
// inside would swallow the names after it, because lines are joined before comments are removed.
#define QV_SIFTERY_EXPORTS(X)                                                                      \
    X(GuiInitService) X(GuiStartService) X(GuiStopService) X(GuiCleanupService)                    \
    X(GuiNewAndStartTask) X(GuiResponse) X(GuiTaskCreateRootNode) X(GuiTaskDoActionNode)           \
    X(GuiTaskGetNodeInfo) X(GuiTaskGetNodeInfoVarByName) X(GuiTaskManualCreateNode)                \
    X(GuiTaskManualDestroyNode) X(GuiTaskManualDestroyAllChildNode) X(GuiTaskLockSiteInfo)         \
    X(GuiTaskUnLockSiteInfo) X(GuiTaskSetDynamicNodeCfgInfo) X(GuiSGGetSiteIdentifyFromPsrFile)    \
    X(GuiURLCheckHealth) X(CalculateSHA) X(abcd) X(VerifyServiceProviderCfg)                       \
    X(VerifyTaskBasicProfile) X(VerifyTaskProgressInfo) X(VerifyDirectSubtaskProfile)              \
    X(VerifyDynamicNodeConfigInfo) X(VerifyRuntimeNodeInfo) X(VerifyProxyProfileInfo)
