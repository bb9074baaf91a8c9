#pragma once
// The program's request kinds to the metadata server, one class each over the
// request builders and answer readers of its krs_ exports. Every builder
// answers true when the export succeeded; every reader answers its stated
// default when the answer cannot be read (error code 200, indexes -1, counts
// 0, texts empty, the current date-time). Texts are GBK. User-interface
// thread only; modules derive from these and override the outcome calls.

#include <cstdint>
#include <string>

#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/krs/TKRSMsgHandle.h"

// Registers a song's properties and download points.
class TKRSRegisterMIInfo : public TKRSMsgHandle {
public:
    using TKRSMsgHandle::TKRSMsgHandle;
    bool Init(const TMIKey& AMIKey, int32_t AMIDefineID);
    bool AddProp(const std::string& AName, const std::string& AValue);
    // Fails when the request already holds its most download points.
    bool AddDPInfo(const std::string& AAttachedFileName, uint32_t AFileSize,
                   const std::string& AFileType, const std::string& AURL);
};

// What the two sub-category queries share: the same answer readers over
// their own exports.
class TKRSSubCategoryQuery : public TKRSMsgHandle {
public:
    // Sends the time only when it is above 0 (true then without sending).
    bool SetLastUpdateTime(TDateTime ATime);
    int32_t GetErrorCode() const;
    // -1 when unreadable; an order index of -1 means no further page.
    int32_t GetNextOrderIndex() const;
    int32_t GetNextPage() const;
    int32_t GetSubCatCount() const;
    std::string GetSubCatName(int32_t AIndex) const;
    int32_t GetSubCatOrderIndex(int32_t AIndex) const;
    int32_t GetSubCatChildType(int32_t AIndex) const;
    TDateTime GetLastUpdateTime() const;

    // The exports of one of the two kinds.
    struct TExports {
        qvfetchery::KrsSetU32* TFetcheryLib::*SetLastUpdateTime;
        qvfetchery::KrsGetU32* TFetcheryLib::*GetErrorCode;
        qvfetchery::KrsGetTwoU32* TFetcheryLib::*GetNextOrderIndex;
        qvfetchery::KrsGetU32* TFetcheryLib::*GetSubCatCount;
        qvfetchery::KrsGetIndexedText* TFetcheryLib::*GetSubCatName;
        qvfetchery::KrsGetIndexedU32* TFetcheryLib::*GetSubCatOrderIndex;
        qvfetchery::KrsGetIndexedU32* TFetcheryLib::*GetSubCatChildType;
        qvfetchery::KrsGetU32* TFetcheryLib::*GetLastUpdateTime;
    };

protected:
    TKRSSubCategoryQuery(const TExports& AExports, TKRSBinding* ABinding);

private:
    const TExports& FExports;
};

// The sub-categories of a site's category.
class TKRSQuerySubGuideCategory : public TKRSSubCategoryQuery {
public:
    explicit TKRSQuerySubGuideCategory(TKRSBinding* ABinding);
    bool Init(const std::string& ASite, const std::string& ACategory, int32_t AStartOrderIndex,
              int32_t AStartPage);
};

// The sub-categories of one of the metadata server's own categories.
class TKRSQuerySubSysCategory : public TKRSSubCategoryQuery {
public:
    explicit TKRSQuerySubSysCategory(TKRSBinding* ABinding);
    bool Init(const std::string& ACategory, int32_t AStartOrderIndex, int32_t AStartPage);
};

// Adds (or changes) sub-categories of a site's category.
class TKRSModifySubGuideCategory : public TKRSMsgHandle {
public:
    using TKRSMsgHandle::TKRSMsgHandle;
    bool Init(const std::string& ASite, const std::string& ACategory);
    bool AddActionItem(int32_t AAction, const std::string& AName, int32_t AOrderIndex);
};

// The songs filed under a category; the site "KRSSystem" (exactly so) names
// the metadata server's own categories.
class TKRSQueryCategorySubMetaInfo : public TKRSMsgHandle {
public:
    using TKRSMsgHandle::TKRSMsgHandle;
    bool Init(const std::string& ASite, const std::string& ACategory, int32_t AStartOrderIndex,
              int32_t AStartPage);
    bool AddProp(const std::string& AName);
    bool SetLastUpdateTime(TDateTime ATime);
    int32_t GetErrorCode() const;
    int32_t GetNextOrderIndex() const;
    int32_t GetNextPage() const;
    int32_t GetSubMICount() const;
    // AValue is left as it was on failure.
    bool GetMIPropValue(int32_t AIndex, const std::string& AName, std::string& AValue) const;
    // AKey is left as it was on failure.
    void GetMIKeyInfo(int32_t AIndex, TMIKey& AKey) const;
    int32_t GetMIOrderIndex(int32_t AIndex) const;
    TDateTime GetLastUpdateTime() const;
};

// Files songs under a site's category (or takes them out).
class TKRSModifyGuideCategorySubMetaInfo : public TKRSMsgHandle {
public:
    using TKRSMsgHandle::TKRSMsgHandle;
    bool Init(const std::string& ASite, const std::string& ACategory, int32_t ACount);
    bool AddActionItem(int32_t AAction, const TMIKey& AMIKey, int32_t AOrderIndex,
                       int32_t& AItemIndex);
    bool AddActionItemProp(int32_t AItemIndex, const std::string& AName, const std::string& AValue);
};

// Property values of one song.
class TKRSQueryMIPropInfo : public TKRSMsgHandle {
public:
    using TKRSMsgHandle::TKRSMsgHandle;
    bool Init(const TMIKey& AMIKey);
    bool AddProp(const std::string& AName);
    int32_t GetErrorCode() const;
    std::string GetPropValue(const std::string& AName) const;
};

// The download points of one attached file of a song, a list at a time.
class TKRSQueryDPInfo : public TKRSMsgHandle {
public:
    using TKRSMsgHandle::TKRSMsgHandle;
    bool Init(const TMIKey& AMIKey, const std::string& AAttachedFileName, int32_t AStartIndex);
    int32_t GetErrorCode() const;
    int32_t GetDPInfoCount() const;
    // The start index of the next list, -1 when there is none.
    int32_t GetNextDPInfoIndex() const;
    // The point's size, file type (at most 8 bytes) and URL (at most 300).
    bool GetDPInfo(int32_t AIndex, int32_t& AValue, std::string& AText, std::string& AURL) const;
};

// A usage report; its answer is not read.
class TKRSADRReport : public TKRSMsgHandle {
public:
    using TKRSMsgHandle::TKRSMsgHandle;
    bool Init(const std::string& AText);
};
