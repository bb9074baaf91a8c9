/*
 * Asks the metadata server on behalf of Siftery tasks and hands the answers back as Notify calls
 * on the task that asked. A message is first built with BuildRequestMsg, then sent, and its
 * outcome arrives later in OnResponse, OnSendFailed or OnSendTimeOut. The task may be gone by
 * then, so a message keeps a TSGTaskRef and looks the task up anew in each callback. Sub-category,
 * song and download-point queries are paged: OnResponse passes on one page's rows, then either
 * closes the query with an Actioned call or sends a follow-up message that starts further on.
 */
#include "quaverly/siteclient/TSGTaskQueries.h"

#include <memory>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"

namespace {

// Levels for WriteLog and WriteLogFmt, each a separate bit. Here kError goes with a request whose
// fields were refused, kInfo with failed queries, failed or timed-out sends and follow-ups that
// could not go out, and kDetail with the trace of what the answers hold.
const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

// Builds and sends a follow-up page; false (the page freed) when either fails.
template <class T>
bool SendNext(std::unique_ptr<T> ANext, const char* ABuildFailed, const char* ASendFailed, const char* ASent) {
    // BuildRequestMsg has already logged the slot, serial and fields at kError; this line only
    // adds that the refused message was a follow-up page. The caller still has to tell the task,
    // as neither function does.
    if (!ANext->BuildRequestMsg()) {
        WriteLog(kInfo, ABuildFailed);
        return false;
    }
    // ANext owns the message until Send succeeds, so both early returns delete it. Releasing it
    // before this test would leak a refused page, and not releasing it afterwards would delete a
    // message the binding still needs for the answer.
    if (!ANext->Send()) {
        WriteLog(kInfo, ASendFailed);
        return false;
    }
    WriteLog(kDetail, ASent);
    ANext.release();  // the binding owns it now
    return true;
}

// The binding of the task's manager; none without a task.
TKRSBinding* BindingOf(TGUISGTask* ATask) {
    // Also null when the task has no manager or the manager was given no binding. The message
    // constructors ask here only when their caller passed no binding of its own.
    return ATask != nullptr && ATask->Owner() != nullptr ? ATask->Owner()->KRSBinding() : nullptr;
}

}  // namespace

// Copies the slot and serial rather than keeping the task pointer. A null task gives 0, 0 and no
// manager, for which Find returns null; the CreateNext functions start from that state and then
// overwrite the whole reference.
TSGTaskRef::TSGTaskRef(TGUISGTask* ATask)
    : FRefTaskID(ATask ? ATask->SlotIndex() : 0),
      FRefTaskSeq(ATask ? ATask->Serial() : 0),
      Manager(ATask ? ATask->Owner() : nullptr) {}

// The serial guards against a reused slot: if slot 7 held serial 12 when the query was sent and
// holds serial 30 when the answer comes, the lookup of (7, 12) gives null and the new task gets
// nothing meant for the old one. Callers must therefore expect null. The manager is reached
// through the stored pointer, so it has to exist for as long as messages can call back.
TGUISGTask* TSGTaskRef::Find() const {
    return Manager ? Manager->FindTask(FRefTaskID, FRefTaskSeq) : nullptr;
}

// ---------------------------------------------------------------------------

TSGTaskQuerySubCategoryMsg::TSGTaskQuerySubCategoryMsg(TGUISGTask* ATask, const std::string& ASiteName,
                                                       const std::string& ACategoryName, int32_t AStartOrderIndex,
                                                       int32_t AStartPage, TDateTime ALastUpdateTime, TKRSBinding* ABinding)
    : TKRSQuerySubGuideCategory(ABinding != nullptr ? ABinding : BindingOf(ATask)),
      Ref(ATask),
      FSiteName(ASiteName),
      FCategoryName(ACategoryName),
      FLastUpdateTime(ALastUpdateTime),
      FStartOrderIndex(AStartOrderIndex),
      FStartPage(AStartPage) {}

