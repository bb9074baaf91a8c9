#pragma once
// CMsgHeader: the five-field header of a DG or Kestrum message (tags 1 to 5,
// each a 4-byte big-endian number). The two families differ only in the
// default of field 2. Used on one thread at a time.

#include <cstdint>

#include "CMessage.h"
#include "CMsgContent.h"

class CMsgHeader {
public:
    explicit CMsgHeader(uint32_t uiField2Default);
    virtual ~CMsgHeader();
    CMsgHeader(const CMsgHeader&) = delete;
    CMsgHeader& operator=(const CMsgHeader&) = delete;

    // Fields to 1, the family's field-2 default, 0, 0, 0; empties the error.
    void Clear();
    // Reads tags 1 to 5 from the bytes: -1 with error 13 (attach) or 6 and
    // "Parsing %d failed" naming the first missing or ill-sized tag.
    int Parse(uint32_t uiLength, uint8_t* pBytes);
    // Writes the five items into the destination; *puiRoom becomes the bytes
    // written. -1 with error 7 (tag 1) or 6 and "Build %d failed".
    int Build(uint32_t* puiRoom, uint8_t* pDest);
    // In-place mode: rebuilds the items in the attached 60 bytes and writes
    // their length into the recorded length word.
    int BuildInPlace();

    CMessage m_Msg;
    uint8_t* m_pLengthWord = nullptr;
    uint32_t m_uiErrorCode = 0;
    char m_szErrorText[MSG_ERROR_TEXT_SIZE] = {};
    uint32_t m_uiHeaderField1 = 1;
    uint32_t m_uiHeaderField2;
    uint32_t RequestID = 0;
    uint32_t m_uiHeaderField4 = 0;
    uint32_t m_CmdOperationCode = 0;

private:
    int WriteItems();
    const uint32_t m_uiField2Default;
};
