/*
 * Drives the parsing and building of a command content, while derived classes supply the fields
 * through Parse, Build and Clear. ParseContent and BuildContent attach the bytes to m_Msg, call
 * the virtual method and turn its failure into an error code. The field helpers do the reading and
 * writing by tag and leave a text naming the field that failed. The code and the text are
 * separate: the helpers set only the text, the drivers only the code.
 */
#include "CMsgContent.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "text/GbkPath.h"

CMsgContent::CMsgContent(uint32_t uiCmdOperationCode) : m_uiCmdOperationCode(uiCmdOperationCode) {}

CMsgContent::~CMsgContent() = default;

int CMsgContent::Format() {
    return 0;
}

void CMsgContent::Clear() {}

void CMsgContent::ClearError() {
    m_uiErrorCode = 0;
    m_szErrorText[0] = '\0';
}

void CMsgContent::SetErrorText(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    // Longer texts are cut to fit the buffer and still terminated.
    vsnprintf(m_szErrorText, sizeof(m_szErrorText), szFormat, args);
    va_end(args);
}

int CMsgContent::ParseContent(uint32_t uiLength, uint8_t* pBytes) {
    ClearError();
    // A length word recorded for in-place building belongs to an earlier buffer, so it is dropped
    // before new bytes are attached.
    m_pLengthWord = nullptr;
    // Defaults must be in place before Parse, because an absent optional field keeps the value it
    // has.
    Clear();
    if (m_Msg.init(uiLength, pBytes) != 0) {
        m_uiErrorCode = 14;
        return -1;
    }
    if (Parse() != 0) {
        m_uiErrorCode = 9;
        return -1;
    }
    return 0;
}

int CMsgContent::BuildContent(uint32_t* puiRoom, uint8_t* pDest) {
    ClearError();
    if (puiRoom == nullptr || m_Msg.SetBuffer(*puiRoom, pDest) != 0) {
        m_uiErrorCode = 14;
        return -1;
    }
    // SetBuffer leaves old bytes in the destination; Reset zeroes the whole room, not just the
    // part that gets written.
    m_Msg.Reset();
    if (Build() != 0) {
        m_uiErrorCode = 10;
        return -1;
    }
    *puiRoom = uint32_t(m_Msg.GetLength());
    return 0;
}

// Nothing is attached or reset here, so m_Msg must already be set up, and Build continues at its
// current write position.
int CMsgContent::FinishInPlace() {
    ClearError();
    if (Build() != 0) {
        m_uiErrorCode = 10;
        return -1;
    }
    // The length is written big-endian, and only after a successful Build, since the data length
    // is final only then.
    if (m_pLengthWord != nullptr) WriteU32BE(m_pLengthWord, uint32_t(m_Msg.GetLength()));
    return 0;
}

int CMsgContent::ParseUInt(uint32_t uiTag, uint32_t& uiValue, const char* szName, bool bOptional) {
    uint32_t uiLength = 0;
    // Looking the tag up first separates absent from ill-sized: an optional field may be missing,
    // but if it is present with the wrong length it still fails.
    if (m_Msg.GetByTag(uiTag, &uiLength, nullptr) != 0) {
        if (bOptional) return 0;
        SetErrorText("Parsing %s failed", szName);
        return -1;
    }
    if (m_Msg.GetUIntValueByTag(uiTag, &uiValue) != 0) {
        SetErrorText("Parsing %s failed", szName);
        return -1;
    }
    return 0;
}

int CMsgContent::ParseInt(uint32_t uiTag, int32_t& nValue, const char* szName, bool bOptional) {
    // Starting from the current value lets an absent optional field pass through ParseUInt
    // unchanged.
    uint32_t uiValue = uint32_t(nValue);
    if (ParseUInt(uiTag, uiValue, szName, bOptional) != 0) return -1;
    nValue = int32_t(uiValue);
    return 0;
}

int CMsgContent::ParseText(uint32_t uiTag, char* szText, uint32_t uiMax, const char* szName,
                           bool bOptional) {
    uint32_t uiLength = 0;
    if (m_Msg.GetByTag(uiTag, &uiLength, nullptr) != 0) {
        if (bOptional) return 0;
        SetErrorText("Parsing %s failed", szName);
        return -1;
    }
    // Passing uiMax keeps the last byte of the buffer for the terminator: a text of exactly uiMax
    // bytes ends at szText[uiMax]. A longer one fails and is not cut.
    uint32_t uiSize = uiMax;
    if (m_Msg.GetStrValueByTag(uiTag, &uiSize, szText) != 0) {
        SetErrorText("Parsing %s failed", szName);
        return -1;
    }
    szText[uiSize] = '\0';
    return 0;
}

int CMsgContent::ParseBin(uint32_t uiTag, uint8_t* pBytes, uint32_t uiSize, const char* szName,
                          bool bOptional) {
    uint32_t uiLength = 0;
    if (m_Msg.GetByTag(uiTag, &uiLength, nullptr) != 0) {
        if (bOptional) return 0;
        SetErrorText("Parsing %s failed", szName);
        return -1;
    }
    // uiSize is an upper limit: a shorter value is accepted, and the bytes behind it keep what
    // they held before.
    uint32_t uiRead = uiSize;
    if (m_Msg.GetStrValueByTag(uiTag, &uiRead, pBytes) != 0) {
        SetErrorText("Parsing %s failed", szName);
        return -1;
    }
    return 0;
}

int CMsgContent::BuildUInt(uint32_t uiTag, uint32_t uiValue, const char* szName) {
    if (m_Msg.SetTagUIntValue(uiTag, uiValue) != 0) {
        SetErrorText("Build %s failed", szName);
        return -1;
    }
    return 0;
}

int CMsgContent::BuildInt(uint32_t uiTag, int32_t nValue, const char* szName) {
    return BuildUInt(uiTag, uint32_t(nValue), szName);
}

int CMsgContent::BuildText(uint32_t uiTag, const char* szText, uint32_t uiMax, const char* szName) {
    // strnlen stops at uiMax, so a field filled to its limit is not read beyond it; an empty text
    // is written as an item of length 0.
    uint32_t uiLength = uint32_t(strnlen(szText, uiMax));
    if (m_Msg.SetTagValue(uiTag, uiLength, szText) != 0) {
        SetErrorText("Build %s failed", szName);
        return -1;
    }
    return 0;
}

int CMsgContent::BuildBin(uint32_t uiTag, const uint8_t* pBytes, uint32_t uiSize,
                          const char* szName) {
    if (m_Msg.SetTagValue(uiTag, uiSize, pBytes) != 0) {
        SetErrorText("Build %s failed", szName);
        return -1;
    }
    return 0;
}

void CopyText(char* szDest, const char* szSrc, uint32_t uiMax) {
    // A null source gives an empty text, so callers can pass optional strings straight through.
    if (szSrc == nullptr) {
        szDest[0] = '\0';
        return;
    }
    size_t n = strnlen(szSrc, uiMax);
    // The two texts must not overlap, as memcpy requires.
    memcpy(szDest, szSrc, n);
    szDest[n] = '\0';
}

bool TextEqualNoCase(const char* szA, const char* szB) {
    return kitholm::GbkEqualNoCase(szA, szB);
}