// Repeats the previous page's question from a later start. The update time is the one the query
// began with, not the one in the answer just received, so all pages of one query are asked under
// the same condition.
TSGTaskQuerySubCategoryMsg* TSGTaskQuerySubCategoryMsg::CreateNext(const TSGTaskQuerySubCategoryMsg& APrevious,
                                                                   int32_t AStartOrderIndex, int32_t AStartPage) {
    // No task is passed, since the original may already be gone; the binding is therefore handed
    // over explicitly, as BindingOf has nothing to find it by.
    auto* p = new TSGTaskQuerySubCategoryMsg(nullptr, APrevious.FSiteName, APrevious.FCategoryName, AStartOrderIndex,
                                             AStartPage, APrevious.FLastUpdateTime, APrevious.Binding());
    // The constructor made an empty reference from the null task. Without this copy Find would
    // return null on the follow-up page, and the task would get neither its rows nor the closing
    // call.
    p->Ref = APrevious.Ref;
    return p;
}

bool TSGTaskQuerySubCategoryMsg::BuildRequestMsg() {
    // Init comes first and the update time is set only when it succeeded. A false return leaves
    // the message unfit to send, and the task is not notified from here.
    if (Init(FSiteName, FCategoryName, FStartOrderIndex, FStartPage) && SetLastUpdateTime(FLastUpdateTime))
        return true;
    WriteLogFmt(kError,
                "Init Request Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) "
                "FStartOrderIndex(%d) FStartPage(%d) <TSGTaskQuerySubCategoryMsg.BuildRequestMsg>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str(), FStartOrderIndex,
                FStartPage);
    return false;
}

// Closes the query for the task with result -1 and update time 0. Rows from earlier pages have
// already been delivered and are not taken back, so a failed query may still have given the task
// part of the list. AFree keeps the value the caller set.
void TSGTaskQuerySubCategoryMsg::OnSendFailed(bool& /*AFree*/) {
    WriteLogFmt(kInfo,
                "Send Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) "
                "FStartOrderIndex(%d) FStartPage(%d) <TSGTaskQuerySubCategoryMsg.OnSendFailed>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str(), FStartOrderIndex,
                FStartPage);
    if (TGUISGTask* task = Ref.Find()) task->NotifyQuerySubCategoryActioned(FSiteName, FCategoryName, -1, 0);
}

// To the task a timeout looks the same as a failed send; only the log text tells them apart.
void TSGTaskQuerySubCategoryMsg::OnSendTimeOut(bool& /*AFree*/) {
    WriteLogFmt(kInfo,
                "Send Message Timeouted, FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) "
                "FStartOrderIndex(%d) FStartPage(%d) <TSGTaskQuerySubCategoryMsg.OnSendTimeOut>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str(), FStartOrderIndex,
                FStartPage);
    if (TGUISGTask* task = Ref.Find()) task->NotifyQuerySubCategoryActioned(FSiteName, FCategoryName, -1, 0);
}

// Handles one page: on an error it closes the query with -1, otherwise it reports the rows and
// then either closes with 0 or sends the next page. A task that has gone does not stop the work;
// the page is still read and logged, just without notifications.
void TSGTaskQuerySubCategoryMsg::OnResponse(bool& /*AFree*/) {
    TGUISGTask* task = Ref.Find();
    const int32_t nError = GetErrorCode();
    WriteLogFmt(kDetail, "ErrorCode=%d FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) <TSGTaskQuerySubCategoryMsg.OnResponse>",
                nError, Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str());
    if (nError != 0) {
        if (task) task->NotifyQuerySubCategoryActioned(FSiteName, FCategoryName, -1, 0);
        return;
    }
    // The next order index and next page say where the following request starts. Only the order
    // index decides whether there is one; the page number is merely passed along.
    const int32_t nNextOrder = GetNextOrderIndex(), nNextPage = GetNextPage(), nCount = GetSubCatCount();
    const TDateTime fUpdate = GetLastUpdateTime();
    WriteLogFmt(kDetail, "SubCategoryCount=%d NextOrderIndex=%d NextPage=%d", nCount, nNextOrder, nNextPage);
    for (int32_t i = 0; i < nCount; ++i) {
        const std::string sName = GetSubCatName(i);
        const int32_t nOrder = GetSubCatOrderIndex(i), nChildType = GetSubCatChildType(i);
        WriteLogFmt(kDetail, "%d=%s,%d", nOrder, sName.c_str(), nChildType);
        // Rows are reported as they are read, before the closing call below, so the task can treat
        // that call as the end of the list.
        if (task) task->NotifySubCategoryCreated(FSiteName, FCategoryName, nOrder, sName, nChildType);
    }
    // A next index not beyond this page's start would ask the same page again.
    if (nNextOrder == -1 || nNextOrder <= FStartOrderIndex) {
        // With a page that began at 100, a next index of -1, 40 or 100 ends the query here, while
        // 101 asks for another page. The update time handed over is that of this last page; those
        // of earlier pages are only read.
        if (task) task->NotifyQuerySubCategoryActioned(FSiteName, FCategoryName, 0, fUpdate);
        return;
    }
    // The closing call is left to the follow-up message once it is on its way, and is made here
    // with -1 only when it could not be built or sent. SendNext stands before the task test, so
    // the next page is requested even when the task has gone.
    if (!SendNext(std::unique_ptr<TSGTaskQuerySubCategoryMsg>(CreateNext(*this, nNextOrder, nNextPage)),
                  "Build Next SGTaskQuerySubCategoryMsg failed", "Send Next SGTaskQuerySubCategoryMsg failed",
                  "Send Next SGTaskQuerySubCategoryMsg Success") &&
        task)
        task->NotifyQuerySubCategoryActioned(FSiteName, FCategoryName, -1, 0);
}

