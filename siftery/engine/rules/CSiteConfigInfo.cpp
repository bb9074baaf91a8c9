#include "CSiteConfigInfo.h"

#include <cstring>

#include <ace/Configuration.h>

#include "CEncodedIniImpExp.h"
#include "CRuleFileHeap.h"
#include "RuleText.h"
#include "log/CLogger.h"
#include "containers/CStringHashMap.h"
#include "hash/SHA1.h"
#include "text/StringUtility.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"

using siftery_rules::EqualNoCase;

namespace {

const char kSystemSection[] = "System";

bool ReadValue(ACE_Configuration_Heap& heap, const ACE_Configuration_Section_Key& section,
               const char* szKey, std::string& strOut) {
    ACE_TString value;
    if (heap.get_string_value(section, szKey, value) != 0) return false;
    strOut.assign(value.c_str());
    return true;
}

bool OpenSection(ACE_Configuration_Heap& heap, const char* szName,
                 ACE_Configuration_Section_Key& section) {
    return heap.open_section(heap.root_section(), szName, 0, section) == 0;
}

const char kPageCharsetRegex[] = "<meta([^>]*)>";

// The letters and digits in the order in which the encoded song URL shifts
// them: each (S, P, Q) triple turns the run of P characters from position S
// (wrapping round) Q places to the left, then C turns the whole order.
std::string BuildSongUrlAlphabet(const int32_t aTriples[3][3], int32_t nC) {
    std::string strOrder = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const int64_t n = static_cast<int64_t>(strOrder.size());
    auto mod = [n](int64_t v) { return ((v % n) + n) % n; };
    for (int t = 0; t < 3; ++t) {
        int64_t nStart = mod(aTriples[t][0]);
        int64_t nRun = mod(aTriples[t][1]);
        if (nRun < 2) continue;
        std::string strRun;
        for (int64_t i = 0; i < nRun; ++i) strRun += strOrder[mod(nStart + i)];
        int64_t nTurn = ((aTriples[t][2] % nRun) + nRun) % nRun;
        for (int64_t i = 0; i < nRun; ++i) strOrder[mod(nStart + i)] = strRun[(i + nTurn) % nRun];
    }
    int64_t nTurn = mod(nC);
    return strOrder.substr(nTurn) + strOrder.substr(0, nTurn);
}

}  // namespace

CSiteConfigInfo::CSiteConfigInfo(const char* szSiteIdentify, int32_t nStartupType)
    : m_strSiteIdentify(szSiteIdentify ? szSiteIdentify : ""),
      m_pNodeRegistry(new CStringHashMap(SG_REGEXP_MAP_BUCKETS)),
      m_nStartupType(nStartupType) {}

CSiteConfigInfo::~CSiteConfigInfo() {
    // The registry refers into the tree: empty it before the tree goes.
    if (m_pNodeRegistry) m_pNodeRegistry->RemoveAll();
    m_pRootNode.reset();
}

