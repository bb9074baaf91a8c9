// Fetchery's exported C functions: each checks the size of the caller's
// record, finds the provider and forwards to it. Nothing thrown below may
// cross into the caller.

#include <cstdio>
#include <cstring>

#include "CDGServerTalk.h"
#include "CFetcheryProvider.h"
#include "CKRSMsgHandle.h"
#include "CKRSServerTalk.h"
#include "DGEvent.h"
#include "log/CLogger.h"
#include "FetcheryApi.h"
#include "service/ExportGuard.h"

namespace {

// Null until GuiStartService finds the provider, and null again after GuiCleanupService.
// GuiStopService leaves it set, so a non-null pointer does not mean that the service is running.
CFetcheryProvider* gServiceProvider = nullptr;
// Export bodies run through this wrapper, which carries FETCHERY_FAIL as its failure code, so that
// a C caller gets a result and not an exception.
constexpr kitholm::CExportGuard<FETCHERY_FAIL> Guarded{};
// Told of two moments: GuiStartService has found the provider, and GuiCleanupService has finished
// with it.
kitholm::CLibraryLifetime gLibraryLifetime;

// A record of the wrong size at start-up: an engine library shows no window,
// so the text goes to the log and to standard error.
void ReportWrongConfigSize(uint32_t uiCfgSize) {
    char szText[256];
    // Built once for both outputs. snprintf cuts the text at the buffer's size and still ends it
    // with a zero byte.
    std::snprintf(szText, sizeof(szText),
                  "(GUIDLL)<GuiStartService>Exit, uiCfgSize=%u is not equal "
                  "sizeof(stServiceProviderCfg_t)=%u",
                  uiCfgSize, static_cast<unsigned>(sizeof(stServiceProviderCfg_t)));
    // Passed through "%s" so that the finished text is not read as a format a second time.
    KH_LOG(LOG_LEVEL_ERR, "%s", szText);
    std::fprintf(stderr, "DialogInfo: %s\n", szText);
}

// Adds this library's failure code to the shared check, so the Verify exports below pass only the
// caller's size, the size compiled in here and a text. That text needs two %u places, the given
// size first and the expected size second.
int32_t VerifySize(uint32_t uiGiven, uint32_t uiSize, const char* szFormat) {
    return kitholm::VerifySize(uiGiven, uiSize, szFormat, FETCHERY_FAIL);
}

}  // namespace

// For the exports kept in other files of the library.
CFetcheryProvider* ServiceProviderForExports() {
    // Can be null before the service is started and after it is cleaned up, so users have to test
    // it as the exports here do.
    return gServiceProvider;
}

extern "C" {

// Answers success without doing anything; the provider is fetched and initialised in
// GuiStartService.
FETCHERY_API int32_t GuiInitService(void) {
    return 0;
}

// Brings the service up in a fixed order: check the record, fetch the provider, init, start. A
// step that fails undoes what the earlier ones set up. gServiceProvider stays set after a failed
// init or start, so GuiCleanupService can still be called and will reach the provider.
FETCHERY_API int32_t GuiStartService(const stServiceProviderCfg_t* pServiceProviderCfg,
                                     uint32_t uiCfgSize) {
    return Guarded([&]() -> int32_t {
        // Compared before the record is read, since a caller built with another layout would have
        // its fields at other offsets.
        if (uiCfgSize != sizeof(stServiceProviderCfg_t)) {
            ReportWrongConfigSize(uiCfgSize);
            return FETCHERY_FAIL;
        }
        if (pServiceProviderCfg == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiStartService>Exit, pServiceProviderCfg is NULL");
            return FETCHERY_FAIL;
        }
        // Stored in the global at once, so the other exports see the provider while init and start
        // are still running.
        gServiceProvider = CFetcheryProvider::instance();
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiStartService>Exit, gServiceProvider is NULL");
            return FETCHERY_FAIL;
        }
        gLibraryLifetime.LogWriterStarted();
        // A failed init has two meanings, told apart by the status. If the service already runs, a
        // second start must return without fini, which would tear down the service in use.
        if (gServiceProvider->init(pServiceProviderCfg) != 0) {
            // A running service is left alone.
            if (gServiceProvider->GetStatus() == CFetcheryProvider::STATUS_RUNNING)
                return FETCHERY_FAIL;
            KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStartService>Exit, gServiceProvider->init failed");
            // start has not been called on this path, so fini alone is enough.
            gServiceProvider->fini();
            return FETCHERY_FAIL;
        }
        if (gServiceProvider->start() != 0) {
            KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiStartService>Exit, gServiceProvider->start failed");
            // start may have failed halfway, with some parts already running. They are stopped
            // before fini takes away what they use.
            gServiceProvider->stop();
            gServiceProvider->fini();
            return FETCHERY_FAIL;
        }
        return 0;
    });
}

