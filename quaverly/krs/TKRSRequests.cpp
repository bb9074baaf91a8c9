/*
 * Turns typed requests to the metadata server into calls on Fetchery's exports, and reads the
 * answers back out of the same engine instance. Calls go through CallExport, where 0 means success
 * and a missing instance or export counts as failure, so builders return false and readers give a
 * fallback value. A request is filled by Init and the Add or Set methods before Send; the readers
 * belong in the outcome call, while the instance still exists. The guide and system category
 * queries share one set of readers, steered by a table of export pointers.
 */
#include "quaverly/krs/TKRSRequests.h"

#include <cstring>
#include <limits>

#include "quaverly/krs/TKRSBinding.h"

namespace {

// Given by the GetErrorCode methods when the code itself cannot be read, so that a failed read
// does not pass for an error code of 0.
constexpr int32_t kUnreadableError = 200;

// Sizes of the answer buffers, terminator included.
constexpr uint32_t kSubCatNameSize = 65;
// Leaves 256 bytes for the value, which is 128 double-byte GBK characters.
constexpr uint32_t kPropValueSize = 257;
constexpr uint32_t kFileTypeSize = 9;
constexpr uint32_t kURLSize = 301;

// A negative index becomes one past any list, which the engine refuses.
uint32_t Index(int32_t AIndex) {
    // Both -1 and -3 become 4294967295, while 3 stays 3. A plain cast would give -3 a value of its
    // own, 4294967293.
    return AIndex < 0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(AIndex);
}

// The wire holds 32 unsigned bits of seconds since 1970; anything outside
// cannot be sent.
bool WireTime(TDateTime ATime, uint32_t& ASeconds) {
    // Day 25569 is 1970-01-01, so a date-time of 25570.5 gives 1.5 * 86400 = 129600 seconds.
    const double fSeconds = (ATime - 25569.0) * 86400.0;
    // The half-second margins match the rounding in KRSDateTimeToSeconds: -0.4 still rounds to 0
    // and 4294967295.4 to 4294967295, but -0.5 would round to -1 and not fit. The test is written
    // as a negation so that a NaN is refused too.
    if (!(fSeconds > -0.5 && fSeconds < 4294967295.5)) return false;
    ASeconds = static_cast<uint32_t>(KRSDateTimeToSeconds(ATime));
    return true;
}

// The entries are matched to TExports by position alone. Several readers take the same arguments,
// so two of them exchanged could still compile and return each other's values; keep this order and
// that of kSysExports in step with the struct.
const TKRSSubCategoryQuery::TExports kGuideExports = {
    &TFetcheryLib::krs_QuerySubGuideCat_SetLastUpdateTime,
    &TFetcheryLib::krs_QuerySubGuideCat_Rsp_GetErrorCode,
    &TFetcheryLib::krs_QuerySubGuideCat_Rsp_GetNextOrderIndex,
    &TFetcheryLib::krs_QuerySubGuideCat_Rsp_GetSubCatCount,
    &TFetcheryLib::krs_QuerySubGuideCat_Rsp_GetSubCatName,
    &TFetcheryLib::krs_QuerySubGuideCat_Rsp_GetSubCatOrderIndex,
    &TFetcheryLib::krs_QuerySubGuideCat_Rsp_GetSubCatChildType,
    &TFetcheryLib::krs_QuerySubGuideCat_Rsp_GetLastUpdateTime,
};

const TKRSSubCategoryQuery::TExports kSysExports = {
    &TFetcheryLib::krs_QuerySubSysCat_SetLastUpdateTime,
    &TFetcheryLib::krs_QuerySubSysCat_Rsp_GetErrorCode,
    &TFetcheryLib::krs_QuerySubSysCat_Rsp_GetNextOrderIndex,
    &TFetcheryLib::krs_QuerySubSysCat_Rsp_GetSubCatCount,
    &TFetcheryLib::krs_QuerySubSysCat_Rsp_GetSubCatName,
    &TFetcheryLib::krs_QuerySubSysCat_Rsp_GetSubCatOrderIndex,
    &TFetcheryLib::krs_QuerySubSysCat_Rsp_GetSubCatChildType,
    &TFetcheryLib::krs_QuerySubSysCat_Rsp_GetLastUpdateTime,
};

}  // namespace

// ---------------------------------------------------------------------------

