#include "quaverly/svrfile/TServerFileDownloadManager.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/PlatformFile.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TIniFile.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/svrfile/SvrFilePaths.h"
#include "text/GbkPath.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;

template <size_t N>
bool PutField(char (&AField)[N], const std::string& AText) {
    if (AText.size() >= N) return false;
    std::memcpy(AField, AText.data(), AText.size());
    AField[AText.size()] = '\0';
    return true;
}

// The names of the sections "DownloadItem<N>" present for N from 1 to
// ACount, by N. N is written as the items' names write it, in decimal
// without leading zeros.
std::vector<std::string> ItemSections(const TIniFile& AIni, int32_t ACount) {
    static const char kPrefix[] = "downloaditem";
    const size_t nPrefix = sizeof kPrefix - 1;
    std::vector<std::pair<int32_t, std::string>> sections;
    for (std::string& s : AIni.ReadSections()) {
        if (s.size() <= nPrefix || s[nPrefix] < '1' || s[nPrefix] > '9' ||
            !kitholm::GbkEqualNoCase(std::string_view(s).substr(0, nPrefix), kPrefix))
            continue;
        const char* const pEnd = s.data() + s.size();
        int32_t n = 0;
        const auto [p, ec] = std::from_chars(s.data() + nPrefix, pEnd, n);
        if (ec == std::errc() && p == pEnd && n <= ACount) sections.emplace_back(n, std::move(s));
    }
    std::sort(sections.begin(), sections.end());
    std::vector<std::string> names;
    names.reserve(sections.size());
    for (auto& section : sections) names.push_back(std::move(section.second));
    return names;
}

bool SameName(const std::string& A, const char* B) {
    return SameTextNoCase(A, B);
}

// An item's name as subscribers compare it: without case.
std::string Folded(const std::string& AIdentify) { return kitholm::GbkFoldCase(AIdentify); }

}  // namespace

TServerFileDownloadManager::TServerFileDownloadManager(TGUIDGTaskManager* ATaskManager,
                                                       std::string ADescURL, std::string AFolder,
                                                       std::string AProgramFolder,
                                                       TSyncDispatcher& ADispatcher)
    : FTaskInfo(new stTaskInfo_t{}),
      FTaskManager(ATaskManager),
      FFolder(std::move(AFolder)),
      FDescURL(std::move(ADescURL)),
      FProgramFolder(std::move(AProgramFolder)) {
    if (!FFolder.empty() && FFolder.back() != '/') FFolder += '/';
    if (!FProgramFolder.empty() && FProgramFolder.back() != '/') FProgramFolder += '/';
    if (FFolder.compare(0, FProgramFolder.size(), FProgramFolder) == 0) {
        FFolderRel = FFolder.substr(FProgramFolder.size());
        if (!FFolderRel.empty()) FFolderRel.pop_back();
    } else {
        // A server-file folder elsewhere is its own bound.
        FProgramFolder = FFolder;
    }
    if (kitholm::ExecutableDirectory() == FProgramFolder) {
        std::string sExe = kitholm::ExecutablePath();
        FExecutableName = sExe.substr(sExe.rfind('/') + 1);
    }
    FWorker = std::make_unique<TSvrFileProcessThread>(*this, ADispatcher);
    FDescContext = std::make_unique<TSvrDescFileTaskContext>(FTaskManager, *this);
}

TServerFileDownloadManager::~TServerFileDownloadManager() {
    FWorker.reset();
    WriteVersions();
    FDescContext.reset();
    FItemContexts.clear();
}

bool TServerFileDownloadManager::Start() {
    WriteLog(kInfo, "Prepare to startup <TServerFileDownloadManager.Start>");
    FWorker->Start();
    bool bResult = DownloadServerDescFile();
    WriteLog(kInfo, "Exit <TServerFileDownloadManager.Start>");
    return bResult;
}

void TServerFileDownloadManager::Stop() {
    WriteLog(kInfo, "Prepare to stop <TServerFileDownloadManager.Stop>");
    FWorker->Stop();
    WriteVersions();
    WriteLog(kInfo, "Exit <TServerFileDownloadManager.Stop>");
}

int32_t TServerFileDownloadManager::DeleteSeedFile(const std::string& AURL) {
    return FTaskManager->DeleteSeedFile(AURL);
}