// Answers 0 with or without a provider, so stopping a service that was never started is no error.
// The pointer is kept because GuiCleanupService still needs it for fini.
FETCHERY_API int32_t GuiStopService(void) {
    return Guarded([]() -> int32_t {
        if (gServiceProvider != nullptr) gServiceProvider->stop();
        return 0;
    });
}

// Does not call stop itself; the program calls GuiStopService first. It can be repeated: the
// second call finds a null pointer, skips fini and still answers 0.
FETCHERY_API int32_t GuiCleanupService(void) {
    return Guarded([]() -> int32_t {
        if (gServiceProvider != nullptr) {
            gServiceProvider->fini();
            // Cleared after fini, so later task calls stop at their null check instead of reaching
            // a finalised provider.
            gServiceProvider = nullptr;
        }
        // Reported even when there was no provider to finalise, and after fini, so whatever fini
        // logs comes before it.
        gLibraryLifetime.ServiceCleanedUp();
        return 0;
    });
}

namespace {
// Common body of GuiNewTask and GuiNewAndStartTask. The flag selects the log texts and the request
// code; the checks and the forwarding are the same for both.
int32_t NewTaskCommon(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize, bool bAndStart) {
    // On a mismatch the sizes of the nested records are logged too. Comparing them with the
    // caller's own sizes shows which part of stTaskInfo_t differs, which the total alone would not
    // tell.
    if (uiTaskInfoSize != sizeof(stTaskInfo_t)) {
        if (bAndStart) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(GUIDLL)<GuiNewAndStartTask>Exit, uiTaskInfoSize=%u is not equal "
                   "sizeof(stTaskInfo_t)=%u",
                   uiTaskInfoSize, static_cast<unsigned>(sizeof(stTaskInfo_t)));
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiNewAndStartTask>sizeof(stTaskBasicProfile_t)=%u",
                   static_cast<unsigned>(sizeof(stTaskBasicProfile_t)));
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiNewAndStartTask>sizeof(stURLSubtaskProfile_t)=%u",
                   static_cast<unsigned>(sizeof(stURLSubtaskProfile_t)));
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiNewAdnStartTask>sizeof(stTRNSubtaskProfile_t)=%u",
                   static_cast<unsigned>(sizeof(stTRNSubtaskProfile_t)));
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiNewAndStartTask>sizeof(stTaskProgressInfo_t)=%u",
                   static_cast<unsigned>(sizeof(stTaskProgressInfo_t)));
        } else {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(GUIDLL)<GuiNewTask>Exit, uiTaskInfoSize=%u is not equal sizeof(stTaskInfo_t)=%u",
                uiTaskInfoSize, static_cast<unsigned>(sizeof(stTaskInfo_t)));
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiNewTask>sizeof(stTaskBasicProfile_t)=%u",
                   static_cast<unsigned>(sizeof(stTaskBasicProfile_t)));
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiNewTask>sizeof(stURLSubtaskProfile_t)=%u",
                   static_cast<unsigned>(sizeof(stURLSubtaskProfile_t)));
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiNewTask>sizeof(stTRNSubtaskProfile_t)=%u",
                   static_cast<unsigned>(sizeof(stTRNSubtaskProfile_t)));
            KH_LOG(LOG_LEVEL_ERR, "(GUIDLL)<GuiNewTask>sizeof(stTaskProgressInfo_t)=%u",
                   static_cast<unsigned>(sizeof(stTaskProgressInfo_t)));
        }
        return FETCHERY_FAIL;
    }
    if (gServiceProvider == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, bAndStart ? "ServiceProvider is null for GuiCreateAndStartTask."
                                        : "ServiceProvider is null for GuiNewTask.");
        return FETCHERY_FAIL;
    }
    // A null record is not refused here: the handle stays (0, 0, 0) for the log and the request,
    // and the null pointer goes on to GuiEventHandle, whose answer is returned.
    int32_t nID = 0;
    uint32_t uiSeq = 0, uiGUI = 0;
    int32_t nStatus = 0;
    if (pTaskInfo != nullptr) {
        nID = pTaskInfo->stBasicProfile.nTaskID;
        uiSeq = pTaskInfo->stBasicProfile.uiTaskSeq;
        uiGUI = pTaskInfo->stBasicProfile.uiGUITaskID;
        // Read only for the log line; the request below takes the status from the record itself.
        nStatus = pTaskInfo->stBasicProfile.eDownloadStatus;
    }
    if (bAndStart) {
        KH_LOG(LOG_LEVEL_MSG,
               "(SP)Gui New and start Task Come, Task(%d,%d,%d), DownloadStatus(0-init):%d", nID,
               uiSeq, uiGUI, nStatus);
    } else {
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui New Task Come, Task(%d,%d,%d), DownloadStatus(0-init):%d",
               nID, uiSeq, uiGUI, nStatus);
    }
    // One request covers create and start together, so the caller does not need the new task's
    // handle in between.
    return gServiceProvider->GuiEventHandle(bAndStart ? CREATE_AND_START_REQ : CREATE_TASK, nID,
                                            uiSeq, uiGUI, pTaskInfo);
}
}  // namespace

