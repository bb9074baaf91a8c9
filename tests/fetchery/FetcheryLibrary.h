/*
 * Turns a shared library's exported functions into a typed table that tests call through. The
 * first call to Get loads the library, then Bind looks up one export for each function pointer,
 * and later calls hand back the same filled object. The pointer types come from the prototypes in
 * FetcheryApi.h, while the addresses come from name strings at run time, so the test binary has no
 * link-time need for the library. A failed load or lookup becomes a googletest failure in
 * whichever test is running at that moment. Callers reach a function only through Get, because its
 * pointer is null until then.
 */
#pragma once
// Fetchery bound the way the program binds it: dlopen(RTLD_NOW | RTLD_LOCAL)
// and one table of functions. Loaded once for the life of the test process:
// the library's log writer lives as long as the process by design. The test
// target defines FETCHERY_SO_PATH.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "FetcheryApi.h"

namespace qvtest {

// The table is plain data: every pointer starts null and Get fills it in. Adding an export takes
// two edits, a field here and a matching Bind line in Get; with the field alone the code compiles,
// but the pointer stays null and calling it is undefined. There is no destructor, so the end of
// the object does not unload the library and leaves the stored addresses valid.
struct FetcheryLibrary {
    // Doubles as the loaded flag: Get does its work only while this is null. Test code can check
    // it before calling through the table, as the download fixture does in its SetUp.
    void* pHandle = nullptr;
    // decltype does not evaluate its operand, so naming the function here makes no reference to
    // its symbol and nothing has to be linked. The field takes the exact signature from the
    // header, so a changed prototype shows up as a compile error at callers that no longer fit.
    decltype(&GuiInitService) InitService = nullptr;
    decltype(&GuiStartService) StartService = nullptr;
    // The download fixture calls this and then CleanupService after each test, while the library
    // itself stays loaded. Globals inside the library therefore carry over from one test to the
    // next within a process.
    decltype(&GuiStopService) StopService = nullptr;
    decltype(&GuiCleanupService) CleanupService = nullptr;
    // The fixture polls this with a zeroed event struct and its size. GUIFETCH_OUTPUTQUEUE in the
    // struct's nReturnCode is its cue to sleep 10 ms and ask again; other results are examined by
    // their uiEventCode.
    decltype(&GuiResponse) Response = nullptr;
    decltype(&GuiNewTask) NewTask = nullptr;
    decltype(&GuiNewAndStartTask) NewAndStartTask = nullptr;
    decltype(&GuiStartTask) StartTask = nullptr;
    decltype(&GuiStopTask) StopTask = nullptr;
    // A return of 0 is not taken as the end of the deletion: the fixture goes on polling Response
    // until ET_DELETE_TASK_RSP arrives with the same uiGUITaskID. Profiles it still needs are read
    // before this call.
    decltype(&GuiDeleteTask) DeleteTask = nullptr;
    decltype(&GuiStopAndDeleteTask) StopAndDeleteTask = nullptr;
    // The task is addressed by three values, nTaskID, uiTaskSeq and the caller's own uiGUITaskID.
    // The fixture learns the first two from the creation events, so it has to have seen such an
    // event before it can ask for a profile.
    decltype(&GuiGetTaskBasicProfile) GetBasic = nullptr;
    decltype(&GuiGetURLSubtaskProfile) GetURL = nullptr;
    decltype(&GuiGetTRNSubtaskProfile) GetTRN = nullptr;
    decltype(&GuiGetTaskProgressInfo) GetProgress = nullptr;
    decltype(&GuiGetTaskProxyInfo) GetProxy = nullptr;
    decltype(&GuiDeleteTemporaryFile) DeleteTemporaryFile = nullptr;
    // The metadata-server family, by export name without "krs_".
    struct KRS {
        // The leading :: takes each prototype from the global namespace, where FetcheryApi.h is
        // included, although this struct sits inside qvtest. The group has no handle of its own:
        // the outer struct's Bind fills these fields through the one pHandle.
        decltype(&::krs_SvrIsConnected) SvrIsConnected = nullptr;
        decltype(&::krs_CreateMsgInstance) CreateMsgInstance = nullptr;
        decltype(&::krs_DestroyMsgInstance) DestroyMsgInstance = nullptr;
        decltype(&::krs_SendMsg) SendMsg = nullptr;
        decltype(&::krs_RegisterMIInfo_Init) RegisterMIInfo_Init = nullptr;
        decltype(&::krs_RegisterMIInfo_AddProp) RegisterMIInfo_AddProp = nullptr;
        decltype(&::krs_RegisterMIInfo_AddDPInfo) RegisterMIInfo_AddDPInfo = nullptr;
        decltype(&::krs_RegisterMIInfo_Rsp_GetErrorCode) RegisterMIInfo_Rsp_GetErrorCode = nullptr;
        decltype(&::krs_QueryMIPropInfo_Init) QueryMIPropInfo_Init = nullptr;
        decltype(&::krs_QueryMIPropInfo_AddProp) QueryMIPropInfo_AddProp = nullptr;
        decltype(&::krs_QueryMIPropInfo_Rsp_GetErrorCode) QueryMIPropInfo_Rsp_GetErrorCode = nullptr;
        decltype(&::krs_QueryMIPropInfo_Rsp_GetPropValue) QueryMIPropInfo_Rsp_GetPropValue = nullptr;
        decltype(&::krs_QueryMIDPInfo_Init) QueryMIDPInfo_Init = nullptr;
        decltype(&::krs_QueryMIDPInfo_Rsp_GetErrorCode) QueryMIDPInfo_Rsp_GetErrorCode = nullptr;
        decltype(&::krs_QueryMIDPInfo_Rsp_GetDPInfoCount) QueryMIDPInfo_Rsp_GetDPInfoCount = nullptr;
        decltype(&::krs_QueryMIDPInfo_Rsp_GetDPInfo) QueryMIDPInfo_Rsp_GetDPInfo = nullptr;
        decltype(&::krs_QuerySubGuideCat_Init) QuerySubGuideCat_Init = nullptr;
        decltype(&::krs_QuerySubGuideCat_SetLastUpdateTime) QuerySubGuideCat_SetLastUpdateTime = nullptr;
        decltype(&::krs_QuerySubGuideCat_Rsp_GetErrorCode) QuerySubGuideCat_Rsp_GetErrorCode = nullptr;
        decltype(&::krs_QuerySubGuideCat_Rsp_GetLastUpdateTime) QuerySubGuideCat_Rsp_GetLastUpdateTime = nullptr;
        decltype(&::krs_QuerySubGuideCat_Rsp_GetSubCatCount) QuerySubGuideCat_Rsp_GetSubCatCount = nullptr;
        decltype(&::krs_QuerySubGuideCat_Rsp_GetNextOrderIndex) QuerySubGuideCat_Rsp_GetNextOrderIndex = nullptr;
        decltype(&::krs_QuerySubGuideCat_Rsp_GetSubCatChildType) QuerySubGuideCat_Rsp_GetSubCatChildType = nullptr;
        decltype(&::krs_QuerySubGuideCat_Rsp_GetSubCatOrderIndex) QuerySubGuideCat_Rsp_GetSubCatOrderIndex = nullptr;
        decltype(&::krs_QuerySubGuideCat_Rsp_GetSubCatName) QuerySubGuideCat_Rsp_GetSubCatName = nullptr;
        decltype(&::krs_ModifySubGuideCat_Init) ModifySubGuideCat_Init = nullptr;
        decltype(&::krs_ModifySubGuideCat_AddActionItem) ModifySubGuideCat_AddActionItem = nullptr;
        decltype(&::krs_ModifySubGuideCat_Rsp_GetErrorCode) ModifySubGuideCat_Rsp_GetErrorCode = nullptr;
        decltype(&::krs_QuerySubMetaInfo_Init) QuerySubMetaInfo_Init = nullptr;
        decltype(&::krs_QuerySubMetaInfo_SetLastUpdateTime) QuerySubMetaInfo_SetLastUpdateTime = nullptr;
        decltype(&::krs_QuerySubMetaInfo_AddProp) QuerySubMetaInfo_AddProp = nullptr;
        decltype(&::krs_QuerySubMetaInfo_Rsp_GetErrorCode) QuerySubMetaInfo_Rsp_GetErrorCode = nullptr;
        decltype(&::krs_QuerySubMetaInfo_Rsp_GetLastUpdateTime) QuerySubMetaInfo_Rsp_GetLastUpdateTime = nullptr;
        decltype(&::krs_QuerySubMetaInfo_Rsp_GetSubMICount) QuerySubMetaInfo_Rsp_GetSubMICount = nullptr;
        decltype(&::krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex) QuerySubMetaInfo_Rsp_GetNextOrderIndex = nullptr;
        decltype(&::krs_QuerySubMetaInfo_Rsp_GetMIKeyInfo) QuerySubMetaInfo_Rsp_GetMIKeyInfo = nullptr;
        decltype(&::krs_QuerySubMetaInfo_Rsp_GetMIOrderIndex) QuerySubMetaInfo_Rsp_GetMIOrderIndex = nullptr;
        decltype(&::krs_QuerySubMetaInfo_Rsp_GetMIPropValue) QuerySubMetaInfo_Rsp_GetMIPropValue = nullptr;
        decltype(&::krs_ModifySubMetaInfo_Init) ModifySubMetaInfo_Init = nullptr;
        decltype(&::krs_ModifySubMetaInfo_AddActionItem) ModifySubMetaInfo_AddActionItem = nullptr;
        decltype(&::krs_ModifySubMetaInfo_AddActionItemProp) ModifySubMetaInfo_AddActionItemProp = nullptr;
        decltype(&::krs_ModifySubMetaInfo_Rsp_GetErrorCode) ModifySubMetaInfo_Rsp_GetErrorCode = nullptr;
        decltype(&::krs_QuerySubSysCat_Init) QuerySubSysCat_Init = nullptr;
        decltype(&::krs_QuerySubSysCat_SetLastUpdateTime) QuerySubSysCat_SetLastUpdateTime = nullptr;
        decltype(&::krs_QuerySubSysCat_Rsp_GetErrorCode) QuerySubSysCat_Rsp_GetErrorCode = nullptr;
        decltype(&::krs_QuerySubSysCat_Rsp_GetLastUpdateTime) QuerySubSysCat_Rsp_GetLastUpdateTime = nullptr;
        decltype(&::krs_QuerySubSysCat_Rsp_GetSubCatCount) QuerySubSysCat_Rsp_GetSubCatCount = nullptr;
        decltype(&::krs_QuerySubSysCat_Rsp_GetNextOrderIndex) QuerySubSysCat_Rsp_GetNextOrderIndex = nullptr;
        decltype(&::krs_QuerySubSysCat_Rsp_GetSubCatChildType) QuerySubSysCat_Rsp_GetSubCatChildType = nullptr;
        decltype(&::krs_QuerySubSysCat_Rsp_GetSubCatOrderIndex) QuerySubSysCat_Rsp_GetSubCatOrderIndex = nullptr;
        decltype(&::krs_QuerySubSysCat_Rsp_GetSubCatName) QuerySubSysCat_Rsp_GetSubCatName = nullptr;
        decltype(&::krs_ADRReport_Init) ADRReport_Init = nullptr;
        decltype(&::krs_ADRReport_Rsp_GetErrorCode) ADRReport_Rsp_GetErrorCode = nullptr;
    } krs;
    // From here on, several field names differ from their exports by more than a prefix, for
    // example Sha1Of for CalculateSHA and WriteLog for Log2File. The Bind lines in Get are the
    // place to look up which export a field stands for.
    decltype(&FuncParseURL) ParseURL = nullptr;
    decltype(&FuncBuildURL) BuildURL = nullptr;
    decltype(&CalculateSHA) Sha1Of = nullptr;
    decltype(&tapi_GetCookie) GetCookie = nullptr;
    decltype(&NeedLog2File) NeedLog = nullptr;
    decltype(&Log2File) WriteLog = nullptr;
    decltype(&SetLogLevel) SetLevel = nullptr;
    decltype(&GetClientVersion) ClientVersion = nullptr;
    decltype(&GuiAppDefinedMsgReq) AppDefinedMsgReq = nullptr;
    decltype(&GuiBuildAppDefinedDGMsg) BuildAppDefinedDGMsg = nullptr;
    decltype(&GuiWriteAddedInfoToSeedFile) WriteAddedInfo = nullptr;
    decltype(&GuiReadAddedInfoFromSeedFile) ReadAddedInfo = nullptr;
    decltype(&GuiOpenFinishedSeedFileEnum) OpenFinishedSeedEnum = nullptr;
    decltype(&GuiFindFinishedSeedFileInfo) FindFinishedSeed = nullptr;
    decltype(&GuiCloseFinishedSeedFileEnum) CloseFinishedSeedEnum = nullptr;
    decltype(&GuiDeleteSeedFile) DeleteSeedFile = nullptr;

