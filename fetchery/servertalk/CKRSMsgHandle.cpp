/*
 * Pairs one request to the metadata server with room for its answer, and gives typed access to
 * both through plain int results, 0 or -1. An Init method creates the two contents for its command
 * and fills the fixed fields, the Add and Set methods extend the request, and the Rsp getters read
 * the answer once the client has parsed it into the response content. Both contents are held as
 * base pointers and cast to the command's class, so the command stored by Init is checked before
 * the cast. The order is therefore Init, additions, sending, getters, and a handle serves one
 * request in its life.
 */
#include "CKRSMsgHandle.h"

#include <cstring>
#include <new>

#include "log/CLogger.h"
#include "protocol/CKRSMessage.h"
#include "protocol/KRSCommands.h"

namespace {

// The check line of an accessor called on a handle of another command.
#define KRS_CHECK(nCmd, CONST, METHOD) \
    if (!Is(nCmd, #CONST, METHOD)) return -1

// Copies a text with its terminator when it fits the buffer.
int CopyOut(const char* szText, char* pBuf, uint32_t uiSize, const char* szMethod) {
    // A missing buffer is refused without a log line; a short one is logged below.
    if (pBuf == nullptr) return -1;
    const size_t n = std::strlen(szText);
    // The terminator needs a byte too, so equality already fails: a text of 4 characters fits a
    // buffer of 5 but not one of 4. Nothing is cut short, the caller gets the whole text or none
    // of it.
    if (n >= uiSize) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) text length(%u) >= buffer size(%u) <CKRSServerTalk::%s>",
               static_cast<unsigned>(n), uiSize, szMethod);
        return -1;
    }
    std::memcpy(pBuf, szText, n + 1);
    return 0;
}

// Gives the constant's name for the log line of Is. The sub-category methods take the command as
// an argument, so KRS_CHECK, which spells the name at compile time, can't serve them.
const char* SubCatConst(int32_t nCmd) {
    return nCmd == KRS_OP_QUERYSUBSYSCATEGORY ? "KRS_OP_QUERYSUBSYSCATEGORY"
                                               : "KRS_OP_QUERYSUBGUIDECATEGORY";
}

}  // namespace

// The handle owns both contents. They are null when no Init succeeded, and deleting null does
// nothing.
CKRSMsgHandle::~CKRSMsgHandle() {
    delete m_pRequest;
    delete m_pResponse;
}

// Builds both contents in locals and stores them together with the command only when both exist. A
// failed call thus leaves the handle as empty as it was, and another Init may be tried.
int CKRSMsgHandle::InitContents(int32_t nCmd) {
    // A second Init is refused even for the same command: replacing the pointers would leak the
    // old contents and pull them away from a client that may still be using them.
    if (m_pRequest != nullptr || m_pResponse != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) defensive code check, handle already holds request %d, refused %d "
               "<CKRSServerTalk::InitContents>",
               m_RealCMDOperationCode, nCmd);
        return -1;
    }
    CKRSMsgContent* pRequest = CKRSMessage::NewContent(static_cast<uint32_t>(nCmd));
    if (pRequest == nullptr) return -1;
    // An answer's command is the request's plus one, so a handle for command 10 gets the content
    // of 11. CKRSServerTalk tests arriving answers by the same rule.
    CKRSMsgContent* pResponse = CKRSMessage::NewContent(static_cast<uint32_t>(nCmd) + 1);
    if (pResponse == nullptr) {
        delete pRequest;
        return -1;
    }
    m_pRequest = pRequest;
    m_pResponse = pResponse;
    m_RealCMDOperationCode = nCmd;
    return 0;
}

// Guards the static_casts of the accessors, which have no type check of their own. Before a
// successful Init the command is 0 and both pointers are null, so an accessor called too early
// fails here as well.
bool CKRSMsgHandle::Is(int32_t nCmd, const char* szConst, const char* szMethod) const {
    if (m_RealCMDOperationCode == nCmd && m_pRequest != nullptr && m_pResponse != nullptr)
        return true;
    KH_LOG(LOG_LEVEL_ERR,
           "(ST) defensive code check, m_RealCMDOperationCode(%d) != %s(%d) <CKRSServerTalk::%s>",
           m_RealCMDOperationCode, szConst, nCmd, szMethod);
    return false;
}

