/*
 * Carries one song's registration from the decision to send, through a chain of requests, to the
 * point where its unit of the working count is given back. TMIMusic::Upload starts the chain, and
 * OnResponse marks what the server took, then starts a follow-up request while NeedUpload still
 * finds something. The requests of a chain share the key text, the count and the binding, and hold
 * no pointer to the song. Upload on a request only reports failure, so whoever called it must end
 * the chain and delete the request.
 */
#include "quaverly/metadata/TMusicRegisterMIInfo.h"

#include <new>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/krs/TKRSUploadStatus.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"

namespace {

// The same string reads the value, names the property in the request and keys its uploaded flag,
// so the three uses must stay in step.
const char* const kSongName = "SongName";
const char* const kSingerName = "SingerName";
const char* const kDiscName = "DiscName";

// Lowers the count the upload held and logs its new value.
void DecWorkingCount(TRegionCount* ACount, const char* ATag) {
    // A request given no count refuses to upload, and its caller still comes here to end the song,
    // so null must pass.
    if (ACount == nullptr) return;
    ACount->Dec();
    WriteLogFmt(2, "ProcessC finish kestrum item, afterdec:%d!<%s>", ACount->Current(), ATag);
}

}  // namespace

// ---------------------------------------------------------------------------
// The song's side of the upload.

bool TMIMusic::HasUnuploadedProps() {
    // An empty disc name is never sent and so never marked; counting it here would keep the song
    // forever in need of upload.
    return !IsPropUploaded(kSongName) || !IsPropUploaded(kSingerName) ||
           (!GetPropValue(kDiscName).empty() && !IsPropUploaded(kDiscName));
}

bool TMIMusic::NeedUpload(bool AUploadOff) {
    if (AUploadOff) return false;
    if (HasUnuploadedProps()) return true;
    // Reached only when the properties are all marked. One unmarked point in one file is enough to
    // ask for another request.
    for (const auto& pFile : AttachedFiles)
        for (const TMIAttachFileDPInfo& dp : pFile->DPList)
            if (!pFile->IsDPUploaded(dp.URL)) return true;
    return false;
}

// When the request's Upload answers true the chain is under way: Uploading stays set and the count
// stays held until a callback ends it. Both failure paths here clear the flag and lower the count
// themselves, since no callback will come for a request that was not sent.
void TMIMusic::Upload(bool AUploadOff, TRegionCount* AWorkingCount) {
    if (AUploadOff) return;
    TMetaInfoManager* pManager = GetMetaInfoManager();
    TKRSBinding* pBinding =
        pManager != nullptr && pManager->Host != nullptr ? pManager->Host->KRSBinding() : nullptr;
    auto* pRequest = new (std::nothrow)
        TMusicRegisterMIInfo(pManager, AUploadOff, AWorkingCount, GetMIKeyText(), pBinding);
    // Without an engine instance the request can never be sent.
    if (pRequest == nullptr || pRequest->MsgInstance() == nullptr) {
        delete pRequest;
        WriteLog(1, "Defence Code Check, TMusicRegisterMIInfo.Create failed!<TMIMusic.Upload>");
        Uploading = false;
        DecWorkingCount(AWorkingCount, "TMIMusic.Upload");
        return;
    }
    if (!pRequest->Upload()) {
        Uploading = false;
        DecWorkingCount(AWorkingCount, "TMIMusic.Upload");
        delete pRequest;
    }
}

// ---------------------------------------------------------------------------

TMusicRegisterMIInfo::TMusicRegisterMIInfo(TMetaInfoManager* AManager, bool AUploadOff,
                                           TRegionCount* AWorkingCount,
                                           const std::string& AMIKeyText, TKRSBinding* ABinding)
    : TKRSRegisterMIInfo(ABinding),
      MIKeyText(AMIKeyText),
      WorkingCount(AWorkingCount),
      MetaInfoManager(AManager),
      UploadOff(AUploadOff) {}

TMIMusic* TMusicRegisterMIInfo::FindMusic() const {
    if (MetaInfoManager == nullptr) return nullptr;
    TMIKey key{};
    HexStrToMIKey(MIKeyText, key);
    // The cast gives null for an item that is no song, so callers treat that the same as a deleted
    // one.
    return dynamic_cast<TMIMusic*>(MetaInfoManager->GetMetaInfoByMIKey(key));
}

