// The download-location selection of a metadata-item task: candidates from
// the site's nodes or the metadata server go into each download point's
// table, at most three are checked at a time, and the best healthy one is
// taken as soon as no better one is still open.
#include <cstring>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/mitask/TMITaskDPSelectTable.h"
#include "quaverly/mitask/TMITaskManager.h"

namespace {

// kError is used where a named download point can't be found; failed checks, rejected links and
// choices go out as kInfo or kDetail, so a kError line here points to a name mismatch rather than
// a bad link.
const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

// Node kinds of site events.
enum : int32_t {
    kNodeMetaInfo = 4,
    kNodeMetaProperty = 5,
    kNodeDownloadPoint = 6,
    kNodeDPProperty = 7,
    kNodeDownloadURL = 8
};

// Copies exactly key.size() bytes and has no length to check against, so ACode must point to at
// least that many readable bytes.
TMIKey KeyOf(const uint8_t* ACode) {
    TMIKey key;
    std::memcpy(key.data(), ACode, key.size());
    return key;
}

// Event fields are fixed char arrays that may be filled to the last byte with no terminator. The
// template takes N from the array itself and strnlen stops there: a full 4-byte field gives 4
// characters, one with a zero at index 2 gives 2.
template <size_t N>
std::string FieldText(const char (&AField)[N]) {
    return std::string(AField, ::strnlen(AField, N));
}

bool SameWord(const std::string& AWord, const char* AExpected) {
    return SameTextNoCase(AWord, AExpected);
}

}  // namespace

// Starts health checks for one point until a limit is hit or no unchecked record is left. The
// result is true if at least one check went out in this call; false therefore doesn't mean that
// nothing is in check, and callers that need to know also look at WorkingDPCount.
bool TMITask::SelectDPRecord(TMITaskDPSelectTable& ATable) {
    TMITaskDownloadPoint& point = *ATable.DownloadPoint;
    const char* pName = point.Name.c_str();
    WriteLogFmt(
        kDetail,
        "MITask(%d,%d) DownloadPoint(%s) Current have %d DPSelect record, %d WorkingDPCount "
        "<TMITask.SelectDPRecord>",
        TaskIndex, TaskSeq, pName, ATable.GetRecordCount(), ATable.WorkingDPCount);
    // Enough healthy records end the search, but a task that downloads must also have a link for
    // this point. With a requirement of 2 and two healthy records, such a task goes on checking
    // while URLOk is false, whereas a checking-only task stops here.
    if (ATable.GetHealthOkCount() >= HealthOkRequirement &&
        (!FNeedDownloadAttachFile || point.URLOk)) {
        WriteLogFmt(kDetail,
                    "MITask(%d,%d) DownloadPoint(%s) Current have %d HealthOk record, reach "
                    "requirement <TMITask.SelectDPRecord>",
                    TaskIndex, TaskSeq, pName, ATable.GetHealthOkCount());
        return false;
    }
    int32_t nStarted = 0;
    // Two limits apply: WorkingDPCount bounds the checks open for the point across calls, nStarted
    // those begun by this call. Because a failed send lowers nStarted again, it doesn't use up a
    // start and the loop moves on to the next candidate.
    while (ATable.GetRecordCount() > 0 && ATable.WorkingDPCount < 3 && nStarted < 3) {
        TMIDPSelectRecord* pRecord = ATable.GetNextUncheckedRecord();
        if (pRecord == nullptr) break;
        // A record that isn't primary is passed over without sending a check and without being
        // counted in nStarted.
        if (!pRecord->Primary) continue;
        ++nStarted;
        bool bSent = true;
        // Server records are checked by URL and answered through a numbered context, site records
        // by actioning their node, whose answer comes back as a node event. Both roads meet again
        // in ChooseAfterHealthAnswer.
        if (pRecord->FromServer) {
            auto pCheck = std::make_unique<TMITaskCheckHealthContext>();
            pCheck->DPName = point.Name;
            pCheck->URL = pRecord->DPInfo.URL;
            pCheck->DPAccessCode = pRecord->DPAccessCode;
            // No request is sent to the engine in this mode: the context is handed to the manager,
            // bSent stays true, and the record counts as started.
            if (Manager->IgnoreKRSCheckHealth) {
                Manager->PostIgnoreCheckHealth(this, std::move(pCheck));
            } else {
                // The URL is copied out first because the next line moves pCheck away, while both
                // the request and the failure log still need the text.
                const std::string sURL = pCheck->URL;
                const uint32_t nRef = Manager->AddCheckContext(std::move(pCheck));
                // A reference of 0 means no context was registered. That, a missing SGTaskContext
                // and a nonzero return from CheckURLHealth are all handled as a failed send.
                bSent = nRef != 0 && SGTaskContext &&
                        SGTaskContext->CheckURLHealth(MetaInfo->MIKey, nRef, sURL) == 0;
                if (bSent) {
                    // OnCheckURLHealthActioned accepts an answer only if its number is in this
                    // list, so a check that isn't entered here would have its result ignored.
                    CheckRefs.push_back(nRef);
                } else {
                    WriteLogFmt(kDetail,
                                "MITask(%d,%d) DownloadPoint(%s) check health failed,URL=%s "
                                "<TMITask.SelectDPRecord>",
                                TaskIndex, TaskSeq, pName, sURL.c_str());
                    // No answer will come for a request that wasn't sent, so the context has to be
                    // released here instead of in OnCheckURLHealthActioned.
                    Manager->FreeCheckContext(nRef);
                }
            }
        } else {
            bSent = SGTaskContext && SGTaskContext->DoActionNode(pRecord->DPAccessCode) == 0;
            if (!bSent)
                WriteLogFmt(kDetail,
                            "MITask(%d,%d) DownloadPoint(%s) check health failed,AccessCode=%s "
                            "<TMITask.SelectDPRecord>",
                            TaskIndex, TaskSeq, pName,
                            MIKeyToHexStr(pRecord->DPAccessCode).c_str());
        }
        if (!bSent) {
            --nStarted;
            // Dropped as failed, so that it no longer counts as in check.
            ATable.RemoveDPSelectRecord(pRecord->DPAccessCode, pRecord->DPDLAccessCode);
        }
    }
    WriteLogFmt(kDetail,
                "MITask(%d,%d) DownloadPoint(%s) this time selected %d DPSelect record to checking "
                "health <TMITask.SelectDPRecord>",
                TaskIndex, TaskSeq, pName, nStarted);
    return nStarted > 0;
}

