// Fetchery's utility exports: URL parsing and building, digests, cookies,
// the engine log, the client version, seed-file information and messages of
// the program's own for the DG server. Nothing thrown below may cross into
// the caller.

#include <cstdio>
#include <cstring>

#include "CDGPieceManager.h"
#include "CDGServerTalk.h"
#include "CFetcheryProvider.h"
#include "URLParseInfo.h"
#include "hash/SHA1.h"
#include "FetcheryApi.h"
#include "log/CLogger.h"
#include "platform/CookieStore.h"
#include "protocol/CDGGUIAppDefinedReq.h"
#include "protocol/CDGMessage.h"
#include "protocol/CDGMsgHeader.h"
#include "service/ExportGuard.h"

// The provider of a started service (FetcheryExports.cpp), or null.
CFetcheryProvider* ServiceProviderForExports();

namespace {

using kitholm::Guarded;

// How long Log2File may wait for room on a full log queue before it drops the line.
const uint32_t kLog2FileWaitMs = 100;

// The provider of a running service for the seed-file family: null with the
// result in *pnResult (-1 without a provider, 101 when it does not run).
CFetcheryProvider* RunningProvider(const char* szName, const char* szNotRunning,
                                   int32_t* pnResult) {
    // The provider is tested for null before GetStatus is called on it. On success *pnResult is
    // left untouched, so callers must judge by the returned pointer and read the result only when
    // that is null.
    CFetcheryProvider* pProvider = ServiceProviderForExports();
    if (pProvider == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for %s().", szName);
        *pnResult = FETCHERY_FAIL;
        return nullptr;
    }
    // A running status alone is not enough: the piece manager must exist too, because the exports
    // below call through GetPieceManager() without testing it again. Both cases give the same
    // result, so a logged status equal to STATUS_RUNNING means that the manager was the missing
    // part.
    if (pProvider->GetStatus() != CFetcheryProvider::STATUS_RUNNING ||
        pProvider->GetPieceManager() == nullptr) {
        // szNotRunning is itself the format string, so each caller has to pass a text with exactly
        // one %d for the status and no other conversion.
        KH_LOG(LOG_LEVEL_ERR, szNotRunning, pProvider->GetStatus());
        *pnResult = FETCHERY_NOT_RUNNING;
        return nullptr;
    }
    return pProvider;
}

}  // namespace

extern "C" {

// Fills the caller's struct through ParseURLToInfo and folds its results into two: 0 for success,
// FETCHERY_FAIL for everything else, an exception included. A caller that needs to know why a URL
// was refused finds only the too-long case in the log.
FETCHERY_API int32_t FuncParseURL(const char* sURL, stURLParseInfo_t* pURLParseInfo,
                                  uint32_t uiParseInfoSize) {
    return Guarded(
        [&]() -> int32_t {
            // The size must match exactly, not just be large enough. A caller compiled with
            // another layout of the struct is turned away here, before anything is written through
            // its pointer.
            if (uiParseInfoSize != sizeof(stURLParseInfo_t)) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(GUIDLL)<FuncParseURL>Exit, uiParseInfoSize=%u is not equal "
                       "sizeof(GuiGetUpgradeInfo(stURLParseInfo_t)=%u",
                       uiParseInfoSize, static_cast<unsigned>(sizeof(stURLParseInfo_t)));
                return FETCHERY_FAIL;
            }
            if (pURLParseInfo == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(SP)Defence Code Check, v_pURLParseInfo is null in "
                       "CFetcheryProvider::FuncParseURL");
                return FETCHERY_FAIL;
            }
            const int nRet = ParseURLToInfo(sURL, pURLParseInfo);
            // Only -2, the result for a URL beyond URL_PARSE_MAX_LENGTH, is logged here. strlen
            // runs on sURL in this branch alone, so ParseURLToInfo must keep -2 for real strings
            // and never return it for a null one.
            if (nRet == -2)
                KH_LOG(LOG_LEVEL_ERR,
                       "(SP)The url length %d is out of bounder for parser support %d!",
                       static_cast<int>(std::strlen(sURL)), static_cast<int>(URL_PARSE_MAX_LENGTH));
            return nRet == 0 ? 0 : FETCHERY_FAIL;
        },
        FETCHERY_FAIL);
}