    // T is deduced from the field passed in, so one template serves every signature, including the
    // fields of the nested krs group. Neither the compiler nor dlsym can tell whether the string
    // belongs to that field: two swapped names would still bind without an error and call the
    // wrong function, so field and name must be kept as a pair.
    template <typename T>
    void Bind(T& fn, const char* szName) {
        // dlsym returns a void*, and POSIX platforms allow its conversion to a function pointer.
        // The lookup is by the exact symbol name, so the string must match the library's exported,
        // unmangled name. pHandle must already be set.
        fn = reinterpret_cast<T>(dlsym(pHandle, szName));
        // EXPECT rather than ASSERT lets the remaining lookups go on, so a single run lists all
        // the missing exports, each with its name. The field of a missing export stays null.
        EXPECT_NE(fn, nullptr) << szName;
    }

    // Defined inside the class, so it is implicitly inline, and all the test sources that include
    // this header share one table. It returns a reference to that table, so callers see the same
    // pointers without copying them.
    static FetcheryLibrary& Get() {
        static FetcheryLibrary lib;
        // After a successful load this returns at once, even if some lookups failed, so a missing
        // export is reported only in the first test that gets here. After a failed load the handle
        // is still null, so the next call tries again and reports the failure again.
        if (lib.pHandle != nullptr) return lib;
        // RTLD_NOW resolves the library's own undefined symbols during this call, so an unmet
        // dependency fails here with a message instead of in the middle of a test. RTLD_LOCAL
        // keeps its exports out of the global symbol scope, which is why the lookups go through
        // pHandle.
        lib.pHandle = dlopen(FETCHERY_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        // The streamed message is evaluated only when the check fails, so dlerror is read right
        // after the dlopen that set it.
        EXPECT_NE(lib.pHandle, nullptr) << dlerror();
        // EXPECT does not leave the function, so this return is needed. On glibc a null handle
        // equals RTLD_DEFAULT, and dlsym would then search the process's global scope instead of
        // the library.
        if (lib.pHandle == nullptr) return lib;
        // The binds can stand in any order, since each reads pHandle and writes just its own
        // field; they must only come after the dlopen.
        lib.Bind(lib.InitService, "GuiInitService");
        lib.Bind(lib.StartService, "GuiStartService");
        lib.Bind(lib.StopService, "GuiStopService");
        lib.Bind(lib.CleanupService, "GuiCleanupService");
        lib.Bind(lib.Response, "GuiResponse");
        lib.Bind(lib.NewTask, "GuiNewTask");
        lib.Bind(lib.NewAndStartTask, "GuiNewAndStartTask");
        lib.Bind(lib.StartTask, "GuiStartTask");
        lib.Bind(lib.StopTask, "GuiStopTask");
        lib.Bind(lib.DeleteTask, "GuiDeleteTask");
        lib.Bind(lib.StopAndDeleteTask, "GuiStopAndDeleteTask");
        lib.Bind(lib.GetBasic, "GuiGetTaskBasicProfile");
        lib.Bind(lib.GetURL, "GuiGetURLSubtaskProfile");
        lib.Bind(lib.GetTRN, "GuiGetTRNSubtaskProfile");
        lib.Bind(lib.GetProgress, "GuiGetTaskProgressInfo");
        lib.Bind(lib.GetProxy, "GuiGetTaskProxyInfo");
        lib.Bind(lib.DeleteTemporaryFile, "GuiDeleteTemporaryFile");
        // Fields of this group drop the krs_ prefix, but the string needs it: krs.SendMsg is
        // looked up as "krs_SendMsg".
        lib.Bind(lib.krs.SvrIsConnected, "krs_SvrIsConnected");
        lib.Bind(lib.krs.CreateMsgInstance, "krs_CreateMsgInstance");
        lib.Bind(lib.krs.DestroyMsgInstance, "krs_DestroyMsgInstance");
        lib.Bind(lib.krs.SendMsg, "krs_SendMsg");
        lib.Bind(lib.krs.RegisterMIInfo_Init, "krs_RegisterMIInfo_Init");
        lib.Bind(lib.krs.RegisterMIInfo_AddProp, "krs_RegisterMIInfo_AddProp");
        lib.Bind(lib.krs.RegisterMIInfo_AddDPInfo, "krs_RegisterMIInfo_AddDPInfo");
        lib.Bind(lib.krs.RegisterMIInfo_Rsp_GetErrorCode, "krs_RegisterMIInfo_Rsp_GetErrorCode");
        lib.Bind(lib.krs.QueryMIPropInfo_Init, "krs_QueryMIPropInfo_Init");
        lib.Bind(lib.krs.QueryMIPropInfo_AddProp, "krs_QueryMIPropInfo_AddProp");
        lib.Bind(lib.krs.QueryMIPropInfo_Rsp_GetErrorCode, "krs_QueryMIPropInfo_Rsp_GetErrorCode");
        lib.Bind(lib.krs.QueryMIPropInfo_Rsp_GetPropValue, "krs_QueryMIPropInfo_Rsp_GetPropValue");
        lib.Bind(lib.krs.QueryMIDPInfo_Init, "krs_QueryMIDPInfo_Init");
        lib.Bind(lib.krs.QueryMIDPInfo_Rsp_GetErrorCode, "krs_QueryMIDPInfo_Rsp_GetErrorCode");
        lib.Bind(lib.krs.QueryMIDPInfo_Rsp_GetDPInfoCount, "krs_QueryMIDPInfo_Rsp_GetDPInfoCount");
        lib.Bind(lib.krs.QueryMIDPInfo_Rsp_GetDPInfo, "krs_QueryMIDPInfo_Rsp_GetDPInfo");
        lib.Bind(lib.krs.QuerySubGuideCat_Init, "krs_QuerySubGuideCat_Init");
        lib.Bind(lib.krs.QuerySubGuideCat_SetLastUpdateTime, "krs_QuerySubGuideCat_SetLastUpdateTime");
        lib.Bind(lib.krs.QuerySubGuideCat_Rsp_GetErrorCode, "krs_QuerySubGuideCat_Rsp_GetErrorCode");
        lib.Bind(lib.krs.QuerySubGuideCat_Rsp_GetLastUpdateTime, "krs_QuerySubGuideCat_Rsp_GetLastUpdateTime");
        lib.Bind(lib.krs.QuerySubGuideCat_Rsp_GetSubCatCount, "krs_QuerySubGuideCat_Rsp_GetSubCatCount");
        lib.Bind(lib.krs.QuerySubGuideCat_Rsp_GetNextOrderIndex, "krs_QuerySubGuideCat_Rsp_GetNextOrderIndex");
        lib.Bind(lib.krs.QuerySubGuideCat_Rsp_GetSubCatChildType, "krs_QuerySubGuideCat_Rsp_GetSubCatChildType");
        lib.Bind(lib.krs.QuerySubGuideCat_Rsp_GetSubCatOrderIndex, "krs_QuerySubGuideCat_Rsp_GetSubCatOrderIndex");
        lib.Bind(lib.krs.QuerySubGuideCat_Rsp_GetSubCatName, "krs_QuerySubGuideCat_Rsp_GetSubCatName");
        lib.Bind(lib.krs.ModifySubGuideCat_Init, "krs_ModifySubGuideCat_Init");
        lib.Bind(lib.krs.ModifySubGuideCat_AddActionItem, "krs_ModifySubGuideCat_AddActionItem");
        lib.Bind(lib.krs.ModifySubGuideCat_Rsp_GetErrorCode, "krs_ModifySubGuideCat_Rsp_GetErrorCode");
        lib.Bind(lib.krs.QuerySubMetaInfo_Init, "krs_QuerySubMetaInfo_Init");
        lib.Bind(lib.krs.QuerySubMetaInfo_SetLastUpdateTime, "krs_QuerySubMetaInfo_SetLastUpdateTime");
        lib.Bind(lib.krs.QuerySubMetaInfo_AddProp, "krs_QuerySubMetaInfo_AddProp");
        lib.Bind(lib.krs.QuerySubMetaInfo_Rsp_GetErrorCode, "krs_QuerySubMetaInfo_Rsp_GetErrorCode");
        lib.Bind(lib.krs.QuerySubMetaInfo_Rsp_GetLastUpdateTime, "krs_QuerySubMetaInfo_Rsp_GetLastUpdateTime");
        lib.Bind(lib.krs.QuerySubMetaInfo_Rsp_GetSubMICount, "krs_QuerySubMetaInfo_Rsp_GetSubMICount");
        lib.Bind(lib.krs.QuerySubMetaInfo_Rsp_GetNextOrderIndex, "krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex");
        lib.Bind(lib.krs.QuerySubMetaInfo_Rsp_GetMIKeyInfo, "krs_QuerySubMetaInfo_Rsp_GetMIKeyInfo");
        lib.Bind(lib.krs.QuerySubMetaInfo_Rsp_GetMIOrderIndex, "krs_QuerySubMetaInfo_Rsp_GetMIOrderIndex");
        lib.Bind(lib.krs.QuerySubMetaInfo_Rsp_GetMIPropValue, "krs_QuerySubMetaInfo_Rsp_GetMIPropValue");
        lib.Bind(lib.krs.ModifySubMetaInfo_Init, "krs_ModifySubMetaInfo_Init");
        lib.Bind(lib.krs.ModifySubMetaInfo_AddActionItem, "krs_ModifySubMetaInfo_AddActionItem");
        lib.Bind(lib.krs.ModifySubMetaInfo_AddActionItemProp, "krs_ModifySubMetaInfo_AddActionItemProp");
        lib.Bind(lib.krs.ModifySubMetaInfo_Rsp_GetErrorCode, "krs_ModifySubMetaInfo_Rsp_GetErrorCode");
        lib.Bind(lib.krs.QuerySubSysCat_Init, "krs_QuerySubSysCat_Init");
        lib.Bind(lib.krs.QuerySubSysCat_SetLastUpdateTime, "krs_QuerySubSysCat_SetLastUpdateTime");
        lib.Bind(lib.krs.QuerySubSysCat_Rsp_GetErrorCode, "krs_QuerySubSysCat_Rsp_GetErrorCode");
        lib.Bind(lib.krs.QuerySubSysCat_Rsp_GetLastUpdateTime, "krs_QuerySubSysCat_Rsp_GetLastUpdateTime");
        lib.Bind(lib.krs.QuerySubSysCat_Rsp_GetSubCatCount, "krs_QuerySubSysCat_Rsp_GetSubCatCount");
        lib.Bind(lib.krs.QuerySubSysCat_Rsp_GetNextOrderIndex, "krs_QuerySubSysCat_Rsp_GetNextOrderIndex");
        lib.Bind(lib.krs.QuerySubSysCat_Rsp_GetSubCatChildType, "krs_QuerySubSysCat_Rsp_GetSubCatChildType");
        lib.Bind(lib.krs.QuerySubSysCat_Rsp_GetSubCatOrderIndex, "krs_QuerySubSysCat_Rsp_GetSubCatOrderIndex");
        lib.Bind(lib.krs.QuerySubSysCat_Rsp_GetSubCatName, "krs_QuerySubSysCat_Rsp_GetSubCatName");
        lib.Bind(lib.krs.ADRReport_Init, "krs_ADRReport_Init");
        lib.Bind(lib.krs.ADRReport_Rsp_GetErrorCode, "krs_ADRReport_Rsp_GetErrorCode");
        lib.Bind(lib.ParseURL, "FuncParseURL");
        lib.Bind(lib.BuildURL, "FuncBuildURL");
        lib.Bind(lib.Sha1Of, "CalculateSHA");
        lib.Bind(lib.GetCookie, "tapi_GetCookie");
        lib.Bind(lib.NeedLog, "NeedLog2File");
        lib.Bind(lib.WriteLog, "Log2File");
        lib.Bind(lib.SetLevel, "SetLogLevel");
        lib.Bind(lib.ClientVersion, "GetClientVersion");
        lib.Bind(lib.AppDefinedMsgReq, "GuiAppDefinedMsgReq");
        lib.Bind(lib.BuildAppDefinedDGMsg, "GuiBuildAppDefinedDGMsg");
        lib.Bind(lib.WriteAddedInfo, "GuiWriteAddedInfoToSeedFile");
        lib.Bind(lib.ReadAddedInfo, "GuiReadAddedInfoFromSeedFile");
        lib.Bind(lib.OpenFinishedSeedEnum, "GuiOpenFinishedSeedFileEnum");
        lib.Bind(lib.FindFinishedSeed, "GuiFindFinishedSeedFileInfo");
        lib.Bind(lib.CloseFinishedSeedEnum, "GuiCloseFinishedSeedFileEnum");
        lib.Bind(lib.DeleteSeedFile, "GuiDeleteSeedFile");
        // Reached with the handle set, whether or not every lookup succeeded. A non-null pHandle
        // therefore means the library is loaded, not that each pointer is usable.
        return lib;
    }
};

}  // namespace qvtest
