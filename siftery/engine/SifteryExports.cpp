// Siftery's exported C functions: each checks the caller's record size,
// finds the provider and forwards to it. Nothing thrown below may cross into
// the caller.

#include <cstdio>
#include <cstring>

#include "CSifteryProvider.h"
#include "hash/SHA1.h"
#include "SifteryApi.h"
#include "log/CLogger.h"
#include "CEncodedIniImpExp.h"
#include "SGSiteIdentify.h"
#include "service/ExportGuard.h"

using namespace siftery;

namespace {

// Set by GuiStartService before the provider's init and cleared by GuiCleanupService. Non-null
// therefore means neither that init succeeded nor that the service is running. Nothing here
// deletes the provider.
CSifteryProvider* gServiceProvider = nullptr;
// Exports that reach the provider run their bodies as a lambda through this guard, since a C
// caller cannot handle a C++ exception.
constexpr kitholm::CExportGuard<SG_FAIL> Guarded{};
// Told of two moments: just before the provider's init, and after its cleanup.
kitholm::CLibraryLifetime gLibraryLifetime;

// A record of the wrong size at start-up: an engine library shows no window,
// so the text goes to the log and to standard error.
void ReportWrongConfigSize(uint32_t uiCfgSize) {
    char szText[256];
    std::snprintf(szText, sizeof(szText),
                  "(GUIDLL)<GuiStartService>Exit, uiCfgSize=%u is not equal "
                  "sizeof(stServiceProviderCfg_t)=%u",
                  uiCfgSize, static_cast<unsigned>(sizeof(stSifteryProviderCfg_t)));
    // Passed as an argument to %s, so that nothing in the finished text is read as a format again.
    KH_LOG(LOG_LEVEL_ERR, "%s", szText);
    std::fprintf(stderr, "DialogInfo: %s\n", szText);
}

// Fixes SG_FAIL as the answer for a mismatch. The formats passed in have two %u places, the given
// size and then the expected one.
int32_t VerifySize(uint32_t uiGiven, uint32_t uiSize, const char* szFormat) {
    return kitholm::VerifySize(uiGiven, uiSize, szFormat, SG_FAIL);
}

// True means that the caller has to give up. szName is used for the log line only.
bool NoProvider(const char* szName) {
    if (gServiceProvider != nullptr) return false;
    KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for %s.", szName);
    return true;
}

// Shared by GuiNewTask and GuiNewAndStartTask. The size is compared before the provider is looked
// up, so a program built with another record layout learns of it even when no service was started.
int32_t NewTaskCommon(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize, bool bAndStart) {
    const char* szName = bAndStart ? "GuiNewAndStartTask" : "GuiNewTask";
    if (uiTaskInfoSize != sizeof(stTaskInfo_t)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(GUIDLL)<%s>Exit, uiTaskInfoSize=%u is not equal sizeof(stTaskInfo_t)=%u", szName,
               uiTaskInfoSize, static_cast<unsigned>(sizeof(stTaskInfo_t)));
        // The sizes of the nested records are logged too, so that a mismatch of the whole can be
        // traced to the part that differs.
        KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<%s>sizeof(stTaskBasicProfile_t)=%u", szName,
               static_cast<unsigned>(sizeof(stTaskBasicProfile_t)));
        KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<%s>sizeof(stDirectSubtaskProfile_t)=%u", szName,
               static_cast<unsigned>(sizeof(stDirectSubtaskProfile_t)));
        KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<%s>sizeof(stTaskProgressInfo_t)=%u", szName,
               static_cast<unsigned>(sizeof(stTaskProgressInfo_t)));
        return SG_FAIL;
    }
    if (NoProvider(bAndStart ? "GuiCreateAndStartTask" : "GuiNewTask")) return SG_FAIL;
    return gServiceProvider->GuiNewTask(pTaskInfo, bAndStart);
}