// Opens the selection for all points once the candidates are known. True means that some point has
// started a check or already has a download task; false makes both callers set CompleteState to 2
// and report that there is no usable URL.
bool TMITask::StartSelectDPRecord() {
    bool bResult = false;
    for (const auto& p : DownloadPoints) {
        // Sorting has to come before any choice: ChooseAfterHealthAnswer compares the records at
        // index 0 of the open and healthy lists and takes them as the best of each.
        p->SelectTable->Sort();
        // The site may answer a link's check before the song's node has
        // finished: a point whose download already runs keeps its link.
        if (p->HasDownloadTask()) {
            // The result is ignored on purpose: a point with a running download counts as a
            // success even if no further check could be started.
            SelectDPRecord(*p->SelectTable);
            bResult = true;
            continue;
        }
        // The point starts over: with URLOk false, the next healthy answer goes through the full
        // choice again, and the locations gathered earlier for the attached file are dropped so
        // that they don't mix with the new ones.
        p->URLOk = false;
        if (TMIAttachedFile* pFile = MetaInfo->GetAttachedFile(p->Name)) pFile->ClearDPs();
        // A mandatory point without a single candidate fails the whole selection at once, and
        // later points aren't looked at. An optional point with an empty table is let through and
        // simply adds nothing to the result.
        if (p->Mandatory && p->SelectTable->GetRecordCount() == 0) return false;
        if (SelectDPRecord(*p->SelectTable)) bResult = true;
    }
    return bResult;
}

// ---------------------------------------------------------------- site road

