#pragma once
// CMsgContent: base of every command content of the DG and Kestrum message
// families. A content holds its fields in memory, writes them as TLV items
// (Build) and reads them back (Parse). Used on one thread at a time.

#include <cstdint>

#include "CMessage.h"

// Error codes shared by the envelopes and the contents.
enum {
    MSG_ERR_NONE = 0,
    MSG_ERR_NO_MEMORY = 1,
    MSG_ERR_ATTACH_MESSAGE = 2,
    MSG_ERR_MAGIC = 3,
    MSG_ERR_TOTAL_LENGTH = 4,
    MSG_ERR_NO_HEADER = 5,
    MSG_ERR_HEADER_FIELD = 6,
    MSG_ERR_HEADER_ITEM = 7,
    MSG_ERR_NO_CONTENT = 8,
    MSG_ERR_CONTENT_PARSE = 9,
    MSG_ERR_CONTENT_BUILD = 10,
    MSG_ERR_HEADER_NOT_PARSED = 11,
    MSG_ERR_COMMAND = 12,
    MSG_ERR_ATTACH_HEADER = 13,
    MSG_ERR_ATTACH_CONTENT = 14,
    MSG_ERR_PARAMETER = 15,
};

const uint32_t MSG_ERROR_TEXT_SIZE = 129;

class CMsgContent {
public:
    explicit CMsgContent(uint32_t uiCmdOperationCode);
    virtual ~CMsgContent();
    CMsgContent(const CMsgContent&) = delete;
    CMsgContent& operator=(const CMsgContent&) = delete;

    // Writes item heads straight into a message prepared in place; the base
    // does nothing and succeeds.
    virtual int Format();
    // Reads the fields from m_Msg; -1 with the failing field's text.
    virtual int Parse() = 0;
    // Writes the fields as items into m_Msg; -1 with the failing field's text.
    virtual int Build() = 0;
    // Resets the fields to their defaults.
    virtual void Clear();

    // Clears, attaches the bytes (error 14) and parses (error 9). The bytes
    // must outlive any pointer fields a content keeps into them.
    int ParseContent(uint32_t uiLength, uint8_t* pBytes);
    // Attaches the destination (error 14), builds (error 10); *puiRoom
    // becomes the bytes written.
    int BuildContent(uint32_t* puiRoom, uint8_t* pDest);
    // In-place mode: builds on the attached items and writes the data length
    // into the recorded length word.
    int FinishInPlace();

    uint32_t GetCmdOperationCode() const { return m_uiCmdOperationCode; }
    uint32_t GetErrorCode() const { return m_uiErrorCode; }
    const char* GetErrorText() const { return m_szErrorText; }
    void ClearError();
    void SetErrorText(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
    bool HasErrorText() const { return m_szErrorText[0] != '\0'; }

    CMessage m_Msg;
    uint8_t* m_pLengthWord = nullptr;
    uint32_t m_uiErrorCode = 0;
    char m_szErrorText[MSG_ERROR_TEXT_SIZE] = {};

protected:
    // Field readers: -1 with "Parsing <name> failed" when a required field is
    // absent or ill-sized; an absent optional field keeps its value. Texts
    // are read into a buffer of uiMax + 1 bytes and terminated.
    int ParseUInt(uint32_t uiTag, uint32_t& uiValue, const char* szName, bool bOptional = false);
    int ParseInt(uint32_t uiTag, int32_t& nValue, const char* szName, bool bOptional = false);
    int ParseText(uint32_t uiTag, char* szText, uint32_t uiMax, const char* szName,
                  bool bOptional = false);
    int ParseBin(uint32_t uiTag, uint8_t* pBytes, uint32_t uiSize, const char* szName,
                 bool bOptional = false);
    // Field writers: -1 with "Build <name> failed".
    int BuildUInt(uint32_t uiTag, uint32_t uiValue, const char* szName);
    int BuildInt(uint32_t uiTag, int32_t nValue, const char* szName);
    // Writes at most uiMax characters of the text, without its terminator.
    int BuildText(uint32_t uiTag, const char* szText, uint32_t uiMax, const char* szName);
    int BuildBin(uint32_t uiTag, const uint8_t* pBytes, uint32_t uiSize, const char* szName);

    const uint32_t m_uiCmdOperationCode;
};

// Bounded text helpers used by the contents and their records.
// Copies at most uiMax characters and terminates (szDest holds uiMax + 1).
void CopyText(char* szDest, const char* szSrc, uint32_t uiMax);
// Names compared without case (kitholm::GbkEqualNoCase).
bool TextEqualNoCase(const char* szA, const char* szB);