// The common path of the four profile reads: size, provider and output pointer are checked in that
// order, and only then does read run. The callbacks may therefore use gServiceProvider and pOut
// without testing them. T is deduced from pOut, which ties the expected size to the record type
// the caller passes.
template <typename T, typename Read>
int32_t ProfileRead(const char* szName, const char* szSizeLine, uint32_t uiSize, T* pOut,
                    bool bLogNoProvider, Read&& read) {
    // Only the exact size is accepted. A larger record is refused as well, because another size
    // means another layout.
    if (uiSize != sizeof(T)) {
        KH_LOG(LOG_LEVEL_MSG, szSizeLine, uiSize, static_cast<unsigned>(sizeof(T)));
        return SG_FAIL;
    }
    if (gServiceProvider == nullptr) {
        // NoProvider is called for its log line alone; the result is SG_FAIL with or without it.
        if (bLogNoProvider) NoProvider(szName);
        return SG_FAIL;
    }
    if (pOut == nullptr) return SG_FAIL;
    return read();
}

}  // namespace

extern "C" {

// Has no work to do: GuiStartService obtains and initialises the provider by itself.
SIFTERY_API void GuiInitService(void) {}

// Checks the record, then takes the provider through init and start. When one of these steps
// fails, the steps already taken are undone before SG_FAIL is returned.
SIFTERY_API int32_t GuiStartService(const stSifteryProviderCfg_t* pCfg, uint32_t uiCfgSize) {
    return Guarded([&]() -> int32_t {
        // The size comes first, so no field of a record with another layout is ever read.
        if (uiCfgSize != sizeof(stSifteryProviderCfg_t)) {
            ReportWrongConfigSize(uiCfgSize);
            return SG_FAIL;
        }
        if (pCfg == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiStartService>Exit, pServiceProviderCfg is NULL");
            return SG_FAIL;
        }
        CSifteryProvider* pProvider = CSifteryProvider::Instance();
        if (pProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiStartService>Exit, gServiceProvider is NULL");
            return SG_FAIL;
        }
        // Stored before init, so that GuiStopService and GuiCleanupService reach the provider
        // after a failed start too.
        gServiceProvider = pProvider;
        // Placed ahead of init so that it is noted even when init fails.
        gLibraryLifetime.LogWriterStarted();
        // init also fails when the service is already running. Cleaning up in that case would tear
        // down the service that an earlier GuiStartService brought up, so the status decides.
        if (pProvider->init(pCfg) != 0) {
            // A service already running is left alone.
            if (pProvider->GetStatus() == CSifteryProvider::STATUS_RUNNING) return SG_FAIL;
            KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStartService>Exit, gServiceProvider->init failed");
            pProvider->cleanup();
            return SG_FAIL;
        }
        // Undone in reverse order, stop before cleanup, because init has succeeded by now.
        if (pProvider->start() != 0) {
            KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStartService>Exit, gServiceProvider->start failed");
            pProvider->stop();
            pProvider->cleanup();
            return SG_FAIL;
        }
        return 0;
    });
}

// Returns 0 even when there is no provider, so stopping a service that was never started is no
// error. The pointer is kept, and other exports still reach the provider until GuiCleanupService.
SIFTERY_API int32_t GuiStopService(void) {
    return Guarded([]() -> int32_t {
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStopService>Enter!");
        if (gServiceProvider != nullptr) gServiceProvider->stop();
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStopService>Exit!");
        return 0;
    });
}

// Belongs after GuiStopService, the same order a failed start uses. A second call finds no
// provider and skips its cleanup.
SIFTERY_API void GuiCleanupService(void) {
    Guarded([]() -> int32_t {
        if (gServiceProvider != nullptr) gServiceProvider->cleanup();
        // From here on, exports that need the provider fail through their null check and no longer
        // call into a cleaned-up object.
        gServiceProvider = nullptr;
        // Comes last, once the provider has been cleaned up and the exports can no longer reach it
        // through the pointer.
        gLibraryLifetime.ServiceCleanedUp();
        return 0;
    });
}

// The false asks for creation only; GuiStartTask starts the task later.
SIFTERY_API int32_t GuiNewTask(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize) {
    return Guarded([&] { return NewTaskCommon(pTaskInfo, uiTaskInfoSize, false); });
}

// Creates and starts in one call to the provider, so the program needs no separate GuiStartTask.
SIFTERY_API int32_t GuiNewAndStartTask(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize) {
    return Guarded([&] { return NewTaskCommon(pTaskInfo, uiTaskInfoSize, true); });
}

// A task is named by three values together: its id, its sequence and the program's own id. They go
// to the provider unchanged. The first null stands where node commands pass an access code, which
// a start has no use for.
SIFTERY_API int32_t GuiStartTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiStartTask")) return SG_FAIL;
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Start Task Come! Task(%d,%u,%u)", nTaskID, uiTaskSeq,
               uiGUITaskID);
        return gServiceProvider->GuiEventHandle(ET_START_TASK_REQ, nTaskID, uiTaskSeq, uiGUITaskID,
                                                nullptr, nullptr);
    });
}