// The lambda is needed to bind the flag; all checks happen inside NewTaskCommon, under the guard.
FETCHERY_API int32_t GuiNewTask(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize) {
    return Guarded([&] { return NewTaskCommon(pTaskInfo, uiTaskInfoSize, false); });
}

FETCHERY_API int32_t GuiNewAndStartTask(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize) {
    return Guarded([&] { return NewTaskCommon(pTaskInfo, uiTaskInfoSize, true); });
}

// The three numbers together name the task: table index, sequence number and the program's own id.
// Nothing is looked up here. The request is handed on, and a handle that names no task is found
// out later by the task manager.
FETCHERY_API int32_t GuiStartTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID) {
    return Guarded([&]() -> int32_t {
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiStartTask.");
            return FETCHERY_FAIL;
        }
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Start Task Come! Task(%d,%d,%d)", nTaskID, uiTaskSeq,
               uiGUITaskID);
        // The handle says everything a start needs, so no record goes along.
        return gServiceProvider->GuiEventHandle(START_TASK, nTaskID, uiTaskSeq, uiGUITaskID,
                                                nullptr);
    });
}

// Works as GuiStartTask does, with STOP_TASK as the request. The log line is written before
// forwarding, so it shows the order in which requests came in, whatever their result.
FETCHERY_API int32_t GuiStopTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID) {
    return Guarded([&]() -> int32_t {
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiStopTask.");
            return FETCHERY_FAIL;
        }
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Stop Task Come! Task(%d,%d,%d)", nTaskID, uiTaskSeq,
               uiGUITaskID);
        return gServiceProvider->GuiEventHandle(STOP_TASK, nTaskID, uiTaskSeq, uiGUITaskID,
                                                nullptr);
    });
}

// Deleting has its own way into the provider, GuiDeleteRequest, because the delete type has to
// travel with the handle and GuiEventHandle has no argument for it.
FETCHERY_API int32_t GuiDeleteTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                   int32_t nDeleteType) {
    return Guarded([&]() -> int32_t {
        // Written before the null check, so a call without a service leaves a trace of its entry
        // as well.
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiDeleteTask>Enter!");
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiDeleteTask.");
            return FETCHERY_FAIL;
        }
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Delete Task Come, Task(%d,%d,%d), DeleteType: %d", nTaskID,
               uiTaskSeq, uiGUITaskID, nDeleteType);
        // Held in a variable so that the closing log line can show the same code that is returned.
        int32_t nRet = gServiceProvider->GuiDeleteRequest(DELETE_TASK, nTaskID, uiTaskSeq,
                                                          uiGUITaskID, nDeleteType);
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiDeleteTask>Exit with return %d", nRet);
        return nRet;
    });
}