bool TKRSRegisterMIInfo::Init(const TMIKey& AMIKey, int32_t AMIDefineID) {
    // The key travels as a bare pointer without a length; the fixed 20 bytes of TMIKey are what
    // makes that enough.
    return CallExport(&TFetcheryLib::krs_RegisterMIInfo_Init, AMIKey.data(),
                      static_cast<uint32_t>(AMIDefineID)) == 0;
}

// Name and value go out as C strings, so a zero byte inside either one ends it there.
bool TKRSRegisterMIInfo::AddProp(const std::string& AName, const std::string& AValue) {
    return CallExport(&TFetcheryLib::krs_RegisterMIInfo_AddProp, AName.c_str(), AValue.c_str()) ==
           0;
}

// AFileSize has 32 bits while GetFileSizeByName returns 64, so the caller must check the range
// before narrowing: 4294967296 would arrive here as 0.
bool TKRSRegisterMIInfo::AddDPInfo(const std::string& AAttachedFileName, uint32_t AFileSize,
                                   const std::string& AFileType, const std::string& AURL) {
    return CallExport(&TFetcheryLib::krs_RegisterMIInfo_AddDPInfo, AAttachedFileName.c_str(),
                      AFileSize, AFileType.c_str(), AURL.c_str()) == 0;
}

// ---------------------------------------------------------------------------

TKRSSubCategoryQuery::TKRSSubCategoryQuery(const TExports& AExports, TKRSBinding* ABinding)
    : TKRSMsgHandle(ABinding), FExports(AExports) {}

bool TKRSSubCategoryQuery::SetLastUpdateTime(TDateTime ATime) {
    // No time given (zero, negative or NaN) is not a failure: the export is left uncalled and the
    // request stays as it was.
    if (!(ATime > 0)) return true;
    uint32_t nSeconds = 0;
    // A positive date-time before 1970 ends here with false. For example, 1.0 is 1899-12-31 and
    // has no wire form.
    if (!WireTime(ATime, nSeconds)) return false;
    return CallExport(FExports.SetLastUpdateTime, nSeconds) == 0;
}

int32_t TKRSSubCategoryQuery::GetErrorCode() const {
    uint32_t nValue = 0;
    return CallExport(FExports.GetErrorCode, &nValue) == 0 ? static_cast<int32_t>(nValue)
                                                           : kUnreadableError;
}

// One export yields the next order index and the next page together; this method keeps the first
// and GetNextPage the second. The -1 of a failed read must be checked before the value goes into
// another Init, whose cast would turn it into 4294967295.
int32_t TKRSSubCategoryQuery::GetNextOrderIndex() const {
    uint32_t nNext = 0, nPage = 0;
    return CallExport(FExports.GetNextOrderIndex, &nNext, &nPage) == 0 ? static_cast<int32_t>(nNext)
                                                                       : -1;
}

int32_t TKRSSubCategoryQuery::GetNextPage() const {
    // Both outputs are passed although only the page is wanted, because the export fills them as a
    // pair.
    uint32_t nNext = 0, nPage = 0;
    return CallExport(FExports.GetNextOrderIndex, &nNext, &nPage) == 0 ? static_cast<int32_t>(nPage)
                                                                       : -1;
}

// A failed read counts as no entries, so a loop over the result does not run. Only GetErrorCode
// can help to tell that from an empty answer.
int32_t TKRSSubCategoryQuery::GetSubCatCount() const {
    uint32_t nCount = 0;
    return CallExport(FExports.GetSubCatCount, &nCount) == 0 ? static_cast<int32_t>(nCount) : 0;
}

std::string TKRSSubCategoryQuery::GetSubCatName(int32_t AIndex) const {
    char szName[kSubCatNameSize] = {};
    if (CallExport(FExports.GetSubCatName, Index(AIndex), szName, kSubCatNameSize) != 0) return {};
    // The length is searched for within the buffer only, so a name that fills all 65 bytes without
    // a terminator is not read past its end.
    return std::string(szName, strnlen(szName, sizeof(szName)));
}

// A failed read or a refused index gives 0, which an entry may also hold; stay below
// GetSubCatCount to keep the two apart.
int32_t TKRSSubCategoryQuery::GetSubCatOrderIndex(int32_t AIndex) const {
    uint32_t nValue = 0;
    return CallExport(FExports.GetSubCatOrderIndex, Index(AIndex), &nValue) == 0
               ? static_cast<int32_t>(nValue)
               : 0;
}