// The count is lowered even when the song is gone; the unit belongs to the upload, not to the
// song, and would otherwise stay held.
void TMusicRegisterMIInfo::FinishUpload(const char* ATag) {
    // However the upload ended, the song may go again.
    if (TMIMusic* pMusic = FindMusic()) pMusic->Uploading = false;
    DecWorkingCount(WorkingCount, ATag);
}

bool TMusicRegisterMIInfo::Upload() {
    TMIMusic* pMusic = FindMusic();
    if (pMusic == nullptr || WorkingCount == nullptr) {
        WriteLog(
            1,
            "Defence Code Check, FMIMusic or FWorkingcount is nil!<TMusicRegisterMIInfo.Upload>");
        return false;
    }
    if (!Init(pMusic->MIKey, pMusic->Define->DefineKind)) {
        WriteLog(1, "TMusicRegisterMIInfo.init failed!<TMusicRegisterMIInfo.Upload>");
        return false;
    }

    // SentDPs stays empty on this path, which is how OnResponse knows that properties were sent
    // and not points.
    if (pMusic->HasUnuploadedProps()) {
        // All three go again even when one is missing; the points wait.
        const std::string sSong = pMusic->GetPropValue(kSongName);
        if (sSong.empty()) {
            WriteLogFmt(1,
                        "Defence Code Check, Music Name is null and MIKey: "
                        "%s!<TMusicRegisterMIInfo.Upload>",
                        MIKeyText.c_str());
            return false;
        }
        if (!AddProp(kSongName, sSong)) {
            WriteLogFmt(1, "AddPropInfo for MusicName(%s) failed!<TMusicRegisterMIInfo.Upload>",
                        sSong.c_str());
            return false;
        }
        const std::string sSinger = pMusic->GetPropValue(kSingerName);
        if (!AddProp(kSingerName, sSinger)) {
            WriteLogFmt(1, "AddPropInfo for SingerName(%s) failed!<TMusicRegisterMIInfo.Upload>",
                        sSinger.c_str());
            return false;
        }
        const std::string sDisc = pMusic->GetPropValue(kDiscName);
        if (!sDisc.empty() && !AddProp(kDiscName, sDisc)) {
            WriteLogFmt(1, "AddPropInfo for DiscName(%s) failed!<TMusicRegisterMIInfo.Upload>",
                        sDisc.c_str());
            return false;
        }
        if (!Send()) {
            WriteLog(1, "TMusicRegisterMIInfo.send failed!<TMusicRegisterMIInfo.Upload>");
            return false;
        }
        return true;
    }

    // A refused point is taken to mean the request is full, and ends both loops. Points left out
    // are not in SentDPs and so stay unmarked: if three of five fit, the answer marks those three
    // and the follow-up begins with the fourth.
    bool bFull = false;
    for (const auto& pFile : pMusic->AttachedFiles) {
        for (const TMIAttachFileDPInfo& dp : pFile->DPList) {
            if (pFile->IsDPUploaded(dp.URL)) continue;
            if (!AddDPInfo(pFile->Name, dp.SizeKB, dp.Extension, dp.URL)) {
                bFull = true;
                break;
            }
            SentDPs.push_back(pFile->Name + "/" + dp.URL);
        }
        if (bFull) break;
    }
    // Empty when no point is left to send or when the very first was refused. Sending then would
    // have the answer taken for that of a property request.
    if (SentDPs.empty()) return false;
    if (!Send()) {
        WriteLog(1, "TMusicRegisterMIInfo.send failed for DP!<TMusicRegisterMIInfo.Upload>");
        return false;
    }
    return true;
}