// Shared by the error code getters. The return value says only whether the field could be read;
// the server's verdict is in *puiError. Nothing here can tell whether an answer has been parsed
// yet, so callers have to wait for the response event.
int CKRSMsgHandle::GetErrorCode(int32_t nCmd, const char* szConst, const char* szMethod,
                                uint32_t* puiError) {
    if (!Is(nCmd, szConst, szMethod) || puiError == nullptr) return -1;
    // ErrorCode is a member of several unrelated answer classes, so the command picks the cast. A
    // new command whose answer is not a CKRSErrorCodeRsp needs its own case, or the default would
    // read it as the wrong class.
    switch (nCmd) {
        case KRS_OP_QUERYMIPROPINFO:
            *puiError = static_cast<CKRSQueryMIPropInfoRsp*>(m_pResponse)->ErrorCode;
            break;
        case KRS_OP_QUERYMIDPINFO:
            *puiError = static_cast<CKRSQueryMIDPInfoRsp*>(m_pResponse)->ErrorCode;
            break;
        // Both sub-category queries are answered with the same class.
        case KRS_OP_QUERYSUBGUIDECATEGORY:
        case KRS_OP_QUERYSUBSYSCATEGORY:
            *puiError = static_cast<CKRSSubCategoryRsp*>(m_pResponse)->ErrorCode;
            break;
        case KRS_OP_QUERYSUBMETAINFO:
            *puiError = static_cast<CKRSQuerySubMetaInfoRsp*>(m_pResponse)->ErrorCode;
            break;
        // Reached by the commands that register, modify or report, whose getters read nothing from
        // the answer but its error code.
        default:
            *puiError = static_cast<CKRSErrorCodeRsp*>(m_pResponse)->ErrorCode;
            break;
    }
    return 0;
}

// ---- 10

int CKRSMsgHandle::RegisterMIInfo_Init(const uint8_t* pKey, uint32_t uiType) {
    // The key is tested first, so a null key doesn't use up the handle: InitContents is not run
    // and a later Init can still succeed.
    if (pKey == nullptr || InitContents(KRS_OP_REGISTERMIINFO) != 0) return -1;
    auto* p = static_cast<CKRSRegisterMIInfo*>(m_pRequest);
    // Copies KRS_KEY_SIZE bytes without a length argument, so the caller's key must be at least
    // that long.
    std::memcpy(p->MetaInfoKey, pKey, KRS_KEY_SIZE);
    p->MetaInfoType = uiType;
    return 0;
}

int CKRSMsgHandle::RegisterMIInfo_AddProp(const char* szName, const char* szValue) {
    // On a mismatch the macro itself returns -1 from this method. The command is given twice, once
    // as a value and once to be spelled out, so that the log shows the constant's name beside its
    // number.
    KRS_CHECK(KRS_OP_REGISTERMIINFO, KRS_OP_REGISTERMIINFO, "RegisterMIInfo_AddProp");
    auto* p = static_cast<CKRSRegisterMIInfo*>(m_pRequest);
    // The property list answers with a pointer to the entry; null means it wasn't taken and
    // becomes -1.
    return p->PropertyInfo.SetPropValue(szName, szValue) != nullptr ? 0 : -1;
}

int CKRSMsgHandle::RegisterMIInfo_AddDPInfo(const char* szName, uint32_t uiSize,
                                            const char* szType, const char* szURL) {
    KRS_CHECK(KRS_OP_REGISTERMIINFO, KRS_OP_REGISTERMIINFO, "RegisterMIInfo_AddDPInfo");
    auto* p = static_cast<CKRSRegisterMIInfo*>(m_pRequest);
    // As with the properties, a null entry becomes -1, and entries added earlier stay in the
    // request.
    return p->DPInfo.AddDPItem(szName, uiSize, szType, szURL) != nullptr ? 0 : -1;
}

int CKRSMsgHandle::RegisterMIInfo_Rsp_GetErrorCode(uint32_t* puiError) {
    return GetErrorCode(KRS_OP_REGISTERMIINFO, "KRS_OP_REGISTERMIINFO",
                        "RegisterMIInfo_Rsp_GetErrorCode", puiError);
}

// ---- 100

int CKRSMsgHandle::QueryMIPropInfo_Init(const uint8_t* pKey) {
    if (pKey == nullptr || InitContents(KRS_OP_QUERYMIPROPINFO) != 0) return -1;
    std::memcpy(static_cast<CKRSQueryMIPropInfo*>(m_pRequest)->MetaInfoKey, pKey, KRS_KEY_SIZE);
    return 0;
}