int32_t TMITask::ProcessSGNodeCreated(const siftery::stEventOutput_t& AEvent) {
    const siftery::stNodeEventInfo_t& info = AEvent.stNodeEventInfo;
    if (info.NodeType != kNodeDownloadPoint && info.NodeType != kNodeDownloadURL) return MITASK_OK;
    const std::string sID = FieldText(info.Identify);
    TMITaskDownloadPoint* pPoint = GetDownloadPointByName(sID);
    if (pPoint == nullptr) {
        WriteLogFmt(
            kError,
            "MITask(%d,%d) Can't find a download point which ID=%s <TMITask.ProcessSGNodeCreated>",
            TaskIndex, TaskSeq, sID.c_str());
        return MITASK_NO_DOWNLOAD_POINT;
    }
    return pPoint->ProcessSGNodeCreated(AEvent);
}

// Turns a finished site node into a task result. The metadata node opens the selection for all
// points, while a URL node, or a failed download point node, settles a single candidate.
int32_t TMITask::ProcessSGNodeActioned(const siftery::stEventOutput_t& AEvent) {
    const siftery::stNodeEventInfo_t& info = AEvent.stNodeEventInfo;
    const bool bFailed = AEvent.nReturnCode != 0;
    switch (info.NodeType) {
        case kNodeMetaInfo:
            // This test comes before any state is touched, so an answer the task has given up on
            // can't clear QueryPending or change CompleteState.
            if (DropGivenUpAnswer("<TMITask.ProcessSGNodeActioned>")) return MITASK_OK;
            QueryPending = false;
            if (bFailed) {
                MetaInfo->CompleteState = 2;
                WriteLogFmt(
                    kInfo,
                    "MITask(%d,%d) MetaInfo node action failed <TMITask.ProcessSGNodeActioned>",
                    TaskIndex, TaskSeq);
                return MITASK_SG_ACTION_FAILED;
            }
            // A stop requested while the node was running takes effect here, before selection, so
            // that no new checks are started for a task that is about to end.
            if (DesiredStatus == mitsStopped) {
                WriteLogFmt(kInfo,
                            "MITask(%d,%d) FDesiredStatus = mitsStopped, now going to stopped "
                            "<TMITask.ProcessSGNodeActioned>",
                            TaskIndex, TaskSeq);
                // A download that ran ahead of the node is stopped first.
                if (!AllDownloadPointsEnded()) return MITASK_CONTINUE;
                // The status is set before NotifyStatusUpdate, so whoever reacts to the notice
                // finds the task already stopped.
                CurrentStatus = mitsStopped;
                StopPending = false;
                NotifyStatusUpdate();
                return MITASK_OK;
            }
            WriteLogFmt(kInfo,
                        "MITask(%d,%d) MetaInfo node action finished, now going to select download "
                        "point processing <TMITask.ProcessSGNodeActioned>",
                        TaskIndex, TaskSeq);
            if (StartSelectDPRecord()) {
                // CompleteState becomes 1 once selection has begun; the paths that find no usable
                // link set it to 2, which can still happen later when the health answers arrive.
                MetaInfo->CompleteState = 1;
                // A download that ran ahead of the node may have ended meanwhile.
                return MITASK_CONTINUE;
            }
            MetaInfo->CompleteState = 2;
            return MITASK_NO_USABLE_URL;
        case kNodeMetaProperty:
            if (!bFailed) return MITASK_OK;
            WriteLogFmt(kInfo,
                        "MITask(%d,%d) MetaInfo property node action failed "
                        "<TMITask.ProcessSGNodeActioned>",
                        TaskIndex, TaskSeq);
            return MITASK_SG_ACTION_FAILED;
        case kNodeDownloadPoint:
        case kNodeDPProperty:
            if (!bFailed) return MITASK_OK;
            WriteLogFmt(kInfo,
                        "MITask(%d,%d) MetaInfo download point node action failed "
                        "<TMITask.ProcessSGNodeActioned>",
                        TaskIndex, TaskSeq);
            // A failed download point node is treated as an unhealthy candidate: its record is
            // removed and the next one gets its turn, instead of the whole task failing.
            return ProcessCheckHealthReturn(AEvent, false, false);
        case kNodeDownloadURL:
            return ProcessSGMIURLNodeActioned(AEvent);
        default:
            return MITASK_OK;
    }
}