int CSiteConfigInfo::LoadFromFile(const char* szFileName) {
    CRuleFileHeap heap;
    if (heap.Open() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't open config object <CSiteConfigInfo::LoadFromFile>");
        return -1;
    }
    m_strFileName = szFileName ? szFileName : "";
    if (heap.Import(szFileName) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't open %s <CSiteConfigInfo::LoadFromFile>",
               m_strFileName.c_str());
        return -1;
    }
    ACE_Configuration_Section_Key system;
    if (!OpenSection(heap, kSystemSection, system)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find system section in %s <CSiteConfigInfo::LoadFromFile>",
               m_strFileName.c_str());
        return -1;
    }
    auto cantFind = [](const char* szKey) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find %s in system section <CSiteConfigInfo::LoadFromFile>", szKey);
        return -1;
    };
    std::string strValue;
    if (!ReadValue(heap, system, "SiteIdentify", strValue)) return cantFind("SiteIdentify");
    if (!EqualNoCase(strValue, m_strSiteIdentify)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the SiteID(%s) in configuration file is not match m_strSiteIdentify=%s "
               "<CSiteConfigInfo::LoadFromFile>",
               strValue.c_str(), m_strSiteIdentify.c_str());
        return -1;
    }
    m_strSiteIdentify = strValue;
    if (!ReadValue(heap, system, "Version", strValue)) return cantFind("Version");
    m_uiVersion = static_cast<uint32_t>(siftery_rules::AtoiSaturated(strValue));
    std::string strRootNode;
    if (!ReadValue(heap, system, "RootNode", strRootNode)) return cantFind("RootNode");
    if (ReadValue(heap, system, "UnifiedPageCharset", strValue) && !strValue.empty()) {
        if (EqualNoCase(strValue, "TRUE")) {
            m_ucUnifiedPageCharset = 1;
        } else if (EqualNoCase(strValue, "FALSE")) {
            m_ucUnifiedPageCharset = 0;
        } else {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) item %s=%s in section %s is not valid<CSiteConfigInfo::LoadFromFile>",
                   "UnifiedPageCharset", strValue.c_str(), kSystemSection);
            return -1;
        }
    }

    ACE_Configuration_Section_Key section;
    if (OpenSection(heap, "SysHTMLFilter", section)) {
        for (int i = 0; i < SG_HTML_FILTER_NUM; ++i) {
            char szKey[16];
            std::snprintf(szKey, sizeof szKey, "FilterRegex%d", i);
            if (!ReadValue(heap, section, szKey, m_strFilterHTMLRegex[i])) break;
        }
    }
    if (OpenSection(heap, "DecodeQuendalURL", section) &&
        ReadValue(heap, section, "RegEx", m_strDecodeQuendalSURLRegex))
        KH_LOG(LOG_LEVEL_MSG, "(PM) find DecodeQuendalSURLRegex=%s <CSiteConfigInfo::LoadFromFile>",
               m_strDecodeQuendalSURLRegex.c_str());
    for (int j = 0; j < SG_META_INFO_RULE_GROUP_NUM; ++j) {
        char szName[32];
        std::snprintf(szName, sizeof szName, "%s%d", "MetaInfoRuleGroup", j);
        if (!OpenSection(heap, szName, section)) continue;
        stMetaInfoRuleGroup_t& group = m_aMetaInfoRuleGroups[j];
        group.uiRuleNum = 0;
        if (!ReadValue(heap, section, "GroupName", group.strGroupName)) continue;
        if (group.strGroupName.size() > SG_MAX_RULE_GROUP_NAME_LEN)
            group.strGroupName.resize(SG_MAX_RULE_GROUP_NAME_LEN);
        for (int r = 0; r < SG_MAX_META_INFO_RULE_NUM; ++r) {
            char szKey[24];
            std::snprintf(szKey, sizeof szKey, "MetaInfoRule%d", r);
            if (!ReadValue(heap, section, szKey, group.strRules[r])) break;
            ++group.uiRuleNum;
        }
    }

    m_pRootNode = std::make_unique<CNodeConfigInfo>(strRootNode, nullptr, this);
    if (m_pRootNode->LoadFromFile(&heap) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Can't Load RootNode from file <CSiteConfigInfo::LoadFromFile>");
        return -1;
    }
    if (RegisterNode(m_pRootNode.get()) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Can't register RootNode <CSiteConfigInfo::LoadFromFile>");
        return -1;
    }
    return BuildAllRegexpObj();
}

int CSiteConfigInfo::BuildAllRegexpObj() {
    m_pGBKRegexpObjMapManager = std::make_unique<CStringHashMap>(SG_REGEXP_MAP_BUCKETS);
    m_pUTF8RegexpObjMapManager = std::make_unique<CStringHashMap>(SG_REGEXP_MAP_BUCKETS);
    if (BuildRegexObjForNodeConfigInfo(m_pRootNode.get()) != 0) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) can't build regex object node config info<CSiteConfigInfo::BuildAllRegexpObj>");
        return -1;
    }
    if (BuildRegexObjForHTMLFilter() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't build HTML filter regex object node config "
               "info<CSiteConfigInfo::BuildAllRegexpObj>");
        return -1;
    }
    if (BuildRegexObjForPageCharset() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't build PAGE charset regex object node config "
               "info<CSiteConfigInfo::BuildAllRegexpObj>");
        return -1;
    }
    if (BiildRegexObjForDecodeQuendalSURL() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't build DecodeQuendalSURL regex object node config "
               "info<CSiteConfigInfo::BuildAllRegexpObj>");
        return -1;
    }
    return 0;
}

