// The metadata-server handle family of the exports: thin checks in front of
// CKRSMsgHandle. krs_SendMsg and krs_SvrIsConnected need the service and
// live beside the service exports.

#include <new>

#include "CKRSMsgHandle.h"
#include "FetcheryApi.h"
#include "protocol/CKRSMsgContent.h"
#include "service/ExportGuard.h"

namespace {

// A null handle is refused; nothing here may throw across the boundary.
template <typename F>
int32_t OnHandle(void* pHandle, F&& f) noexcept {
    // The handle arrives as a bare void* and is cast without a type test, so the caller must pass
    // a pointer that krs_CreateMsgInstance returned and krs_DestroyMsgInstance has not yet
    // deleted. Null is the one bad handle that can be told apart here, and it returns
    // FETCHERY_FAIL before f runs.
    if (pHandle == nullptr) return FETCHERY_FAIL;
    // The lambda holds f by reference, and f in turn holds the export's own parameters by
    // reference, so the call has to finish before this function returns. What f returns becomes
    // the export's result; FETCHERY_FAIL is the value given to Guarded for a call that throws. As
    // OnHandle is noexcept, an exception that got past Guarded would end in std::terminate rather
    // than reach the caller.
    return kitholm::Guarded([&] { return f(*static_cast<CKRSMsgHandle*>(pHandle)); },
                            int32_t{FETCHERY_FAIL});
}

}  // namespace

extern "C" {

// The caller owns the returned handle and must give it back through krs_DestroyMsgInstance,
// because nothing here keeps a list of handles.
FETCHERY_API void* krs_CreateMsgInstance(uint32_t uiGUIReqID) {
    // With nothrow a failed allocation gives null instead of std::bad_alloc. That null needs no
    // special care afterwards: the exports that go through OnHandle answer it with FETCHERY_FAIL.
    return new (std::nothrow) CKRSMsgHandle(uiGUIReqID);
}

// This one does not go through OnHandle, so a null handle is not an error here: deleting null does
// nothing and the result is still 0. After a real delete the pointer dangles, and using or
// destroying it again is undefined behaviour.
FETCHERY_API int32_t krs_DestroyMsgInstance(void* pHandle) {
    // The cast back to the created type is needed for the destructor to run; a delete through
    // void* would not call it.
    delete static_cast<CKRSMsgHandle*>(pHandle);
    return 0;
}

// Only p is tested in this layer. pKey and uiType go on as received, so the answer to a null key
// or an odd type is the handle method's own return code. The key comes without a length, which
// means its size is a fixed agreement between caller and handle.
FETCHERY_API int32_t krs_RegisterMIInfo_Init(void* p, const uint8_t* pKey, uint32_t uiType) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.RegisterMIInfo_Init(pKey, uiType); });
}
// These exports keep no state of their own: whatever has to last from one call to the next lives
// in the object behind p. Calls that belong to one message must therefore use the same handle.
FETCHERY_API int32_t krs_RegisterMIInfo_AddProp(void* p, const char* szName, const char* szValue) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.RegisterMIInfo_AddProp(szName, szValue); });
}
FETCHERY_API int32_t krs_RegisterMIInfo_AddDPInfo(void* p, const char* szName, uint32_t uiSize,
                                                  const char* szType, const char* szURL) {
    // The arguments are captured by reference, not copied. That is enough because they stay alive
    // in this frame until OnHandle returns.
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.RegisterMIInfo_AddDPInfo(szName, uiSize, szType, szURL);
    });
}
// Two results come back by different ways: the return value tells whether the call worked, and
// puiError points to where the error code goes. With a null handle the method never runs and
// *puiError keeps its old content, so a caller has to look at the return value first.
FETCHERY_API int32_t krs_RegisterMIInfo_Rsp_GetErrorCode(void* p, uint32_t* puiError) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.RegisterMIInfo_Rsp_GetErrorCode(puiError); });
}

