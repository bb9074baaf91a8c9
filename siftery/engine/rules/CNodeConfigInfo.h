#pragma once
// One node kind of a site's rule file: what its section says about the runtime
// nodes it produces, and its place in the site's tree of kinds (AccessPath,
// AccessCode = SHA-1 of the AccessPath). Built by CSiteConfigInfo::LoadFromFile
// on the thread that opens the site, then read by the parsing worker; only the
// page-charset answer, the regex exception count and the metadata rules change
// after the load.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ace/Configuration.h>

#include "stDynamicNodeConfigInfo.h"

class CSiteConfigInfo;

enum ENodeGenerateType {
    SG_NGT_NORMAL = 0,
    SG_NGT_MANUAL = 1,
    SG_NGT_SINGLEPAGE = 2,
    SG_NGT_MULTIPAGE = 3,
};

enum ENodeMetaInfoType {
    SG_NMT_GUIDE = 2,
    SG_NMT_LINK = 3,
    SG_NMT_METAINFO = 4,
    SG_NMT_METAPROPERTY = 5,
    SG_NMT_METADOWNLOADPOINT = 6,
    SG_NMT_METADPPROPERTY = 7,
    SG_NMT_METADOWNLOADURL = 8,
};

enum ENodeAction {
    SG_NA_EXPAND = 1,
    SG_NA_CHECKHEALTH = 2,
};

enum {
    SG_MAX_INFO_NUM = 10,
    SG_MAX_CHILD_NUM = 30,
    SG_ACCESS_CODE_SIZE = 20,
    SG_SECTION_NAME_BUF_SIZE = 257,
    SG_MAX_UNIQUE_VAR_NAME_LEN = 64,
    // A rule file comes from the network: its kinds may not nest or multiply
    // without end (real sites use a few dozen kinds a few levels deep).
    SG_MAX_NODE_DEPTH = 64,
    SG_MAX_NODE_KINDS = 4096,
};

class CNodeConfigInfo {
public:
    // Sets AccessPath, AccessCode, depth and the defaults. The parent and the
    // site are not owned and outlive the kind.
    CNodeConfigInfo(const std::string& strSectionName, CNodeConfigInfo* pParent,
                    CSiteConfigInfo* pSite);
    ~CNodeConfigInfo();
    CNodeConfigInfo(const CNodeConfigInfo&) = delete;
    CNodeConfigInfo& operator=(const CNodeConfigInfo&) = delete;

    // Reads this kind's section and builds its subtree, children in key order. 0 or -1.
    int LoadFromFile(ACE_Configuration_Heap* pConfigurationHeap);
    // Reads the keys of one section into this kind. 0 or -1 (logged).
    int GetDataFromSection(ACE_Configuration_Heap* pConfigurationHeap,
                           const ACE_Configuration_Section_Key* pNodeSection);
    // Creates, appends and registers a child kind; null on failure (logged).
    CNodeConfigInfo* CreateChild(const std::string& strSectionName);
    // Replaces the rules of MetaInfo kinds whose MetaInfoTypeID matches, here
    // and below. Called under the site lock. 0 or -1.
    int SetDynamicNodeConfigInfo(const stDynamicNodeConfigInfo_t* pInfo);

    uint32_t GetChildCount() const { return static_cast<uint32_t>(m_vChildren.size()); }
    // Null when the index is out of range.
    CNodeConfigInfo* GetChild(uint32_t uiIndex) const;
    // Copies the section name, at most 256 characters, into a 257-byte buffer.
    void GetSectionName(char szOut[SG_SECTION_NAME_BUF_SIZE]) const;
    CSiteConfigInfo* GetSite() const { return m_pSite; }
    CNodeConfigInfo* GetParent() const { return m_pParent; }
    // Index 0..9 of the Info entry with that name (case ignored), or -1.
    int GetInfoVarIndex(const char* szName) const;
    // Nearest ancestor whose type is MetaInfo, or null.
    CNodeConfigInfo* GetMetaInfoAncestor() const;
    // Prints this kind and its subtree (diagnostics).
    void Dump(FILE* pOut) const;