// Takes the same route as GuiStartTask, and the event code alone tells the provider which of the
// two is meant.
SIFTERY_API int32_t GuiStopTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID) {
    return Guarded([&]() -> int32_t {
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStopTask>Enter!");
        if (NoProvider("GuiStopTask")) return SG_FAIL;
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Stop Task Come! Task(%d,%u,%u)", nTaskID, uiTaskSeq,
               uiGUITaskID);
        int32_t nRet = gServiceProvider->GuiEventHandle(ET_STOP_TASK_REQ, nTaskID, uiTaskSeq,
                                                        uiGUITaskID, nullptr, nullptr);
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStopTask>Exit with return %d", nRet);
        return nRet;
    });
}

// Differs from GuiStopAndDeleteTask only in the last argument, where false means that no stop is
// requested along with the deletion. DeleteType is passed on without being interpreted here.
SIFTERY_API int32_t GuiDeleteTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                  int32_t DeleteType) {
    return Guarded([&]() -> int32_t {
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiDeleteTask>Enter!");
        if (NoProvider("GuiDeleteTask")) return SG_FAIL;
        int32_t nRet =
            gServiceProvider->GuiDeleteTask(nTaskID, uiTaskSeq, uiGUITaskID, DeleteType, false);
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiDeleteTask>Exit with return %d", nRet);
        return nRet;
    });
}

// The true asks the provider to stop the task as part of the deletion, so the program does not
// have to call GuiStopTask first.
SIFTERY_API int32_t GuiStopAndDeleteTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                         int32_t DeleteType) {
    return Guarded([&]() -> int32_t {
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStopAndDeleteTask>Enter!");
        if (NoProvider("GuiStopAndDeleteTask")) return SG_FAIL;
        int32_t nRet =
            gServiceProvider->GuiDeleteTask(nTaskID, uiTaskSeq, uiGUITaskID, DeleteType, true);
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStopAndDeleteTask>Exit with return %d", nRet);
        return nRet;
    });
}

// A wrong size, a missing provider or a null pOut gives SG_FAIL and leaves the caller's record
// untouched.
SIFTERY_API int32_t GuiGetTaskBasicProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                           uint32_t uiGUITaskID, stTaskBasicProfile_t* pOut,
                                           uint32_t uiSize) {
    return Guarded([&]() -> int32_t {
        return ProfileRead(
            "GuiGetTaskBasicProfile",
            "(GUIDLL)<GuiGetTaskBasicProfile>Exit,uiTaskBasicProfileSize=%u is not equal "
            "sizeof(stTaskBasicProfile_t)=%u",
            uiSize, pOut, true, [&] {
                // Runs inside ProfileRead, before this function returns, so capturing the
                // parameters by reference is valid.
                return gServiceProvider->GuiGetTaskBasicProfile(nTaskID, uiTaskSeq, uiGUITaskID,
                                                                pOut);
            });
    });
}

// Follows the same checks as GuiGetTaskBasicProfile, with the expected size taken from
// stDirectSubtaskProfile_t.
SIFTERY_API int32_t GuiGetDirectSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                               uint32_t uiGUITaskID, stDirectSubtaskProfile_t* pOut,
                                               uint32_t uiSize) {
    return Guarded([&]() -> int32_t {
        return ProfileRead(
            "GuiGetDirectSubtaskProfile",
            "(GUIDLL)<GuiGetDirectSubtaskProfile>Exit,uiDirectSubtaskProfileSize=%u is not equal "
            "sizeof(stDirectSubtaskProfile_t)=%u",
            uiSize, pOut, true, [&] {
                return gServiceProvider->GuiGetDirectSubtaskProfile(nTaskID, uiTaskSeq,
                                                                    uiGUITaskID, pOut);
            });
    });
}