// The same CKRSMsgHandle type serves this family and the others, and this layer does not test
// whether the family called matches the one the handle was initialised for. C linkage also rules
// out overloads, which is why each family needs an Init under its own name.
FETCHERY_API int32_t krs_QueryMIPropInfo_Init(void* p, const uint8_t* pKey) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.QueryMIPropInfo_Init(pKey); });
}
// Takes a name only, where krs_RegisterMIInfo_AddProp takes a name and a value; the value of a
// queried property is read by name through krs_QueryMIPropInfo_Rsp_GetPropValue.
FETCHERY_API int32_t krs_QueryMIPropInfo_AddProp(void* p, const char* szName) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.QueryMIPropInfo_AddProp(szName); });
}
FETCHERY_API int32_t krs_QueryMIPropInfo_Rsp_GetErrorCode(void* p, uint32_t* puiError) {
    return OnHandle(p,
                    [&](CKRSMsgHandle& h) { return h.QueryMIPropInfo_Rsp_GetErrorCode(puiError); });
}
// The size goes by pointer here, so the handle method can both read it and write it. Neither pBuf
// nor puiSize is tested before the call.
FETCHERY_API int32_t krs_QueryMIPropInfo_Rsp_GetPropValue(void* p, const char* szName, char* pBuf,
                                                          uint32_t* puiSize) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.QueryMIPropInfo_Rsp_GetPropValue(szName, pBuf, puiSize);
    });
}

// szName and uiStart belong to the query itself, so they are given once at Init and not through a
// later call.
FETCHERY_API int32_t krs_QueryMIDPInfo_Init(void* p, const uint8_t* pKey, const char* szName,
                                            uint32_t uiStart) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.QueryMIDPInfo_Init(pKey, szName, uiStart); });
}
FETCHERY_API int32_t krs_QueryMIDPInfo_Rsp_GetErrorCode(void* p, uint32_t* puiError) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.QueryMIDPInfo_Rsp_GetErrorCode(puiError); });
}
// Both outputs are filled by one handle call, so they describe the same response. After a null
// handle neither has been written.
FETCHERY_API int32_t krs_QueryMIDPInfo_Rsp_GetDPInfoCount(void* p, uint32_t* puiCount,
                                                          uint32_t* puiNext) {
    return OnHandle(
        p, [&](CKRSMsgHandle& h) { return h.QueryMIDPInfo_Rsp_GetDPInfoCount(puiCount, puiNext); });
}
// Each text buffer is followed by its own size, passed by value. Keep the pairs together when
// editing: swapping uiTypeSize and uiURLSize would still compile, and each buffer would then be
// handled with the other's length. The index is passed on without a range check.
FETCHERY_API int32_t krs_QueryMIDPInfo_Rsp_GetDPInfo(void* p, uint32_t uiIndex, uint32_t* puiSize,
                                                     char* pType, uint32_t uiTypeSize, char* pURL,
                                                     uint32_t uiURLSize) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.QueryMIDPInfo_Rsp_GetDPInfo(uiIndex, puiSize, pType, uiTypeSize, pURL, uiURLSize);
    });
}

// Commands 120 and 160 share their getters.
#define KRS_SUBCAT_EXPORTS(PREFIX, CMD)                                                           \
    FETCHERY_API int32_t PREFIX##_SetLastUpdateTime(void* p, uint32_t uiTime) {                  \
        return OnHandle(p, [&](CKRSMsgHandle& h) { return h.SubCat_SetLastUpdateTime(CMD, uiTime); }); \
    }                                                                                             \
    FETCHERY_API int32_t PREFIX##_Rsp_GetErrorCode(void* p, uint32_t* puiError) {                \
        return OnHandle(p, [&](CKRSMsgHandle& h) { return h.SubCat_Rsp_GetErrorCode(CMD, puiError); }); \
    }                                                                                             \
    FETCHERY_API int32_t PREFIX##_Rsp_GetLastUpdateTime(void* p, uint32_t* puiTime) {            \
        return OnHandle(p,                                                                        \
                        [&](CKRSMsgHandle& h) { return h.SubCat_Rsp_GetLastUpdateTime(CMD, puiTime); }); \
    }                                                                                             \
    FETCHERY_API int32_t PREFIX##_Rsp_GetSubCatCount(void* p, uint32_t* puiCount) {              \
        return OnHandle(p,                                                                        \
                        [&](CKRSMsgHandle& h) { return h.SubCat_Rsp_GetSubCatCount(CMD, puiCount); }); \
    }                                                                                             \
    FETCHERY_API int32_t PREFIX##_Rsp_GetNextOrderIndex(void* p, uint32_t* puiNext,              \
                                                        uint32_t* puiPage) {                      \
        return OnHandle(p, [&](CKRSMsgHandle& h) {                                                \
            return h.SubCat_Rsp_GetNextOrderIndex(CMD, puiNext, puiPage);                         \
        });                                                                                       \
    }                                                                                             \
    FETCHERY_API int32_t PREFIX##_Rsp_GetSubCatChildType(void* p, uint32_t uiIndex,              \
                                                         uint32_t* puiType) {                     \
        return OnHandle(p, [&](CKRSMsgHandle& h) {                                                \
            return h.SubCat_Rsp_GetSubCatChildType(CMD, uiIndex, puiType);                        \
        });                                                                                       \
    }                                                                                             \
    FETCHERY_API int32_t PREFIX##_Rsp_GetSubCatOrderIndex(void* p, uint32_t uiIndex,             \
                                                          uint32_t* puiOrder) {                   \
        return OnHandle(p, [&](CKRSMsgHandle& h) {                                                \
            return h.SubCat_Rsp_GetSubCatOrderIndex(CMD, uiIndex, puiOrder);                      \
        });                                                                                       \
    }                                                                                             \
    FETCHERY_API int32_t PREFIX##_Rsp_GetSubCatName(void* p, uint32_t uiIndex, char* pBuf,       \
                                                    uint32_t uiSize) {                            \
        return OnHandle(p, [&](CKRSMsgHandle& h) {                                                \
            return h.SubCat_Rsp_GetSubCatName(CMD, uiIndex, pBuf, uiSize);                        \
        });                                                                                       \
    }

