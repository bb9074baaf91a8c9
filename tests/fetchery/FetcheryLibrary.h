#pragma once
// Fetchery bound the way the program binds it: dlopen(RTLD_NOW | RTLD_LOCAL)
// and one table of functions. Loaded once for the life of the test process:
// the library's log writer lives as long as the process by design. The test
// target defines FETCHERY_SO_PATH.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "FetcheryApi.h"

namespace qvtest {

struct FetcheryLibrary {
    void* pHandle = nullptr;
    decltype(&GuiInitService) InitService = nullptr;
    decltype(&GuiStartService) StartService = nullptr;
    decltype(&GuiStopService) StopService = nullptr;
    decltype(&GuiCleanupService) CleanupService = nullptr;
    decltype(&GuiResponse) Response = nullptr;
    decltype(&GuiNewTask) NewTask = nullptr;
    decltype(&GuiNewAndStartTask) NewAndStartTask = nullptr;
    decltype(&GuiStartTask) StartTask = nullptr;
    decltype(&GuiStopTask) StopTask = nullptr;
    decltype(&GuiDeleteTask) DeleteTask = nullptr;
    decltype(&GuiStopAndDeleteTask) StopAndDeleteTask = nullptr;
    decltype(&GuiGetTaskBasicProfile) GetBasic = nullptr;
    decltype(&GuiGetURLSubtaskProfile) GetURL = nullptr;
    decltype(&GuiGetTRNSubtaskProfile) GetTRN = nullptr;
    decltype(&GuiGetTaskProgressInfo) GetProgress = nullptr;
    decltype(&GuiGetTaskProxyInfo) GetProxy = nullptr;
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

    template <typename T>
    void Bind(T& fn, const char* szName) {
        fn = reinterpret_cast<T>(dlsym(pHandle, szName));
        EXPECT_NE(fn, nullptr) << szName;
    }

    static FetcheryLibrary& Get() {
        static FetcheryLibrary lib;
        if (lib.pHandle != nullptr) return lib;
        lib.pHandle = dlopen(FETCHERY_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(lib.pHandle, nullptr) << dlerror();
        if (lib.pHandle == nullptr) return lib;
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
        return lib;
    }
};

}  // namespace qvtest