// The reverse of FuncParseURL, with the same exact size check ahead of any use of the struct. The
// capacity of sUrlBuf is not judged here: uiUrlBufSize goes on to BuildURLFromInfo, and any result
// but 0 becomes FETCHERY_FAIL.
FETCHERY_API int32_t FuncBuildURL(const stURLParseInfo_t* pURLParseInfo, uint32_t uiParseInfoSize,
                                  char* sUrlBuf, uint32_t uiUrlBufSize) {
    return Guarded(
        [&]() -> int32_t {
            if (uiParseInfoSize != sizeof(stURLParseInfo_t)) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(GUIDLL)<FuncBuildURL>Exit, uiParseInfoSize=%u is not equal "
                       "sizeof(GuiGetUpgradeInfo(stURLParseInfo_t)=%u",
                       uiParseInfoSize, static_cast<unsigned>(sizeof(stURLParseInfo_t)));
                return FETCHERY_FAIL;
            }
            if (sUrlBuf == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(SP)Defence Code Check, sUrlBuf Addr is null in ServiceProvider");
                return FETCHERY_FAIL;
            }
            if (pURLParseInfo == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(SP)Defence Code Check, v_pURLParseInfo is null in "
                       "CFetcheryProvider::FuncParseURL");
                return FETCHERY_FAIL;
            }
            return BuildURLFromInfo(pURLParseInfo, sUrlBuf, uiUrlBufSize) == 0 ? 0 : FETCHERY_FAIL;
        },
        FETCHERY_FAIL);
}

FETCHERY_API int32_t CalculateSHA(const uint8_t* pData, uint32_t uiLength, uint8_t* pDigest) {
    return Guarded(
        [&]() -> int32_t {
            // Null data is accepted when the length is 0, which asks for the digest of empty
            // input; null with a length of 5 is refused. No size comes with pDigest, so the caller
            // must provide the full 20 bytes of a SHA-1 digest.
            if (pDigest == nullptr || (pData == nullptr && uiLength != 0)) return FETCHERY_FAIL;
            return SHA1Digest(pData, uiLength, pDigest);
        },
        FETCHERY_FAIL);
}

// *puiSize works both ways: on entry it is the size of sBuf, on success it becomes the length the
// store reported. On the failure paths it keeps the caller's value, so it can't be used to learn
// how large a buffer is needed.
FETCHERY_API int32_t tapi_GetCookie(const char* sURL, char* sBuf, uint32_t* puiSize) {
    return Guarded(
        [&]() -> int32_t {
            if (sURL == nullptr || sBuf == nullptr || puiSize == nullptr) return FETCHERY_FAIL;
            // First the length the store reports (its text with the NUL), then
            // the copy only when it fits below the caller's size.
            uint32_t uiNeeded = 0;
            kitholm::CookieStore::ECookieError eError = kitholm::CookieStore::COOKIE_OK;
            // With a null buffer this call only asks for the length. Its return value is ignored
            // because the answer lies in eError: "insufficient buffer" with a length above 0 means
            // there is a cookie to fetch, and anything else ends the call.
            kitholm::CookieStore::GetCookie(sURL, nullptr, nullptr, &uiNeeded, &eError);
            if (eError != kitholm::CookieStore::COOKIE_INSUFFICIENT_BUFFER || uiNeeded == 0)
                return FETCHERY_FAIL;
            // The comparison is strict, so one byte must remain spare: with uiNeeded at 20, a
            // buffer of 20 is refused and one of 21 is accepted.
            if (uiNeeded >= *puiSize) return FETCHERY_FAIL;
            // The store gets a copy of the size, so that whatever it writes back doesn't reach the
            // caller if the second call fails.
            uint32_t uiSize = *puiSize;
            if (!kitholm::CookieStore::GetCookie(sURL, nullptr, sBuf, &uiSize, &eError))
                return FETCHERY_FAIL;
            *puiSize = uiNeeded;
            return 0;
        },
        FETCHERY_FAIL);
}

FETCHERY_API int32_t NeedLog2File(int32_t nLevel) {
    // An exception counts as 0, the same answer as for a level that is not logged, so the caller
    // simply skips its line.
    return Guarded([&]() -> int32_t { return CLogger::Instance()->NeedLog(nLevel) ? 1 : 0; }, 0);
}

FETCHERY_API int32_t Log2File(int32_t nLevel, const char* sText) {
    return Guarded(
        [&]() -> int32_t {
            // The program's thread must not hang on a full log queue.
            return CLogger::Instance()->Log2FileBounded(nLevel, sText, kLog2FileWaitMs) ? 0 : -1;
        },
        FETCHERY_FAIL);
}