int CKRSMsgHandle::QueryMIPropInfo_AddProp(const char* szName) {
    KRS_CHECK(KRS_OP_QUERYMIPROPINFO, KRS_OP_QUERYMIPROPINFO, "QueryMIPropInfo_AddProp");
    // The list's own return value is passed on as the status.
    return static_cast<CKRSQueryMIPropInfo*>(m_pRequest)->PropNameList.Add(szName);
}

int CKRSMsgHandle::QueryMIPropInfo_Rsp_GetErrorCode(uint32_t* puiError) {
    return GetErrorCode(KRS_OP_QUERYMIPROPINFO, "KRS_OP_QUERYMIPROPINFO",
                        "QueryMIPropInfo_Rsp_GetErrorCode", puiError);
}

// Here puiSize works both ways: the buffer size goes in and the text length without terminator
// comes out. For the value "abcd" and a size of 16, 5 bytes are copied and *puiSize becomes 4. Set
// it back to the buffer size before reusing it for another property, or the next call believes the
// buffer has 4 bytes.
int CKRSMsgHandle::QueryMIPropInfo_Rsp_GetPropValue(const char* szName, char* pBuf,
                                                    uint32_t* puiSize) {
    KRS_CHECK(KRS_OP_QUERYMIPROPINFO, KRS_OP_QUERYMIPROPINFO, "QueryMIPropInfo_Rsp_GetPropValue");
    if (puiSize == nullptr) return -1;
    PropInfo* pItem = static_cast<CKRSQueryMIPropInfoRsp*>(m_pResponse)->PropertyInfo.FindPropItem(
        szName);
    if (pItem == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) FindPropItem(%s) failed<CKRSServerTalk::QueryMIPropInfo_Rsp_GetPropValue>",
               szName != nullptr ? szName : "");
        return -1;
    }
    // *puiSize is updated only after a successful copy, so on failure it still holds the buffer
    // size.
    if (CopyOut(pItem->PropValue, pBuf, *puiSize, "QueryMIPropInfo_Rsp_GetPropValue") != 0)
        return -1;
    *puiSize = static_cast<uint32_t>(std::strlen(pItem->PropValue));
    return 0;
}

// ---- 110

int CKRSMsgHandle::QueryMIDPInfo_Init(const uint8_t* pKey, const char* szAttachName,
                                      uint32_t uiStart) {
    if (pKey == nullptr || InitContents(KRS_OP_QUERYMIDPINFO) != 0) return -1;
    auto* p = static_cast<CKRSQueryMIDPInfo*>(m_pRequest);
    std::memcpy(p->MetaInfoKey, pKey, KRS_KEY_SIZE);
    // The limit is one less than the array, which keeps its last byte for the terminator. The
    // other Init methods pass their limits the same way.
    CopyText(p->AttachFileName, szAttachName, sizeof(p->AttachFileName) - 1);
    p->StartIndex = uiStart;
    return 0;
}

int CKRSMsgHandle::QueryMIDPInfo_Rsp_GetErrorCode(uint32_t* puiError) {
    return GetErrorCode(KRS_OP_QUERYMIDPINFO, "KRS_OP_QUERYMIDPINFO",
                        "QueryMIDPInfo_Rsp_GetErrorCode", puiError);
}

// The answer carries its entries in two lists, and the count is their sum. It is the bound for the
// uiIndex of QueryMIDPInfo_Rsp_GetDPInfo.
int CKRSMsgHandle::QueryMIDPInfo_Rsp_GetDPInfoCount(uint32_t* puiCount, uint32_t* puiNext) {
    KRS_CHECK(KRS_OP_QUERYMIDPINFO, KRS_OP_QUERYMIDPINFO, "QueryMIDPInfo_Rsp_GetDPInfoCount");
    if (puiCount == nullptr || puiNext == nullptr) return -1;
    auto* p = static_cast<CKRSQueryMIDPInfoRsp*>(m_pResponse);
    *puiCount = p->MIDPInfo1.GetCount() + p->MIDPInfo2.GetCount();
    *puiNext = p->NextDPInfoIndex;
    return 0;
}