    const std::string& GetSectionNameText() const { return m_strSectionName; }
    const std::string& GetAccessPath() const { return m_strAccessPath; }
    const uint8_t* GetAccessCode() const { return m_aucAccessCode; }
    // 40 lower-case hexadecimal digits.
    std::string GetAccessCodeHex() const;
    int32_t GetNodeGenerateType() const { return m_nNodeGenerateType; }
    const std::string& GetRuntimeNodeName() const { return m_strRuntimeNodeName; }
    const std::string& GetRuntimeNodeNameVar() const { return m_strRuntimeNodeNameVar; }
    int32_t GetAutoAction() const { return m_nAutoAction; }
    const std::string& GetRegEx() const { return m_strRegEx; }
    int32_t GetRegion() const { return m_nRegion; }
    const std::string& GetGuideURL() const { return m_strGuideURL; }
    const std::string& GetGuideURLVar() const { return m_strGuideURLVar; }
    const std::string& GetNextPageRegEx() const { return m_strNextPageRegEx; }
    const std::string& GetNextPageURL() const { return m_strNextPageURL; }
    const std::string& GetNextPageURLVar() const { return m_strNextPageURLVar; }
    const std::string& GetFilterCondition() const { return m_strFilterCondition; }
    const std::string& GetUniqueVar() const { return m_strUniqueVar; }
    const std::string& GetUniqueKeyFormat() const { return m_strUniqueKeyFormat; }
    int32_t GetAction() const { return m_nAction; }
    uint32_t GetInfoNum() const { return m_uiInfoNum; }
    const std::string& GetInfoName(uint32_t i) const { return m_strInfoNames[i]; }
    const std::string& GetInfoExpression(uint32_t i) const { return m_strInfoExpressions[i]; }
    int32_t GetNodeMetaInfoType() const { return m_NodeMetaInfoType; }
    const std::string& GetMetaInfoTypeID() const { return m_strMetaInfoTypeID; }
    const std::string& GetMIDownloadPointIdentify() const { return m_strMIDownloadPointIdentify; }
    uint32_t GetMetaInfoRuleNum() const { return m_uiMetaInfoRuleNum; }
    const std::string& GetMetaInfoRule(uint32_t i) const { return m_strMetaInfoRules[i]; }
    uint8_t GetCheckMetaInfoRule() const { return m_ucCheckMetaInfoRule; }
    uint8_t GetAlarmRegexException() const { return m_ucAlarmRegexException; }
    int32_t GetRegexExceptionLimitTime() const { return m_nRegexExceptionLimitTime; }
    uint32_t GetDepth() const { return m_uiDepth; }

    // Kept by the page expansion on the parsing worker.
    uint32_t m_uiRegexExceptionCount = 0;
    uint8_t m_ucPageCharsetKnown = 0;
    uint8_t m_bPageCharsetIsUTF8 = 0;

private:
    void BuildUniqueKeyFormat();

    std::string m_strSectionName;
    std::string m_strAccessPath;
    uint8_t m_aucAccessCode[SG_ACCESS_CODE_SIZE] = {};
    int32_t m_nNodeGenerateType = SG_NGT_NORMAL;
    std::string m_strRuntimeNodeName;
    std::string m_strRuntimeNodeNameVar;
    int32_t m_nAutoAction = 0;
    std::string m_strRegEx;
    int32_t m_nRegion = 0;
    std::string m_strGuideURL;
    std::string m_strGuideURLVar;
    std::string m_strNextPageRegEx;
    std::string m_strNextPageURL;
    std::string m_strNextPageURLVar;
    std::string m_strFilterCondition;
    std::string m_strUniqueVar;
    std::string m_strUniqueKeyFormat;
    int32_t m_nAction = SG_NA_EXPAND;
    uint32_t m_uiInfoNum = 0;
    std::string m_strInfoNames[SG_MAX_INFO_NUM];
    std::string m_strInfoExpressions[SG_MAX_INFO_NUM];
    int32_t m_NodeMetaInfoType = SG_NMT_GUIDE;
    std::string m_strMetaInfoTypeID;
    std::string m_strMIDownloadPointIdentify;
    uint32_t m_uiMetaInfoRuleNum = 0;
    std::string m_strMetaInfoRules[SG_MAX_META_INFO_RULE_NUM];
    uint8_t m_ucCheckMetaInfoRule = 0;
    uint8_t m_ucAlarmRegexException = 0;
    int32_t m_nRegexExceptionLimitTime = 1;

    std::vector<std::unique_ptr<CNodeConfigInfo>> m_vChildren;
    CNodeConfigInfo* m_pParent;
    CSiteConfigInfo* m_pSite;
    uint32_t m_uiDepth;
};
