#pragma once
// One page request (stChechHealthParam_t): the URL to fetch for a node or a
// health check going in, the result code, failure text, response head and
// body coming out. A heap record; it travels as the payload of event 401
// from its maker to the task, through the direct subtask and the HTTP group
// to one connection and back to the task's delivery. Whoever holds it last
// deletes it (the destructor releases the head and body blocks).

#include <cstdint>
#include <cstring>

#include <ace/Message_Block.h>

#include "SifteryApi.h"
#include "url/UrlUtility.h"

namespace siftery {

enum {
    SG_PAGE_OK = 0,
    SG_PAGE_NOT_QUEUED = -1,
    SG_PAGE_BAD_URL = 100,
    SG_PAGE_NOT_HTTP = 101,
    SG_PAGE_REFUSED = 102,
    SG_PAGE_CONNECT_FAILED = 103,
    SG_PAGE_DEGRADED = 104,
};
enum : uint32_t { SG_URL_MAX_LEN = 1024, SG_PAGE_REDIRECT_BUDGET = 5 };
// What events carrying a request give as their payload size.
enum : uint32_t { SG_PAGE_REQUEST_EVENT_SIZE = 1392 };

struct stChechHealthParam_t;

// szURL in the form the engine fetches it (spaces escaped, '\' and dot
// segments resolved, numeric references decoded): what tells two requests
// for one page apart. False when it is no URL the engine fetches. Any thread.
inline bool CanonicalPageURL(const char* szURL, char (&szOut)[SG_URL_MAX_LEN + 1]) {
    uint32_t uiCapacity = sizeof(szOut);
    return UrlCanonicalize(szURL, szOut, &uiCapacity, URLFLAG_SPACES_ONLY);
}

// Where a request made by someone other than site parsing goes back. Takes
// the request over. Process thread.
class ISGPageReceiver {
public:
    virtual void PageReady(stChechHealthParam_t* pRequest) = 0;

protected:
    ~ISGPageReceiver() = default;
};

struct stChechHealthParam_t {
    uint8_t AccessCode[SG_ACCESS_CODE_LEN];
    char szNodeURL[SG_URL_MAX_LEN + 1];
    char szHostName[65];
    char szFailInfo[257];
    int32_t nResultCode;
    uint32_t uiLeftRedirectCount;
    uint32_t uiReqFlag;  // 1: health check on the head alone; 0: fetch the body too
    uint32_t uiUserValue;
    ACE_Message_Block* pPageHeader;
    ACE_Message_Block* pPageBody;
    // Set by GuiURLCheckHealth: the engine releases the record when it drops
    // it. Other makers (site parsing) keep their records and release them.
    bool bReleaseWhenDropped = false;
    // Set by site parsing when the requesting node went away while the
    // request was out: its PageReady is dropped.
    bool bAbandoned = false;
    // Set: the answered request goes here instead of to the task's site or
    // the program.
    ISGPageReceiver* pReceiver = nullptr;

    // Makers fill AccessCode, szHostName, szFailInfo and the redirect budget
    // themselves; only the fields below start cleared.
    stChechHealthParam_t() { Clear(); }
    ~stChechHealthParam_t() { Release(); }
    stChechHealthParam_t(const stChechHealthParam_t&) = delete;
    stChechHealthParam_t& operator=(const stChechHealthParam_t&) = delete;

    void Clear() {
        szNodeURL[0] = '\0';
        nResultCode = 0;
        uiReqFlag = 0;
        pPageHeader = nullptr;
        pPageBody = nullptr;
        uiUserValue = 0;
    }
    void Release() {
        if (pPageHeader != nullptr) pPageHeader->release();
        if (pPageBody != nullptr) pPageBody->release();
        pPageHeader = nullptr;
        pPageBody = nullptr;
        uiUserValue = 0;
    }
    // Drops the response head and body (a retry or an abandoned fetch).
    void FreePage() {
        if (pPageHeader != nullptr) pPageHeader->release();
        if (pPageBody != nullptr) pPageBody->release();
        pPageHeader = nullptr;
        pPageBody = nullptr;
    }
    const char* GetBody() const { return pPageBody ? pPageBody->base() : nullptr; }
    const char* GetHeader() const { return pPageHeader ? pPageHeader->base() : nullptr; }
    const char* GetURL() const { return szNodeURL; }
    // Copies at most 1,024 bytes of the text and ends it.
    void SetURL(const char* szURL) {
        size_t n = szURL ? strnlen(szURL, SG_URL_MAX_LEN) : 0;
        std::memcpy(szNodeURL, szURL ? szURL : "", n);
        szNodeURL[n] = '\0';
    }
};

}  // namespace siftery