// Presents the two lists as one sequence, MIDPInfo1 first and MIDPInfo2 after it. With 3 and 2
// entries, index 2 is the last of the first list, index 4 becomes 4 - 3 = 1 in the second, and
// index 5 is refused.
int CKRSMsgHandle::QueryMIDPInfo_Rsp_GetDPInfo(uint32_t uiIndex, uint32_t* puiSize, char* pType,
                                               uint32_t uiTypeSize, char* pURL,
                                               uint32_t uiURLSize) {
    KRS_CHECK(KRS_OP_QUERYMIDPINFO, KRS_OP_QUERYMIDPINFO, "QueryMIDPInfo_Rsp_GetDPInfo");
    if (puiSize == nullptr) return -1;
    auto* p = static_cast<CKRSQueryMIDPInfoRsp*>(m_pResponse);
    const uint32_t uiFirst = p->MIDPInfo1.GetCount();
    const uint32_t uiTotal = uiFirst + p->MIDPInfo2.GetCount();
    if (uiIndex >= uiTotal) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) uiIndex(%u) exceed uiTotalCount(%u) <CKRSServerTalk::QueryMIDPInfo_Rsp_GetDPInfo>",
               uiIndex, uiTotal);
        return -1;
    }
    const DPItem* pItem =
        uiIndex < uiFirst ? p->MIDPInfo1.GetItem(uiIndex) : p->MIDPInfo2.GetItem(uiIndex - uiFirst);
    if (pItem == nullptr) return -1;
    // Both texts are checked before either is written.
    if (pType == nullptr || pURL == nullptr || std::strlen(pItem->FileType) >= uiTypeSize ||
        std::strlen(pItem->FileURL) >= uiURLSize) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) FileType length(%u) or FileURL length(%u) exceeds buffer size(%u,%u) "
               "<CKRSServerTalk::QueryMIDPInfo_Rsp_GetDPInfo>",
               static_cast<unsigned>(std::strlen(pItem->FileType)),
               static_cast<unsigned>(std::strlen(pItem->FileURL)), uiTypeSize, uiURLSize);
        return -1;
    }
    // The results can be ignored because the buffers and lengths were tested above. Checking both
    // first keeps a short URL buffer from leaving a new type beside an old URL; the size is
    // written last for the same reason.
    CopyOut(pItem->FileType, pType, uiTypeSize, "QueryMIDPInfo_Rsp_GetDPInfo");
    CopyOut(pItem->FileURL, pURL, uiURLSize, "QueryMIDPInfo_Rsp_GetDPInfo");
    *puiSize = pItem->FileSize;
    return 0;
}

// ---- 120 and 160

int CKRSMsgHandle::QuerySubGuideCat_Init(const char* szSite, const char* szCategory,
                                         uint32_t uiStartOrder, uint32_t uiStartPage) {
    // There is no update time among the arguments; SubCat_SetLastUpdateTime sets it afterwards, as
    // it fails on a handle that has no contents yet.
    if (InitContents(KRS_OP_QUERYSUBGUIDECATEGORY) != 0) return -1;
    auto* p = static_cast<CKRSQuerySubGuideCat*>(m_pRequest);
    CopyText(p->SourceSiteName, szSite, sizeof(p->SourceSiteName) - 1);
    CopyText(p->CategoryName, szCategory, sizeof(p->CategoryName) - 1);
    p->StartOrderIndex = uiStartOrder;
    p->StartPage = uiStartPage;
    return 0;
}

// This query has no site name, so its request is a class of its own, although the answer is shared
// with QuerySubGuideCat_Init.
int CKRSMsgHandle::QuerySubSysCat_Init(const char* szCategory, uint32_t uiStartOrder,
                                       uint32_t uiStartPage) {
    if (InitContents(KRS_OP_QUERYSUBSYSCATEGORY) != 0) return -1;
    auto* p = static_cast<CKRSQuerySubSysCat*>(m_pRequest);
    CopyText(p->CategoryName, szCategory, sizeof(p->CategoryName) - 1);
    p->StartOrderIndex = uiStartOrder;
    p->StartPage = uiStartPage;
    return 0;
}

// Needs the branch that the getters do without, because the two commands differ in their request
// class. The log names this method QuerySubCat_SetLastUpdateTime, which matters when searching for
// it.
int CKRSMsgHandle::SubCat_SetLastUpdateTime(int32_t nCmd, uint32_t uiTime) {
    if (!Is(nCmd, SubCatConst(nCmd), "QuerySubCat_SetLastUpdateTime")) return -1;
    if (nCmd == KRS_OP_QUERYSUBSYSCATEGORY)
        static_cast<CKRSQuerySubSysCat*>(m_pRequest)->LastUpdateTime = uiTime;
    else
        static_cast<CKRSQuerySubGuideCat*>(m_pRequest)->LastUpdateTime = uiTime;
    return 0;
}