// Marks come before the NeedUpload question, because the next request is filled from whatever is
// still unmarked.
void TMusicRegisterMIInfo::OnResponse(bool& /*AFree*/) {
    TMIMusic* pMusic = FindMusic();
    if (pMusic == nullptr) {
        WriteLogFmt(2, "MetaInfo(%s) has been delete!<TMusicRegisterMIInfo.OnResponse>",
                    MIKeyText.c_str());
        FinishUpload("TMusicRegisterMIInfo.OnResponse");
        return;
    }
    if (SentDPs.empty()) {
        pMusic->SetPropUploaded(kSongName, true);
        pMusic->SetPropUploaded(kSingerName, true);
        if (!pMusic->GetPropValue(kDiscName).empty()) pMusic->SetPropUploaded(kDiscName, true);
    }
    for (const std::string& sLine : SentDPs) {
        // Split at the first slash, so slashes within the URL survive: "f1/p/q" gives the name
        // "f1" and the URL "p/q". The attached file's name must hold none itself.
        const size_t nSlash = sLine.find('/');
        const std::string sName = sLine.substr(0, nSlash);
        const std::string sURL =
            nSlash == std::string::npos ? std::string() : sLine.substr(nSlash + 1);
        if (TMIAttachedFile* pFile = pMusic->GetAttachedFile(sName)) {
            pFile->SetDPUploaded(sURL, true);
            WriteLogFmt(
                4,
                "Upload URL(%s) for AttachFile(%s) in Music(%s)!<TMusicRegisterMIInfo.OnResponse>",
                sURL.c_str(), sName.c_str(), pMusic->GetPropValue(kSongName).c_str());
        } else {
            WriteLogFmt(
                1,
                "AttacheFileName(%s) cannot be find in Music(%s)!<TMusicRegisterMIInfo.OnResponse>",
                sName.c_str(), MIKeyText.c_str());
        }
    }

    if (pMusic->NeedUpload(UploadOff)) {
        // The song keeps its unit of the count while the next request flies.
        auto* pNext = new (std::nothrow)
            TMusicRegisterMIInfo(MetaInfoManager, UploadOff, WorkingCount, MIKeyText, Binding());
        if (pNext == nullptr || pNext->MsgInstance() == nullptr) {
            delete pNext;
            WriteLog(1,
                     "Defence Code Check, TMusicRegisterMIInfo.Create "
                     "failed!<TMusicRegisterMIInfo.OnResponse>");
            FinishUpload("TMusicRegisterMIInfo.OnResponse");
            return;
        }
        // The follow-up did not lower the count when it failed, so this request ends the song in
        // its place, once.
        if (!pNext->Upload()) {
            FinishUpload("TMusicRegisterMIInfo.OnResponse");
            delete pNext;
        }
        // Leaves without FinishUpload: the follow-up now holds the unit and its own callback will
        // end the song.
        return;
    }

    // Reached only when nothing is left to send, so a song that took several requests counts as
    // answered once.
    if (pMusic->UploadStat != nullptr) ++pMusic->UploadStat->Answered;
    WriteLogFmt(2,
                "Upload MetaInfo Success for Music:%s and Key:%s!<TMusicRegisterMIInfo.OnResponse>",
                pMusic->GetPropValue(kSongName).c_str(), MIKeyText.c_str());
    pMusic->NotifyUpdated();
    FinishUpload("TMusicRegisterMIInfo.OnResponse");
}

// Shared end of both failures. No follow-up starts here, so points not yet sent wait as well,
// while marks from earlier answers in the chain stand.
void TMusicRegisterMIInfo::Ended(bool ATimedOut) {
    FinishUpload(ATimedOut ? "TMusicRegisterMIInfo.OnSendTimeOut"
                           : "TMusicRegisterMIInfo.OnSendFailed");
    // Nothing is marked uploaded: a later upload sends the same again.
    if (TMIMusic* pMusic = FindMusic())
        if (pMusic->UploadStat != nullptr)
            ++(ATimedOut ? pMusic->UploadStat->TimedOut : pMusic->UploadStat->SendFailed);
    if (ATimedOut)
        WriteLog(1, "TMusicRegisterMIInfo.OnSendTimeOut!<TMusicRegisterMIInfo.OnSendTimeOut>");
    else
        WriteLog(1, "TMusicRegisterMIInfo.OnSendFailed!<TMusicRegisterMIInfo.OnSendFailed>");
}

void TMusicRegisterMIInfo::OnSendFailed(bool& /*AFree*/) {
    Ended(false);
}

void TMusicRegisterMIInfo::OnSendTimeOut(bool& /*AFree*/) {
    Ended(true);
}