// The false makes this the one profile read that does not log a missing provider; the caller still
// gets SG_FAIL.
SIFTERY_API int32_t GuiGetTaskProgressInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                           uint32_t uiGUITaskID, stTaskProgressInfo_t* pOut,
                                           uint32_t uiSize) {
    return Guarded([&]() -> int32_t {
        return ProfileRead(
            "GuiGetTaskProgressInfo",
            "(GUIDLL)<GuiGetTaskProgressInfo>Exit,uiTRNSubtaskProfileSize=%u is not equal "
            "sizeof(stTaskProgressInfo_t)=%u",
            uiSize, pOut, false, [&] {
                return gServiceProvider->GuiGetTaskProgressInfo(nTaskID, uiTaskSeq, uiGUITaskID,
                                                                pOut);
            });
    });
}

// uiSize must be the size of stProxyProfile_t, which VerifyProxyProfileInfo lets the program check
// beforehand.
SIFTERY_API int32_t GuiGetTaskProxyInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                        stProxyProfile_t* pOut, uint32_t uiSize) {
    return Guarded([&]() -> int32_t {
        return ProfileRead(
            "GuiGetTaskProxyInfo",
            "(GUIDLL)<GuiGetTaskProxyInfo>Exit,uiTaskProxyInfoSize=%u is not equal "
            "sizeof(stProxyProfile_t)=%u",
            uiSize, pOut, true, [&] {
                return gServiceProvider->GuiGetTaskProxyInfo(nTaskID, uiTaskSeq, uiGUITaskID,
                                                             pOut);
            });
    });
}

// The function returns nothing, so the outcome reaches the caller through pOut->nReturnCode. With
// a null pOut there is nowhere to report to and the call simply ends.
SIFTERY_API void GuiResponse(stEventOutput_t* pOut, uint32_t uiEventOutputSize, int32_t wait) {
    Guarded([&]() -> int32_t {
        if (pOut == nullptr) return SG_FAIL;
        // With a wrong size the provider is not asked. A given size of 3 leaves the record
        // untouched, while from 4 bytes upwards there is room for the result field and it is set
        // to SG_FAIL.
        if (uiEventOutputSize != sizeof(stEventOutput_t)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(GUIDLL)<GuiResponse>Exit, uiEventOutputSize=%u is not equal "
                   "sizeof(stEventOutput_t)=%u",
                   uiEventOutputSize, static_cast<unsigned>(sizeof(stEventOutput_t)));
            // Only the result field: the record may be smaller than expected.
            if (uiEventOutputSize >= sizeof(int32_t)) pOut->nReturnCode = SG_FAIL;
            return SG_FAIL;
        }
        if (gServiceProvider == nullptr) {
            pOut->nReturnCode = SG_FAIL;
            return SG_FAIL;
        }
        // Any non-zero wait counts as yes: 5 and -1 both become 1.
        gServiceProvider->GuiResponse(pOut, wait != 0 ? 1 : 0);
        // Gives the lambda its return value; the exported function drops it.
        return pOut->nReturnCode;
    });
}

// Lets a program compare its record size with the library's before it starts the service. Like the
// other Verify exports it needs no provider. The name in the log text differs from the function's,
// which matters when searching a log.
SIFTERY_API int32_t VerifyServiceProviderCfg(uint32_t uiSize) {
    return VerifySize(uiSize, sizeof(stSifteryProviderCfg_t),
                      "(GUIDLL)<VerifySifteryProviderCfg>Exit, uiCfgSize=%u is not equal "
                      "sizeof(stSifteryProviderCfg_t)=%u");
}

// This check and the next three cover the records filled by the four GuiGet profile reads, which
// demand the same exact sizes.
SIFTERY_API int32_t VerifyTaskBasicProfile(uint32_t uiSize) {
    return VerifySize(
        uiSize, sizeof(stTaskBasicProfile_t),
        "(GUIDLL)<VerifyTaskBasicProfile>Exit, uiTaskBasicProfileSize=%u is not equal "
        "sizeof(stTaskBasicProfile_t)=%u");
}