// nCmd is the command the caller expects, and it must equal the one given at Init; a guide handle
// can't be read as a system one although the answer class is the same.
int CKRSMsgHandle::SubCat_Rsp_GetErrorCode(int32_t nCmd, uint32_t* puiError) {
    return GetErrorCode(nCmd, SubCatConst(nCmd), "QuerySubCat_Rsp_GetErrorCode", puiError);
}

int CKRSMsgHandle::SubCat_Rsp_GetLastUpdateTime(int32_t nCmd, uint32_t* puiTime) {
    if (!Is(nCmd, SubCatConst(nCmd), "QuerySubCat_Rsp_GetLastUpdateTime") || puiTime == nullptr)
        return -1;
    *puiTime = static_cast<CKRSSubCategoryRsp*>(m_pResponse)->LastUpdateTime;
    return 0;
}

// The count is the upper bound for the uiIndex of the three item getters below.
int CKRSMsgHandle::SubCat_Rsp_GetSubCatCount(int32_t nCmd, uint32_t* puiCount) {
    if (!Is(nCmd, SubCatConst(nCmd), "QuerySubCat_Rsp_GetSubCatCount") || puiCount == nullptr)
        return -1;
    *puiCount = static_cast<CKRSSubCategoryRsp*>(m_pResponse)->SubCategoryList.GetCount();
    return 0;
}

// Both pointers are required. If one is null neither value is written, so the caller can't end up
// with a new order index and an old page.
int CKRSMsgHandle::SubCat_Rsp_GetNextOrderIndex(int32_t nCmd, uint32_t* puiNext,
                                                uint32_t* puiNextPage) {
    if (!Is(nCmd, SubCatConst(nCmd), "QuerySubCat_Rsp_GetNextOrderIndex") || puiNext == nullptr ||
        puiNextPage == nullptr)
        return -1;
    auto* p = static_cast<CKRSSubCategoryRsp*>(m_pResponse);
    *puiNext = p->NextOrderIndex;
    *puiNextPage = p->NextPage;
    return 0;
}

namespace {
// Fetches one entry for the getters below and logs a missing one, so they only need to return -1.
// It casts without a check, so Is must have passed first. The entry stays in the answer's list and
// must not be freed. The index is logged as signed: 4294967295 appears as -1.
SubGuideCategoryItem* SubCatItem(CKRSMsgContent* pResponse, uint32_t uiIndex,
                                 const char* szMethod) {
    SubGuideCategoryItem* pItem =
        static_cast<CKRSSubCategoryRsp*>(pResponse)->SubCategoryList.GetItem(uiIndex);
    if (pItem == nullptr)
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) defensive code check, pQuerySubGuideCat_Rsp->SubCategoryList.GetItem(%d) is "
               "NULL <CKRSServerTalk::%s>",
               static_cast<int>(uiIndex), szMethod);
    return pItem;
}
}  // namespace

int CKRSMsgHandle::SubCat_Rsp_GetSubCatChildType(int32_t nCmd, uint32_t uiIndex,
                                                 uint32_t* puiChildType) {
    // One name serves both the command check and the entry lookup. It says QuerySubGuideCat for
    // the system query too, so the log line alone doesn't tell which of the two was called.
    const char* szMethod = "QuerySubGuideCat_Rsp_GetSubCatChildType";
    if (!Is(nCmd, SubCatConst(nCmd), szMethod) || puiChildType == nullptr) return -1;
    SubGuideCategoryItem* pItem = SubCatItem(m_pResponse, uiIndex, szMethod);
    if (pItem == nullptr) return -1;
    *puiChildType = pItem->ChildType;
    return 0;
}

int CKRSMsgHandle::SubCat_Rsp_GetSubCatOrderIndex(int32_t nCmd, uint32_t uiIndex,
                                                  uint32_t* puiOrder) {
    const char* szMethod = "QuerySubGuideCat_Rsp_GetSubCatOrderIndex";
    // The output pointer is tested before the lookup, so a null one is refused without a log line
    // for the entry.
    if (!Is(nCmd, SubCatConst(nCmd), szMethod) || puiOrder == nullptr) return -1;
    SubGuideCategoryItem* pItem = SubCatItem(m_pResponse, uiIndex, szMethod);
    if (pItem == nullptr) return -1;
    *puiOrder = pItem->OrderIndex;
    return 0;
}

