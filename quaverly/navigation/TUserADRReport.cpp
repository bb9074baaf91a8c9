/*
 * Builds the one-line usage reports and hands them to the site task. Each Report method passes the
 * text of its matching builder to Send, which forwards it to the task context and returns the
 * result. The builders share Head for fields 1 to 5 and then add the fields of their own kind;
 * they are static and touch no state, so only Send depends on the context.
 */
#include "quaverly/navigation/TUserADRReport.h"

#include <ctime>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"

namespace {

const int32_t kError = 1;

// "1/1,2/<client>,3/<kind>,4/<time 1>,5/<time 2>"
std::string Head(const std::string& AClientId, const char* AKind, const std::string& ATime1,
                 const std::string& ATime2) {
    // With client C1, kind 2 and times T1 and T2 this gives "1/1,2/C1,3/2,4/T1,5/T2". There is no
    // comma at the end, so each builder starts its additions with one.
    return "1/1,2/" + AClientId + ",3/" + AKind + ",4/" + ATime1 + ",5/" + ATime2;
}

}  // namespace

// The number in front of a value identifies it, not its position: 10 follows 8 here.
std::string TUserADRReport::DownloadText(const TADRDownloadInfo& A) {
    return Head(A.ClientId, "1", A.Time1, A.Time2) + ",6/" + A.MIKeyText + ",7/" + A.SongName + ",8/" +
           A.SingerName + ",10/" + A.NodeKey;
}

std::string TUserADRReport::SearchText(const TADRSearchInfo& A) {
    return Head(A.ClientId, "2", A.Time1, A.Time2) + ",7/" + A.SongText + ",8/" + A.SingerText + ",11/" +
           A.SearchKind;
}

std::string TUserADRReport::PlayText(const TADRPlayInfo& A) {
    return Head(A.ClientId, "3", A.Time1, A.Time2) + ",6/" + A.MIKeyText + ",7/" + A.SongName + ",8/" +
           A.SingerName + ",";
}

// Option and black-list reports share kind 4; field 9 tells them apart, 1 for options and 2 for
// the black list.
std::string TUserADRReport::OptionText(const TADROptionInfo& A) {
    return Head(A.ClientId, "4", A.Time1, A.Time2) + ",9/1";
}

std::string TUserADRReport::BlackListText(const TADRBlackListInfo& A) {
    return Head(A.ClientId, "4", A.Time1, A.Time2) + ",9/2";
}

std::string TUserADRReport::ExportText(const TADRExportInfo& A) {
    return Head(A.ClientId, "5", A.Time1, A.Time2) + ",6/" + A.MIKeyText + ",7/" + A.SongName + ",8/" +
           A.SingerName + ",12/" + std::to_string(A.ExportResult);
}

std::string TUserADRReport::NowText() {
    // Local time as 14 digits, for example "20060105090500".
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char sz[32];
    std::strftime(sz, sizeof sz, "%Y%m%d%H%M%S", &local);
    return sz;
}

int32_t TUserADRReport::Send(const std::string& AText, const char* AOperation) {
    // Without a context the result is -1, which is logged like any other nonzero result. Nothing
    // is queued or tried again.
    const int32_t nResult = FTaskContext != nullptr ? FTaskContext->KRSHandleADRReport(AText) : -1;
    if (nResult != 0) WriteLogFmt(kError, "KRSHandleADRReport failed!<TUserADRReport.%s>", AOperation);
    return nResult;
}

int32_t TUserADRReport::ReportDownloadInfo(const TADRDownloadInfo& AInfo) {
    return Send(DownloadText(AInfo), "ReportDownloadInfo");
}

int32_t TUserADRReport::ReportSearchInfo(const TADRSearchInfo& AInfo) {
    return Send(SearchText(AInfo), "ReportSearchInfo");
}

int32_t TUserADRReport::ReportPlayInfo(const TADRPlayInfo& AInfo) {
    return Send(PlayText(AInfo), "ReportPlayInfo");
}

int32_t TUserADRReport::ReportOptionInfo(const TADROptionInfo& AInfo) {
    return Send(OptionText(AInfo), "ReportOptionInfo");
}

int32_t TUserADRReport::ReportBlackListInfo(const TADRBlackListInfo& AInfo) {
    return Send(BlackListText(AInfo), "ReportBlackListInfo");
}

int32_t TUserADRReport::ReportExportInfo(const TADRExportInfo& AInfo) {
    return Send(ExportText(AInfo), "ReportExportInfo");
}