FETCHERY_API int32_t krs_QuerySubGuideCat_Init(void* p, const char* szSite,
                                               const char* szCategory, uint32_t uiStartOrder,
                                               uint32_t uiStartPage) {
    // The two strings and the two numbers are neighbours of equal type, so the compiler cannot
    // notice a swap within either pair. The exported order matters just as much, since a C symbol
    // carries no parameter types and a caller built against another order would still link.
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.QuerySubGuideCat_Init(szSite, szCategory, uiStartOrder, uiStartPage);
    });
}
// Expands to eight exports, the setter for the last update time and seven response getters. For
// example, PREFIX pasted to _Rsp_GetSubCatCount gives krs_QuerySubGuideCat_Rsp_GetSubCatCount,
// which calls SubCat_Rsp_GetSubCatCount with KRS_OP_QUERYSUBGUIDECATEGORY as its first argument.
// Init stays outside the macro because the two commands take different parameters.
KRS_SUBCAT_EXPORTS(krs_QuerySubGuideCat, KRS_OP_QUERYSUBGUIDECATEGORY)

FETCHERY_API int32_t krs_QuerySubSysCat_Init(void* p, const char* szCategory,
                                             uint32_t uiStartOrder, uint32_t uiStartPage) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        // No site is passed, unlike the guide variant above; the remaining arguments keep the same
        // order.
        return h.QuerySubSysCat_Init(szCategory, uiStartOrder, uiStartPage);
    });
}
// The same eight exports under the second prefix. The handle methods behind them are shared, so
// the command constant is the only thing that tells them which query is meant. A getter added to
// the macro appears for both prefixes at once.
KRS_SUBCAT_EXPORTS(krs_QuerySubSysCat, KRS_OP_QUERYSUBSYSCATEGORY)

FETCHERY_API int32_t krs_ModifySubGuideCat_Init(void* p, const char* szSite,
                                                const char* szCategory) {
    // Unlike the query on the same kind of category, this Init has no start position.
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.ModifySubGuideCat_Init(szSite, szCategory); });
}
// Adds one action to the message held by the handle. Neither uiAction nor uiOrder is checked
// against a range here, so an unsupported value is for the handle method to judge.
FETCHERY_API int32_t krs_ModifySubGuideCat_AddActionItem(void* p, uint32_t uiAction,
                                                         uint32_t uiOrder, const char* szName) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.ModifySubGuideCat_AddActionItem(uiAction, uiOrder, szName);
    });
}
// Written out by hand because this family does not use the macro; a change to the macro's error
// getter does not reach it.
FETCHERY_API int32_t krs_ModifySubGuideCat_Rsp_GetErrorCode(void* p, uint32_t* puiError) {
    return OnHandle(
        p, [&](CKRSMsgHandle& h) { return h.ModifySubGuideCat_Rsp_GetErrorCode(puiError); });
}