int32_t TKRSSubCategoryQuery::GetSubCatChildType(int32_t AIndex) const {
    uint32_t nValue = 0;
    return CallExport(FExports.GetSubCatChildType, Index(AIndex), &nValue) == 0
               ? static_cast<int32_t>(nValue)
               : 0;
}

// Converts the answer's seconds to a date-time, 86400 becoming 25570.0. When they cannot be read
// the current local time takes their place, so the result is never a zero date.
TDateTime TKRSSubCategoryQuery::GetLastUpdateTime() const {
    uint32_t nSeconds = 0;
    return CallExport(FExports.GetLastUpdateTime, &nSeconds) == 0 ? KRSSecondsToDateTime(nSeconds)
                                                                  : KRSNow();
}

// The table chosen here makes the inherited readers and SetLastUpdateTime call the guide exports;
// only Init names its export directly.
TKRSQuerySubGuideCategory::TKRSQuerySubGuideCategory(TKRSBinding* ABinding)
    : TKRSSubCategoryQuery(kGuideExports, ABinding) {}

bool TKRSQuerySubGuideCategory::Init(const std::string& ASite, const std::string& ACategory,
                                     int32_t AStartOrderIndex, int32_t AStartPage) {
    return CallExport(&TFetcheryLib::krs_QuerySubGuideCat_Init, ASite.c_str(), ACategory.c_str(),
                      static_cast<uint32_t>(AStartOrderIndex),
                      static_cast<uint32_t>(AStartPage)) == 0;
}

// Here the same inherited methods reach the system exports. Init differs from the guide query's in
// taking no site.
TKRSQuerySubSysCategory::TKRSQuerySubSysCategory(TKRSBinding* ABinding)
    : TKRSSubCategoryQuery(kSysExports, ABinding) {}

bool TKRSQuerySubSysCategory::Init(const std::string& ACategory, int32_t AStartOrderIndex,
                                   int32_t AStartPage) {
    return CallExport(&TFetcheryLib::krs_QuerySubSysCat_Init, ACategory.c_str(),
                      static_cast<uint32_t>(AStartOrderIndex),
                      static_cast<uint32_t>(AStartPage)) == 0;
}

// ---------------------------------------------------------------------------

bool TKRSModifySubGuideCategory::Init(const std::string& ASite, const std::string& ACategory) {
    return CallExport(&TFetcheryLib::krs_ModifySubGuideCat_Init, ASite.c_str(),
                      ACategory.c_str()) == 0;
}

bool TKRSModifySubGuideCategory::AddActionItem(int32_t AAction, const std::string& AName,
                                               int32_t AOrderIndex) {
    // The export wants the order index before the name, the reverse of this method's own
    // parameters.
    return CallExport(&TFetcheryLib::krs_ModifySubGuideCat_AddActionItem,
                      static_cast<uint32_t>(AAction), static_cast<uint32_t>(AOrderIndex),
                      AName.c_str()) == 0;
}

// ---------------------------------------------------------------------------

bool TKRSQueryCategorySubMetaInfo::Init(const std::string& ASite, const std::string& ACategory,
                                        int32_t AStartOrderIndex, int32_t AStartPage) {
    // The comparison is exact, case included: "KRSSystem" gives 0, whereas "krssystem" or an empty
    // site gives 1. The site text itself is passed on in both cases.
    const uint32_t nKind = ASite == "KRSSystem" ? 0 : 1;
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Init, nKind, ASite.c_str(),
                      ACategory.c_str(), static_cast<uint32_t>(AStartOrderIndex),
                      static_cast<uint32_t>(AStartPage)) == 0;
}

// Takes a name without a value; the values are read from the answer by name, through
// GetMIPropValue.
bool TKRSQueryCategorySubMetaInfo::AddProp(const std::string& AName) {
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_AddProp, AName.c_str()) == 0;
}

// Follows the same rules as the method of this name in TKRSSubCategoryQuery. This class does not
// use the export tables, so a change to one has to be repeated in the other.
bool TKRSQueryCategorySubMetaInfo::SetLastUpdateTime(TDateTime ATime) {
    if (!(ATime > 0)) return true;
    uint32_t nSeconds = 0;
    if (!WireTime(ATime, nSeconds)) return false;
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_SetLastUpdateTime, nSeconds) == 0;
}

int32_t TKRSQueryCategorySubMetaInfo::GetErrorCode() const {
    uint32_t nValue = 0;
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Rsp_GetErrorCode, &nValue) == 0
               ? static_cast<int32_t>(nValue)
               : kUnreadableError;
}