FETCHERY_API void SetLogLevel(int32_t nLevel) {
    // There is no result to fall back on here, so the exception is caught and dropped by hand
    // instead of through Guarded. The caller gets no sign that the level was not set.
    try {
        CLogger::Instance()->SetLogLevel(nLevel);
    } catch (...) {
    }
}

// 0 stands for "no version": it is returned without a provider, without a server talk object and
// after an exception. The service's status is not looked at, only whether these objects exist.
FETCHERY_API uint32_t GetClientVersion(void) {
    // The return type has to be spelled out: the plain 0 below is an int, and deduction would fail
    // against the unsigned version.
    return Guarded(
        [&]() -> uint32_t {
            CFetcheryProvider* pProvider = ServiceProviderForExports();
            if (pProvider == nullptr) {
                KH_LOG(LOG_LEVEL_ERR, "ServiceProvider is null for GetClientVersion().");
                return 0;
            }
            if (pProvider->GetDGServerTalk() == nullptr) return 0;
            return pProvider->GetDGServerTalk()->GetClientVersion();
        },
        0u);
}

FETCHERY_API int32_t GuiAppDefinedMsgReq(const void* pMsg, uint32_t uiLength) {
    return Guarded(
        [&]() -> int32_t {
            CFetcheryProvider* pProvider = ServiceProviderForExports();
            if (pProvider == nullptr) return FETCHERY_FAIL;
            // Only the provider's presence is tested before this. The message, its length and the
            // running state pass on as they are, and the result comes back unchanged.
            return pProvider->GuiSendAppDefinedReqMsg(pMsg, uiLength);
        },
        FETCHERY_FAIL);
}

// Builds a complete message in the caller's buffer without sending it. No provider is involved, so
// it also works while no service is started. *puiOutLength is written only after a successful
// Build.
FETCHERY_API int32_t GuiBuildAppDefinedDGMsg(const void* pPayload, uint32_t uiPayloadLength,
                                             uint8_t* pOutBuf, uint32_t uiOutBufSize,
                                             uint32_t* puiOutLength) {
    return Guarded(
        [&]() -> int32_t {
            // This bound must stay ahead of the memcpy into content.AppDefinedMsg, which has no
            // check of its own. A payload of exactly DG_APPDEFINED_MSG_MAX bytes still passes.
            if (uiPayloadLength > DG_APPDEFINED_MSG_MAX) return FETCHERY_FAIL;
            if ((pPayload == nullptr && uiPayloadLength != 0) || pOutBuf == nullptr ||
                puiOutLength == nullptr)
                return FETCHERY_FAIL;
            CDGMsgHeader header;
            // Clear comes before the assignments; moved below them it would wipe the values just
            // set. The same holds for content further down.
            header.Clear();
            header.m_uiHeaderField1 = 1;
            header.m_uiHeaderField2 = 121;
            header.RequestID = 0xFFFFFFFFu;
            header.m_CmdOperationCode = 100;
            CDGGUIAppDefinedReq content;
            content.Clear();
            // An empty payload may come with a null pointer, and memcpy must not be given one even
            // for 0 bytes.
            if (uiPayloadLength != 0) std::memcpy(content.AppDefinedMsg, pPayload, uiPayloadLength);
            content.AppDefinedMsgLen = uiPayloadLength;
            CDGMessage message(pOutBuf, uiOutBufSize);
            if (message.Build(&header, &content) != 0) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(ST) Build CDGGUIAppDefinedReq error(%d) %s<GuiBuildAppDefinedDGMsg>",
                       message.GetErrorCode(), message.GetErrorText());
                return FETCHERY_FAIL;
            }
            *puiOutLength = message.GetMsgLength();
            return 0;
        },
        FETCHERY_FAIL);
}

FETCHERY_API int32_t GuiWriteAddedInfoToSeedFile(const uint8_t* pURLKey, const uint8_t* pData,
                                                 uint32_t uiLength) {
    return Guarded(
        [&]() -> int32_t {
            int32_t nResult = 0;
            CFetcheryProvider* p = RunningProvider(
                "GuiWriteAddedInfoToSeedFile",
                "(SP)GUI write added information to seed file failed because Fetchery is not "
                "running! Status = %d",
                &nResult);
            if (p == nullptr) return nResult;
            // The service is checked before the arguments, so a null pData with a length of 10
            // yields FETCHERY_NOT_RUNNING while the service is stopped and FETCHERY_FAIL once it
            // runs.
            if (pData == nullptr && uiLength != 0) return FETCHERY_FAIL;
            return p->GetPieceManager()->WriteAddedInfoToSeedFile(pURLKey, pData, uiLength);
        },
        FETCHERY_FAIL);
}