int CSiteConfigInfo::BuildRegexObjForNodeConfigInfo(CNodeConfigInfo* pNodeCfgInfo) {
    if (pNodeCfgInfo == nullptr) return -1;
    for (const std::string* pText :
         {&pNodeCfgInfo->GetRegEx(), &pNodeCfgInfo->GetNextPageRegEx()}) {
        if (pText->empty() || AddExpression(pText->c_str()) == 0) continue;
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't build regex object for %s "
               "<CSiteConfigInfo::BuildRegexObjForNodeConfigInfo>",
               pText->c_str());
        return -1;
    }
    for (uint32_t i = 0; i < pNodeCfgInfo->GetChildCount(); ++i)
        if (BuildRegexObjForNodeConfigInfo(pNodeCfgInfo->GetChild(i)) != 0) return -1;
    return 0;
}

std::unique_ptr<CRegexpObj> CSiteConfigInfo::CompileChecked(const char* szPattern,
                                                            uint32_t uiFlags) {
    auto pObj = std::make_unique<CRegexpObj>();
    pObj->Compile(szPattern, uiFlags);
    CRegexpContext scratch;
    if (pObj->BeginScan("", 0, &scratch) == nullptr) return nullptr;
    return pObj;
}

int CSiteConfigInfo::AddExpression(const char* szExpression) {
    if (szExpression == nullptr || !m_pGBKRegexpObjMapManager || !m_pUTF8RegexpObjMapManager)
        return -1;
    if (m_pGBKRegexpObjMapManager->Lookup(szExpression) != nullptr) return 0;
    std::unique_ptr<CRegexpObj> pGBK = CompileChecked(szExpression, RX_DOT_NEWLINE | RX_FOLD_CASE);
    if (!pGBK) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) complie GBK regex failed, regex=%s<CSiteConfigInfo::AddExpression>",
               szExpression);
        return -1;
    }
    if (m_pGBKRegexpObjMapManager->Insert(szExpression, pGBK.get()) == nullptr) return -1;
    m_vGBKRegexpObjs.push_back(std::move(pGBK));
    // Converted whole: a cut expression would compile into another pattern.
    std::string strUtf8 = kitholm::GbkToUtf8(szExpression);
    std::unique_ptr<CRegexpObj> pUTF8 =
        CompileChecked(strUtf8.c_str(), RX_DOT_NEWLINE | RX_FOLD_CASE);
    if (!pUTF8) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) complie UTF8 regex failed, regex=%s<CSiteConfigInfo::AddExpression>",
               szExpression);
        return -1;
    }
    if (m_pUTF8RegexpObjMapManager->Insert(szExpression, pUTF8.get()) == nullptr) return -1;
    m_vUTF8RegexpObjs.push_back(std::move(pUTF8));
    return 0;
}

CRegexpObj* CSiteConfigInfo::GetGBKRegexpObj(const char* szExpression) const {
    if (!m_pGBKRegexpObjMapManager || szExpression == nullptr) return nullptr;
    return static_cast<CRegexpObj*>(m_pGBKRegexpObjMapManager->Lookup(szExpression));
}

CRegexpObj* CSiteConfigInfo::GetUTF8RegexpObj(const char* szExpression) const {
    if (!m_pUTF8RegexpObjMapManager || szExpression == nullptr) return nullptr;
    return static_cast<CRegexpObj*>(m_pUTF8RegexpObjMapManager->Lookup(szExpression));
}