// Differs from GuiDeleteTask in the request code, which asks for the stop and the delete in one
// step. The delete type is passed on unchanged and its values are not checked here.
FETCHERY_API int32_t GuiStopAndDeleteTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                          int32_t nDeleteType) {
    return Guarded([&]() -> int32_t {
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiStopAndDeleteTask.");
            return FETCHERY_FAIL;
        }
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Stop and Delete Task Come, Task(%d,%d,%d), DeleteType: %d",
               nTaskID, uiTaskSeq, uiGUITaskID, nDeleteType);
        return gServiceProvider->GuiDeleteRequest(STOP_AND_DELETE_TASK, nTaskID, uiTaskSeq,
                                                  uiGUITaskID, nDeleteType);
    });
}

// Pattern of the getters below: compare the size, require a service, require a destination, then
// let the provider fill the record. Every refusal gives FETCHERY_FAIL and leaves the caller's
// record untouched.
FETCHERY_API int32_t GuiGetTaskBasicProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                            uint32_t uiGUITaskID, stTaskBasicProfile_t* pProfile,
                                            uint32_t uiTaskBasicProfileSize) {
    return Guarded([&]() -> int32_t {
        // Protects the caller's memory. If its record were 8 bytes shorter than the one compiled
        // in here, a full copy would write 8 bytes past its end. A longer one is refused too,
        // since its fields may lie elsewhere.
        if (uiTaskBasicProfileSize != sizeof(stTaskBasicProfile_t)) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(GUIDLL)<GuiGetTaskBasicProfile>Exit,uiTaskBasicProfileSize=%u is not equal "
                   "sizeof(stTaskBasicProfile_t)=%u",
                   uiTaskBasicProfileSize, static_cast<unsigned>(sizeof(stTaskBasicProfile_t)));
            return FETCHERY_FAIL;
        }
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiGetTaskBasicProfile.");
            return FETCHERY_FAIL;
        }
        // Tested last and without a log line, so a missing service is reported before a missing
        // destination.
        if (pProfile == nullptr) return FETCHERY_FAIL;
        return gServiceProvider->GuiGetTaskBasicProfile(nTaskID, uiTaskSeq, uiGUITaskID, pProfile);
    });
}

// Same order of checks as GuiGetTaskBasicProfile, for the URL part of a task.
FETCHERY_API int32_t GuiGetURLSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                             uint32_t uiGUITaskID, stURLSubtaskProfile_t* pProfile,
                                             uint32_t uiURLSubtaskProfileSize) {
    return Guarded([&]() -> int32_t {
        // Must be an exact match: the size is the only sign of the caller's record layout that
        // reaches this function.
        if (uiURLSubtaskProfileSize != sizeof(stURLSubtaskProfile_t)) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(GUIDLL)<GuiGetURLSubtaskProfile>Exit,uiURLSubtaskProfileSize=%u is not equal "
                   "sizeof(stURLSubtaskProfile_t)=%u",
                   uiURLSubtaskProfileSize, static_cast<unsigned>(sizeof(stURLSubtaskProfile_t)));
            return FETCHERY_FAIL;
        }
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiGetURLSubtaskProfile.");
            return FETCHERY_FAIL;
        }
        if (pProfile == nullptr) return FETCHERY_FAIL;
        return gServiceProvider->GuiGetURLSubtaskProfile(nTaskID, uiTaskSeq, uiGUITaskID, pProfile);
    });
}