// ---------------------------------------------------------------------------

namespace {
// This query carries no site name, yet it reports through the same task notifications as the site
// query, which need one. This fixed name fills that argument, so the receiving task can tell these
// categories from those of a site.
const char* const kSystemSite = "KRSSystem";
}

TSGTaskQuerySubSysCategoryMsg::TSGTaskQuerySubSysCategoryMsg(TGUISGTask* ATask, const std::string& ACategoryName,
                                                             int32_t AStartOrderIndex, int32_t AStartPage,
                                                             TDateTime ALastUpdateTime, TKRSBinding* ABinding)
    : TKRSQuerySubSysCategory(ABinding != nullptr ? ABinding : BindingOf(ATask)),
      Ref(ATask),
      FCategoryName(ACategoryName),
      FLastUpdateTime(ALastUpdateTime),
      FStartOrderIndex(AStartOrderIndex),
      FStartPage(AStartPage) {}

// As in the site query, the binding and the reference come from the previous page, and the null
// task passed to the constructor only serves to leave the reference empty until it is copied.
TSGTaskQuerySubSysCategoryMsg* TSGTaskQuerySubSysCategoryMsg::CreateNext(
    const TSGTaskQuerySubSysCategoryMsg& APrevious, int32_t AStartOrderIndex, int32_t AStartPage) {
    auto* p = new TSGTaskQuerySubSysCategoryMsg(nullptr, APrevious.FCategoryName, AStartOrderIndex, AStartPage,
                                                APrevious.FLastUpdateTime, APrevious.Binding());
    p->Ref = APrevious.Ref;
    return p;
}