int CSiteConfigInfo::BuildRegexObjForHTMLFilter() {
    for (int i = 0; i < SG_HTML_FILTER_NUM; ++i) {
        if (m_strFilterHTMLRegex[i].empty()) continue;
        m_pFilterHTMLRegexObj[i] = CompileChecked(m_strFilterHTMLRegex[i].c_str(), RX_DOT_NEWLINE);
        if (!m_pFilterHTMLRegexObj[i]) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) complie m_pFilterHTMLRegexObj[%d] regex failed, "
                   "regex=%s<CSiteConfigInfo::BuildRegexObjForHTMLFilter>",
                   i, m_strFilterHTMLRegex[i].c_str());
            return -1;
        }
    }
    return 0;
}

int CSiteConfigInfo::BuildRegexObjForPageCharset() {
    m_pFindPageCharsetRegexObj = CompileChecked(kPageCharsetRegex, RX_DOT_NEWLINE);
    if (!m_pFindPageCharsetRegexObj) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) complie m_pFindPageCharsetRegexObj regex failed, "
               "regex=%s<CSiteConfigInfo::BuildRegexObjForPageCharset>",
               kPageCharsetRegex);
        return -1;
    }
    return 0;
}

int CSiteConfigInfo::BiildRegexObjForDecodeQuendalSURL() {
    if (m_strDecodeQuendalSURLRegex.empty()) return 0;
    m_pDecodeQuendalSURLRegexObj =
        CompileChecked(m_strDecodeQuendalSURLRegex.c_str(), RX_DOT_NEWLINE | RX_FOLD_CASE);
    if (!m_pDecodeQuendalSURLRegexObj) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) complie m_pDecodeQuendalSURLRegexObj regex failed, "
               "regex=%s<CSiteConfigInfo::BiildRegexObjForDecodeQuendalSURL>",
               m_strDecodeQuendalSURLRegex.c_str());
        return -1;
    }
    return 0;
}

int CSiteConfigInfo::FilterHTMLContentByRegex(char* szPage, CRegexpWorkBudget* pBudget) {
    if (szPage == nullptr) return -1;
    CRegexpWorkBudget unlimited;
    CRegexpWorkBudget& budget = pBudget != nullptr ? *pBudget : unlimited;
    std::vector<std::pair<int32_t, int32_t>> vSpans;
    for (int i = 0; i < SG_HTML_FILTER_NUM; ++i) {
        if (!m_pFilterHTMLRegexObj[i]) continue;
        if (m_pFilterHTMLRegexObj[i]->BeginScan(szPage, 0, &m_filterHTMLContext) == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't get regex context for "
                   "m_pFilterHTMLRegexObj[%d]<CSiteConfigInfo::FilterHTMLContentByRegex>",
                   i);
            return -1;
        }
        // The scan reads the page: blank only once this filter's matches are known.
        vSpans.clear();
        for (;;) {
            CRegexpMatchResult result =
                budget.Match(*m_pFilterHTMLRegexObj[i], &m_filterHTMLContext);
            if (!result.Found()) break;
            int32_t nBegin = result.MatchBegin(), nEnd = result.MatchEnd();
            if (nBegin >= 0 && nEnd >= 0 && nBegin < nEnd) vSpans.emplace_back(nBegin, nEnd);
        }
        // Cut off, the scan has not seen the rest of the page: what it would
        // have blanked there would be let through.
        if (m_filterHTMLContext.LimitReached()) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) filter %s gave up on the page, which is not known to be clean "
                   "<CSiteConfigInfo::FilterHTMLContentByRegex>",
                   m_strFilterHTMLRegex[i].c_str());
            return -1;
        }
        for (const auto& span : vSpans)
            std::memset(szPage + span.first, ' ', span.second - span.first);
    }
    return 0;
}

