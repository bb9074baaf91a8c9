#pragma once
// Usage reports: what the user does (downloads, searches, plays, option and
// black-list changes, exports), each sent as one line of numbered fields
// ("<no>/<value>" joined by ",") as a usage-report request of the metadata
// server through the check-health site task. Fire-and-forget: a report that
// cannot be sent is logged and dropped.
//
// Values go in as they are: a "," or "/" inside a name is sent unchanged (the
// server's reader takes the field numbers it knows).
//
// User-interface thread only.

#include <cstdint>
#include <string>

class TGUISGTaskContext;

// Client id: the installation's (at most 17 characters). Times: local,
// "yyyymmddhhmmss". MIKey: 40 upper-case hexadecimal characters.
struct TADRDownloadInfo {
    std::string ClientId, Time1, Time2, MIKeyText, SongName, SingerName, NodeKey;
};
struct TADRSearchInfo {
    std::string ClientId, Time1, Time2, SongText, SingerText, SearchKind;  // kind "1" song, "2" singer
};
struct TADRPlayInfo {
    std::string ClientId, Time1, Time2, MIKeyText, SongName, SingerName;
};
struct TADROptionInfo {
    std::string ClientId, Time1, Time2;
};
struct TADRBlackListInfo {
    std::string ClientId, Time1, Time2;
};
struct TADRExportInfo {
    std::string ClientId, Time1, Time2, MIKeyText, SongName, SingerName;
    int32_t ExportResult = 0;  // 1 copied at once, 2 deferred until the download completes
};

class TUserADRReport {
public:
    TUserADRReport() = default;
    ~TUserADRReport() { FTaskContext = nullptr; }
    TUserADRReport(const TUserADRReport&) = delete;
    TUserADRReport& operator=(const TUserADRReport&) = delete;

    // The check-health task's context (not owned); null drops every report.
    void SetTaskContext(TGUISGTaskContext* AContext) { FTaskContext = AContext; }
    TGUISGTaskContext* TaskContext() const { return FTaskContext; }

    // Each sends one text; 0 when handed to the metadata-server client.
    int32_t ReportDownloadInfo(const TADRDownloadInfo& AInfo);
    int32_t ReportSearchInfo(const TADRSearchInfo& AInfo);
    int32_t ReportPlayInfo(const TADRPlayInfo& AInfo);
    int32_t ReportOptionInfo(const TADROptionInfo& AInfo);
    int32_t ReportBlackListInfo(const TADRBlackListInfo& AInfo);
    int32_t ReportExportInfo(const TADRExportInfo& AInfo);

    // The texts the reports send.
    static std::string DownloadText(const TADRDownloadInfo& AInfo);
    static std::string SearchText(const TADRSearchInfo& AInfo);
    static std::string PlayText(const TADRPlayInfo& AInfo);
    static std::string OptionText(const TADROptionInfo& AInfo);
    static std::string BlackListText(const TADRBlackListInfo& AInfo);
    static std::string ExportText(const TADRExportInfo& AInfo);

    // The current local time as the reports write it.
    static std::string NowText();

private:
    int32_t Send(const std::string& AText, const char* AOperation);

    TGUISGTaskContext* FTaskContext = nullptr;
};
