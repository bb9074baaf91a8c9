#pragma once
// One parsed HTTP response head: version, status code and the fields by
// upper-cased name. Belongs to one connection and is used from its engine's
// process thread; no lock.

#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/Hash_Map_Manager_T.h>
#include <ace/Null_Mutex.h>
#include <ace/SString.h>

class CHttpResponseHeader {
public:
    CHttpResponseHeader();
    virtual ~CHttpResponseHeader();
    CHttpResponseHeader(const CHttpResponseHeader&) = delete;
    CHttpResponseHeader& operator=(const CHttpResponseHeader&) = delete;

    // Parses the status line and every field line up to the empty line, never
    // reading beyond nLength bytes. Of a field named twice the first value stays.
    void Parse(const char* pText, size_t nLength);
    // One "name: value" line [pLineStart, pLineEnd); a line without ':' is ignored.
    void ParseField(const char* pLineStart, const char* pLineEnd);

    // The value stored for an upper-case name; false (strValue untouched) when absent.
    bool GetField(const char* szUpperName, std::string& strValue) const;
    const std::string& GetVersion() const { return m_strVersion; }
    // The status code, or -1 (which is then stored) when the version lacks "HTTP/".
    int32_t GetResponseCode();
    bool IsFatalCode();
    bool IsRetryCode() const;

    // Copy LOCATION or CONTENT-TYPE into the buffer with its NUL. False when
    // absent, and false with an empty buffer when the value does not fit whole
    // (a cut redirect target would name another resource).
    bool GetLocation(char* szOut, size_t nSize) const;
    bool GetContentType(char* szOut, size_t nSize) const;
    // TRANSFER-ENCODING upper-cased equals "CHUNKED".
    bool IsChunked() const;
    // The "filename" parameter of CONTENT-DISPOSITION: quotes and escapes
    // removed, later parameters left out, and any folder part dropped so the
    // value is a bare name (never "." or ".."; control bytes become '_').
    // False when absent or empty.
    bool GetFileName(std::string& strName) const;
    // The total after '/' of CONTENT-RANGE when present, else CONTENT-LENGTH.
    // False when absent, not a number, negative or beyond 32 bits.
    bool GetContentLength(int32_t& nLength) const;
    // With nSize of 256 or more: "(http protocol)Continue" for 100, else
    // "(http protocol)Response code unknown.".
    void GetResponseText(char* szOut, size_t nSize) const;
    // "Http Version: %s\nResponseCode: %d\n" and one "%s:%s\n" per field, cut to nSize.
    void Dump(char* szOut, size_t nSize) const;

private:
    typedef ACE_Hash_Map_Manager_Ex<ACE_CString, ACE_CString, ACE_Hash<ACE_CString>,
                                    ACE_Equal_To<ACE_CString>, ACE_Null_Mutex>
        FieldMap;

    bool CopyField(const char* szName, char* szOut, size_t nSize) const;

    std::string m_strVersion;
    int32_t m_nResponseCode = 0;
    FieldMap m_fields;
};