bool CSiteConfigInfo::CheckIfPageIsUTF8(const char* szPage, CRegexpWorkBudget* pBudget,
                                        bool* pbCutOff) {
    if (pbCutOff != nullptr) *pbCutOff = false;
    if (!m_pFindPageCharsetRegexObj || szPage == nullptr) return false;
    if (m_pFindPageCharsetRegexObj->BeginScan(szPage, 0, &m_findPageCharsetContext) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't get regex context for m_pFindPageCharsetRegexObj "
               "<CSiteConfigInfo::CheckIfPageIsUTF8>");
        return false;
    }
    CRegexpWorkBudget unlimited;
    CRegexpWorkBudget& budget = pBudget != nullptr ? *pBudget : unlimited;
    CRegexpMatchResult result =
        budget.Match(*m_pFindPageCharsetRegexObj, &m_findPageCharsetContext);
    if (m_findPageCharsetContext.LimitReached()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the charset test gave up on the page, whose charset stays unknown "
               "<CSiteConfigInfo::CheckIfPageIsUTF8>");
        if (pbCutOff != nullptr) *pbCutOff = true;
        return false;
    }
    if (!result.Found()) return false;
    int32_t nBegin = result.MatchBegin(), nEnd = result.MatchEnd();
    if (nBegin < 0 || nEnd <= nBegin) return false;
    return MemSearchNoCase(szPage + nBegin, nEnd - nBegin, "utf-8", 5) != nullptr;
}

int CSiteConfigInfo::DecodeQuendalSongURL(const char* szPage, std::string& strOut,
                                          CRegexpWorkBudget* pBudget) {
    if (m_strDecodeQuendalSURLRegex.empty() || !m_pDecodeQuendalSURLRegexObj || szPage == nullptr)
        return -1;
    if (m_pDecodeQuendalSURLRegexObj->BeginScan(szPage, 0, &m_decodeQuendalSURLContext) ==
        nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't get regex context for m_pDecodeQuendalSURLRegexObj "
               "<CSiteConfigInfo::DecodeQuendalSongURL>");
        return -1;
    }
    CRegexpWorkBudget unlimited;
    CRegexpMatchResult result =
        (pBudget != nullptr ? *pBudget : unlimited)
            .Match(*m_pDecodeQuendalSURLRegexObj, &m_decodeQuendalSURLContext);
    if (!result.Found()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't match regex for m_pDecodeQuendalSURLRegexObj "
               "<CSiteConfigInfo::DecodeQuendalSongURL>");
        return -1;
    }
    auto group = [&](const char* szName, std::string& strText) {
        int32_t n = m_pDecodeQuendalSURLRegexObj->FindNamedGroup(szName);
        int32_t nBegin = result.GroupBegin(n), nEnd = result.GroupEnd(n);
        if (n < 0 || nBegin < 0 || nEnd < nBegin) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) group %s is missing from the match of m_pDecodeQuendalSURLRegexObj "
                   "<CSiteConfigInfo::DecodeQuendalSongURL>",
                   szName);
            return false;
        }
        strText.assign(szPage + nBegin, nEnd - nBegin);
        return true;
    };
    static const char* const kNumbers[] = {"Factor", "S1", "P1", "Q1", "S2", "P2",
                                           "Q2",     "S3", "P3", "Q3", "C"};
    int32_t anValues[11] = {};
    std::string strText;
    for (int i = 0; i < 11; ++i) {
        if (!group(kNumbers[i], strText)) return -1;
        anValues[i] = siftery_rules::AtoiSaturated(strText);
    }
    std::string strEncoded;
    if (!group("EncodeUrl", strEncoded)) return -1;
    const int32_t aTriples[3][3] = {{anValues[1], anValues[2], anValues[3]},
                                    {anValues[4], anValues[5], anValues[6]},
                                    {anValues[7], anValues[8], anValues[9]}};
    std::string strOrder = BuildSongUrlAlphabet(aTriples, anValues[10]);
    const int64_t n = static_cast<int64_t>(strOrder.size());
    const int64_t nShift = ((static_cast<int64_t>(anValues[0]) % n) + n) % n;
    strOut.clear();
    strOut.reserve(strEncoded.size());
    for (char c : strEncoded) {
        size_t nPos = strOrder.find(c);
        strOut +=
            nPos == std::string::npos ? c : strOrder[(static_cast<int64_t>(nPos) - nShift + n) % n];
    }
    return 0;
}