FETCHERY_API int32_t GuiReadAddedInfoFromSeedFile(const uint8_t* pURLKey, uint8_t* pBuf,
                                                  uint32_t uiBufSize, uint32_t* puiLength) {
    return Guarded(
        [&]() -> int32_t {
            int32_t nResult = 0;
            CFetcheryProvider* p = RunningProvider(
                "GuiReadAddedInfoFromSeedFile",
                "(SP)GUI read added information from seed file failed because Fetchery is not "
                "running! Status = %d",
                &nResult);
            if (p == nullptr) return nResult;
            // A null buffer is allowed with size 0, but puiLength is required in either case.
            if (puiLength == nullptr || (pBuf == nullptr && uiBufSize != 0)) return FETCHERY_FAIL;
            return p->GetPieceManager()->ReadAddedInfoFromSeedFile(pURLKey, pBuf, uiBufSize,
                                                                   puiLength);
        },
        FETCHERY_FAIL);
}

// First of three calls: open, then find, then close. No handle is passed to the caller, so the
// position of the enumeration has to be kept behind the piece manager, and callers have no means
// here to tell two enumerations apart.
FETCHERY_API int32_t GuiOpenFinishedSeedFileEnum(void) {
    return Guarded(
        [&]() -> int32_t {
            int32_t nResult = 0;
            CFetcheryProvider* p = RunningProvider(
                "GuiOpenFinishedSeedFileEnum",
                "(SP)GUI open finished seed file enum failed because Fetchery is not running! "
                "Status = %d",
                &nResult);
            if (p == nullptr) return nResult;
            return p->GetPieceManager()->OpenFinishedSeedFileEnum();
        },
        FETCHERY_FAIL);
}

FETCHERY_API int32_t GuiFindFinishedSeedFileInfo(stDGISeedFileHeaderInfo* pInfo, uint8_t* pBuf,
                                                 uint32_t uiBufSize, uint32_t* puiLength) {
    return Guarded(
        [&]() -> int32_t {
            int32_t nResult = 0;
            CFetcheryProvider* p = RunningProvider(
                "GuiFindFinishedSeedFileInfo",
                "(SP)GUI find finished seed file failed because Fetchery is not running! Status = "
                "%d",
                &nResult);
            if (p == nullptr) return nResult;
            if (pInfo == nullptr || puiLength == nullptr || (pBuf == nullptr && uiBufSize != 0))
                return FETCHERY_FAIL;
            return p->GetPieceManager()->FindFinishedSeedFileInfo(pInfo, pBuf, uiBufSize,
                                                                  puiLength);
        },
        FETCHERY_FAIL);
}

FETCHERY_API int32_t GuiCloseFinishedSeedFileEnum(void) {
    return Guarded(
        [&]() -> int32_t {
            int32_t nResult = 0;
            CFetcheryProvider* p = RunningProvider(
                "GuiCloseFinishedSeedFileEnum",
                "(SP)GUI close finished file seed enum failed because Fetchery is not running! "
                "Status = %d",
                &nResult);
            if (p == nullptr) return nResult;
            // The close reports nothing back, so 0 only says that the service was running and the
            // call returned without an exception.
            p->GetPieceManager()->CloseFinishedSeedFileEnum();
            return 0;
        },
        FETCHERY_FAIL);
}

// Turns the URL into its SHA-1 key and leaves the deletion, with its result, to
// GuiDeleteTemporaryFile. The service's state is not checked here.
FETCHERY_API int32_t GuiDeleteSeedFile(const char* sURL) {
    return Guarded(
        [&]() -> int32_t {
            if (sURL == nullptr) return FETCHERY_FAIL;
            uint8_t ucKey[SHA1_HASH_SIZE];
            // The key covers the bytes of the URL without the closing NUL and without any
            // normalising. Two spellings that differ in the case of one letter give different
            // keys, so the caller must pass the same text the key was first made from.
            GetSHA1Digest(sURL, std::strlen(sURL), ucKey);
            return GuiDeleteTemporaryFile(ucKey);
        },
        FETCHERY_FAIL);
}

}  // extern "C"