int CKRSMsgHandle::SubCat_Rsp_GetSubCatName(int32_t nCmd, uint32_t uiIndex, char* pBuf,
                                            uint32_t uiSize) {
    const char* szMethod = "QuerySubGuideCat_Rsp_GetSubCatName";
    if (!Is(nCmd, SubCatConst(nCmd), szMethod)) return -1;
    SubGuideCategoryItem* pItem = SubCatItem(m_pResponse, uiIndex, szMethod);
    if (pItem == nullptr) return -1;
    // CopyOut refuses a null or short pBuf, so this method doesn't test it. A name of 7 characters
    // needs uiSize of at least 8.
    return CopyOut(pItem->CategoryName, pBuf, uiSize, szMethod);
}

// ---- 130

int CKRSMsgHandle::ModifySubGuideCat_Init(const char* szSite, const char* szCategory) {
    // Creates the request with no actions; they are appended one at a time by
    // ModifySubGuideCat_AddActionItem.
    if (InitContents(KRS_OP_MODIFYSUBGUIDECATEGORY) != 0) return -1;
    auto* p = static_cast<CKRSModifySubGuideCat*>(m_pRequest);
    CopyText(p->SourceSiteName, szSite, sizeof(p->SourceSiteName) - 1);
    CopyText(p->CategoryName, szCategory, sizeof(p->CategoryName) - 1);
    return 0;
}

int CKRSMsgHandle::ModifySubGuideCat_AddActionItem(uint32_t uiAction, uint32_t uiOrder,
                                                   const char* szName) {
    KRS_CHECK(KRS_OP_MODIFYSUBGUIDECATEGORY, KRS_OP_MODIFYSUBGUIDECATEGORY,
              "ModifySubGuideCat_AddActionItem");
    auto* p = static_cast<CKRSModifySubGuideCat*>(m_pRequest);
    // The last argument is fixed at 0, so callers have no say in it. A null result means the item
    // was not added.
    return p->ActionList.AddItem(uiAction, uiOrder, szName, 0) != nullptr ? 0 : -1;
}

int CKRSMsgHandle::ModifySubGuideCat_Rsp_GetErrorCode(uint32_t* puiError) {
    return GetErrorCode(KRS_OP_MODIFYSUBGUIDECATEGORY, "KRS_OP_MODIFYSUBGUIDECATEGORY",
                        "ModifySubGuideCat_Rsp_GetErrorCode", puiError);
}

// ---- 140

int CKRSMsgHandle::QuerySubMetaInfo_Init(uint32_t uiCatType, const char* szSource,
                                         const char* szCategory, uint32_t uiStartOrder,
                                         uint32_t uiStartPage) {
    // Sets the fixed fields only. The update time and the wanted property names follow through
    // their own methods, which need the contents made here.
    if (InitContents(KRS_OP_QUERYSUBMETAINFO) != 0) return -1;
    auto* p = static_cast<CKRSQuerySubMetaInfo*>(m_pRequest);
    p->CategoryType = uiCatType;
    CopyText(p->SourceIdentify, szSource, sizeof(p->SourceIdentify) - 1);
    CopyText(p->CategoryName, szCategory, sizeof(p->CategoryName) - 1);
    p->StartOrderIndex = uiStartOrder;
    p->StartPage = uiStartPage;
    return 0;
}

int CKRSMsgHandle::QuerySubMetaInfo_SetLastUpdateTime(uint32_t uiTime) {
    KRS_CHECK(KRS_OP_QUERYSUBMETAINFO, KRS_OP_QUERYSUBMETAINFO,
              "QuerySubMetaInfo_SetLastUpdateTime");
    static_cast<CKRSQuerySubMetaInfo*>(m_pRequest)->LastUpdateTime = uiTime;
    return 0;
}

int CKRSMsgHandle::QuerySubMetaInfo_AddProp(const char* szName) {
    KRS_CHECK(KRS_OP_QUERYSUBMETAINFO, KRS_OP_QUERYSUBMETAINFO, "QuerySubMetaInfo_AddProp");
    return static_cast<CKRSQuerySubMetaInfo*>(m_pRequest)->PropNameList.Add(szName);
}

int CKRSMsgHandle::QuerySubMetaInfo_Rsp_GetErrorCode(uint32_t* puiError) {
    return GetErrorCode(KRS_OP_QUERYSUBMETAINFO, "KRS_OP_QUERYSUBMETAINFO",
                        "QuerySubMetaInfo_Rsp_GetErrorCode", puiError);
}

int CKRSMsgHandle::QuerySubMetaInfo_Rsp_GetLastUpdateTime(uint32_t* puiTime) {
    KRS_CHECK(KRS_OP_QUERYSUBMETAINFO, KRS_OP_QUERYSUBMETAINFO,
              "QuerySubMetaInfo_Rsp_GetLastUpdateTime");
    // The command is checked before the pointer, so a call on the wrong handle is logged even when
    // the pointer is null too.
    if (puiTime == nullptr) return -1;
    *puiTime = static_cast<CKRSQuerySubMetaInfoRsp*>(m_pResponse)->LastUpdateTime;
    return 0;
}