// Shares its export with GetNextPage, and -1 again means that the answer could not be read.
int32_t TKRSQueryCategorySubMetaInfo::GetNextOrderIndex() const {
    uint32_t nNext = 0, nPage = 0;
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex, &nNext, &nPage) ==
                   0
               ? static_cast<int32_t>(nNext)
               : -1;
}

int32_t TKRSQueryCategorySubMetaInfo::GetNextPage() const {
    uint32_t nNext = 0, nPage = 0;
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex, &nNext, &nPage) ==
                   0
               ? static_cast<int32_t>(nPage)
               : -1;
}

int32_t TKRSQueryCategorySubMetaInfo::GetSubMICount() const {
    uint32_t nCount = 0;
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Rsp_GetSubMICount, &nCount) == 0
               ? static_cast<int32_t>(nCount)
               : 0;
}

// AValue is assigned only after the export succeeds, so on false it keeps what the caller had in
// it. A true result with an empty text means that the value was read and is empty.
bool TKRSQueryCategorySubMetaInfo::GetMIPropValue(int32_t AIndex, const std::string& AName,
                                                  std::string& AValue) const {
    char szValue[kPropValueSize] = {};
    if (CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Rsp_GetMIPropValue, Index(AIndex),
                   AName.c_str(), szValue, kPropValueSize) != 0)
        return false;
    AValue.assign(szValue, strnlen(szValue, sizeof(szValue)));
    return true;
}

void TKRSQueryCategorySubMetaInfo::GetMIKeyInfo(int32_t AIndex, TMIKey& AKey) const {
    // The engine writes into a local key, so a call that fails halfway cannot leave AKey partly
    // overwritten. The method reports nothing; a caller that must notice failure can preset AKey
    // and compare.
    TMIKey key{};
    if (CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Rsp_GetMIKeyInfo, Index(AIndex),
                   key.data()) == 0)
        AKey = key;
}

int32_t TKRSQueryCategorySubMetaInfo::GetMIOrderIndex(int32_t AIndex) const {
    uint32_t nValue = 0;
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Rsp_GetMIOrderIndex, Index(AIndex),
                      &nValue) == 0
               ? static_cast<int32_t>(nValue)
               : 0;
}

// Falls back to the present time on failure, as the sub-category queries do.
TDateTime TKRSQueryCategorySubMetaInfo::GetLastUpdateTime() const {
    uint32_t nSeconds = 0;
    return CallExport(&TFetcheryLib::krs_QuerySubMetaInfo_Rsp_GetLastUpdateTime, &nSeconds) == 0
               ? KRSSecondsToDateTime(nSeconds)
               : KRSNow();
}

// ---------------------------------------------------------------------------

bool TKRSModifyGuideCategorySubMetaInfo::Init(const std::string& ASite,
                                              const std::string& ACategory, int32_t ACount) {
    // The leading 1 is fixed: it is the value the matching query passes for any site other than
    // "KRSSystem".
    return CallExport(&TFetcheryLib::krs_ModifySubMetaInfo_Init, 1u, ASite.c_str(),
                      ACategory.c_str(), static_cast<uint32_t>(ACount)) == 0;
}

// AItemIndex receives the engine's number for the new item, and AddActionItemProp needs it to
// attach properties. So each item is added before its properties, and on false AItemIndex is
// unchanged and must not be used.
bool TKRSModifyGuideCategorySubMetaInfo::AddActionItem(int32_t AAction, const TMIKey& AMIKey,
                                                       int32_t AOrderIndex, int32_t& AItemIndex) {
    uint32_t nIndex = 0;
    if (CallExport(&TFetcheryLib::krs_ModifySubMetaInfo_AddActionItem,
                   static_cast<uint32_t>(AAction), static_cast<uint32_t>(AOrderIndex),
                   AMIKey.data(), &nIndex) != 0)
        return false;
    AItemIndex = static_cast<int32_t>(nIndex);
    return true;
}

bool TKRSModifyGuideCategorySubMetaInfo::AddActionItemProp(int32_t AItemIndex,
                                                           const std::string& AName,
                                                           const std::string& AValue) {
    // Index turns a negative item number, such as a caller's preset -1, into 4294967295 rather
    // than letting it name an item.
    return CallExport(&TFetcheryLib::krs_ModifySubMetaInfo_AddActionItemProp, Index(AItemIndex),
                      AName.c_str(), AValue.c_str()) == 0;
}

