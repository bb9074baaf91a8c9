#pragma once
// The metadata-server requests that subscribers make through a site-task
// context: sub-categories (a site's or the server's own), the songs of a
// category, one song's property values, one song's download points, and a
// usage report. Each request remembers its task by (slot, serial) and finds
// it again when its answer arrives, so answers for a task that went away
// reach nobody. The listing queries follow the server's pages themselves:
// a subscriber sees one stream of items and then one end call.
//
// Owned by their creator until Send succeeds, then by the binding, which
// frees them after their one outcome. User-interface thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/krs/TKRSRequests.h"

class TGUISGTask;
class TGUISGTaskManager;

// The task reference every request carries.
struct TSGTaskRef {
    explicit TSGTaskRef(TGUISGTask* ATask);
    TGUISGTask* Find() const;
    int32_t FRefTaskID;
    int32_t FRefTaskSeq;
    TGUISGTaskManager* Manager;
};

// Each request is made with ABinding, or without one with the binding of its
// task's manager; a follow-up page with its predecessor's.
class TSGTaskQuerySubCategoryMsg : public TKRSQuerySubGuideCategory {
public:
    TSGTaskQuerySubCategoryMsg(TGUISGTask* ATask, const std::string& ASiteName, const std::string& ACategoryName,
                               int32_t AStartOrderIndex, int32_t AStartPage, TDateTime ALastUpdateTime,
                               TKRSBinding* ABinding = nullptr);
    static TSGTaskQuerySubCategoryMsg* CreateNext(const TSGTaskQuerySubCategoryMsg& APrevious,
                                                  int32_t AStartOrderIndex, int32_t AStartPage);
    bool BuildRequestMsg();
    void OnSendFailed(bool& AFree) override;
    void OnSendTimeOut(bool& AFree) override;
    void OnResponse(bool& AFree) override;

    TSGTaskRef Ref;
    std::string FSiteName;
    std::string FCategoryName;
    TDateTime FLastUpdateTime;
    int32_t FStartOrderIndex;
    int32_t FStartPage;
};

class TSGTaskQuerySubSysCategoryMsg : public TKRSQuerySubSysCategory {
public:
    TSGTaskQuerySubSysCategoryMsg(TGUISGTask* ATask, const std::string& ACategoryName, int32_t AStartOrderIndex,
                                  int32_t AStartPage, TDateTime ALastUpdateTime,
                                  TKRSBinding* ABinding = nullptr);
    static TSGTaskQuerySubSysCategoryMsg* CreateNext(const TSGTaskQuerySubSysCategoryMsg& APrevious,
                                                     int32_t AStartOrderIndex, int32_t AStartPage);
    bool BuildRequestMsg();
    void OnSendFailed(bool& AFree) override;
    void OnSendTimeOut(bool& AFree) override;
    void OnResponse(bool& AFree) override;

    TSGTaskRef Ref;
    std::string FCategoryName;
    TDateTime FLastUpdateTime;
    int32_t FStartOrderIndex;
    int32_t FStartPage;
};

class TSGTaskQuerySubMetaInfoMsg : public TKRSQueryCategorySubMetaInfo {
public:
    TSGTaskQuerySubMetaInfoMsg(TGUISGTask* ATask, const std::string& ASiteName, const std::string& ACategoryName,
                               const std::vector<std::string>& APropNames, int32_t AStartOrderIndex,
                               int32_t AStartPage, TDateTime ALastUpdateTime,
                               TKRSBinding* ABinding = nullptr);
    static TSGTaskQuerySubMetaInfoMsg* CreateNext(const TSGTaskQuerySubMetaInfoMsg& APrevious,
                                                  int32_t AStartOrderIndex, int32_t AStartPage);
    bool BuildRequestMsg();
    void OnSendFailed(bool& AFree) override;
    void OnSendTimeOut(bool& AFree) override;
    void OnResponse(bool& AFree) override;

    TSGTaskRef Ref;
    std::string FSiteName;
    std::string FCategoryName;
    TDateTime FLastUpdateTime;
    std::vector<std::string> FPropNames;
    int32_t FStartOrderIndex;
    int32_t FStartPage;
};

class TSGTaskQueryMIPropInfo : public TKRSQueryMIPropInfo {
public:
    TSGTaskQueryMIPropInfo(TGUISGTask* ATask, const TMIKey& AMIKey, const std::vector<std::string>& APropNames,
                           TKRSBinding* ABinding = nullptr);
    bool BuildRequestMsg();
    void OnSendFailed(bool& AFree) override;
    void OnSendTimeOut(bool& AFree) override;
    void OnResponse(bool& AFree) override;

    TSGTaskRef Ref;
    std::vector<std::string> FPropNames;
    TMIKey FMIKey;
};

class TSGTaskQueryMIDPInfoMsg : public TKRSQueryDPInfo {
public:
    // ALimit 0: every download point.
    TSGTaskQueryMIDPInfoMsg(TGUISGTask* ATask, const TMIKey& AMIKey, const std::string& AAttachFileName,
                            int32_t AStartIndex, int32_t ALimit,
                            TKRSBinding* ABinding = nullptr);
    static TSGTaskQueryMIDPInfoMsg* CreateNext(const TSGTaskQueryMIDPInfoMsg& APrevious, int32_t AStartIndex,
                                               int32_t ALimit);
    bool BuildRequestMsg();
    void OnSendFailed(bool& AFree) override;
    void OnSendTimeOut(bool& AFree) override;
    void OnResponse(bool& AFree) override;

    TSGTaskRef Ref;
    TMIKey FMIKey;
    std::string FAttachFileName;
    int32_t FStartIndex;
    int32_t FSelectLimit;
    bool FLimited;
};

class TSGTaskADRReportMsg : public TKRSADRReport {
public:
    TSGTaskADRReportMsg(TGUISGTask* ATask, TKRSBinding* ABinding = nullptr);
    bool BuildRequestMsg(const std::string& AADRContent);

    TSGTaskRef Ref;
};