// Gives the bound for the uiIndex of the three entry getters that follow.
int CKRSMsgHandle::QuerySubMetaInfo_Rsp_GetSubMICount(uint32_t* puiCount) {
    KRS_CHECK(KRS_OP_QUERYSUBMETAINFO, KRS_OP_QUERYSUBMETAINFO,
              "QuerySubMetaInfo_Rsp_GetSubMICount");
    if (puiCount == nullptr) return -1;
    *puiCount = static_cast<CKRSQuerySubMetaInfoRsp*>(m_pResponse)->SubMetaInfoList.GetCount();
    return 0;
}

int CKRSMsgHandle::QuerySubMetaInfo_Rsp_GetNextOrderIndex(uint32_t* puiNext,
                                                          uint32_t* puiNextPage) {
    KRS_CHECK(KRS_OP_QUERYSUBMETAINFO, KRS_OP_QUERYSUBMETAINFO,
              "QuerySubMetaInfo_Rsp_GetNextOrderIndex");
    // As in the sub-category answer, both values are handed out or neither.
    if (puiNext == nullptr || puiNextPage == nullptr) return -1;
    auto* p = static_cast<CKRSQuerySubMetaInfoRsp*>(m_pResponse);
    *puiNext = p->NextOrderIndex;
    *puiNextPage = p->NextPage;
    return 0;
}

namespace {
// The counterpart of SubCatItem for this answer's list, under the same terms: check the command
// first, and leave the entry to the list that owns it.
SubMetaInfoItem* SubMIItem(CKRSMsgContent* pResponse, uint32_t uiIndex, const char* szMethod) {
    SubMetaInfoItem* pItem =
        static_cast<CKRSQuerySubMetaInfoRsp*>(pResponse)->SubMetaInfoList.GetItem(uiIndex);
    if (pItem == nullptr)
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) defensive code check, pQuerySubMetaInfo_Rsp->SubMetaInfoList.GetItem(%d) is "
               "NULL <CKRSServerTalk::%s>",
               static_cast<int>(uiIndex), szMethod);
    return pItem;
}
}  // namespace

// There is no size argument, so pKey must have room for KRS_KEY_SIZE bytes.
int CKRSMsgHandle::QuerySubMetaInfo_Rsp_GetMIKeyInfo(uint32_t uiIndex, uint8_t* pKey) {
    const char* szMethod = "QuerySubMetaInfo_Rsp_GetMIKeyInfo";
    KRS_CHECK(KRS_OP_QUERYSUBMETAINFO, KRS_OP_QUERYSUBMETAINFO, szMethod);
    if (pKey == nullptr) return -1;
    SubMetaInfoItem* pItem = SubMIItem(m_pResponse, uiIndex, szMethod);
    if (pItem == nullptr) return -1;
    std::memcpy(pKey, pItem->MetaInfoKey, KRS_KEY_SIZE);
    return 0;
}

int CKRSMsgHandle::QuerySubMetaInfo_Rsp_GetMIOrderIndex(uint32_t uiIndex, uint32_t* puiOrder) {
    const char* szMethod = "QuerySubMetaInfo_Rsp_GetMIOrderIndex";
    KRS_CHECK(KRS_OP_QUERYSUBMETAINFO, KRS_OP_QUERYSUBMETAINFO, szMethod);
    if (puiOrder == nullptr) return -1;
    SubMetaInfoItem* pItem = SubMIItem(m_pResponse, uiIndex, szMethod);
    if (pItem == nullptr) return -1;
    *puiOrder = pItem->OrderIndex;
    return 0;
}

// Looks up twice, the entry by index and then its property by name, and each miss has its own log
// line. Unlike QueryMIPropInfo_Rsp_GetPropValue it takes the size by value and doesn't report the
// text length.
int CKRSMsgHandle::QuerySubMetaInfo_Rsp_GetMIPropValue(uint32_t uiIndex, const char* szName,
                                                       char* pBuf, uint32_t uiSize) {
    const char* szMethod = "QuerySubMetaInfo_Rsp_GetMIPropValue";
    KRS_CHECK(KRS_OP_QUERYSUBMETAINFO, KRS_OP_QUERYSUBMETAINFO, szMethod);
    SubMetaInfoItem* pItem = SubMIItem(m_pResponse, uiIndex, szMethod);
    if (pItem == nullptr) return -1;
    // A null name counts as a property that isn't there, and the log line below prints it as an
    // empty text.
    PropInfo* pProp = szName != nullptr ? pItem->FindPropInfo(szName) : nullptr;
    if (pProp == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) defensive code check, can't find prop item by pszPropName=%s is NULL "
               "<CKRSServerTalk::QuerySubMetaInfo_Rsp_GetMIPropValue>",
               szName != nullptr ? szName : "");
        return -1;
    }
    return CopyOut(pProp->PropValue, pBuf, uiSize, szMethod);
}