// Reduces a URL node's answer to two flags. A failed node leaves both false but still goes on to
// ProcessCheckHealthReturn, because the record must leave the table before another candidate can
// take its place.
int32_t TMITask::ProcessSGMIURLNodeActioned(const siftery::stEventOutput_t& AEvent) {
    const siftery::stNodeEventInfo_t& info = AEvent.stNodeEventInfo;
    const std::string sID = FieldText(info.Identify);
    bool bHealthy = false;
    bool bDegrade = false;
    if (AEvent.nReturnCode != 0) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) In DP(%s) a DPSelectRecord return expand failed  "
                    "<TMITask.ProcessSGMIURLNodeActioned>",
                    TaskIndex, TaskSeq, sID.c_str());
    } else {
        std::string sWord;
        const std::string sText = FieldText(info.HealthInfo);
        if (!sText.empty()) {
            // The text has the form word;URL. From "degrade;abc" this takes "degrade", and
            // ProcessCheckHealthReturn later takes "abc". Without a semicolon, find returns npos
            // and the whole text is the word.
            sWord = sText.substr(0, sText.find(';'));
        } else if (SGTaskContext) {
            // With no text in the event, the state is read from the site's node data. The lock is
            // held until the word has been copied into sWord; if the lookup fails, the word stays
            // empty and the candidate counts as unhealthy.
            SGTaskContext->NodeVars().HandleLockSiteInfo();
            if (SGTaskContext->GetNodeInfo(KeyOf(info.AccessCode), NodeInfo.get()) == 0)
                sWord = FieldText(NodeInfo->szHealthState);
            SGTaskContext->NodeVars().HandleUnLockSiteInfo();
        }
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) In DP(%s) a DPSelectRecord return checking health result=%s  "
                    "<TMITask.ProcessSGMIURLNodeActioned>",
                    TaskIndex, TaskSeq, sID.c_str(), sWord.c_str());
        // A degraded link is usable, so "degrade" sets both flags and the table is told of it
        // through ADegrade. Any other word, including an empty one, means unhealthy.
        bHealthy = SameWord(sWord, "ok") || SameWord(sWord, "degrade");
        bDegrade = SameWord(sWord, "degrade");
    }
    return ProcessCheckHealthReturn(AEvent, bHealthy, bDegrade);
}