// Same order of checks again, for the TRN part of a task. The result of the provider is returned
// as it is, so a handle that names no task keeps its own code.
FETCHERY_API int32_t GuiGetTRNSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                             uint32_t uiGUITaskID, stTRNSubtaskProfile_t* pProfile,
                                             uint32_t uiTRNSubtaskProfileSize) {
    return Guarded([&]() -> int32_t {
        if (uiTRNSubtaskProfileSize != sizeof(stTRNSubtaskProfile_t)) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(GUIDLL)<GuiGetTRNSubtaskProfile>Exit,uiTRNSubtaskProfileSize=%u is not equal "
                   "sizeof(stTRNSubtaskProfile_t)=%u",
                   uiTRNSubtaskProfileSize, static_cast<unsigned>(sizeof(stTRNSubtaskProfile_t)));
            return FETCHERY_FAIL;
        }
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiGetTRNSubtaskProfile.");
            return FETCHERY_FAIL;
        }
        if (pProfile == nullptr) return FETCHERY_FAIL;
        return gServiceProvider->GuiGetTRNSubtaskProfile(nTaskID, uiTaskSeq, uiGUITaskID, pProfile);
    });
}

// Follows the other getters, but a missing service and a missing destination share one test and
// leave no log line; only a wrong size is logged.
FETCHERY_API int32_t GuiGetTaskProgressInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                            uint32_t uiGUITaskID, stTaskProgressInfo_t* pProfile,
                                            uint32_t uiTaskProgressInfoSize) {
    return Guarded([&]() -> int32_t {
        if (uiTaskProgressInfoSize != sizeof(stTaskProgressInfo_t)) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(GUIDLL)<GuiGetTaskProgressInfo>Exit,uiTRNSubtaskProfileSize=%u is not equal "
                   "sizeof(stTaskProgressInfo_t)=%u",
                   uiTaskProgressInfoSize, static_cast<unsigned>(sizeof(stTaskProgressInfo_t)));
            return FETCHERY_FAIL;
        }
        if (gServiceProvider == nullptr || pProfile == nullptr) return FETCHERY_FAIL;
        return gServiceProvider->GuiGetTaskProgressInfo(nTaskID, uiTaskSeq, uiGUITaskID, pProfile);
    });
}

// The record is the proxy profile, the same type that VerifyProxyProfileInfo checks, so a program
// can compare its size before the first call.
FETCHERY_API int32_t GuiGetTaskProxyInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                         stProxyProfile_t* pProfile, uint32_t uiTaskProxyInfoSize) {
    return Guarded([&]() -> int32_t {
        if (uiTaskProxyInfoSize != sizeof(stProxyProfile_t)) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(GUIDLL)<GuiGetTaskProxyInfo>Exit,uiTaskProxyInfoSize=%u is not equal "
                   "sizeof(stProxyProfile_t)=%u",
                   uiTaskProxyInfoSize, static_cast<unsigned>(sizeof(stProxyProfile_t)));
            return FETCHERY_FAIL;
        }
        if (gServiceProvider == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiGetTaskProxyInfo.");
            return FETCHERY_FAIL;
        }
        if (pProfile == nullptr) return FETCHERY_FAIL;
        return gServiceProvider->GuiGetTaskProxyInfo(nTaskID, uiTaskSeq, uiGUITaskID, pProfile);
    });
}

// Hands the program its next output event. The result is given twice, as the return value and in
// the record's nReturnCode.
FETCHERY_API int32_t GuiResponse(stEventOutputInfo_t* pEventOutputInfo, uint32_t uiEventOutputSize,
                                 int32_t nWait) {
    return Guarded([&]() -> int32_t {
        // Comes before the size check, unlike in the getters, because the failure paths below
        // write into the record.
        if (pEventOutputInfo == nullptr) return FETCHERY_FAIL;
        if (uiEventOutputSize != sizeof(stEventOutputInfo_t)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(GUIDLL)<GuiResponse>Exit, uiEventOutputSize=%u is not equal "
                   "sizeof(stEventOutputInfo_t)=%u",
                   uiEventOutputSize, static_cast<unsigned>(sizeof(stEventOutputInfo_t)));
            // Only the result field is written: the record may be smaller than expected.
            if (uiEventOutputSize >= sizeof(int32_t)) pEventOutputInfo->nReturnCode = FETCHERY_FAIL;
            return FETCHERY_FAIL;
        }
        if (gServiceProvider == nullptr) {
            // The size has been confirmed by now, so the field can be written without a further
            // test.
            pEventOutputInfo->nReturnCode = FETCHERY_FAIL;
            return FETCHERY_FAIL;
        }
        // nWait is passed through uninterpreted. The provider reports through nReturnCode, which
        // is then returned, so the two results always agree on this path.
        gServiceProvider->GuiResponse(pEventOutputInfo, nWait);
        return pEventOutputInfo->nReturnCode;
    });
}

