#pragma once
// CMsgEnvelope: the envelope shared by DG and Kestrum messages.
//
//   0  magic (the family's)      4  total length (whole message)
//   8  item: tag 1, length 60, the header's five items
//  76  item: tag 2, the content's items (from byte 84)
//
// A family supplies its magic, its header and its command factory; CDGMessage
// and CKRSMessage are this class with their family. Every failing operation
// returns -1 and leaves an error code (CMsgContent.h) and, where one exists,
// a text. Used on one thread at a time; received bytes are attached, not
// copied, and parsed contents may point into them.

#include <cstdint>

#include "CMessage.h"
#include "CMsgContent.h"
#include "CMsgHeader.h"

struct stMsgFamily_t {
    uint32_t uiMagic;
    const char* szClassName;  // names the class in the error texts
    CMsgHeader* (*pfnNewHeader)();
    // A new content of the command, or null for a code without a class.
    CMsgContent* (*pfnNewContent)(uint32_t uiCmdOperationCode);
};

class CMsgEnvelope {
public:
    // Allocates and owns a zeroed buffer (none when memory is short).
    CMsgEnvelope(const stMsgFamily_t& family, uint32_t uiCapacity);
    // Attaches a caller buffer, not owned (null and 0 attach nothing).
    CMsgEnvelope(const stMsgFamily_t& family, uint8_t* pBuffer, uint32_t uiCapacity);
    virtual ~CMsgEnvelope();
    CMsgEnvelope(const CMsgEnvelope&) = delete;
    CMsgEnvelope& operator=(const CMsgEnvelope&) = delete;

    // Frees an owned buffer, then attaches the caller's, not owned.
    int SetBuffer(uint32_t uiCapacity, uint8_t* pBuffer);

    // Builds a whole message from the caller's header and content (neither is
    // kept). A message is at most capacity - 8 bytes long.
    int Build(CMsgHeader* pHeader, CMsgContent* pContent);
    // In-place mode: prepares a message of the command whose content writes
    // its values through pointers; the caller fills the header and the
    // values, then Build() finishes the lengths.
    int FormatMessage(uint32_t uiCmdOperationCode);
    int Build();

    int ParseHeader();
    // With a content: it must be of the header's command; it is used, not
    // owned. Without: the family's factory makes one, owned by the message.
    int ParseContent(CMsgContent* pContent);
    int Parse();

    // Makes a content of the command through the family's factory (owned by
    // the caller); null with error 12 for a code without a class.
    CMsgContent* CreateContent(uint32_t uiCmdOperationCode);

    uint32_t GetMsgLength() const { return m_uiMsgLength; }
    CMsgHeader* GetHeader() const { return m_pHeader; }
    CMsgContent* GetContent() const { return m_pContent; }
    uint8_t* GetBuffer() const { return m_pBuffer; }
    uint32_t GetBufferLength() const { return m_uiCapacity; }
    // The bytes from 84, and their count (0 for a message below 85 bytes).
    uint8_t* GetContentPointer() const;
    uint32_t GetContentLength() const;
    int32_t GetErrorCode() const { return m_nErrorCode; }
    const char* GetErrorText() const { return m_szErrorText; }

protected:
    void ClearError();
    int Fail(int32_t nCode);
    int Fail(int32_t nCode, const char* szFormat, ...) __attribute__((format(printf, 3, 4)));
    void ReleaseContent();
    void FreeOwnedBuffer();

    const stMsgFamily_t& m_Family;
    CMessage m_Msg;
    uint8_t* m_pBuffer = nullptr;
    bool m_bOwnBuffer = false;
    uint32_t m_uiCapacity = 0;
    uint32_t m_uiMsgLength = 0;
    CMsgHeader* m_pHeader = nullptr;
    bool m_bOwnHeader = false;
    bool m_bHeaderParsed = false;
    CMsgContent* m_pContent = nullptr;
    bool m_bOwnContent = false;
    int32_t m_nErrorCode = 0;
    char m_szErrorText[MSG_ERROR_TEXT_SIZE] = {};
};