bool TServerFileDownloadManager::BuildTaskInfo(const std::string& AURL,
                                               const std::string& AFileName) {
    std::memset(FTaskInfo.get(), 0, sizeof *FTaskInfo);
    stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    // A text cut to its field would name another resource or place.
    if (!PutField(b.sOriginalURL, Trim(AURL)) || !PutField(b.sTargetFilePath, FFolder) ||
        !PutField(b.sTargetFileName, AFileName))
        return false;
    b.eTaskType = DG_TASKTYPE_URL;
    FTaskInfo->stURLSubtaskProfile.uiMaxConnections = 1;
    FTaskInfo->stURLSubtaskProfile.bStartUrlSubtask = 1;
    return true;
}

bool TServerFileDownloadManager::DownloadServerDescFile() {
    WriteLogFmt(kInfo,
                "Start to download server desc file, URL=%s ... "
                "<TServerFileDownloadManager.DownloadServerDescFile>",
                FDescURL.c_str());
    if (FDescContext->IsOpened()) {
        if (FDescContext->GetDGTask() != nullptr) FDescContext->DeleteDGTask();
        FDescContext->Close();
    }
    if (TGUIDGTask* pOld = FTaskManager->FindTaskByURL(FDescURL)) {
        if (pOld->IsRunning()) {
            WriteLog(kError,
                     "find a old server desc file download task, the task still "
                     "running<TServerFileDownloadManager.DownloadServerDescFile>");
            return false;
        }
        FTaskManager->DeleteTask(pOld, true);
    }
    TGUIDGTask* pTask = nullptr;
    if (BuildTaskInfo(FDescURL, "svrdescfile_new.ini"))
        pTask = FTaskManager->CreateDGTask(*FTaskInfo, false, false);
    if (pTask == nullptr) {
        WriteLogFmt(kError,
                    "Create download svrdescfile dgTask failed with URL=%s "
                    "<TServerFileDownloadManager.DownloadServerDescFile>",
                    FDescURL.c_str());
        return false;
    }
    pTask->SetTaskType(2);
    if (!FDescContext->Open(pTask)) {
        WriteLog(kError,
                 "Open DGTask subscriber context for svrdescfile dgTask failed "
                 "<TServerFileDownloadManager.DownloadServerDescFile>");
        FTaskManager->DeleteTask(pTask, true);
        return false;
    }
    if (FDescContext->RunDGTask() != 0) {
        WriteLogFmt(kError,
                    "Run download svrdescfile dgTask failed with URL=%s "
                    "<TServerFileDownloadManager.DownloadServerDescFile>",
                    FDescURL.c_str());
        if (TGUIDGTask* p = FDescContext->GetDGTask()) FTaskManager->DeleteTask(p, true);
        return false;
    }
    return true;
}

std::vector<TSvrFileDownloadItem> TServerFileDownloadManager::ReadItems(const TIniFile& ADesc) {
    const int32_t nCount = ADesc.ReadInteger("HeaderSection", "DownloadItemNum", 0);
    std::vector<TSvrFileDownloadItem> items;
    for (const std::string& sSection : ItemSections(ADesc, nCount)) {
        TSvrFileDownloadItem item;
        item.Identify = Trim(ADesc.ReadString(sSection, "Identify", ""));
        item.URL = Trim(ADesc.ReadString(sSection, "URL", ""));
        item.LocalFileName = Trim(ADesc.ReadString(sSection, "LocalFileName", ""));
        item.TargetDir = Trim(ADesc.ReadString(sSection, "TargetDir", ""));
        item.CurVersion = ADesc.ReadInteger(sSection, "CurVersion", 0);
        items.push_back(std::move(item));
    }
    return items;
}

int32_t TServerFileDownloadManager::LocalVersion(const TIniFile& ALoc,
                                                 const std::string& AIdentify) {
    return ALoc.SectionExists(AIdentify) ? ALoc.ReadInteger(AIdentify, "CurVersion", 0) : 0;
}