// Settles one site candidate: the record goes to the healthy list with its URL or is removed, and
// then the point chooses again. The pair of DPAccessCode and AccessCode identifies the record in
// the table.
int32_t TMITask::ProcessCheckHealthReturn(const siftery::stEventOutput_t& AEvent, bool AHealthy,
                                          bool ADegrade) {
    const siftery::stNodeEventInfo_t& info = AEvent.stNodeEventInfo;
    const std::string sID = FieldText(info.Identify);
    TMITaskDownloadPoint* pPoint = GetDownloadPointByName(sID);
    if (pPoint == nullptr) {
        WriteLogFmt(kError,
                    "MITask(%d,%d) Can't find a download point which ID=%s "
                    "<TMITask.ProcessCheckHealthReturn>",
                    TaskIndex, TaskSeq, sID.c_str());
        return MITASK_NO_DOWNLOAD_POINT;
    }
    const TMIKey dpCode = KeyOf(info.DPAccessCode);
    const TMIKey nodeCode = KeyOf(info.AccessCode);
    TMITaskDPSelectTable& table = *pPoint->SelectTable;
    if (AHealthy) {
        const std::string sText = FieldText(info.HealthInfo);
        std::string sURL;
        const size_t nSemi = sText.find(';');
        if (nSemi != std::string::npos) {
            // Cutting at the first semicolon keeps later ones in the URL: "ok;a;b" gives "a;b".
            sURL = sText.substr(nSemi + 1);
        } else if (SGTaskContext) {
            TMISGNodeVars& vars = SGTaskContext->NodeVars();
            vars.HandleLockSiteInfo();
            char value[1025] = {};
            // Without a URL in the event, it is read from the node variable that bears the point's
            // name. The buffer starts zeroed and is measured with strnlen, so reading stays within
            // its 1025 bytes.
            if (vars.HandleGetNodeInfoVarByName(nodeCode, pPoint->Name.c_str(), value,
                                                sizeof value) == 0)
                sURL.assign(value, ::strnlen(value, sizeof value));
            vars.HandleUnLockSiteInfo();
        }
        WriteLogFmt(
            kInfo,
            "MITaskDP(%d,%d,%s) Checking health ok for %s <TMITask.ProcessCheckHealthReturn>",
            TaskIndex, TaskSeq, sID.c_str(), sURL.c_str());
        // The black list is consulted only now because a site candidate's URL is known once its
        // node has finished. A listed link is removed like a failed one, although it answered as
        // healthy.
        if (Manager->IsBlackListed(MetaInfo, sID, sURL)) {
            WriteLogFmt(kInfo,
                        "MITaskDP(%d,%d,%s) the url in black list, so ignore it "
                        "<TMITask.ProcessCheckHealthReturn>",
                        TaskIndex, TaskSeq, sID.c_str());
            table.RemoveDPSelectRecord(dpCode, nodeCode);
        } else {
            table.MoveToHealthOkRecords(dpCode, nodeCode, sURL, ADegrade);
        }
    } else {
        table.RemoveDPSelectRecord(dpCode, nodeCode);
    }
    // The callback runs only if a record wins the choice. It copies that record's property values
    // from the site node into MetaInfo, which is the one step where the site road differs from the
    // server road.
    return ChooseAfterHealthAnswer(*pPoint, AHealthy, "<TMITask.ProcessCheckHealthReturn>",
                                   [this](TMIDPSelectRecord& ARecord) {
                                       if (SGTaskContext && MetaInfo->Define != nullptr)
                                           MetaInfo->Define->GetAllMIPropValueFromSGNode(
                                               ARecord.DPDLAccessCode, &SGTaskContext->NodeVars(),
                                               MetaInfo);
                                   });
}

// ---------------------------------------------------------------- server road

int32_t TMITask::ProcessKRSMIDPInfoCreated(const std::string& ADPName, const std::string& AURL,
                                           const std::string& AFileType, uint32_t ASizeKB) {
    TMITaskDownloadPoint* pPoint = GetDownloadPointByName(ADPName);
    if (pPoint == nullptr) {
        WriteLogFmt(kError,
                    "MITask(%d,%d) Can't find a download point which MIAttachFileName=%s "
                    "<TMITask.ProcessKRSMIDPInfoCreated>",
                    TaskIndex, TaskSeq, ADPName.c_str());
        return MITASK_NO_DOWNLOAD_POINT;
    }
    return pPoint->ProcessKRSMIDPInfoCreated(AURL, ASizeKB, AFileType);
}

// Marks one point's candidate list as complete and starts the selection when the last point has
// reported.
int32_t TMITask::ProcessKRSQueryMIDPInfoActioned(const std::string& ADPName) {
    TMITaskDownloadPoint* pPoint = GetDownloadPointByName(ADPName);
    if (pPoint == nullptr) {
        WriteLogFmt(kError,
                    "MITask(%d,%d) Can't find a download point which MIAttachFileName=%s "
                    "<TMITask.ProcessKRSQueryMIDPInfoActioned>",
                    TaskIndex, TaskSeq, ADPName.c_str());
        return MITASK_NO_DOWNLOAD_POINT;
    }
    pPoint->DPInfoQueryDone = true;
    // Selection waits for every point because StartSelectDPRecord fails on a mandatory point with
    // an empty table; starting early would reject a task whose candidates are still on the way.
    for (const auto& p : DownloadPoints)
        if (!p->DPInfoQueryDone) return MITASK_OK;
    if (!StartSelectDPRecord()) {
        MetaInfo->CompleteState = 2;
        return MITASK_NO_USABLE_URL;
    }
    return MITASK_OK;
}