// Answers 0 even when no service exists and nothing was removed, so the result does not show
// whether a file was deleted. The key is handed on without a check.
FETCHERY_API int32_t GuiDeleteTemporaryFile(const uint8_t* pURLKey) {
    return Guarded([&]() -> int32_t {
        if (gServiceProvider != nullptr) gServiceProvider->GuiDeleteTemporaryFile(pURLKey);
        return 0;
    });
}

// Does not go through a method of the provider for the data: it fetches the server talk object and
// asks that directly.
FETCHERY_API int32_t GuiGetUpgradeInfo(stAutoUpgradeInfo_t* pAutoUpgradeInfo,
                                       uint32_t uiAutoUpgradeInfoSize) {
    return Guarded([&]() -> int32_t {
        KH_LOG(LOG_LEVEL_MSG, "(GUIDLL)<GuiGetUpgradeInfo>Enter!");
        if (uiAutoUpgradeInfoSize != sizeof(stAutoUpgradeInfo_t)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(GUIDLL)<GuiGetUpgradeInfo>Exit, uiAutoUpgradeInfoSize=%u is not equal "
                   "sizeof(GuiGetUpgradeInfo(stAutoUpgradeInfo_t)=%u",
                   uiAutoUpgradeInfoSize, static_cast<unsigned>(sizeof(stAutoUpgradeInfo_t)));
            return FETCHERY_FAIL;
        }
        // Both must exist. The order matters, as the second test calls through the pointer that
        // the first one checks. Either failure gives the same log text.
        if (gServiceProvider == nullptr || gServiceProvider->GetDGServerTalk() == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GuiGetUpgradeInfo.");
            return FETCHERY_FAIL;
        }
        if (pAutoUpgradeInfo == nullptr) return FETCHERY_FAIL;
        gServiceProvider->GetDGServerTalk()->GetUpgradeInfo(pAutoUpgradeInfo);
        // Means that the request was made; what was found has to be read from the record.
        return 0;
    });
}

// First of the size checks that a program can make before it passes a record. They compare sizes
// only and do not use gServiceProvider, so they can be called before GuiStartService. This one
// covers the record that GuiStartService takes.
FETCHERY_API int32_t VerifyServiceProviderCfg(uint32_t uiCfgSize) {
    return VerifySize(uiCfgSize, sizeof(stServiceProviderCfg_t),
                      "(GUIDLL)<VerifyServiceProviderCfg>Exit, uiCfgSize=%u is not equal "
                      "sizeof(stServiceProviderCfg_t)=%u");
}

// The same type is nested in stTaskInfo_t, so a mismatch here also explains a refusal by
// GuiNewTask.
FETCHERY_API int32_t VerifyTaskBasicProfile(uint32_t uiSize) {
    return VerifySize(
        uiSize, sizeof(stTaskBasicProfile_t),
        "(GUIDLL)<VerifyTaskBasicProfile>Exit, uiTaskBasicProfileSize=%u is not equal "
        "sizeof(stTaskBasicProfile_t)=%u");
}

// Covers the record of GuiResponse, which demands the same exact size.
FETCHERY_API int32_t VerifyEventOutputInfo(uint32_t uiSize) {
    return VerifySize(uiSize, sizeof(stEventOutputInfo_t),
                      "(GUIDLL)<VerifyEventOutputInfo>Exit, uiEventOutputInfoSize=%u is not equal "
                      "sizeof(stEventOutputInfo_t)=%u");
}