void TServerFileDownloadManager::OnSvrDescFileDownloadSuccess() {
    TIniFile desc(NewDescFileName());
    if (!FLocVersions) FLocVersions = std::make_shared<TIniFile>(LocDescFileName());
    // Its own reference: an item that ends inside the loop (a box's event
    // loop) writes the file, and may end the last awaited download.
    const std::shared_ptr<const TIniFile> loc = FLocVersions;
    for (const TSvrFileDownloadItem& item : ReadItems(desc)) {
        const int32_t nLocal = LocalVersion(*loc, item.Identify);
        WriteLogFmt(kInfo,
                    "Compare download item(%s), server ver=%d local "
                    "ver=%d<TServerFileDownloadManager.OnSvrDescFileDownloadSuccess>",
                    item.Identify.c_str(), item.CurVersion, nLocal);
        // Awaited before the download starts, so that no end of it is missed.
        FAwaitedItems.insert(Folded(item.Identify));
        if (!DownloadSvrFile(item, nLocal >= item.CurVersion))
            FAwaitedItems.erase(Folded(item.Identify));
    }
    DeleteSeedFile(FDescURL);
    if (FAwaitedItems.empty()) WriteVersions();
}

bool TServerFileDownloadManager::IsAcceptableItem(const TSvrFileDownloadItem& AItem) const {
    std::string sWhy;
    std::string sTarget;
    if (AItem.Identify.empty() || AItem.URL.empty())
        sWhy = "no name or URL";
    else if (AItem.Identify.find(']') != std::string::npos)
        // Its version could not be recorded: it would be fetched at every start.
        sWhy = "Identify cannot name a section of the local versions file";
    else if (!IsBareFileName(AItem.LocalFileName) ||
             SameName(AItem.LocalFileName, "svrdescfile_new.ini") ||
             SameName(AItem.LocalFileName, "svrdescfile_loc.ini"))
        sWhy = "LocalFileName is not a plain file name of its own";
    else if (!ResolveInsideProgramFolder(FFolderRel, AItem.TargetDir, sTarget) ||
             !IsServerFileFolder(sTarget, FFolderRel) ||
             IsProgramCodePath(sTarget, FExecutableName))
        sWhy = "TargetDir leaves the server-file and ad folders";
    else if (std::string sLink = FirstLinkBelow(FProgramFolder, sTarget); !sLink.empty())
        sWhy = "TargetDir runs through the symbolic link " + sLink;
    if (sWhy.empty()) return true;
    WriteLogFmt(kError,
                "Server file(%s) refused, %s: LocalFileName=%s TargetDir=%s "
                "<TServerFileDownloadManager.DownloadSvrFile>",
                AItem.Identify.c_str(), sWhy.c_str(), AItem.LocalFileName.c_str(),
                AItem.TargetDir.c_str());
    return false;
}

bool TServerFileDownloadManager::DownloadSvrFile(const TSvrFileDownloadItem& AItem,
                                                 bool AUpToDate) {
    WriteLogFmt(kInfo,
                "Start to download server file(%s), URL=%s ... "
                "<TServerFileDownloadManager.DownloadSvrFile>",
                AItem.Identify.c_str(), AItem.URL.c_str());
    TSvrFileDownloadItemTaskContext* pSub = nullptr;
    for (const auto& p : FItemContexts)
        if (SameTextNoCase(p->Item().Identify, AItem.Identify)) {
            pSub = p.get();
            pSub->SetItem(AItem);
            break;
        }
    if (pSub == nullptr) {
        FItemContexts.push_back(
            std::make_unique<TSvrFileDownloadItemTaskContext>(FTaskManager, *this, AItem));
        pSub = FItemContexts.back().get();
    }
    if (pSub->IsOpened()) {
        if (pSub->GetDGTask() == nullptr) {
            pSub->Close();
        } else if (!AUpToDate) {
            pSub->DeleteDGTask();
            pSub->Close();
        }
    }
    if (!pSub->IsOpened()) {
        TGUIDGTask* pTask = FTaskManager->FindTaskByURL(AItem.URL);
        if (pTask != nullptr) {
            if (pTask->IsRunning()) {
                WriteLog(kError,
                         "find a old server file download task, the task still "
                         "running<TServerFileDownloadManager.DownloadSvrFile>");
                return false;
            }
            if (!AUpToDate) {
                FTaskManager->DeleteTask(pTask, true);
                pTask = nullptr;
            }
        }
        if (pTask == nullptr) {
            if (AUpToDate) return false;
            if (!IsAcceptableItem(AItem)) {
                NotifyProcessed(AItem, false);
                return false;
            }
            if (BuildTaskInfo(AItem.URL, AItem.LocalFileName))
                pTask = FTaskManager->CreateDGTask(*FTaskInfo, false, false);
            if (pTask == nullptr) {
                WriteLogFmt(kError,
                            "Create download server file(%s) dgTask failed with URL=%s "
                            "<TServerFileDownloadManager.DownloadSvrFile>",
                            AItem.Identify.c_str(), AItem.URL.c_str());
                return false;
            }
            pTask->SetTaskType(2);
        }
        if (!pSub->Open(pTask)) {
            WriteLog(kError,
                     "Open DGTask subscriber context for svrfile dgTask failed "
                     "<TServerFileDownloadManager.DownloadSvrFile>");
            FTaskManager->DeleteTask(pTask, true);
            return false;
        }
    }
    if (pSub->RunDGTask() != 0) {
        WriteLogFmt(kError,
                    "Run download serverfile(%s) dgTask failed "
                    "<TServerFileDownloadManager.DownloadSvrFile>",
                    AItem.Identify.c_str());
        if (TGUIDGTask* p = pSub->GetDGTask()) FTaskManager->DeleteTask(p, true);
        return false;
    }
    // A download finished in an earlier run is not started again, so no end
    // of it will come: nothing is left to do for the item.
    if (TGUIDGTask* p = pSub->GetDGTask(); p != nullptr && p->IsFinished()) return false;
    return true;
}