int CSiteConfigInfo::CheckPSRUpgrade(const char* pBody, size_t nLen, bool& bUpgraded) {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) Try to detect the parser config upgrade <CSiteConfigInfo::CheckPSRUpgrade>");
    bUpgraded = false;
    if (pBody == nullptr || m_strFileName.empty()) return -1;
    nLen = strnlen(pBody, nLen);
    // A reply that ends at the server's close looks whole when the connection
    // drops: a text cut short may still load, as a site with fewer kinds.
    if (!EndsWithWholeScrambledLine(pBody, nLen)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the downloaded config file of %s is cut short, %s is kept "
               "<CSiteConfigInfo::CheckPSRUpgrade>",
               m_strSiteIdentify.c_str(), m_strFileName.c_str());
        return -1;
    }
    // Beside the rule file (so the rename below stays on one file system),
    // under a name the program's search for "*.psr" does not pick up; its
    // extension is not "cfg", so it is read scrambled.
    const std::string strTemp = m_strFileName + ".upgrade";
    if (!kitholm::WriteFileAtomic(strTemp, pBody, nLen)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Open %s failed<CSiteConfigInfo::CheckPSRUpgrade>",
               strTemp.c_str());
        return -1;
    }
    struct CTempRemover {
        const std::string& str;
        ~CTempRemover() { kitholm::DeleteFile(str); }
    } remover{strTemp};

    CRuleFileHeap heap;
    if (heap.Open() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't open config object <CSiteConfigInfo::CheckPSRUpgrade>");
        return -1;
    }
    if (heap.Import(strTemp.c_str()) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't open %s <CSiteConfigInfo::CheckPSRUpgrade>",
               strTemp.c_str());
        return -1;
    }
    ACE_Configuration_Section_Key system;
    if (!OpenSection(heap, kSystemSection, system)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find system section in %s <CSiteConfigInfo::CheckPSRUpgrade>",
               strTemp.c_str());
        return -1;
    }
    std::string strValue;
    if (!ReadValue(heap, system, "SiteIdentify", strValue)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find %s in system section <CSiteConfigInfo::CheckPSRUpgrade>",
               "SiteIdentify");
        return -1;
    }
    if (!EqualNoCase(strValue, m_strSiteIdentify)) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) the SiteID (%s) in configuration file is not match m_strSiteIdentify=%s "
               "<CSiteConfigInfo::CheckPSRUpgrade>",
               strValue.c_str(), m_strSiteIdentify.c_str());
        return -1;
    }
    if (!ReadValue(heap, system, "Version", strValue)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find %s in system section <CSiteConfigInfo::CheckPSRUpgrade>",
               "Version");
        return -1;
    }
    const uint32_t uiServerVersion = static_cast<uint32_t>(siftery_rules::AtoiSaturated(strValue));
    KH_LOG(LOG_LEVEL_STA,
           "(PM) Parser(%s) local version is %u, server version is %u "
           "<CSiteConfigInfo::CheckPSRUpgrade>",
           m_strSiteIdentify.c_str(), m_uiVersion, uiServerVersion);
    if (uiServerVersion <= m_uiVersion) return 0;
    KH_LOG(LOG_LEVEL_STA,
           "(PM) The %s site config file %s need to be upgrade  <CSiteConfigInfo::CheckPSRUpgrade>",
           m_strSiteIdentify.c_str(), m_strFileName.c_str());
    // Outside input: the rewritten file is written beside the rule file (in
    // its format: plain when the rule file is a "cfg"), loaded as a whole site
    // configuration, and only that checked file is renamed into place, so that
    // a cut or broken download, or a value the writer cannot carry, cannot
    // lose the site.
    const std::string strChecked =
        m_strFileName + (IsPlainIniFileName(m_strFileName.c_str()) ? ".new.cfg" : ".new");
    struct CCheckedRemover {
        const std::string& str;
        ~CCheckedRemover() { kitholm::DeleteFile(str); }
    } checkedRemover{strChecked};
    CEncodedIniImpExp exporter(heap);
    if (exporter.export_config(strChecked.c_str()) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't write the upgraded config file %s <CSiteConfigInfo::CheckPSRUpgrade>",
               strChecked.c_str());
        return -1;
    }
    // The rewritten file must say what the downloaded one said (a writer
    // leaves some values raw that its reader trims: ACE's plain one does).
    CRuleFileHeap written;
    const bool bSame = written.Open() == 0 && written.Import(strChecked.c_str()) == 0 &&
                       SameSectionsAndValues(heap, written);
    {
        CSiteConfigInfo check(m_strSiteIdentify.c_str(), m_nStartupType);
        if (!bSame || check.LoadFromFile(strChecked.c_str()) != 0 ||
            check.GetVersion() != uiServerVersion) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) the downloaded config file of %s does not load as sent, %s is kept "
                   "<CSiteConfigInfo::CheckPSRUpgrade>",
                   m_strSiteIdentify.c_str(), m_strFileName.c_str());
            return -1;
        }
    }
    if (!kitholm::MoveFileReplace(strChecked, m_strFileName)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't write the upgraded config file %s <CSiteConfigInfo::CheckPSRUpgrade>",
               m_strFileName.c_str());
        return -1;
    }
    bUpgraded = true;
    return 0;
}

