#pragma once
// The in-memory form of one site's rule file: identity and version, the tree of
// node kinds with a registry by AccessCode, metadata rule groups, page filters,
// the page-charset test, the song-URL decoding expression, and every node
// expression compiled once for GBK pages and once for UTF-8 pages.
//
// Threads: built by LoadFromFile on the thread that opens the site's connector,
// then read by the parsing worker. The filter, charset and decoding calls share
// one match context each, so only the parsing worker calls them; dynamic rules
// are set under the connector's site lock.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CNodeConfigInfo.h"
#include "CRegexpContext.h"
#include "CRegexpObj.h"
#include "CRegexpWorkBudget.h"
#include "stDynamicNodeConfigInfo.h"

class CStringHashMap;

enum {
    SG_META_INFO_RULE_GROUP_NUM = 5,
    SG_MAX_RULE_GROUP_NAME_LEN = 256,
    SG_HTML_FILTER_NUM = 10,
    SG_REGEXP_MAP_BUCKETS = 128,
};

struct stMetaInfoRuleGroup_t {
    std::string strGroupName;  // at most 256 characters; empty when the group is absent
    uint32_t uiRuleNum = 0;
    std::string strRules[SG_MAX_META_INFO_RULE_NUM];
};

class CSiteConfigInfo {
public:
    // szSiteIdentify: the identity the rule file must carry (case ignored).
    // nStartupType 1 is backup mode.
    CSiteConfigInfo(const char* szSiteIdentify, int32_t nStartupType);
    ~CSiteConfigInfo();
    CSiteConfigInfo(const CSiteConfigInfo&) = delete;
    CSiteConfigInfo& operator=(const CSiteConfigInfo&) = delete;

    // Reads the rule file (GBK path) and builds everything. 0 or -1 (logged);
    // after -1 the object is to be discarded.
    int LoadFromFile(const char* szFileName);
    int BuildAllRegexpObj();
    // Compiles one expression for both encodings unless already known. 0 or -1.
    int AddExpression(const char* szExpression);
    // The compiled object of a node expression (the rule file's GBK text), or null.
    CRegexpObj* GetGBKRegexpObj(const char* szExpression) const;
    CRegexpObj* GetUTF8RegexpObj(const char* szExpression) const;
    int BuildRegexObjForNodeConfigInfo(CNodeConfigInfo* pNodeCfgInfo);
    int BuildRegexObjForHTMLFilter();
    int BuildRegexObjForPageCharset();
    int BiildRegexObjForDecodeQuendalSURL();

    // Blanks every match of every filter in the NUL-terminated page, in place;
    // the page keeps its length. 0, or -1 (logged) when a filter's scan was
    // cut off by the regex work limit or pBudget: the page is then not known
    // to be clean. The scans draw on pBudget when one is given.
    int FilterHTMLContentByRegex(char* szPage, CRegexpWorkBudget* pBudget = nullptr);
    // True when the page's first lower-case meta tag names "utf-8" (any case).
    // A test cut off by the work limit or pBudget answers false and sets
    // *pbCutOff (logged): the page's charset is then unknown.
    bool CheckIfPageIsUTF8(const char* szPage, CRegexpWorkBudget* pBudget = nullptr,
                           bool* pbCutOff = nullptr);
    // Rebuilds the song URL that the decoding expression finds in the page,
    // drawing on pBudget when one is given. 0 or -1.
    int DecodeQuendalSongURL(const char* szPage, std::string& strOut,
                             CRegexpWorkBudget* pBudget = nullptr);

    int RegisterNode(CNodeConfigInfo* pNodeCfgInfo);
    // The kind with that 20-byte AccessCode, or null.
    CNodeConfigInfo* FindNodeConfigInfo(const uint8_t* pAccessCode) const;
    CNodeConfigInfo* GetRootNode() const { return m_pRootNode.get(); }
    const std::string& GetSiteIdentify() const { return m_strSiteIdentify; }
    uint32_t GetVersion() const { return m_uiVersion; }
    int32_t GetStartupType() const { return m_nStartupType; }
    const std::string& GetFileName() const { return m_strFileName; }
    uint8_t GetUnifiedPageCharset() const { return m_ucUnifiedPageCharset; }
    const stMetaInfoRuleGroup_t& GetMetaInfoRuleGroup(int i) const {
        return m_aMetaInfoRuleGroups[i];
    }
    const std::string& GetHTMLFilter(int i) const { return m_strFilterHTMLRegex[i]; }
    const std::string& GetDecodeQuendalSURLRegex() const { return m_strDecodeQuendalSURLRegex; }
    // Number of distinct expressions compiled (one GBK and one UTF-8 object each).
    size_t GetCompiledExpressionCount() const { return m_vGBKRegexpObjs.size(); }
    uint32_t GetNodeKindCount() const { return m_uiNodeKindCount; }

    // Examines a rule file downloaded for this site (its scrambled text, nLen
    // bytes, up to a NUL): when it names this site and carries a higher
    // Version, it is rewritten beside the rule file, and when that rewritten
    // file loads completely as a site configuration it is renamed over the
    // rule file and bUpgraded becomes true.
    // 0 when examined, newer or not; -1 on any failure, the rule file then
    // untouched. The loaded configuration stays as it is. Parsing worker.
    int CheckPSRUpgrade(const char* pBody, size_t nLen, bool& bUpgraded);

    // Under the connector's site lock. 0 or -1.
    int SetDynamicNodeConfigInfo(const stDynamicNodeConfigInfo_t* pInfo);
    // Prints identity, version and the tree of kinds (diagnostics).
    void Dump(FILE* pOut = stdout) const;

private:
    // Compiles and tests one pattern; null when it does not compile.
    static std::unique_ptr<CRegexpObj> CompileChecked(const char* szPattern, uint32_t uiFlags);

    std::string m_strFileName;
    std::string m_strSiteIdentify;
    uint32_t m_uiVersion = 0;
    std::unique_ptr<CStringHashMap> m_pNodeRegistry;
    uint32_t m_uiNodeKindCount = 0;
    std::unique_ptr<CNodeConfigInfo> m_pRootNode;
    std::unique_ptr<CStringHashMap> m_pGBKRegexpObjMapManager;
    std::vector<std::unique_ptr<CRegexpObj>> m_vGBKRegexpObjs;
    std::unique_ptr<CStringHashMap> m_pUTF8RegexpObjMapManager;
    std::vector<std::unique_ptr<CRegexpObj>> m_vUTF8RegexpObjs;
    int32_t m_nStartupType;
    uint8_t m_ucUnifiedPageCharset = 0;
    stMetaInfoRuleGroup_t m_aMetaInfoRuleGroups[SG_META_INFO_RULE_GROUP_NUM];
    std::string m_strFilterHTMLRegex[SG_HTML_FILTER_NUM];
    std::unique_ptr<CRegexpObj> m_pFilterHTMLRegexObj[SG_HTML_FILTER_NUM];
    CRegexpContext m_filterHTMLContext;
    std::unique_ptr<CRegexpObj> m_pFindPageCharsetRegexObj;
    CRegexpContext m_findPageCharsetContext;
    std::string m_strDecodeQuendalSURLRegex;
    std::unique_ptr<CRegexpObj> m_pDecodeQuendalSURLRegexObj;
    CRegexpContext m_decodeQuendalSURLContext;
};
