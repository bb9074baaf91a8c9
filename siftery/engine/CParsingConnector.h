#pragma once
// One site's link between the page-fetch engine and site parsing: it opens
// the site's rule file, runtime store and runtime tree, turns node commands
// into parsing events, takes fetched pages and answers the program's node
// reads under the site lock.
//
// Until site parsing exists no connector is ever opened (see
// CSGParsingManager); the operations below refuse.

#include <cstdint>

#include "include/SifteryApi.h"

namespace siftery {

class CSGTask;
struct stChechHealthParam_t;

class CParsingConnector {
public:
    explicit CParsingConnector(CSGTask* pOwnerTask);
    ~CParsingConnector();
    CParsingConnector(const CParsingConnector&) = delete;
    CParsingConnector& operator=(const CParsingConnector&) = delete;

    // Process thread.
    int Open(const char* szSiteIdentify, const char* szRuleFileName, int32_t eStartupType);
    void Close();
    int CreateRootNode(const char* pszInputVar);
    int ExpandNode(const uint8_t* pAccessCode, const char* pszInputVar);
    int WalkAllNodeChild(const uint8_t* pAccessCode);
    int ManualCreateChild(const uint8_t* pAccessCode, const char* pszChildNodeCfgID,
                          const char* pszInputVar);
    int ManualDestroyNode(const uint8_t* pAccessCode);
    int ManualDestroyAllChildNode(const uint8_t* pAccessCode);
    // Takes over the answered request.
    int PageReady(stChechHealthParam_t* pRequest);

    // Program threads, under the site lock the program took.
    void LockSiteInfo();
    void UnLockSiteInfo();
    bool IsRootNode(const uint8_t* pAccessCode);
    int GetNodeRuntimeInfoByAccessCode(const uint8_t* pAccessCode, stNodeRuntimeInfo_t* pOut);
    int GetChildNodeRuntimeInfoByAccessCode(const uint8_t* pAccessCode, uint32_t uiIndex,
                                            stNodeRuntimeInfo_t* pOut);
    int GetNodeRuntimeInfoVarByName(const uint8_t* pAccessCode, const char* pszVarName,
                                    char* pBuffer, uint32_t uiBufferLength, uint32_t* puiOutLength);
    int SetDynamicNodeConfigInfo(const stDynamicNodeConfigInfo_t* pCfgInfo);

private:
    CSGTask* m_pOwnerTask;
};

}  // namespace siftery
