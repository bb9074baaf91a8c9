#pragma once
// One attached file of a metadata-item task (the song file of
// "SongDownloadURL", say): its candidate table, the URL, referrer, file name
// and folder it took from the item, and the program download task it drives
// as a subscriber. Two items on one URL share one program download task.
// User-interface thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "quaverly/engineclient/EngineExportTypes.h"
#include "quaverly/download/TDGTaskSubscriberContext.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TGUIDGTaskManager;
struct TDGTargetClaims;
class TMetaInfo;
class TMITask;
class TMITaskDownloadPoint;
class TMITaskDPSelectTable;
struct TMITaskDownlaodFileCfg;

namespace siftery {
struct stEventOutput_t;
}

// The point's subscription to its program download task.
class TMISUBDGTaskContext : public TDGTaskSubscriberContext {
public:
    TMISUBDGTaskContext(TGUIDGTaskManager* AManager, TMITaskDownloadPoint* APoint)
        : TDGTaskSubscriberContext(AManager), DownloadPoint(APoint) {}

    void OnDGTaskStarted() override;
    void OnDGFileExists(const std::string& AFileName) override;
    void OnDGTaskStopped() override;
    void OnDGTaskProgress() override;
    void OnDGFileInfoReady() override;
    // A task this point wants running is not stopped for another subscriber.
    bool CanStopDGTask() override;

    TMITaskDownloadPoint* DownloadPoint;
};

class TMITaskDownloadPoint {
public:
    // AName is the attached-file property of the item's definition.
    TMITaskDownloadPoint(TMITask* ATask, TMetaInfo* AItem, const std::string& AName);
    ~TMITaskDownloadPoint();
    TMITaskDownloadPoint(const TMITaskDownloadPoint&) = delete;
    TMITaskDownloadPoint& operator=(const TMITaskDownloadPoint&) = delete;

    // Takes URL, referrer, file name and folder from the item: 0, or -1003
    // (no URL) or -1002 (no attached file of that name).
    int32_t GetDPInfoFromMetaInfo(TMetaInfo* AItem, bool ALog);
    // Follows an existing program download task for the URL: 0, or -1005.
    int32_t TryAttachToDGTask();
    bool IsAsyncOperationProcessing() const;
    // The point took its URL and drives a program download task for it,
    // running or ended: completing the item's metadata leaves it alone.
    bool HasDownloadTask() const;
    // True while candidates are being health-checked.
    bool IsSelecting() const;
    int32_t Run();
    int32_t Stop();
    // Deletes the program download task unless another subscriber follows
    // it: 0, or -1007 while busy.
    int32_t Cancel();
    int32_t RealRun();
    int32_t RealStop();
    void ResetForQueryAllMetaInfoProp();
    void ResetForNewURL(const std::string& AURL, const std::string& ARefURL);

    void OnDGTaskStarted();
    void OnDGTaskStopped();
    void OnDGFileInfoReady();
    void UpdateAttachedFileFromDGTask();
    void UpdateProgress();
    // Fills TaskInfo from the point and the download settings. False when the
    // URL or the folder does not fit its field of the record.
    bool FillDGTaskInfo(const TMITaskDownlaodFileCfg& ACfg);
    // What the item holds in the point's folder, for the free name of a new
    // program download task (TGUIDGTaskManager::CreateDGTask).
    void FillTargetClaims(TDGTargetClaims& AClaims) const;
    // Healthy count and total count of the candidate table: "n/m".
    std::string GetDPSelectProgressText() const;

    // Download-location selection.
    int32_t ProcessSGNodeCreated(const siftery::stEventOutput_t& AEvent);
    int32_t ProcessKRSMIDPInfoCreated(const std::string& AURL, uint32_t ASizeKB,
                                      const std::string& AFileType);
    void SyncDPRecordsToAttachedFile(TMetaInfo* AItem);

    // "MITaskDP(index,seq,name)", the point's name in log lines.
    std::string LogName() const;

    TMITask* Task;
    std::string Name;
    bool Mandatory = false;
    bool URLOk = false;
    std::string URL;
    std::string RefURL;
    std::string FileName;
    std::string LocalDir;
    std::unique_ptr<TMITaskDPSelectTable> SelectTable;
    std::unique_ptr<TMISUBDGTaskContext> DGSubscriber;
    int32_t LastStopReason = 302;
    bool DPInfoQueryDone = false;
    uint8_t DGState = 0;         // 0 none, 1 the engine confirmed the start, 2 stopped
    uint8_t DGDesiredState = 0;  // 0 none, 1 run, 2 stop
    std::unique_ptr<stTaskInfo_t> TaskInfo;

    int32_t Percent = 0;
    uint32_t FileSize = 0;
    uint32_t Speed = 0;
    uint32_t AccelerationLevel = 0;
    TDateTime RunStartTime = 0;
    int32_t ElapsedSeconds = 0;
    int32_t RemainingSeconds = 0;
    uint32_t Downloaded = 0;
};