// uiCatType comes before the strings and goes on unchecked, together with the source and category
// it belongs to.
FETCHERY_API int32_t krs_QuerySubMetaInfo_Init(void* p, uint32_t uiCatType, const char* szSource,
                                               const char* szCategory, uint32_t uiStartOrder,
                                               uint32_t uiStartPage) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.QuerySubMetaInfo_Init(uiCatType, szSource, szCategory, uiStartOrder, uiStartPage);
    });
}
// This family calls handle methods of its own, which take no command constant, so it cannot be
// folded into the macro without changing the handle class too.
FETCHERY_API int32_t krs_QuerySubMetaInfo_SetLastUpdateTime(void* p, uint32_t uiTime) {
    return OnHandle(p,
                    [&](CKRSMsgHandle& h) { return h.QuerySubMetaInfo_SetLastUpdateTime(uiTime); });
}
FETCHERY_API int32_t krs_QuerySubMetaInfo_AddProp(void* p, const char* szName) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.QuerySubMetaInfo_AddProp(szName); });
}
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetErrorCode(void* p, uint32_t* puiError) {
    return OnHandle(p,
                    [&](CKRSMsgHandle& h) { return h.QuerySubMetaInfo_Rsp_GetErrorCode(puiError); });
}
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetLastUpdateTime(void* p, uint32_t* puiTime) {
    return OnHandle(
        p, [&](CKRSMsgHandle& h) { return h.QuerySubMetaInfo_Rsp_GetLastUpdateTime(puiTime); });
}
// Gives the count for the getters below that take uiIndex; none of them compares the index with
// this count before calling the handle.
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetSubMICount(void* p, uint32_t* puiCount) {
    return OnHandle(p,
                    [&](CKRSMsgHandle& h) { return h.QuerySubMetaInfo_Rsp_GetSubMICount(puiCount); });
}
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex(void* p, uint32_t* puiNext,
                                                               uint32_t* puiPage) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.QuerySubMetaInfo_Rsp_GetNextOrderIndex(puiNext, puiPage);
    });
}
// No size comes with pKey, so the caller must provide room for a whole key; a shorter buffer
// cannot be detected from the arguments.
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetMIKeyInfo(void* p, uint32_t uiIndex,
                                                          uint8_t* pKey) {
    return OnHandle(
        p, [&](CKRSMsgHandle& h) { return h.QuerySubMetaInfo_Rsp_GetMIKeyInfo(uiIndex, pKey); });
}
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetMIOrderIndex(void* p, uint32_t uiIndex,
                                                             uint32_t* puiOrder) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.QuerySubMetaInfo_Rsp_GetMIOrderIndex(uiIndex, puiOrder);
    });
}
// uiSize is passed by value, so a length cannot come back through it, in contrast to
// krs_QueryMIPropInfo_Rsp_GetPropValue. The property is chosen by the entry's index and a name
// together.
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetMIPropValue(void* p, uint32_t uiIndex,
                                                            const char* szName, char* pBuf,
                                                            uint32_t uiSize) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.QuerySubMetaInfo_Rsp_GetMIPropValue(uiIndex, szName, pBuf, uiSize);
    });
}

FETCHERY_API int32_t krs_ModifySubMetaInfo_Init(void* p, uint32_t uiCatType, const char* szSource,
                                                const char* szCategory, uint32_t uiMIType) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.ModifySubMetaInfo_Init(uiCatType, szSource, szCategory, uiMIType);
    });
}
// puiIndex is a pointer so that the handle method can hand an index back;
// krs_ModifySubMetaInfo_AddActionItemProp takes such an index by value.
FETCHERY_API int32_t krs_ModifySubMetaInfo_AddActionItem(void* p, uint32_t uiAction,
                                                         uint32_t uiOrder, const uint8_t* pKey,
                                                         uint32_t* puiIndex) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.ModifySubMetaInfo_AddActionItem(uiAction, uiOrder, pKey, puiIndex);
    });
}
// The index selects the item that gets the property, so the item has to be added before its
// properties.
FETCHERY_API int32_t krs_ModifySubMetaInfo_AddActionItemProp(void* p, uint32_t uiIndex,
                                                             const char* szName,
                                                             const char* szValue) {
    return OnHandle(p, [&](CKRSMsgHandle& h) {
        return h.ModifySubMetaInfo_AddActionItemProp(uiIndex, szName, szValue);
    });
}
FETCHERY_API int32_t krs_ModifySubMetaInfo_Rsp_GetErrorCode(void* p, uint32_t* puiError) {
    return OnHandle(
        p, [&](CKRSMsgHandle& h) { return h.ModifySubMetaInfo_Rsp_GetErrorCode(puiError); });
}

// The whole content is one string given at Init; this family has no call for adding parts.
FETCHERY_API int32_t krs_ADRReport_Init(void* p, const char* szContent) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.ADRReport_Init(szContent); });
}
// As with the other error getters, the code arrives through the pointer and means something only
// when the call itself succeeded.
FETCHERY_API int32_t krs_ADRReport_Rsp_GetErrorCode(void* p, uint32_t* puiError) {
    return OnHandle(p, [&](CKRSMsgHandle& h) { return h.ADRReport_Rsp_GetErrorCode(puiError); });
}

}  // extern "C"