// ---------------------------------------------------------------------------

bool TKRSQueryMIPropInfo::Init(const TMIKey& AMIKey) {
    return CallExport(&TFetcheryLib::krs_QueryMIPropInfo_Init, AMIKey.data()) == 0;
}

// Called once for each property wanted; GetPropValue later asks for the value under the same name.
bool TKRSQueryMIPropInfo::AddProp(const std::string& AName) {
    return CallExport(&TFetcheryLib::krs_QueryMIPropInfo_AddProp, AName.c_str()) == 0;
}

int32_t TKRSQueryMIPropInfo::GetErrorCode() const {
    uint32_t nValue = 0;
    return CallExport(&TFetcheryLib::krs_QueryMIPropInfo_Rsp_GetErrorCode, &nValue) == 0
               ? static_cast<int32_t>(nValue)
               : kUnreadableError;
}

std::string TKRSQueryMIPropInfo::GetPropValue(const std::string& AName) const {
    char szValue[kPropValueSize] = {};
    // This export takes the buffer size through a pointer, unlike GetMIPropValue's, which takes it
    // by value. It has to hold the full capacity before the call; afterwards it is ignored and the
    // text's length comes from the terminator.
    uint32_t nSize = kPropValueSize;
    if (CallExport(&TFetcheryLib::krs_QueryMIPropInfo_Rsp_GetPropValue, AName.c_str(), szValue,
                   &nSize) != 0)
        return {};
    return std::string(szValue, strnlen(szValue, sizeof(szValue)));
}

// ---------------------------------------------------------------------------

bool TKRSQueryDPInfo::Init(const TMIKey& AMIKey, const std::string& AAttachedFileName,
                           int32_t AStartIndex) {
    // AStartIndex is cast directly and not passed through Index, so -2 would go out as 4294967294.
    return CallExport(&TFetcheryLib::krs_QueryMIDPInfo_Init, AMIKey.data(),
                      AAttachedFileName.c_str(), static_cast<uint32_t>(AStartIndex)) == 0;
}

int32_t TKRSQueryDPInfo::GetErrorCode() const {
    uint32_t nValue = 0;
    return CallExport(&TFetcheryLib::krs_QueryMIDPInfo_Rsp_GetErrorCode, &nValue) == 0
               ? static_cast<int32_t>(nValue)
               : kUnreadableError;
}

// Count and next index come from one export, and this method drops the second.
int32_t TKRSQueryDPInfo::GetDPInfoCount() const {
    uint32_t nCount = 0, nNext = 0;
    return CallExport(&TFetcheryLib::krs_QueryMIDPInfo_Rsp_GetDPInfoCount, &nCount, &nNext) == 0
               ? static_cast<int32_t>(nCount)
               : 0;
}

// A failed read gives 0 here, not the -1 of the category queries, so a paging loop should check
// GetErrorCode before it relies on this value.
int32_t TKRSQueryDPInfo::GetNextDPInfoIndex() const {
    uint32_t nCount = 0, nNext = 0;
    return CallExport(&TFetcheryLib::krs_QueryMIDPInfo_Rsp_GetDPInfoCount, &nCount, &nNext) == 0
               ? static_cast<int32_t>(nNext)
               : 0;
}

bool TKRSQueryDPInfo::GetDPInfo(int32_t AIndex, int32_t& AValue, std::string& AText,
                                std::string& AURL) const {
    // All three results are collected in locals and handed over together after success; on false
    // the caller's variables are untouched. The type text holds at most 8 bytes and the URL 300,
    // each with its terminator on top.
    uint32_t nValue = 0;
    char szText[kFileTypeSize] = {};
    char szURL[kURLSize] = {};
    if (CallExport(&TFetcheryLib::krs_QueryMIDPInfo_Rsp_GetDPInfo, Index(AIndex), &nValue, szText,
                   kFileTypeSize, szURL, kURLSize) != 0)
        return false;
    AValue = static_cast<int32_t>(nValue);
    AText.assign(szText, strnlen(szText, sizeof(szText)));
    AURL.assign(szURL, strnlen(szURL, sizeof(szURL)));
    return true;
}

// ---------------------------------------------------------------------------

bool TKRSADRReport::Init(const std::string& AText) {
    // The text is the whole request: this class has no further builder here and no reader for an
    // answer.
    return CallExport(&TFetcheryLib::krs_ADRReport_Init, AText.c_str()) == 0;
}