// The server road's counterpart to ProcessCheckHealthReturn. URL and name come from the context
// saved when the check was sent, so the answer itself needs to carry no more than a code.
int32_t TMITask::ProcessKRSCheckHealthReturn(const TMITaskCheckHealthContext& AContext,
                                             int32_t ACode) {
    TMITaskDownloadPoint* pPoint = GetDownloadPointByName(AContext.DPName);
    if (pPoint == nullptr) {
        WriteLogFmt(kError,
                    "MITask(%d,%d) Can't find a download point which ID=%s "
                    "<TMITask.ProcessKRSCheckHealthReturn>",
                    TaskIndex, TaskSeq, AContext.DPName.c_str());
        return MITASK_NO_DOWNLOAD_POINT;
    }
    // Code 0 is healthy and 104 is healthy but degraded, the same split as "ok" and "degrade" on
    // the site road. Any other code removes the record.
    const bool bHealthy = ACode == 0 || ACode == 104;
    const TMIKey& code = AContext.DPAccessCode;
    TMITaskDPSelectTable& table = *pPoint->SelectTable;
    if (bHealthy) {
        WriteLogFmt(
            kInfo,
            "MITaskDP(%d,%d,%s) Checking health ok for %s <TMITask.ProcessKRSCheckHealthReturn>",
            TaskIndex, TaskSeq, AContext.DPName.c_str(), AContext.URL.c_str());
        if (Manager->IsBlackListed(MetaInfo, AContext.DPName, AContext.URL)) {
            WriteLogFmt(kInfo,
                        "MITaskDP(%d,%d,%s) the url in black list, so ignore it "
                        "<TMITask.ProcessKRSCheckHealthReturn>",
                        TaskIndex, TaskSeq, AContext.DPName.c_str());
            // Server records have one access code, so it is passed for both halves of the key that
            // the table searches by.
            table.RemoveDPSelectRecord(code, code);
        } else {
            table.MoveToHealthOkRecords(code, code, AContext.URL, ACode == 104);
        }
    } else {
        table.RemoveDPSelectRecord(code, code);
    }
    const std::string sName = AContext.DPName;
    return ChooseAfterHealthAnswer(*pPoint, bHealthy, "<TMITask.ProcessKRSCheckHealthReturn>",
                                   [this, sName](TMIDPSelectRecord& ARecord) {
                                       if (MetaInfo->Define != nullptr)
                                           MetaInfo->Define->SetPropValueFromDPInfo(
                                               sName, ARecord.DPInfo, MetaInfo);
                                   });
}

// ---------------------------------------------------------------- choosing