void TServerFileDownloadManager::OnSvrFileDownloadSuccess(const TSvrFileDownloadItem& AItem) {
    // The version is recorded once the worker has put the file in place, so
    // a file that never got there is downloaded again at the next start.
    DeleteSeedFile(AItem.URL);
    FWorker->PostItem(AItem);
}

void TServerFileDownloadManager::OnSvrFileDownloadFailed(const TSvrFileDownloadItem& AItem) {
    ItemSettled(AItem.Identify);
    NotifyProcessed(AItem, false);
}

void TServerFileDownloadManager::OnSvrFileProcessedInMain(const TSvrFileDownloadItem& AItem,
                                                          TSvrFileOutcome AOutcome) {
    if (AOutcome != TSvrFileOutcome::Failed) RecordVersion(AItem);
    ItemSettled(AItem.Identify);
    if (AOutcome != TSvrFileOutcome::Ignored)
        NotifyProcessed(AItem, AOutcome == TSvrFileOutcome::Placed);
}

void TServerFileDownloadManager::NotifyProcessed(const TSvrFileDownloadItem& AItem, bool ASuccess) {
    if (OnSvrFileProcessed) OnSvrFileProcessed(AItem, ASuccess);
}

void TServerFileDownloadManager::RecordVersion(const TSvrFileDownloadItem& AItem) {
    FUnwrittenVersions.emplace_back(AItem.Identify, AItem.CurVersion);
}

void TServerFileDownloadManager::ItemSettled(const std::string& AIdentify) {
    FAwaitedItems.erase(Folded(AIdentify));
    // Finished downloads the worker already holds end right behind this one:
    // one rewrite for all of them instead of one each. (The worker goes
    // while the manager is destroyed.)
    if (FWorker == nullptr || FWorker->QueuedCount() == 0) WriteVersions();
}

void TServerFileDownloadManager::WriteVersions() {
    if (FUnwrittenVersions.empty()) {
        if (FAwaitedItems.empty()) FLocVersions.reset();
        return;
    }
    std::shared_ptr<TIniFile> loc = FLocVersions;
    if (!loc) loc = std::make_shared<TIniFile>(LocDescFileName());
    if (FAwaitedItems.empty())
        FLocVersions.reset();
    else
        FLocVersions = loc;
    // An item recorded twice (names differing in case share a subscriber)
    // keeps its last version.
    std::vector<std::pair<std::string, int32_t>> versions;
    std::set<std::string> seen;
    for (auto it = FUnwrittenVersions.rbegin(); it != FUnwrittenVersions.rend(); ++it)
        if (seen.insert(Folded(it->first)).second) versions.push_back(*it);
    std::reverse(versions.begin(), versions.end());
    FUnwrittenVersions.clear();
    std::vector<std::string> sections;
    for (const auto& version : versions) sections.push_back(version.first);
    loc->EraseSections(sections);
    for (const auto& [sIdentify, nVersion] : versions)
        loc->WriteInteger(sIdentify, "CurVersion", nVersion);
    if (!loc->UpdateFile())
        for (const auto& version : versions)
            WriteLogFmt(kError,
                        "Write %s failed for server file(%s) "
                        "<TServerFileDownloadManager.OnSvrFileDownloadSuccess>",
                        LocDescFileName().c_str(), version.first.c_str());
}