// Covers the record of GuiGetDirectSubtaskProfile. That record is also a part of stTaskInfo_t, so
// a mismatch here goes along with trouble creating tasks.
SIFTERY_API int32_t VerifyDirectSubtaskProfile(uint32_t uiSize) {
    return VerifySize(
        uiSize, sizeof(stDirectSubtaskProfile_t),
        "(GUIDLL)<VerifyDirectSubtaskProfile>Exit, uiDirectSubtaskProfileSize=%u is not equal "
        "sizeof(stDirectSubtaskProfile_t)=%u");
}

// A program can call this once instead of finding out from a failed GuiGetTaskProgressInfo.
SIFTERY_API int32_t VerifyTaskProgressInfo(uint32_t uiSize) {
    return VerifySize(
        uiSize, sizeof(stTaskProgressInfo_t),
        "(GUIDLL)<VerifyTaskProgressInfo>Exit, uiTaskProgressInfoSize=%u is not equal "
        "sizeof(stTaskProgressInfo_t)=%u");
}

SIFTERY_API int32_t VerifyProxyProfileInfo(uint32_t uiSize) {
    return VerifySize(uiSize, sizeof(stProxyProfile_t),
                      "(GUIDLL)<VerifyProxyProfileInfo>Exit, uiProxyInfoSize=%u is not equal "
                      "sizeof(stProxyProfile_t)=%u");
}

// The expected size is a named constant and not a sizeof as in the checks above.
// GuiTaskGetNodeInfo and GuiTaskGetChildNodeInfo call this function too, so all three follow that
// constant. They rely on 0 meaning that the sizes match.
SIFTERY_API int32_t VerifyRuntimeNodeInfo(uint32_t uiSize) {
    return VerifySize(
        uiSize, SG_NODE_RUNTIME_INFO_SIZE,
        "(GUIDLL)<VerifyRuntimeNodeInfo>Exit, uiRuntimeNodeInfoSize=%u is not equal "
        "sizeof(stNodeRuntimeInfo_t)=%u");
}

// GuiTaskSetDynamicNodeCfgInfo has no size parameter, so a program that wants its record size
// compared has to call this first.
SIFTERY_API int32_t VerifyDynamicNodeConfigInfo(uint32_t uiSize) {
    return VerifySize(
        uiSize, SG_DYNAMIC_NODE_CONFIG_INFO_SIZE,
        "(GUIDLL)<VerifyDynamicNodeConfigInfo>Exit, uiDynamicNodeCfgInfoSize=%u is not equal "
        "sizeof(stDynamicNodeConfigInfo_t)=%u");
}

// Lock and unlock share one provider method, and the last argument, true here, selects locking.
// The connector's node reads are meant to be made between this call and GuiTaskUnLockSiteInfo for
// the same task.
SIFTERY_API int32_t GuiTaskLockSiteInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskLockSiteInfo")) return SG_FAIL;
        return gServiceProvider->GuiTaskLockSiteInfo(nTaskID, uiTaskSeq, uiGUITaskID, true);
    });
}

// The counterpart of GuiTaskLockSiteInfo, to be called with the same three task values.
SIFTERY_API int32_t GuiTaskUnLockSiteInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                          uint32_t uiGUITaskID) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskUnLockSiteInfo")) return SG_FAIL;
        return gServiceProvider->GuiTaskLockSiteInfo(nTaskID, uiTaskSeq, uiGUITaskID, false);
    });
}

// Names no node, so the place of the access code is null.
SIFTERY_API int32_t GuiTaskCreateRootNode(int32_t nTaskID, uint32_t uiTaskSeq,
                                          uint32_t uiGUITaskID) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskCreateRootNode")) return SG_FAIL;
        return gServiceProvider->GuiEventHandle(ET_CREATE_ROOT_NODE_REQ, nTaskID, uiTaskSeq,
                                                uiGUITaskID, nullptr, nullptr);
    });
}

// pAccessCode names the node to act on and is forwarded as given. No further data goes with this
// command, hence the null after it.
SIFTERY_API int32_t GuiTaskDoActionNode(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                        const uint8_t* pAccessCode) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskDoActionNode")) return SG_FAIL;
        return gServiceProvider->GuiEventHandle(ET_DOACTION_NODE_REQ, nTaskID, uiTaskSeq,
                                                uiGUITaskID, pAccessCode, nullptr);
    });
}