int CSiteConfigInfo::RegisterNode(CNodeConfigInfo* pNodeCfgInfo) {
    if (pNodeCfgInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check,pNodeCfgInfo is NULL<CSiteConfigInfo::RegisterNode>");
        return -1;
    }
    std::string strKey = pNodeCfgInfo->GetAccessCodeHex();
    void* pExisting = m_pNodeRegistry->Lookup(strKey.c_str());
    if (pExisting != nullptr && pExisting != pNodeCfgInfo) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Already has a node with AccessCode=%s exist<CSiteConfigInfo::RegisterNode>",
               strKey.c_str());
        return -1;
    }
    // A rule file from the network could otherwise name a vast tree of kinds.
    if (pExisting != nullptr || m_uiNodeKindCount >= SG_MAX_NODE_KINDS ||
        m_pNodeRegistry->Insert(strKey.c_str(), pNodeCfgInfo) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Bind AccessCode=%s to hash buffer failed<CSiteConfigInfo::RegisterNode>",
               strKey.c_str());
        return -1;
    }
    ++m_uiNodeKindCount;
    return 0;
}

CNodeConfigInfo* CSiteConfigInfo::FindNodeConfigInfo(const uint8_t* pAccessCode) const {
    if (pAccessCode == nullptr) return nullptr;
    char szHex[2 * SHA1_HASH_SIZE + 1];
    SHA1DigestToHex(pAccessCode, szHex);
    return static_cast<CNodeConfigInfo*>(m_pNodeRegistry->Lookup(szHex));
}

int CSiteConfigInfo::SetDynamicNodeConfigInfo(const stDynamicNodeConfigInfo_t* pInfo) {
    if (!m_pRootNode) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) SiteConfigInfo(%s) set dynamic node config info, but m_pRootNode is NULL "
               "<CSiteConfigInfo::SetDynamicNodeConfigInfo>",
               m_strSiteIdentify.c_str());
        return -1;
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) SiteConfigInfo(%s) try to set dynamic node config info to all nodes "
           "<CSiteConfigInfo::SetDynamicNodeConfigInfo>",
           m_strSiteIdentify.c_str());
    if (m_pRootNode->SetDynamicNodeConfigInfo(pInfo) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) SiteConfigInfo(%s) set dynamic node config info to all nodes "
               "failed<CSiteConfigInfo::SetDynamicNodeConfigInfo>",
               m_strSiteIdentify.c_str());
        return -1;
    }
    return 0;
}

void CSiteConfigInfo::Dump(FILE* pOut) const {
    std::fprintf(pOut, "SiteIdentify=%s\n", m_strSiteIdentify.c_str());
    std::fprintf(pOut, "Version=%u\n", m_uiVersion);
    std::fprintf(pOut, "*********************************\n");
    if (m_pRootNode) m_pRootNode->Dump(pOut);
}
