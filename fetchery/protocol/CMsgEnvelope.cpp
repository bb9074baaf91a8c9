/*
 * Assembles and takes apart whole messages in one buffer: magic and total length, then a header
 * item and a content item. Build with two arguments serialises the caller's objects. FormatMessage
 * lays out both items in the buffer, and Build without arguments completes them once the caller
 * has filled in the values. For received bytes, ParseHeader must succeed before ParseContent,
 * which takes the command from the header to choose or check the content. These paths share the
 * buffer, the header and content pointers and the error fields; an ownership flag beside each
 * pointer decides what gets deleted.
 */
#include "CMsgEnvelope.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ByteOrder.h"

namespace {
const uint32_t kHeadSize = 8;
const uint32_t kHeaderTag = 1;
const uint32_t kContentTag = 2;
// Five header fields, each an 8-byte item head and a 4-byte number: 5 * 12 = 60.
const uint32_t kHeaderItemsLength = 60;
const uint32_t kMinBuffer = 16;

// Puts an item head in host order at p, the form FinishTagValue completes.
void PutHostHead(uint8_t* p, uint32_t uiTag, uint32_t uiLength) {
    memcpy(p, &uiTag, 4);
    memcpy(p + 4, &uiLength, 4);
}
}  // namespace

// The family is held by reference, so it must outlive the envelope. If the allocation fails, the
// capacity stays 0 and no error is set here; FormatMessage and ParseHeader then fail on the null
// buffer.
CMsgEnvelope::CMsgEnvelope(const stMsgFamily_t& family, uint32_t uiCapacity) : m_Family(family) {
    if (uiCapacity > 0) {
        m_pBuffer = new (std::nothrow) uint8_t[uiCapacity]();
        if (m_pBuffer != nullptr) {
            m_bOwnBuffer = true;
            m_uiCapacity = uiCapacity;
        }
    }
}

CMsgEnvelope::CMsgEnvelope(const stMsgFamily_t& family, uint8_t* pBuffer, uint32_t uiCapacity)
    : m_Family(family) {
    if (pBuffer != nullptr) {
        m_pBuffer = pBuffer;
        m_uiCapacity = uiCapacity;
    }
}

CMsgEnvelope::~CMsgEnvelope() {
    ReleaseContent();
    if (m_bOwnHeader) delete m_pHeader;
    FreeOwnedBuffer();
}

// Also detaches a caller's buffer: only the delete depends on ownership, while pointer and
// capacity are cleared either way.
void CMsgEnvelope::FreeOwnedBuffer() {
    if (m_bOwnBuffer) delete[] m_pBuffer;
    m_bOwnBuffer = false;
    m_pBuffer = nullptr;
    m_uiCapacity = 0;
}

void CMsgEnvelope::ReleaseContent() {
    if (m_bOwnContent) delete m_pContent;
    m_pContent = nullptr;
    m_bOwnContent = false;
}

// The stored length and the parsed state belong to the old buffer, so both are dropped and
// ParseContent is refused until ParseHeader has run again. A null pBuffer leaves the envelope
// without a buffer and still gives 0.
int CMsgEnvelope::SetBuffer(uint32_t uiCapacity, uint8_t* pBuffer) {
    FreeOwnedBuffer();
    if (pBuffer != nullptr) {
        m_pBuffer = pBuffer;
        m_uiCapacity = uiCapacity;
    }
    m_uiMsgLength = 0;
    m_bHeaderParsed = false;
    return 0;
}

void CMsgEnvelope::ClearError() {
    m_nErrorCode = 0;
    m_szErrorText[0] = '\0';
}

int CMsgEnvelope::Fail(int32_t nCode) {
    m_nErrorCode = nCode;
    return -1;
}

// The text is cut to fit m_szErrorText and stays terminated. The overload without a format leaves
// the text alone, so it is empty only where ClearError ran first.
int CMsgEnvelope::Fail(int32_t nCode, const char* szFormat, ...) {
    m_nErrorCode = nCode;
    va_list args;
    va_start(args, szFormat);
    vsnprintf(m_szErrorText, sizeof(m_szErrorText), szFormat, args);
    va_end(args);
    return -1;
}

CMsgContent* CMsgEnvelope::CreateContent(uint32_t uiCmdOperationCode) {
    CMsgContent* pContent = m_Family.pfnNewContent(uiCmdOperationCode);
    if (pContent == nullptr) m_nErrorCode = 12;
    return pContent;
}