// Has the same arguments as GuiTaskDoActionNode; only the event code differs.
SIFTERY_API int32_t GuiTaskWalkAllNodeChild(int32_t nTaskID, uint32_t uiTaskSeq,
                                            uint32_t uiGUITaskID, const uint8_t* pAccessCode) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskWalkAllNodeChild")) return SG_FAIL;
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Task Walk All Node Child! Task(%d,%u,%u)", nTaskID,
               uiTaskSeq, uiGUITaskID);
        return gServiceProvider->GuiEventHandle(ET_WALK_ALL_NODE_CHILD_REQ, nTaskID, uiTaskSeq,
                                                uiGUITaskID, pAccessCode, nullptr);
    });
}

// Uses a provider method of its own: GuiEventHandle takes two pointers after the task values,
// while this command brings an access code, a child id and an input text with its length.
SIFTERY_API int32_t GuiTaskManualCreateNode(int32_t nTaskID, uint32_t uiTaskSeq,
                                            uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                            const char* pszChildNodeCfgID, const char* pInputVar,
                                            uint32_t uiInputVarLength) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskManualCreateNode")) return SG_FAIL;
        return gServiceProvider->GuiMaunalCreateChildEventHandle(
            nTaskID, uiTaskSeq, uiGUITaskID, pAccessCode, pszChildNodeCfgID, pInputVar,
            uiInputVarLength);
    });
}

// Shares its provider method with GuiTaskManualDestroyAllChildNode. The event code at the end
// decides between the node itself and its children.
SIFTERY_API int32_t GuiTaskManualDestroyNode(int32_t nTaskID, uint32_t uiTaskSeq,
                                             uint32_t uiGUITaskID, const uint8_t* pAccessCode) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskManualDestroyNode")) return SG_FAIL;
        return gServiceProvider->GuiMaunalDestroyNodeEventHandle(
            nTaskID, uiTaskSeq, uiGUITaskID, pAccessCode, ET_MANUAL_DESTROY_NODE_REQ);
    });
}

// Here pAccessCode names the parent whose children are to go, not a node to be destroyed itself.
SIFTERY_API int32_t GuiTaskManualDestroyAllChildNode(int32_t nTaskID, uint32_t uiTaskSeq,
                                                     uint32_t uiGUITaskID,
                                                     const uint8_t* pAccessCode) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskManualDestroyAllChildNode")) return SG_FAIL;
        return gServiceProvider->GuiMaunalDestroyNodeEventHandle(
            nTaskID, uiTaskSeq, uiGUITaskID, pAccessCode, ET_MANUAL_DESTROY_ALL_CHILD_REQ);
    });
}

// Answers 1 or 0 and never an error code, so 0 can mean that the node is no root or that the
// question could not be answered.
SIFTERY_API int32_t GuiTaskIsRootNode(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                      const uint8_t* pAccessCode) {
    int32_t nRet = Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskIsRootNode")) return 0;
        return gServiceProvider->GuiTaskIsRootNode(nTaskID, uiTaskSeq, uiGUITaskID, pAccessCode);
    });
    // Only an exact 1 counts as yes. Without this, a failure code such as -1 would pass for true
    // in a C caller's plain if.
    return nRet == 1 ? 1 : 0;
}

// Size, provider and pOut are checked before the provider is asked, so a refusal at any of these
// steps leaves the record untouched.
SIFTERY_API int32_t GuiTaskGetNodeInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                       const uint8_t* pAccessCode, stNodeRuntimeInfo_t* pOut,
                                       uint32_t uiSize) {
    return Guarded([&]() -> int32_t {
        // Reuses the exported check, which logs both sizes when they differ.
        if (VerifyRuntimeNodeInfo(uiSize) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiTaskGetNodeInfo.");
            return SG_FAIL;
        }
        if (NoProvider("GuiTaskGetNodeInfo")) return SG_FAIL;
        if (pOut == nullptr) return SG_FAIL;
        return gServiceProvider->GuiTaskGetNodeInfo(nTaskID, uiTaskSeq, uiGUITaskID, pAccessCode,
                                                    pOut);
    });
}