template <class F>
int32_t TMITask::ChooseAfterHealthAnswer(TMITaskDownloadPoint& APoint, bool AHealthy,
                                         const char* AWhere, F AFill) {
    // Runs after each health answer, once the table has been updated. Before the point has a link
    // it decides whether to take the best healthy record, wait or give up; afterwards it just adds
    // further healthy links and keeps the checks going.
    TMITaskDPSelectTable& table = *APoint.SelectTable;
    const char* pName = APoint.Name.c_str();
    TMetaInfoManager* pStore = MetaInfo->GetMetaInfoManager();
    auto checkFinished = [&] {
        if (pStore != nullptr) pStore->NotifyMIDPCheckFinished(MetaInfo, APoint.Name);
    };
    // The point already has its link, so nothing is filled in or run again. A new healthy record
    // is passed to the attached file as a further location, and the next checks are started.
    if (APoint.URLOk) {
        if (AHealthy) APoint.SyncDPRecordsToAttachedFile(MetaInfo);
        if (!FNeedDownloadAttachFile) return FinishCheckingOnly(APoint);
        if (DesiredStatus == mitsStopped) return MITASK_CONTINUE;
        // SelectDPRecord is called first, since it may open new checks. The end of checking is
        // reported only when it started none and none are left open from before.
        if (!SelectDPRecord(table) && table.WorkingDPCount == 0) checkFinished();
        return MITASK_OK;
    }
    WriteLogFmt(
        kInfo,
        "MITaskDP(%d,%d,%s) HealthOkRecords Count = %d, Records Count = %d, WorkingRecords = "
        "%d %s",
        TaskIndex, TaskSeq, pName, table.GetHealthOkCount(), table.GetRecordCount(),
        table.WorkingDPCount, AWhere);
    TMIDPSelectRecord* pHealthy = table.GetHealthOkRecord(0);
    TMIDPSelectRecord* pOpen = table.GetRecord(0);
    auto logFirst = [&](const char* ALabel, const TMIDPSelectRecord* ARecord) {
        if (ARecord != nullptr)
            WriteLogFmt(kDetail,
                        "MITaskDP(%d,%d,%s) %s (Priority=%d,RandomSeed=%d,AccessCode=%s  %s",
                        TaskIndex, TaskSeq, pName, ALabel, ARecord->Priority, ARecord->RandomSeed,
                        MIKeyToHexStr(ARecord->DPAccessCode).c_str(), AWhere);
        else
            WriteLogFmt(kDetail, "MITaskDP(%d,%d,%s) %s is nil  %s", TaskIndex, TaskSeq, pName,
                        ALabel, AWhere);
    };
    logFirst("HealthOKRecords", pHealthy);
    logFirst("vDPSelectRecord", pOpen);
    // A better candidate is still open: wait for it. Among equal priorities
    // the sort's order decides, as the seeds did before it.
    if (pHealthy != nullptr && pOpen != nullptr && IsBetterRecord(*pOpen, *pHealthy))
        pHealthy = nullptr;
    // Reached when nothing is healthy yet or a better candidate is still open. If record A is
    // healthy but the still open B ranks ahead of it, A stays in the healthy list and is
    // considered again at the next answer.
    if (pHealthy == nullptr) {
        // The order matters: a stopping task leaves before SelectDPRecord can start new checks.
        // The point gives up only if it is mandatory, no check could be started and none is still
        // open.
        if (DesiredStatus == mitsStopped || SelectDPRecord(table) || table.WorkingDPCount > 0 ||
            !APoint.Mandatory)
            return MITASK_CONTINUE;
        WriteLogFmt(kInfo, "MITaskDP(%d,%d,%s) A mandatory download point can't select any URL %s",
                    TaskIndex, TaskSeq, pName, AWhere);
        MetaInfo->CompleteState = 2;
        return MITASK_NO_USABLE_URL;
    }
    WriteLogFmt(kInfo,
                "MITaskDP(%d,%d,%s) The topmost priority select record finded, try to complete the "
                "MetaInfo %s",
                TaskIndex, TaskSeq, pName, AWhere);
    // The winner's values must be in MetaInfo before the next step, because GetDPInfoFromMetaInfo
    // fills the point from there and not from the record.
    AFill(*pHealthy);
    if (APoint.GetDPInfoFromMetaInfo(MetaInfo, true) != 0) {
        if (APoint.Mandatory) {
            WriteLogFmt(kInfo,
                        "MITaskDP(%d,%d,%s) A download mandatory point can't get URl info from "
                        "metainfo %s",
                        TaskIndex, TaskSeq, pName, AWhere);
            MetaInfo->CompleteState = 2;
            return MITASK_NO_USABLE_URL;
        }
        WriteLogFmt(kInfo,
                    "MITaskDP(%d,%d,%s) A download point can't get URl info from metainfo, ignore "
                    "it %s",
                    TaskIndex, TaskSeq, pName, AWhere);
        // An optional point without link information must not fail the task, so CompleteState is
        // left alone.
        return MITASK_CONTINUE;
    }
    WriteLogFmt(kDetail, "MetaInfo current AllMPropReady property = %s %s",
                MetaInfo->IsAllMPropReady() ? "True" : "False", AWhere);
    // Passes the healthy records to the attached file before Run, so the download starts with its
    // locations in place.
    APoint.SyncDPRecordsToAttachedFile(MetaInfo);
    if (!FNeedDownloadAttachFile) return FinishCheckingOnly(APoint);
    // Stands ahead of the stop test, so the end of checking is reported even if the task is being
    // stopped and the download is not run.
    if (table.WorkingDPCount == 0) checkFinished();
    if (DesiredStatus == mitsStopped) return MITASK_CONTINUE;
    return APoint.Run();
}