int CMsgEnvelope::Build(CMsgHeader* pHeader, CMsgContent* pContent) {
    ClearError();
    if (pHeader == nullptr || pContent == nullptr)
        return Fail(15, "Parameter is NULL<%s::Build>", m_Family.szClassName);
    if (pContent->GetCmdOperationCode() != pHeader->m_CmdOperationCode)
        return Fail(15, "m_CmdOperationCode not match<%s::Build>", m_Family.szClassName);
    if (m_pBuffer == nullptr || m_uiCapacity <= kMinBuffer)
        return Fail(15, "m_pDataBuf==NULL or m_uiBufferLen<=%u", kMinBuffer);
    // Items start behind the magic and total length. Withholding 16 bytes rather than 8 is what
    // limits the message to capacity - 8: a 1,024-byte buffer gives the items 1,008 bytes and the
    // message at most 1,016.
    if (m_Msg.SetBuffer(m_uiCapacity - kMinBuffer, m_pBuffer + 8) != 0) return Fail(2);

    // Header item.
    if (m_Msg.GetRemaining() < kHeadSize) return Fail(7);
    uint8_t* pItem = m_Msg.GetWritePointer();
    // The value is written first, 8 bytes past the item's start, because its length is known only
    // afterwards. Build turns uiRoom from the space offered into the bytes used, and the head then
    // records that number.
    uint32_t uiRoom = m_Msg.GetRemaining() - kHeadSize;
    if (pHeader->Build(&uiRoom, pItem + kHeadSize) != 0)
        return Fail(int32_t(pHeader->m_uiErrorCode), "%s", pHeader->m_szErrorText);
    PutHostHead(pItem, kHeaderTag, uiRoom);
    if (m_Msg.FinishTagValue() != 0) return Fail(7);

    // Content item.
    if (m_Msg.GetRemaining() < kHeadSize) return Fail(10);
    pItem = m_Msg.GetWritePointer();
    uiRoom = m_Msg.GetRemaining() - kHeadSize;
    if (pContent->BuildContent(&uiRoom, pItem + kHeadSize) != 0)
        return Fail(int32_t(pContent->GetErrorCode()), "%s", pContent->GetErrorText());
    PutHostHead(pItem, kContentTag, uiRoom);
    if (m_Msg.FinishTagValue() != 0) return Fail(10);

    // m_Msg starts at byte 8, so the magic and total length are added to its count.
    m_uiMsgLength = uint32_t(m_Msg.GetLength()) + 8;
    WriteU32BE(m_pBuffer, m_Family.uiMagic);
    WriteU32BE(m_pBuffer + 4, m_uiMsgLength);
    return 0;
}

// Attaches the header and content objects to their places inside m_pBuffer, so what they write
// later lands in the message itself. The command is not stored in the header here: the caller must
// set m_CmdOperationCode to the same value, or Build() fails with 15.
int CMsgEnvelope::FormatMessage(uint32_t uiCmdOperationCode) {
    ClearError();
    if (m_pBuffer == nullptr || m_uiCapacity <= kMinBuffer)
        return Fail(15, "m_pDataBuf==NULL or m_uiBufferLen<=%u", kMinBuffer);
    if (m_Msg.SetBuffer(m_uiCapacity - 8, m_pBuffer + 8) != 0) return Fail(2);

    if (m_Msg.GetRemaining() < kHeadSize + kHeaderItemsLength)
        return Fail(15, "uiHeaderLen is not valid<%s::FormatMessage>", m_Family.szClassName);
    if (m_pHeader == nullptr) {
        m_pHeader = m_Family.pfnNewHeader();
        if (m_pHeader == nullptr) return Fail(1);
        m_bOwnHeader = true;
    }
    uint8_t* pItem = m_Msg.GetWritePointer();
    if (m_pHeader->m_Msg.SetBuffer(kHeaderItemsLength, pItem + kHeadSize) != 0) return Fail(7);
    // BuildInPlace writes the header length here. Build() also takes a non-null pointer as the
    // sign that a message has been prepared.
    m_pHeader->m_pLengthWord = pItem + 4;
    PutHostHead(pItem, kHeaderTag, kHeaderItemsLength);
    if (m_Msg.FinishTagValue() != 0) return Fail(7);

    // An owned content of the same command is used again. A content supplied by the caller is let
    // go without being deleted, and the factory makes a new one.
    if (!(m_bOwnContent && m_pContent != nullptr &&
          m_pContent->GetCmdOperationCode() == uiCmdOperationCode)) {
        ReleaseContent();
        m_pContent = m_Family.pfnNewContent(uiCmdOperationCode);
        if (m_pContent == nullptr) return Fail(12);
        m_bOwnContent = true;
    }
    if (m_Msg.GetRemaining() < kHeadSize) return Fail(10);
    pItem = m_Msg.GetWritePointer();
    // The final content size is not known yet, so the item claims all the room left for now. In a
    // 1,024-byte buffer that is 1,024 - 8 - 68 - 8 = 940 bytes.
    uint32_t uiRoom = m_Msg.GetRemaining() - kHeadSize;
    if (m_pContent->m_Msg.SetBuffer(uiRoom, pItem + kHeadSize) != 0) return Fail(10);
    m_pContent->ClearError();
    if (m_pContent->Format() != 0) return Fail(10, "%s", m_pContent->GetErrorText());
    PutHostHead(pItem, kContentTag, uiRoom);
    if (m_Msg.FinishTagValue() != 0) return Fail(10);
    m_pContent->m_pLengthWord = pItem + 4;

    m_uiMsgLength = uint32_t(m_Msg.GetLength()) + 8;
    WriteU32BE(m_pBuffer, m_Family.uiMagic);
    WriteU32BE(m_pBuffer + 4, m_uiMsgLength);
    return 0;
}