// Differs from the site query in that Init takes no site name; the name used in the notifications
// is never sent from here.
bool TSGTaskQuerySubSysCategoryMsg::BuildRequestMsg() {
    if (Init(FCategoryName, FStartOrderIndex, FStartPage) && SetLastUpdateTime(FLastUpdateTime)) return true;
    WriteLogFmt(kError,
                "Init Request Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FCategoryName(%s) FStartOrderIndex(%d) "
                "FStartPage(%d) <TSGTaskQuerySubSysCategoryMsg.BuildRequestMsg>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, FCategoryName.c_str(), FStartOrderIndex, FStartPage);
    return false;
}

void TSGTaskQuerySubSysCategoryMsg::OnSendFailed(bool& /*AFree*/) {
    WriteLogFmt(kInfo,
                "Send Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FCategoryName(%s) FStartOrderIndex(%d) "
                "FStartPage(%d) <TSGTaskQuerySubSysCategoryMsg.OnSendFailed>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, FCategoryName.c_str(), FStartOrderIndex, FStartPage);
    // Result -1 with update time 0 is the failure form of the closing call; a success passes 0 and
    // the server's update time.
    if (TGUISGTask* task = Ref.Find()) task->NotifyQuerySubCategoryActioned(kSystemSite, FCategoryName, -1, 0);
}

void TSGTaskQuerySubSysCategoryMsg::OnSendTimeOut(bool& /*AFree*/) {
    WriteLogFmt(kInfo,
                "Send Message Timeouted, FRefTaskID(%d) FRefTaskSeq(%d) FCategoryName(%s) FStartOrderIndex(%d) "
                "FStartPage(%d) <TSGTaskQuerySubSysCategoryMsg.OnSendTimeOut>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, FCategoryName.c_str(), FStartOrderIndex, FStartPage);
    if (TGUISGTask* task = Ref.Find()) task->NotifyQuerySubCategoryActioned(kSystemSite, FCategoryName, -1, 0);
}

// Follows the same course as the site query's OnResponse, with the fixed site name in each
// notification. A change to paging or to the closing call in one of them normally has to be made
// in the other as well.
void TSGTaskQuerySubSysCategoryMsg::OnResponse(bool& /*AFree*/) {
    TGUISGTask* task = Ref.Find();
    const int32_t nError = GetErrorCode();
    WriteLogFmt(kDetail, "ErrorCode=%d FRefTaskID(%d) FRefTaskSeq(%d) FCategoryName(%s) <TSGTaskQuerySubSysCategoryMsg.OnResponse>",
                nError, Ref.FRefTaskID, Ref.FRefTaskSeq, FCategoryName.c_str());
    if (nError != 0) {
        if (task) task->NotifyQuerySubCategoryActioned(kSystemSite, FCategoryName, -1, 0);
        return;
    }
    const int32_t nNextOrder = GetNextOrderIndex(), nNextPage = GetNextPage(), nCount = GetSubCatCount();
    const TDateTime fUpdate = GetLastUpdateTime();
    WriteLogFmt(kDetail, "SubCategoryCount=%d NextOrderIndex=%d NextPage=%d", nCount, nNextOrder, nNextPage);
    for (int32_t i = 0; i < nCount; ++i) {
        const std::string sName = GetSubCatName(i);
        const int32_t nOrder = GetSubCatOrderIndex(i), nChildType = GetSubCatChildType(i);
        WriteLogFmt(kDetail, "%d=%s,%d", nOrder, sName.c_str(), nChildType);
        if (task) task->NotifySubCategoryCreated(kSystemSite, FCategoryName, nOrder, sName, nChildType);
    }
    // A next index not beyond this page's start would ask the same page again.
    if (nNextOrder == -1 || nNextOrder <= FStartOrderIndex) {
        // The next index must grow from page to page: a page started at 50 that answers 50 ends
        // the query instead of asking for 50 again and again.
        if (task) task->NotifyQuerySubCategoryActioned(kSystemSite, FCategoryName, 0, fUpdate);
        return;
    }
    // From here the follow-up message is responsible for closing the query. If it cannot go out,
    // this page does so with -1, otherwise the task would wait for an end that never comes.
    if (!SendNext(std::unique_ptr<TSGTaskQuerySubSysCategoryMsg>(CreateNext(*this, nNextOrder, nNextPage)),
                  "Build Next SGTaskQuerySubSysCategoryMsg failed", "Send Next SGTaskQuerySubSysCategoryMsg failed",
                  "Send Next SGTaskQuerySubSysCategoryMsg Success") &&
        task)
        task->NotifyQuerySubCategoryActioned(kSystemSite, FCategoryName, -1, 0);
}

// ---------------------------------------------------------------------------

TSGTaskQuerySubMetaInfoMsg::TSGTaskQuerySubMetaInfoMsg(TGUISGTask* ATask, const std::string& ASiteName,
                                                       const std::string& ACategoryName,
                                                       const std::vector<std::string>& APropNames,
                                                       int32_t AStartOrderIndex, int32_t AStartPage,
                                                       TDateTime ALastUpdateTime, TKRSBinding* ABinding)
    : TKRSQueryCategorySubMetaInfo(ABinding != nullptr ? ABinding : BindingOf(ATask)),
      Ref(ATask),
      FSiteName(ASiteName),
      FCategoryName(ACategoryName),
      FLastUpdateTime(ALastUpdateTime),
      FPropNames(APropNames),
      FStartOrderIndex(AStartOrderIndex),
      FStartPage(AStartPage) {}

// The property names travel with each page too, because every request must name the properties
// wanted and the values are later matched to these names by position.
TSGTaskQuerySubMetaInfoMsg* TSGTaskQuerySubMetaInfoMsg::CreateNext(const TSGTaskQuerySubMetaInfoMsg& APrevious,
                                                                   int32_t AStartOrderIndex, int32_t AStartPage) {
    auto* p = new TSGTaskQuerySubMetaInfoMsg(nullptr, APrevious.FSiteName, APrevious.FCategoryName,
                                             APrevious.FPropNames, AStartOrderIndex, AStartPage,
                                             APrevious.FLastUpdateTime, APrevious.Binding());
    p->Ref = APrevious.Ref;
    return p;
}

bool TSGTaskQuerySubMetaInfoMsg::BuildRequestMsg() {
    // The request must be initialised before properties can be added, so a refusal here ends the
    // build before the loop below.
    if (!Init(FSiteName, FCategoryName, FStartOrderIndex, FStartPage) || !SetLastUpdateTime(FLastUpdateTime)) {
        WriteLogFmt(kError,
                    "Init Request Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) "
                    "FStartOrderIndex(%d) FStartPage(%d) <TSGTaskQuerySubMetaInfoMsg.BuildRequestMsg>",
                    Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str(), FStartOrderIndex,
                    FStartPage);
        return false;
    }
    // One refused name fails the whole request, as a request with fewer properties than FPropNames
    // would not match what OnResponse reads back. An empty list adds nothing and the build
    // succeeds.
    for (const std::string& name : FPropNames)
        if (!AddProp(name)) {
            WriteLogFmt(kError,
                        "AddPropName(%s) Failed, FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) "
                        "FStartOrderIndex(%d) FStartPage(%d) <TSGTaskQuerySubMetaInfoMsg.BuildRequestMsg>",
                        name.c_str(), Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str(),
                        FStartOrderIndex, FStartPage);
            return false;
        }
    return true;
}

void TSGTaskQuerySubMetaInfoMsg::OnSendFailed(bool& /*AFree*/) {
    WriteLogFmt(kInfo,
                "Send Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) "
                "FStartOrderIndex(%d) FStartPage(%d) <TSGTaskQuerySubMetaInfoMsg.OnSendFailed>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str(), FStartOrderIndex,
                FStartPage);
    // Songs have their own closing call, separate from that of the sub-categories, so a task
    // running both queries for one category can tell which of them ended.
    if (TGUISGTask* task = Ref.Find()) task->NotifyQuerySubMetaInfoActioned(FSiteName, FCategoryName, -1, 0);
}

void TSGTaskQuerySubMetaInfoMsg::OnSendTimeOut(bool& /*AFree*/) {
    WriteLogFmt(kInfo,
                "Send Message Timeouted, FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) "
                "FStartOrderIndex(%d) FStartPage(%d) <TSGTaskQuerySubMetaInfoMsg.OnSendTimeOut>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str(), FStartOrderIndex,
                FStartPage);
    if (TGUISGTask* task = Ref.Find()) task->NotifyQuerySubMetaInfoActioned(FSiteName, FCategoryName, -1, 0);
}

// Works page by page like the category queries, but each row is a song: its key, its order index
// and one value for each requested property.
void TSGTaskQuerySubMetaInfoMsg::OnResponse(bool& /*AFree*/) {
    TGUISGTask* task = Ref.Find();
    const int32_t nError = GetErrorCode();
    WriteLogFmt(kDetail, "ErrorCode=%d FRefTaskID(%d) FRefTaskSeq(%d) FSiteName(%s) FCategoryName(%s) <TSGTaskQuerySubMetaInfoMsg.OnResponse>",
                nError, Ref.FRefTaskID, Ref.FRefTaskSeq, FSiteName.c_str(), FCategoryName.c_str());
    if (nError != 0) {
        if (task) task->NotifyQuerySubMetaInfoActioned(FSiteName, FCategoryName, -1, 0);
        return;
    }
    const int32_t nNextOrder = GetNextOrderIndex(), nNextPage = GetNextPage(), nCount = GetSubMICount();
    const TDateTime fUpdate = GetLastUpdateTime();
    WriteLogFmt(kDetail, "SubMetaInfoCount=%d NextOrderIndex=%d NextPage=%d", nCount, nNextOrder, nNextPage);
    for (int32_t i = 0; i < nCount; ++i) {
        // A value or key that cannot be read is empty (all zero), never the
        // previous song's.
        std::vector<std::string> values;
        // Values are collected in the order of FPropNames and a failed read still adds an entry,
        // because the receiver gets no names with them. For three names of which the second cannot
        // be read, the result is first value, empty, third value; skipping it would move the third
        // value to the second name.
        for (const std::string& name : FPropNames) {
            std::string sValue;
            GetMIPropValue(i, name, sValue);
            WriteLogFmt(kDetail, "PropValue(%s)=%s", name.c_str(), sValue.c_str());
            values.push_back(sValue);
        }
        TMIKey key{};
        GetMIKeyInfo(i, key);
        const int32_t nOrder = GetMIOrderIndex(i);
        if (task) task->NotifySubMetaInfoCreated(FSiteName, FCategoryName, nOrder, key, values);
        WriteLogFmt(kDetail, "%d=%s", nOrder, MIKeyToHexStr(key).c_str());
    }
    // A next index not beyond this page's start would ask the same page again.
    if (nNextOrder == -1 || nNextOrder <= FStartOrderIndex) {
        // Reached after the rows of the last page, including a page with no rows at all, so an
        // empty category also ends with result 0.
        if (task) task->NotifyQuerySubMetaInfoActioned(FSiteName, FCategoryName, 0, fUpdate);
        return;
    }
    // The follow-up asks for the same properties, so the value positions stay the same across all
    // pages of the query.
    if (!SendNext(std::unique_ptr<TSGTaskQuerySubMetaInfoMsg>(CreateNext(*this, nNextOrder, nNextPage)),
                  "Build Next SGTaskQuerySubMetaInfoMsg failed", "Send Next SGTaskQuerySubMetaInfoMsg failed",
                  "Send Next SGTaskQuerySubMetaInfoMsg success") &&
        task)
        task->NotifyQuerySubMetaInfoActioned(FSiteName, FCategoryName, -1, 0);
}

// ---------------------------------------------------------------------------

TSGTaskQueryMIPropInfo::TSGTaskQueryMIPropInfo(TGUISGTask* ATask, const TMIKey& AMIKey,
                                               const std::vector<std::string>& APropNames, TKRSBinding* ABinding)
    : TKRSQueryMIPropInfo(ABinding != nullptr ? ABinding : BindingOf(ATask)),
      Ref(ATask), FPropNames(APropNames), FMIKey(AMIKey) {}

// Adds the properties in order after Init and stops at the first refusal, which then fails the
// request as a whole. The log names the song key but not the property that was refused.
bool TSGTaskQueryMIPropInfo::BuildRequestMsg() {
    bool bOk = Init(FMIKey);
    for (size_t i = 0; bOk && i < FPropNames.size(); ++i) bOk = AddProp(FPropNames[i]);
    if (!bOk)
        WriteLogFmt(kError,
                    "Init Request Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FMIKey(%s) "
                    "<TSGTaskQueryMIPropInfo.BuildRequestMsg>",
                    Ref.FRefTaskID, Ref.FRefTaskSeq, MIKeyToHexStr(FMIKey).c_str());
    return bOk;
}

void TSGTaskQueryMIPropInfo::OnSendFailed(bool& /*AFree*/) {
    // With -1 both the name and the value pointer are null, so the receiver must check the result
    // before it touches them.
    if (TGUISGTask* task = Ref.Find()) task->NotifyQueryMIPropInfoActioned(FMIKey, -1, nullptr, nullptr);
}

void TSGTaskQueryMIPropInfo::OnSendTimeOut(bool& /*AFree*/) {
    if (TGUISGTask* task = Ref.Find()) task->NotifyQueryMIPropInfoActioned(FMIKey, -1, nullptr, nullptr);
}

// One request brings one answer here, without paging, so each path makes the closing call itself
// and there are no separate row notifications.
void TSGTaskQueryMIPropInfo::OnResponse(bool& /*AFree*/) {
    TGUISGTask* task = Ref.Find();
    const int32_t nError = GetErrorCode();
    if (nError != 0) {
        WriteLogFmt(kInfo,
                    "Query MIPropInfo failed, FRefTaskID(%d) FRefTaskSeq(%d) FMIKey(%s) ErrorCode=%d "
                    "<TSGTaskQueryMIPropInfo.OnResponse>",
                    Ref.FRefTaskID, Ref.FRefTaskSeq, MIKeyToHexStr(FMIKey).c_str(), nError);
        if (task) task->NotifyQueryMIPropInfoActioned(FMIKey, -1, nullptr, nullptr);
        return;
    }
    std::vector<std::string> values;
    // Values are fetched by name but stored in the order of FPropNames, so entry i of one list
    // belongs to entry i of the other.
    for (const std::string& name : FPropNames) values.push_back(GetPropValue(name));
    // Both lists are passed by pointer and the values live in a local variable, so the task must
    // copy what it wants to keep before the call returns.
    if (task) task->NotifyQueryMIPropInfoActioned(FMIKey, 0, &FPropNames, &values);
}

// ---------------------------------------------------------------------------

TSGTaskQueryMIDPInfoMsg::TSGTaskQueryMIDPInfoMsg(TGUISGTask* ATask, const TMIKey& AMIKey,
                                                 const std::string& AAttachFileName, int32_t AStartIndex,
                                                 int32_t ALimit, TKRSBinding* ABinding)
    : TKRSQueryDPInfo(ABinding != nullptr ? ABinding : BindingOf(ATask)),
      Ref(ATask),
      FMIKey(AMIKey),
      FAttachFileName(AAttachFileName),
      FStartIndex(AStartIndex),
      FSelectLimit(ALimit),
      FLimited(ALimit != 0) {}

// ALimit is what remains of the query's limit, not the original one. It must not be 0 for a
// limited query, since the constructor reads 0 as no limit; OnResponse keeps to this by closing
// the query once nothing is left.
TSGTaskQueryMIDPInfoMsg* TSGTaskQueryMIDPInfoMsg::CreateNext(const TSGTaskQueryMIDPInfoMsg& APrevious,
                                                             int32_t AStartIndex, int32_t ALimit) {
    auto* p = new TSGTaskQueryMIDPInfoMsg(nullptr, APrevious.FMIKey, APrevious.FAttachFileName, AStartIndex, ALimit, APrevious.Binding());
    p->Ref = APrevious.Ref;
    return p;
}

// Neither the limit nor the number still wanted is part of the request; the limit is applied to
// the answer in OnResponse.
bool TSGTaskQueryMIDPInfoMsg::BuildRequestMsg() {
    if (Init(FMIKey, FAttachFileName, FStartIndex)) return true;
    WriteLogFmt(kError,
                "Init Request Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FMIKey(%s) FAttachFileName(%s) "
                "FStartIndex(%d)<TSGTaskQueryMIDPInfoMsg.BuildRequestMsg>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, MIKeyToHexStr(FMIKey).c_str(), FAttachFileName.c_str(), FStartIndex);
    return false;
}

void TSGTaskQueryMIDPInfoMsg::OnSendFailed(bool& /*AFree*/) {
    WriteLogFmt(kInfo,
                "Send Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) FMIKey(%s) FAttachFileName(%s) "
                "FStartIndex(%d)<TSGTaskQueryMIDPInfoMsg.OnSendFailed>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, MIKeyToHexStr(FMIKey).c_str(), FAttachFileName.c_str(), FStartIndex);
    // This closing call has no result argument, so the task learns that no more download points
    // will come, but not whether the query succeeded.
    if (TGUISGTask* task = Ref.Find()) task->NotifyQueryMIDPInfoActioned(FMIKey, FAttachFileName);
}

void TSGTaskQueryMIDPInfoMsg::OnSendTimeOut(bool& /*AFree*/) {
    WriteLogFmt(kInfo,
                "Send Message Timeout, FRefTaskID(%d) FRefTaskSeq(%d) FMIKey(%s) FAttachFileName(%s) "
                "FStartIndex(%d)<TSGTaskQueryMIDPInfoMsg.OnSendTimeOut>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, MIKeyToHexStr(FMIKey).c_str(), FAttachFileName.c_str(), FStartIndex);
    if (TGUISGTask* task = Ref.Find()) task->NotifyQueryMIDPInfoActioned(FMIKey, FAttachFileName);
}

// Passes on download points until the page or the limit runs out. With a limit of 10 and a first
// page of 6 readable entries, the follow-up gets a limit of 4 and stops after its fourth entry,
// whatever else its page holds.
void TSGTaskQueryMIDPInfoMsg::OnResponse(bool& /*AFree*/) {
    TGUISGTask* task = Ref.Find();
    if (GetErrorCode() != 0) {
        if (task) task->NotifyQueryMIDPInfoActioned(FMIKey, FAttachFileName);
        return;
    }
    const int32_t nCount = GetDPInfoCount(), nNext = GetNextDPInfoIndex();
    // Counts down only for a limited query. Without a limit it stays 0, which also makes the
    // follow-up unlimited, so FLimited has to be tested along with it wherever 0 would mean
    // finished.
    int32_t nLeft = FSelectLimit;
    WriteLogFmt(kDetail, "SelectDPLimitNum=%d TotalDPCount=%d NextDPInfoIndex=%d", nLeft, nCount, nNext);
    for (int32_t i = 0; i < nCount; ++i) {
        if (FLimited && nLeft == 0) break;
        int32_t nSize = 0;
        std::string sType, sURL;
        // An entry that cannot be read is skipped before the countdown and so uses up none of the
        // limit.
        if (!GetDPInfo(i, nSize, sType, sURL)) continue;
        if (FLimited) --nLeft;
        WriteLogFmt(kDetail, "DPInfo%d=%d,%s,%s", i, nSize, sType.c_str(), sURL.c_str());
        if (task) task->NotifyMIDPInfoCreated(FMIKey, FAttachFileName, sURL, nSize, sType);
    }
    // The server answers 0 when no download point is left.
    if ((FLimited && nLeft == 0) || nNext == -1 || nNext <= FStartIndex) {
        // The next index must lie beyond this page's start: for a start of 20, an answer of 0 or
        // 20 ends the query and 30 continues it. A used-up limit ends it even when the server has
        // more.
        if (task) task->NotifyQueryMIDPInfoActioned(FMIKey, FAttachFileName);
        return;
    }
    // Done without SendNext so that one log line with the song key, file name and next index
    // covers both a failed build and a failed send. The pointer is released only after Send
    // succeeded; on failure the message is deleted when the function returns.
    std::unique_ptr<TSGTaskQueryMIDPInfoMsg> next(CreateNext(*this, nNext, nLeft));
    if (next->BuildRequestMsg() && next->Send()) {
        next.release();
        return;
    }
    WriteLogFmt(kInfo,
                "Send next query DPInfo message failed,FRefTaskID(%d) FRefTaskSeq(%d) FMIKey(%s) "
                "FAttachFileName(%s) vNextDPInfoIndex(%d)<TSGTaskQueryMIDPInfoMsg.OnResponse>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, MIKeyToHexStr(FMIKey).c_str(), FAttachFileName.c_str(), nNext);
    if (task) task->NotifyQueryMIDPInfoActioned(FMIKey, FAttachFileName);
}

// ---------------------------------------------------------------------------

TSGTaskADRReportMsg::TSGTaskADRReportMsg(TGUISGTask* ATask, TKRSBinding* ABinding)
    : TKRSADRReport(ABinding != nullptr ? ABinding : BindingOf(ATask)),
      Ref(ATask) {}

// The content is handed in here instead of to the constructor, so this call must come before the
// message is sent. In this function the task reference serves only the log, which on failure also
// holds the complete content.
bool TSGTaskADRReportMsg::BuildRequestMsg(const std::string& AADRContent) {
    if (Init(AADRContent)) return true;
    WriteLogFmt(kError,
                "Init Request Message Failed, FRefTaskID(%d) FRefTaskSeq(%d) AADRContent(%s) "
                "<TSGTaskADRReportMsg.BuildRequestMsg>",
                Ref.FRefTaskID, Ref.FRefTaskSeq, AADRContent.c_str());
    return false;
}