// ---- 150

int CKRSMsgHandle::ModifySubMetaInfo_Init(uint32_t uiCatType, const char* szSource,
                                          const char* szCategory, uint32_t uiMetaInfoType) {
    // Starts an empty change list; entries and their properties are added in two further steps.
    if (InitContents(KRS_OP_MODIFYSUBMETAINFO) != 0) return -1;
    auto* p = static_cast<CKRSModifySubMetaInfo*>(m_pRequest);
    p->CategoryType = uiCatType;
    CopyText(p->SourceIdentify, szSource, sizeof(p->SourceIdentify) - 1);
    CopyText(p->CategoryName, szCategory, sizeof(p->CategoryName) - 1);
    p->MetaInfoType = uiMetaInfoType;
    return 0;
}

int CKRSMsgHandle::ModifySubMetaInfo_AddActionItem(uint32_t uiAction, uint32_t uiOrder,
                                                   const uint8_t* pKey, uint32_t* puiIndex) {
    KRS_CHECK(KRS_OP_MODIFYSUBMETAINFO, KRS_OP_MODIFYSUBMETAINFO,
              "ModifySubMetaInfo_AddActionItem");
    if (pKey == nullptr || puiIndex == nullptr) return -1;
    auto* p = static_cast<CKRSModifySubMetaInfo*>(m_pRequest);
    // The count before the addition is the new entry's index: with 2 entries present the new one
    // is 2, whereas the count read afterwards would be 3. The caller hands this index to
    // ModifySubMetaInfo_AddActionItemProp, and it is written only if the entry was added.
    const uint32_t uiIndex = p->SubMetaInfoList.GetCount();
    if (p->SubMetaInfoList.AddItem(pKey, uiAction, uiOrder) == nullptr) return -1;
    *puiIndex = uiIndex;
    return 0;
}

// Works on an entry made by ModifySubMetaInfo_AddActionItem, using the index that call returned.
// The property is created by name first and its value filled in after, so a failure to create it
// returns before any value is copied.
int CKRSMsgHandle::ModifySubMetaInfo_AddActionItemProp(uint32_t uiIndex, const char* szName,
                                                       const char* szValue) {
    KRS_CHECK(KRS_OP_MODIFYSUBMETAINFO, KRS_OP_MODIFYSUBMETAINFO,
              "ModifySubMetaInfo_AddActionItemProp");
    auto* p = static_cast<CKRSModifySubMetaInfo*>(m_pRequest);
    SubMetaInfoItem* pItem = p->SubMetaInfoList.GetItem(uiIndex);
    if (pItem == nullptr) return -1;
    PropInfo* pProp = pItem->AddPropInfo(szName);
    if (pProp == nullptr) return -1;
    CopyText(pProp->PropValue, szValue, KRS_PROPVALUE_MAX);
    return 0;
}

int CKRSMsgHandle::ModifySubMetaInfo_Rsp_GetErrorCode(uint32_t* puiError) {
    return GetErrorCode(KRS_OP_MODIFYSUBMETAINFO, "KRS_OP_MODIFYSUBMETAINFO",
                        "ModifySubMetaInfo_Rsp_GetErrorCode", puiError);
}

// ---- 170

int CKRSMsgHandle::ADRReport_Init(const char* szContent) {
    if (InitContents(KRS_OP_ADRREPORT) != 0) return -1;
    auto* p = static_cast<CKRSADRReport*>(m_pRequest);
    // No length check is reported: a content longer than the field still gives 0.
    CopyText(p->ADRContent, szContent, sizeof(p->ADRContent) - 1);
    return 0;
}

int CKRSMsgHandle::ADRReport_Rsp_GetErrorCode(uint32_t* puiError) {
    return GetErrorCode(KRS_OP_ADRREPORT, "KRS_OP_ADRREPORT", "ADRReport_Rsp_GetErrorCode",
                        puiError);
}