int CMsgEnvelope::Build() {
    ClearError();
    if (m_pHeader == nullptr || m_pContent == nullptr || m_pHeader->m_pLengthWord == nullptr)
        return Fail(15, "Parameter is NULL<%s::Build>", m_Family.szClassName);
    if (m_pContent->GetCmdOperationCode() != m_pHeader->m_CmdOperationCode)
        return Fail(15, "m_CmdOperationCode not match<%s::Build>", m_Family.szClassName);
    if (m_pHeader->BuildInPlace() != 0)
        return Fail(int32_t(m_pHeader->m_uiErrorCode), "%s", m_pHeader->m_szErrorText);
    if (m_pContent->FinishInPlace() != 0)
        return Fail(int32_t(m_pContent->GetErrorCode()), "%s", m_pContent->GetErrorText());
    // Replaces the provisional total from FormatMessage. A content of 100 bytes gives 68 + 108 + 8
    // = 184. The magic is already in the buffer.
    m_uiMsgLength = (kHeaderItemsLength + kHeadSize) +
                    (uint32_t(m_pContent->m_Msg.GetLength()) + kHeadSize) + 8;
    WriteU32BE(m_pBuffer + 4, m_uiMsgLength);
    return 0;
}

int CMsgEnvelope::ParseHeader() {
    ClearError();
    // Cleared first, so that a failure at any step below keeps ParseContent from running on an
    // older header.
    m_bHeaderParsed = false;
    if (m_pBuffer == nullptr || m_uiCapacity < 8) return Fail(4);
    if (ReadU32BE(m_pBuffer) != m_Family.uiMagic) return Fail(3);
    uint32_t uiTotal = ReadU32BE(m_pBuffer + 4);
    // The total is read from the message itself, so it must lie between 9 and the capacity before
    // it is used. The lower bound also keeps uiTotal - 8 from wrapping.
    if (uiTotal <= 8 || uiTotal > m_uiCapacity) return Fail(4);
    m_uiMsgLength = uiTotal;
    if (m_Msg.init(uiTotal - 8, m_pBuffer + 8) != 0) return Fail(2);
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    if (m_Msg.GetByTag(kHeaderTag, &uiLength, &pValue) != 0 || uiLength == 0) return Fail(5);
    if (m_pHeader == nullptr) {
        m_pHeader = m_Family.pfnNewHeader();
        if (m_pHeader == nullptr) return Fail(1);
        m_bOwnHeader = true;
    }
    // The header may have served FormatMessage before. Without a length word, Build() refuses to
    // finish a message that was parsed rather than prepared.
    m_pHeader->m_pLengthWord = nullptr;
    if (m_pHeader->Parse(uiLength, pValue) != 0)
        return Fail(int32_t(m_pHeader->m_uiErrorCode), "%s", m_pHeader->m_szErrorText);
    m_bHeaderParsed = true;
    return 0;
}

int CMsgEnvelope::ParseContent(CMsgContent* pContent) {
    ClearError();
    if (!m_bHeaderParsed || m_pHeader == nullptr) return Fail(11, "Please parse header firstly");
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    // Only a missing item fails here. Unlike the header, an empty content is passed on for the
    // content class to judge.
    if (m_Msg.GetByTag(kContentTag, &uiLength, &pValue) != 0) return Fail(8);
    const uint32_t uiCommand = m_pHeader->m_CmdOperationCode;
    if (pContent != nullptr) {
        // The previous content is released before the commands are compared, so a mismatch leaves
        // the envelope with no content.
        ReleaseContent();
        if (pContent->GetCmdOperationCode() != uiCommand)
            return Fail(12, "ParseContent to un-matched CmdOperCode(%u,%u)", uiCommand,
                        pContent->GetCmdOperationCode());
        m_pContent = pContent;
        m_bOwnContent = false;
    } else if (!(m_bOwnContent && m_pContent != nullptr &&
                 m_pContent->GetCmdOperationCode() == uiCommand)) {
        ReleaseContent();
        m_pContent = m_Family.pfnNewContent(uiCommand);
        if (m_pContent == nullptr) return Fail(12);
        m_bOwnContent = true;
    }
    if (m_pContent->ParseContent(uiLength, pValue) != 0)
        return Fail(int32_t(m_pContent->GetErrorCode()), "%s", m_pContent->GetErrorText());
    return 0;
}

int CMsgEnvelope::Parse() {
    if (ParseHeader() != 0) return -1;
    return ParseContent(nullptr);
}

uint8_t* CMsgEnvelope::GetContentPointer() const {
    // 84 = 8 for magic and total, 8 + 60 for the header item, 8 for the content's head. The offset
    // is fixed, not worked out from the message.
    return m_pBuffer == nullptr ? nullptr : m_pBuffer + 84;
}

uint32_t CMsgEnvelope::GetContentLength() const {
    return m_uiMsgLength < 85 ? 0 : m_uiMsgLength - 84;
}
