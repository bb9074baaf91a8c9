#include "quaverly/svrfile/TSvrFileProcessThread.h"

#include <exception>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "platform/PlatformFile.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/svrfile/SvrFilePaths.h"
#include "quaverly/svrfile/TCabinetReader.h"
#include "quaverly/svrfile/TServerFileDownloadManager.h"

namespace {

// Inside a handler: logs the exception being handled.
void LogCaught() {
    try {
        throw;
    } catch (const std::exception& e) {
        WriteLogFmt(1, "(GUI) Catched a exception: %s <TSvrFileProcessThread.Execute>", e.what());
    } catch (...) {
        WriteLog(1, "(GUI) Catched a exception: unknown <TSvrFileProcessThread.Execute>");
    }
}

}  // namespace

TSvrFileProcessThread::TSvrFileProcessThread(TServerFileDownloadManager& AManager,
                                             TSyncDispatcher& ADispatcher)
    : TWorkerThread(ADispatcher), FManager(AManager) {}

TSvrFileProcessThread::~TSvrFileProcessThread() {
    if (Started() && !Finished()) Stop();
    TerminateAndJoin();
}

void TSvrFileProcessThread::PostItem(const TSvrFileDownloadItem& AItem) {
    std::lock_guard<std::mutex> guard(FLock);
    FQueue.push_back(AItem);
    FEventSet = true;
    FEvent.notify_all();
}

size_t TSvrFileProcessThread::QueuedCount() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FQueue.size();
}

void TSvrFileProcessThread::TerminatedSet() {
    std::lock_guard<std::mutex> guard(FLock);
    FStop = true;
    FEventSet = true;
    FEvent.notify_all();
}

void TSvrFileProcessThread::Stop() {
    WriteLog(2, "Try to stop <TSvrFileProcessThread.Stop>");
    // The flag first: a thread that never ran ends without taking an item.
    Terminate();
    Start();
    WriteLog(2, "Wait for thread exit <TSvrFileProcessThread.Stop>");
    WaitFor();
    WriteLog(2, "Stop successfuly <TSvrFileProcessThread.Stop>");
}

bool TSvrFileProcessThread::TakeItem(TSvrFileDownloadItem& AItem) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FQueue.empty()) {
        FEventSet = false;
        return false;
    }
    AItem = std::move(FQueue.front());
    FQueue.pop_front();
    return true;
}

TSvrFileOutcome TSvrFileProcessThread::ProcessItem(const TServerFileDownloadManager& AManager,
                                                   const TSvrFileDownloadItem& AItem,
                                                   TCabinetReader& AReader) {
    const std::string sFile = AManager.Folder() + AItem.LocalFileName;
    if (AItem.TargetDir.empty()) {
        WriteLogFmt(2,
                    "Download one file %s finished, but the targetdir is NULL, so ignore it "
                    "<TSvrFileProcessThread.Execute>",
                    sFile.c_str());
        return TSvrFileOutcome::Ignored;
    }
    std::string sTargetRel;
    if (!IsBareFileName(AItem.LocalFileName) ||
        !ResolveInsideProgramFolder(AManager.FolderRel(), AItem.TargetDir, sTargetRel) ||
        !IsServerFileFolder(sTargetRel, AManager.FolderRel()) ||
        IsProgramCodePath(sTargetRel, AManager.ExecutableName())) {
        WriteLogFmt(1,
                    "Server file(%s) refused: target %s leaves the server-file and ad folders "
                    "<TSvrFileProcessThread.Execute>",
                    AItem.Identify.c_str(), AItem.TargetDir.c_str());
        return TSvrFileOutcome::Failed;
    }
    const std::string sTargetRelFile =
        (sTargetRel.empty() ? "" : sTargetRel + "/") + AItem.LocalFileName;
    // A cabinet's members are checked one by one as they are placed.
    const bool bCabinet = TCabinetReader::IsCabinetFile(sFile);
    const std::string sLink =
        FirstLinkBelow(AManager.ProgramFolder(), bCabinet ? sTargetRel : sTargetRelFile);
    if (!sLink.empty()) {
        WriteLogFmt(
            1, "Server file(%s) refused: %s is a symbolic link <TSvrFileProcessThread.Execute>",
            AItem.Identify.c_str(), sLink.c_str());
        return TSvrFileOutcome::Failed;
    }
    // The cabinet reader makes the folders it fills, once it has checked every name.
    const std::string sTargetDir = AManager.ProgramFolder() + sTargetRel;
    if (bCabinet) {
        WriteLogFmt(2,
                    "Download one cab file %s finished, extract it to dir %s "
                    "<TSvrFileProcessThread.Execute>",
                    sFile.c_str(), sTargetDir.c_str());
        std::string sError;
        if (!AReader.ExtractAll(sFile, AManager.ProgramFolder(), sTargetRel,
                                AManager.ExecutableName(), sError)) {
            WriteLogFmt(1, "Extract cab file %s failed: %s <TSvrFileProcessThread.Execute>",
                        sFile.c_str(), sError.c_str());
            return TSvrFileOutcome::Failed;
        }
        return TSvrFileOutcome::Placed;
    }
    if (IsProgramCodePath(sTargetRelFile, AManager.ExecutableName())) {
        WriteLogFmt(
            1,
            "Server file(%s) refused: it would replace the program <TSvrFileProcessThread.Execute>",
            AItem.Identify.c_str());
        return TSvrFileOutcome::Failed;
    }
    const std::string sTarget = AManager.ProgramFolder() + sTargetRelFile;
    WriteLogFmt(2, "Download one file %s finished, move it to %s <TSvrFileProcessThread.Execute>",
                sFile.c_str(), sTarget.c_str());
    MakeDirectoryPath(sTargetDir);
    std::string sError;
    if (sTarget != sFile && !ReplaceWithSyncedFiles({{sFile, sTarget}}, sError)) {
        WriteLogFmt(1, "Move file %s to %s failed: %s <TSvrFileProcessThread.Execute>",
                    sFile.c_str(), sTarget.c_str(), sError.c_str());
        return TSvrFileOutcome::Failed;
    }
    return TSvrFileOutcome::Placed;
}

void TSvrFileProcessThread::Execute() {
    WriteLog(2, "Start to work <TSvrFileProcessThread.Execute>");
    TCabinetReader reader;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FStop) break;
        }
        TSvrFileDownloadItem item;
        if (!TakeItem(item)) {
            std::unique_lock<std::mutex> guard(FLock);
            if (FStop) break;
            guard.unlock();
            WriteLog(
                2,
                "No more download item to process, wait for input <TSvrFileProcessThread.Execute>");
            guard.lock();
            FEvent.wait(guard, [&] { return FEventSet; });
            FEventSet = false;
            continue;
        }
        // An item whose step threw still ends, as failed: the owner hears of
        // it, and the manager no longer waits for it.
        TSvrFileOutcome outcome = TSvrFileOutcome::Failed;
        try {
            outcome = PlaceItem ? PlaceItem(item, reader) : ProcessItem(FManager, item, reader);
        } catch (...) {
            LogCaught();
        }
        try {
            Synchronize([&] { FManager.OnSvrFileProcessedInMain(item, outcome); });
        } catch (...) {
            LogCaught();
        }
    }
    WriteLog(2, "worker stopped <TSvrFileProcessThread.Execute>");
}