// Covers the destination of GuiGetURLSubtaskProfile, which is also a part of stTaskInfo_t.
FETCHERY_API int32_t VerifyURLSubtaskProfile(uint32_t uiSize) {
    return VerifySize(
        uiSize, sizeof(stURLSubtaskProfile_t),
        "(GUIDLL)<VerifyURLSubtaskProfile>Exit, uiURLSubtaskProfileSize=%u is not equal "
        "sizeof(stURLSubtaskProfile_t)=%u");
}

// Covers the destination of GuiGetTRNSubtaskProfile, likewise a part of stTaskInfo_t.
FETCHERY_API int32_t VerifyTRNSubtaskProfile(uint32_t uiSize) {
    return VerifySize(
        uiSize, sizeof(stTRNSubtaskProfile_t),
        "(GUIDLL)<VerifyTRNSubtaskProfile>Exit, uiTRNSubtaskProfileSize=%u is not equal "
        "sizeof(stTRNSubtaskProfile_t)=%u");
}

// Covers the destination of GuiGetTaskProgressInfo.
FETCHERY_API int32_t VerifyTaskProgressInfo(uint32_t uiSize) {
    return VerifySize(
        uiSize, sizeof(stTaskProgressInfo_t),
        "(GUIDLL)<VerifyTaskProgressInfo>Exit, uiTaskProgressInfoSize=%u is not equal "
        "sizeof(stTaskProgressInfo_t)=%u");
}

// Covers the record that GuiGetUpgradeInfo fills.
FETCHERY_API int32_t VerifyUpgradeInfo(uint32_t uiSize) {
    return VerifySize(uiSize, sizeof(stAutoUpgradeInfo_t),
                      "(GUIDLL)<VerifyUpgradeInfo>Exit, uiAutoUpgradeInfoSize=%u is not equal "
                      "sizeof(stAutoUpgradeInfo_t)=%u");
}

FETCHERY_API int32_t VerifyParseURLInfo(uint32_t uiSize) {
    return VerifySize(uiSize, sizeof(stURLParseInfo_t),
                      "(GUIDLL)<VerifyParseURLInfo>Exit, uiParseInfoSize=%u is not equal "
                      "sizeof(stURLParseInfo_t)=%u");
}

// Covers the destination of GuiGetTaskProxyInfo.
FETCHERY_API int32_t VerifyProxyProfileInfo(uint32_t uiSize) {
    return VerifySize(uiSize, sizeof(stProxyProfile_t),
                      "(GUIDLL)<VerifyProxyProfileInfo>Exit, uiProxyInfoSize=%u is not equal "
                      "sizeof(stProxyProfile_t)=%u");
}

FETCHERY_API int32_t VerifyDGISeedFileHeaderInfo(uint32_t uiSize) {
    return VerifySize(
        uiSize, sizeof(stDGISeedFileHeaderInfo),
        "(GUIDLL)<VerifyDGISeedFileHeaderInfo>Exit, uiDGISeedFileHeaderInfoSize=%u is not "
        "equal sizeof(stDGISeedFileHeaderInfo)=%u");
}

// Metadata-server family: the two that need the service (the handle
// accessors are in KRSExports.cpp).
FETCHERY_API int32_t krs_SvrIsConnected(void) {
    // No service and no server object both count as not connected, so 0 does not tell these cases
    // apart from a lost connection.
    if (gServiceProvider == nullptr) return 0;
    CKRSServerTalk* pTalk = gServiceProvider->GetKRSServerTalk();
    return pTalk != nullptr && pTalk->IsConnected() ? 1 : 0;
}

// The handle arrives as void* and is cast without a type check, so it must be a CKRSMsgHandle.
// Only null can be recognised and refused.
FETCHERY_API int32_t krs_SendMsg(void* pHandle) {
    return Guarded([&]() -> int32_t {
        if (pHandle == nullptr || gServiceProvider == nullptr) return FETCHERY_FAIL;
        // Any nonzero answer is turned into FETCHERY_FAIL, so the caller sees just two results and
        // no internal codes.
        return gServiceProvider->GuiSendKRSMessage(static_cast<CKRSMsgHandle*>(pHandle)) == 0
                   ? 0
                   : FETCHERY_FAIL;
    });
}

}  // extern "C"