// pAccessCode names the parent and uiChildIndex one of its children. The index is not compared
// with any count here but goes to the provider as given.
SIFTERY_API int32_t GuiTaskGetChildNodeInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                            uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                            uint32_t uiChildIndex, stNodeRuntimeInfo_t* pOut,
                                            uint32_t uiSize) {
    return Guarded([&]() -> int32_t {
        if (VerifyRuntimeNodeInfo(uiSize) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiTaskGetChildNodeInfo.");
            return SG_FAIL;
        }
        if (NoProvider("GuiTaskGetChildNodeInfo")) return SG_FAIL;
        if (pOut == nullptr) return SG_FAIL;
        return gServiceProvider->GuiTaskGetChildNodeInfo(nTaskID, uiTaskSeq, uiGUITaskID,
                                                         pAccessCode, uiChildIndex, pOut);
    });
}

// The buffer, its length and the length output are passed on unchanged; this function itself tests
// only whether a provider exists.
SIFTERY_API int32_t GuiTaskGetNodeInfoVarByName(int32_t nTaskID, uint32_t uiTaskSeq,
                                                uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                                const char* pszVarName, char* pBuffer,
                                                uint32_t uiBufferLength, uint32_t* puiOutLength) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskGetNodeInfoVarByName")) return SG_FAIL;
        return gServiceProvider->GuiTaskGetNodeInfoVarByName(nTaskID, uiTaskSeq, uiGUITaskID,
                                                             pAccessCode, pszVarName, pBuffer,
                                                             uiBufferLength, puiOutLength);
    });
}

// The record is handed over by pointer without a size, so the program must have been built with
// the same layout.
SIFTERY_API int32_t GuiTaskSetDynamicNodeCfgInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                                 uint32_t uiGUITaskID,
                                                 const stDynamicNodeConfigInfo_t* pCfgInfo) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiTaskSetDynamicNodeCfgInfo")) return SG_FAIL;
        return gServiceProvider->GuiTaskSetDynamicNodeCfgInfo(nTaskID, uiTaskSeq, uiGUITaskID,
                                                              pCfgInfo);
    });
}

// Neither the URL nor the access code is examined here, and uiUserValue is carried along unread.
// The provider's answer goes back unchanged.
SIFTERY_API int32_t GuiURLCheckHealth(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                      const uint8_t* pAccessCode, const char* pszURL,
                                      uint32_t uiUserValue) {
    return Guarded([&]() -> int32_t {
        if (NoProvider("GuiURLCheckHealth")) return SG_FAIL;
        return gServiceProvider->GuiURLCheckHealth(nTaskID, uiTaskSeq, uiGUITaskID, pAccessCode,
                                                   pszURL, uiUserValue);
    });
}

// Needs no provider. pDigest must have room for 20 bytes, the length of a SHA-1 digest. A null
// pointer gives 1 and not SG_FAIL, and null data is refused even when the length is 0.
SIFTERY_API int32_t CalculateSHA(const void* pData, uint32_t uiLength, uint8_t* pDigest) {
    return Guarded([&]() -> int32_t {
        if (pData == nullptr || pDigest == nullptr) return 1;
        return SHA1Digest(pData, uiLength, pDigest);
    });
}

// Acts on the logger's single instance and not on the provider, so the level can be set before
// GuiStartService.
SIFTERY_API void SetLogLevel(int32_t nLevel) {
    CLogger::Instance()->SetLogLevel(nLevel);
}

// Works without a started service. Both pointers must be non-null, and uiBufferLength describes
// the buffer behind pszSiteIdentify.
SIFTERY_API int32_t GuiSGGetSiteIdentifyFromPsrFile(const char* pszPsrFileName,
                                                    char* pszSiteIdentify,
                                                    uint32_t uiBufferLength) {
    return Guarded([&]() -> int32_t {
        if (pszPsrFileName == nullptr || pszSiteIdentify == nullptr) return SG_FAIL;
        return SGGetSiteIdentifyFromPsrFile(pszPsrFileName, pszSiteIdentify, uiBufferLength);
    });
}

// Adds nothing to DecodeIniLine but the guard: the arguments and the result pass through
// unchanged, and no provider is needed.
SIFTERY_API int32_t abcd(const char* pData, int32_t nLength, char* pszOut, int32_t nOutSize) {
    return Guarded([&]() -> int32_t { return DecodeIniLine(pData, nLength, pszOut, nOutSize); });
}

}  // extern "C"
