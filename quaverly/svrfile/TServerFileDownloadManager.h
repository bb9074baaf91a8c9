#pragma once
// Keeps the program's data files current from the download host. Each start
// downloads the host's description file as an ordinary program download
// task, compares every item's version with the one recorded in
// "svrdescfile_loc.ini", downloads the newer items the same way and hands
// each finished file to the worker, which extracts a cabinet or moves the
// file into its target folder. A version is recorded only once its file is
// in place; the owner hears of every item put in place or failed. A version
// is written as soon as the worker hands its item back, in one rewrite of
// the local versions file with the items the worker already holds behind
// it (finished downloads waiting to be placed are written with the last of
// them); an item that ends while a description is compared is written the
// same way.
//
// Everything but the worker's extraction and move runs on the
// user-interface thread. Names and folders from the description are
// resolved inside the program folder; a refused item is logged and reported
// as failed, and nothing is written for it.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FetcheryApi.h"
#include "quaverly/svrfile/TSvrDescFileTaskContext.h"
#include "quaverly/svrfile/TSvrFileDownloadItem.h"
#include "quaverly/svrfile/TSvrFileDownloadItemTaskContext.h"
#include "quaverly/svrfile/TSvrFileProcessThread.h"

class TGUIDGTask;
class TGUIDGTaskManager;
class TIniFile;
class TSyncDispatcher;

class TServerFileDownloadManager {
public:
    // Called on the user-interface thread for every item put in place (true)
    // or failed (false); an item without a target folder is not reported.
    using TSvrFileProcessedEvent = std::function<void(const TSvrFileDownloadItem&, bool)>;

    // ATaskManager (not owned) runs the downloads. AFolder is the server-file
    // folder inside AProgramFolder (both GBK, ending in '/'), created by the
    // owner; nothing is put outside AProgramFolder. The dispatcher carries
    // the worker's hand-overs and outlives the manager.
    TServerFileDownloadManager(TGUIDGTaskManager* ATaskManager, std::string ADescURL,
                               std::string AFolder, std::string AProgramFolder,
                               TSyncDispatcher& ADispatcher);
    // Stops the worker when it runs; frees the subscribers (the tasks stay).
    ~TServerFileDownloadManager();
    TServerFileDownloadManager(const TServerFileDownloadManager&) = delete;
    TServerFileDownloadManager& operator=(const TServerFileDownloadManager&) = delete;

    // Starts the worker and the description download; the download request's result.
    bool Start();
    // Stops the worker after the item in progress; queued items are dropped.
    // Versions recorded and not yet written are written.
    void Stop();

    bool DownloadServerDescFile();
    // Downloads the item unless AUpToDate, in which case only an unfinished
    // download left from an earlier run is resumed.
    bool DownloadSvrFile(const TSvrFileDownloadItem& AItem, bool AUpToDate);
    void OnSvrDescFileDownloadSuccess();
    // The items of a description: its sections "DownloadItem1" up to
    // "DownloadItemNum" that are present, in the order of their numbers.
    static std::vector<TSvrFileDownloadItem> ReadItems(const TIniFile& ADesc);
    // The version last put in place for the item, from the local versions
    // file; 0 without its section.
    static int32_t LocalVersion(const TIniFile& ALoc, const std::string& AIdentify);
    // Whether the item's names may be used at all (logged when not): a name
    // that the local versions file can hold and a URL, a plain file name of
    // its own, a target folder in the server-file or ad folder reached
    // through no symbolic link.
    bool IsAcceptableItem(const TSvrFileDownloadItem& AItem) const;
    void OnSvrFileDownloadSuccess(const TSvrFileDownloadItem& AItem);
    // The item's download stopped unfinished: no version, the owner is told.
    void OnSvrFileDownloadFailed(const TSvrFileDownloadItem& AItem);
    // The worker's outcome, on the user-interface thread: records the
    // version of an item in place (or without a target) and tells the owner.
    void OnSvrFileProcessedInMain(const TSvrFileDownloadItem& AItem, TSvrFileOutcome AOutcome);
    // Tells the owner, when it listens.
    void NotifyProcessed(const TSvrFileDownloadItem& AItem, bool ASuccess);
    int32_t DeleteSeedFile(const std::string& AURL);

    TSvrFileProcessedEvent OnSvrFileProcessed;

    const std::string& DescURL() const { return FDescURL; }
    const std::string& Folder() const { return FFolder; }
    const std::string& ProgramFolder() const { return FProgramFolder; }
    // The server-file folder relative to the program folder.
    const std::string& FolderRel() const { return FFolderRel; }
    // The executable's file name when it lives in the program folder, else empty.
    const std::string& ExecutableName() const { return FExecutableName; }
    TSvrFileProcessThread& Worker() { return *FWorker; }
    size_t ItemContextCount() const { return FItemContexts.size(); }
    // Items of the description whose download was started and has not ended.
    size_t AwaitedItemCount() const { return FAwaitedItems.size(); }
    std::string NewDescFileName() const { return FFolder + "svrdescfile_new.ini"; }
    std::string LocDescFileName() const { return FFolder + "svrdescfile_loc.ini"; }

private:
    // The download record of a server file; false when a text does not fit.
    bool BuildTaskInfo(const std::string& AURL, const std::string& AFileName);
    // Keeps the item's version for the next write.
    void RecordVersion(const TSvrFileDownloadItem& AItem);
    // The item has come to an end: the versions kept are written, unless the
    // worker holds further items, whose hand-over writes them.
    void ItemSettled(const std::string& AIdentify);
    // Erases each recorded item's section and writes its "CurVersion", all
    // in one rewrite of the local versions file.
    void WriteVersions();

    std::unique_ptr<stTaskInfo_t> FTaskInfo;
    std::unique_ptr<TSvrDescFileTaskContext> FDescContext;
    std::vector<std::unique_ptr<TSvrFileDownloadItemTaskContext>> FItemContexts;
    std::unique_ptr<TSvrFileProcessThread> FWorker;
    TGUIDGTaskManager* FTaskManager;
    std::string FFolder;
    std::string FDescURL;
    std::string FProgramFolder;
    std::string FFolderRel;
    std::string FExecutableName;
    // Items (Identify folded) whose download was started and has not ended.
    std::set<std::string> FAwaitedItems;
    // Versions recorded, in order, and not yet written.
    std::vector<std::pair<std::string, int32_t>> FUnwrittenVersions;
    // The local versions file as the comparison read it, kept for the
    // writes while items are awaited (the manager is its only writer), so
    // that it is not read again for each; null once none is.
    std::shared_ptr<TIniFile> FLocVersions;
};
