/*
 * Opens the shared library at SIFTERY_SO_PATH on the first call to Get() and fills a struct of
 * typed function pointers, finding each export by its name. Later calls return the same object, so
 * tests share one handle and one set of pointers, and nothing here closes the handle. A failed
 * open or lookup is recorded as a test failure but does not stop the caller, which must check
 * pHandle before calling through the table.
 */
#pragma once
// Siftery bound the way the program binds it: dlopen(RTLD_NOW | RTLD_LOCAL)
// and one table of functions. Loaded once for the life of the test process.
// The test target defines SIFTERY_SO_PATH. Fetchery's header may be included
// beside this one: Siftery's records live in namespace siftery and its
// functions are reached through the table only.

#include <dlfcn.h>

#include <gtest/gtest.h>

#ifndef SIFTERY_API_NO_PROTOTYPES
#define SIFTERY_API_NO_PROTOTYPES
#endif
#include "SifteryApi.h"

namespace qvtest {

// The pointer types come from Siftery's header, so the compiler checks the arguments of each call.
// The lookup itself compares names only: an export whose signature differs from the header's would
// still bind.
struct SifteryLibrary {
    void* pHandle = nullptr;
    siftery::FnGuiInitService* InitService = nullptr;
    siftery::FnGuiStartService* StartService = nullptr;
    siftery::FnGuiStopService* StopService = nullptr;
    siftery::FnGuiCleanupService* CleanupService = nullptr;
    siftery::FnGuiResponse* Response = nullptr;
    siftery::FnGuiNewTask* NewTask = nullptr;
    // Has the same type as NewTask, so the compiler would accept the two swapped; only the string
    // given in Get() tells them apart. The same holds for the other members that share a type.
    siftery::FnGuiNewTask* NewAndStartTask = nullptr;
    siftery::FnGuiTaskCommand* StartTask = nullptr;
    siftery::FnGuiTaskCommand* StopTask = nullptr;
    siftery::FnGuiDeleteTask* DeleteTask = nullptr;
    siftery::FnGuiDeleteTask* StopAndDeleteTask = nullptr;
    siftery::FnGuiGetProfile<siftery::stTaskBasicProfile_t>* GetBasic = nullptr;
    siftery::FnGuiGetProfile<siftery::stDirectSubtaskProfile_t>* GetDirect = nullptr;
    siftery::FnGuiGetProfile<siftery::stTaskProgressInfo_t>* GetProgress = nullptr;
    siftery::FnGuiGetProfile<siftery::stProxyProfile_t>* GetProxy = nullptr;
    siftery::FnGuiTaskCommand* LockSiteInfo = nullptr;
    siftery::FnGuiTaskCommand* UnLockSiteInfo = nullptr;
    siftery::FnGuiTaskCommand* CreateRootNode = nullptr;
    siftery::FnGuiTaskNodeCommand* DoActionNode = nullptr;
    siftery::FnGuiTaskNodeCommand* IsRootNode = nullptr;
    siftery::FnGuiTaskManualCreateNode* ManualCreateNode = nullptr;
    siftery::FnGuiURLCheckHealth* URLCheckHealth = nullptr;
    siftery::FnCalculateSHA* CalculateSHA = nullptr;
    siftery::FnSetLogLevel* SetLogLevel = nullptr;
    siftery::FnGuiSGGetSiteIdentifyFromPsrFile* GetSiteIdentify = nullptr;
    siftery::FnDecodeIniLine* DecodeLine = nullptr;
    siftery::FnGuiTaskNodeCommand* WalkAllNodeChild = nullptr;
    siftery::FnGuiTaskNodeCommand* ManualDestroyNode = nullptr;
    siftery::FnGuiTaskNodeCommand* ManualDestroyAllChildNode = nullptr;
    siftery::FnGuiTaskGetNodeInfo* GetNodeInfo = nullptr;
    siftery::FnGuiTaskGetChildNodeInfo* GetChildNodeInfo = nullptr;
    siftery::FnGuiTaskGetNodeInfoVarByName* GetNodeInfoVarByName = nullptr;

    // T is deduced from the member passed in, so the cast follows the member's declared type and
    // needs no second spelling of it.
    template <typename T>
    void Bind(T*& fn, const char* szName) {
        fn = reinterpret_cast<T*>(dlsym(pHandle, szName));
        // EXPECT rather than ASSERT lets the remaining lookups run, so one run reports every
        // missing name. The member stays null in that case.
        EXPECT_NE(fn, nullptr) << szName;
    }

    // The language guards the construction of lib but not the loading after it, so the first call
    // must finish before another thread makes one.
    static SifteryLibrary& Get() {
        static SifteryLibrary lib;
        // The handle doubles as the "already loaded" mark. After a failed open it is still null,
        // so the next call tries again and reports the failure in that test too.
        if (lib.pHandle != nullptr) return lib;
        // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL
        // keeps these exports from resolving symbols of libraries loaded later.
        lib.pHandle = dlopen(SIFTERY_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(lib.pHandle, nullptr) << dlerror();
        // Binding must not go on with a null handle: on Linux dlsym takes it as the default search
        // scope and could return a function from elsewhere in the process.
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
        lib.Bind(lib.GetDirect, "GuiGetDirectSubtaskProfile");
        lib.Bind(lib.GetProgress, "GuiGetTaskProgressInfo");
        lib.Bind(lib.GetProxy, "GuiGetTaskProxyInfo");
        lib.Bind(lib.LockSiteInfo, "GuiTaskLockSiteInfo");
        lib.Bind(lib.UnLockSiteInfo, "GuiTaskUnLockSiteInfo");
        lib.Bind(lib.CreateRootNode, "GuiTaskCreateRootNode");
        lib.Bind(lib.DoActionNode, "GuiTaskDoActionNode");
        lib.Bind(lib.IsRootNode, "GuiTaskIsRootNode");
        lib.Bind(lib.ManualCreateNode, "GuiTaskManualCreateNode");
        lib.Bind(lib.URLCheckHealth, "GuiURLCheckHealth");
        lib.Bind(lib.CalculateSHA, "CalculateSHA");
        lib.Bind(lib.SetLogLevel, "SetLogLevel");
        lib.Bind(lib.GetSiteIdentify, "GuiSGGetSiteIdentifyFromPsrFile");
        // The exported symbol bears no likeness to the member's name, so a search for DecodeLine
        // will not lead to it.
        lib.Bind(lib.DecodeLine, "abcd");
        lib.Bind(lib.WalkAllNodeChild, "GuiTaskWalkAllNodeChild");
        lib.Bind(lib.ManualDestroyNode, "GuiTaskManualDestroyNode");
        lib.Bind(lib.ManualDestroyAllChildNode, "GuiTaskManualDestroyAllChildNode");
        lib.Bind(lib.GetNodeInfo, "GuiTaskGetNodeInfo");
        lib.Bind(lib.GetChildNodeInfo, "GuiTaskGetChildNodeInfo");
        lib.Bind(lib.GetNodeInfoVarByName, "GuiTaskGetNodeInfoVarByName");
        return lib;
    }
};

}  // namespace qvtest