// Ends a point in a task that checks links without downloading. As long as checks can be started
// or are open it returns MITASK_OK and waits for the next answer; after that it reports the point
// as finished.
int32_t TMITask::FinishCheckingOnly(TMITaskDownloadPoint& APoint) {
    if (DesiredStatus == mitsStopped) return MITASK_CONTINUE;
    TMITaskDPSelectTable& table = *APoint.SelectTable;
    if (SelectDPRecord(table) || table.WorkingDPCount > 0) return MITASK_OK;
    if (TMetaInfoManager* pStore = MetaInfo->GetMetaInfoManager())
        pStore->NotifyMIDPCheckFinished(MetaInfo, APoint.Name);
    if (APoint.Mandatory) {
        // With nothing to download, a finished mandatory point ends the task by asking for the
        // stopped state. Later answers then leave at the first line of this method, so the finish
        // isn't reported twice for that point.
        DesiredStatus = mitsStopped;
        return MITASK_CONTINUE;
    }
    return MITASK_OK;
}

// ---------------------------------------------------------------- routing

void TMITask::OnSiteNodeCreated(const siftery::stEventOutput_t& AEvent) {
    // Events can belong to another task's metadata node, so those with a different key are dropped
    // before any state changes. Results of accepted events go to HandleProcessReturnCode, which
    // acts on the MITASK codes.
    if (KeyOf(AEvent.stNodeEventInfo.MetaInfoAccessCode) != NodeKey) return;
    HandleProcessReturnCode(ProcessSGNodeCreated(AEvent));
}

void TMITask::OnSiteNodeActioned(const siftery::stEventOutput_t& AEvent) {
    if (KeyOf(AEvent.stNodeEventInfo.MetaInfoAccessCode) != NodeKey) return;
    HandleProcessReturnCode(ProcessSGNodeActioned(AEvent));
}

// AUserValue is the context number given out in SelectDPRecord. Both the metadata key and this
// number must match, since several checks of one item can be open together.
void TMITask::OnCheckURLHealthActioned(const TMIKey& AMIKey, uint32_t AUserValue, int32_t ACode) {
    if (AMIKey != MetaInfo->MIKey) return;
    auto it = std::find(CheckRefs.begin(), CheckRefs.end(), AUserValue);
    if (it == CheckRefs.end()) return;
    // Removing the number before the answer is handled makes a second answer with the same number
    // end at the search above.
    CheckRefs.erase(it);
    TMITaskCheckHealthContext* pContext = Manager->ResolveCheckContext(AUserValue);
    if (pContext == nullptr) return;
    // The context is copied because it is freed before the answer is processed, and processing
    // still reads its name, URL and access code while it may register new contexts.
    const TMITaskCheckHealthContext check = *pContext;
    Manager->FreeCheckContext(AUserValue);
    HandleProcessReturnCode(ProcessKRSCheckHealthReturn(check, ACode));
}

void TMITask::OnQueryMIPropInfoActioned(const TMIKey& AMIKey, int32_t ACode,
                                        const std::vector<std::string>* ANames,
                                        const std::vector<std::string>* AValues) {
    if (AMIKey != MetaInfo->MIKey) return;
    HandleProcessReturnCode(ProcessKRSQueryMIPropActioned(ACode, ANames, AValues));
}

void TMITask::OnMIDPInfoCreated(const TMIKey& AMIKey, const std::string& AFileName,
                                const std::string& AURL, uint32_t ASizeKB,
                                const std::string& AFileType) {
    if (AMIKey != MetaInfo->MIKey) return;
    HandleProcessReturnCode(ProcessKRSMIDPInfoCreated(AFileName, AURL, AFileType, ASizeKB));
}

void TMITask::OnQueryMIDPInfoActioned(const TMIKey& AMIKey, const std::string& AFileName) {
    if (AMIKey != MetaInfo->MIKey) return;
    HandleProcessReturnCode(ProcessKRSQueryMIDPInfoActioned(AFileName));
}
