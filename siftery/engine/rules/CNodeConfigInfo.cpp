/*
 * Builds a tree of rule nodes from a configuration heap, one section to a node, and answers
 * look-ups on it. A load reads the node's own items first, then creates, registers and loads a
 * child for each numbered child item, so a child can rely on its ancestors' data. A parent owns
 * its children, while the links to parent and site are plain pointers. The hash of the section
 * names from the root down serves as the node's access code. Rule groups are copied from the site
 * during the load, so the site must hold them before it starts; later calls can replace rules
 * throughout the tree.
 */
#include "CNodeConfigInfo.h"

#include <algorithm>
#include <cstring>

#include "CSiteConfigInfo.h"
#include "RuleText.h"
#include "log/CLogger.h"
#include "hash/SHA1.h"

using siftery_rules::EqualNoCase;

namespace {

// False when the key is absent.
bool ReadValue(ACE_Configuration_Heap* pHeap, const ACE_Configuration_Section_Key& section,
               const char* szKey, std::string& strOut) {
    ACE_TString value;
    // strOut keeps its old content when the key is absent. Optional items rely on this to keep the
    // member's earlier value, and callers that reuse one string must look at it only after a true
    // result.
    if (pHeap->get_string_value(section, szKey, value) != 0) return false;
    strOut.assign(value.c_str());
    return true;
}

// Pairs a word of the rule file with the number the program works with; the tables below are
// searched in order.
struct stKeyword_t {
    const char* szText;
    int32_t nValue;
};

// Index into the table of the keyword that equals the value (case ignored), or -1.
template <size_t N>
int FindKeyword(const stKeyword_t (&aTable)[N], const std::string& strValue) {
    for (size_t i = 0; i < N; ++i)
        if (EqualNoCase(strValue, aTable[i].szText)) return static_cast<int>(i);
    return -1;
}

const stKeyword_t kGenerateTypes[] = {{"Normal", SG_NGT_NORMAL},
                                      {"Manual", SG_NGT_MANUAL},
                                      {"SinglePage", SG_NGT_SINGLEPAGE},
                                      {"MultiPage", SG_NGT_MULTIPAGE}};
const stKeyword_t kActions[] = {{"Expand", SG_NA_EXPAND}, {"CheckHealth", SG_NA_CHECKHEALTH}};
const stKeyword_t kMetaInfoTypes[] = {{"Guide", SG_NMT_GUIDE},
                                      {"Link", SG_NMT_LINK},
                                      {"MetaInfo", SG_NMT_METAINFO},
                                      {"MetaProperty", SG_NMT_METAPROPERTY},
                                      {"MetaDownloadPoint", SG_NMT_METADOWNLOADPOINT},
                                      {"MetaDPProperty", SG_NMT_METADPPROPERTY},
                                      {"MetaDownloadURL", SG_NMT_METADOWNLOADURL}};
// Only these two words count as booleans; 1, 0 or yes is rejected as an invalid item.
const stKeyword_t kBooleans[] = {{"TRUE", 1}, {"FALSE", 0}};

}  // namespace

CNodeConfigInfo::CNodeConfigInfo(const std::string& strSectionName, CNodeConfigInfo* pParent,
                                 CSiteConfigInfo* pSite)
    : m_strSectionName(strSectionName), m_pParent(pParent), m_pSite(pSite), m_uiDepth(0) {
    // A root named Site has the path Site and depth 0; its child List gets Site\List and depth 1.
    // The parent's path must be final by now, as it is copied and not followed later.
    if (pParent != nullptr) {
        m_strAccessPath = pParent->m_strAccessPath + "\\" + strSectionName;
        m_uiDepth = pParent->m_uiDepth + 1;
    } else {
        m_strAccessPath = strSectionName;
    }
    // Hashes the path's bytes as written, without a NUL. The same section used under two parents
    // therefore gets two codes, and renaming a section, even only in case, changes the codes of
    // the whole branch below it.
    SHA1Digest(m_strAccessPath.data(), m_strAccessPath.size(), m_aucAccessCode);
}

CNodeConfigInfo::~CNodeConfigInfo() = default;

std::string CNodeConfigInfo::GetAccessCodeHex() const {
    // Two hex digits for each byte of the digest and the terminating NUL.
    char szHex[2 * SG_ACCESS_CODE_SIZE + 1];
    SHA1DigestToHex(m_aucAccessCode, szHex);
    return szHex;
}

// Loads this node and, by recursion, the whole branch below it. The first failure ends the load at
// every level above; children made until then stay in the tree, so a failed load leaves a partial
// one behind.
int CNodeConfigInfo::LoadFromFile(ACE_Configuration_Heap* pConfigurationHeap) {
    if (pConfigurationHeap == nullptr) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) Defensive code check, pConfigurationHeap is NULL<CNodeConfigInfo::LoadFromFile>");
        return -1;
    }
    ACE_Configuration_Section_Key section;
    // Looked up from the heap's root by the section name, not by the access path: the nesting of
    // nodes comes from the child items, not from nested sections. The section must exist, as it is
    // not created here.
    if (pConfigurationHeap->open_section(pConfigurationHeap->root_section(),
                                         m_strSectionName.c_str(), 0, section) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) can't open section %s<CNodeConfigInfo::LoadFromFile>",
               m_strSectionName.c_str());
        return -1;
    }
    // Must come before the children, whose own reading may search this node's type through
    // GetMetaInfoAncestor.
    if (GetDataFromSection(pConfigurationHeap, &section) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) read data from section %s failed<CNodeConfigInfo::LoadFromFile>",
               m_strSectionName.c_str());
        return -1;
    }
    for (int i = 0; i < SG_MAX_CHILD_NUM; ++i) {
        char szKey[16];
        std::snprintf(szKey, sizeof szKey, "Child%d", i);
        std::string strChild;
        // The numbering must have no gap: with Child0 and Child2 present, only Child0 is loaded.
        // Ending here is no error, and a node without Child0 is a leaf.
        if (!ReadValue(pConfigurationHeap, section, szKey, strChild)) break;
        CNodeConfigInfo* pChild = CreateChild(strChild);
        if (pChild == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) %s can't CreateChild %s <CNodeConfigInfo::LoadFromFile>",
                   m_strAccessPath.c_str(), szKey);
            return -1;
        }
        if (pChild->LoadFromFile(pConfigurationHeap) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) %s can't load from file for %s <CNodeConfigInfo::LoadFromFile>",
                   m_strAccessPath.c_str(), szKey);
            return -1;
        }
    }
    return 0;
}

CNodeConfigInfo* CNodeConfigInfo::CreateChild(const std::string& strSectionName) {
    // A section naming itself or an ancestor would recurse for ever.
    for (const CNodeConfigInfo* p = this; p != nullptr; p = p->m_pParent) {
        // Case is ignored, so A with child B with child a is refused. Only the line of ancestors
        // is checked: the same section may serve in several branches, as a separate node in each.
        if (EqualNoCase(p->m_strSectionName, strSectionName)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) %s names its ancestor %s as a child <CNodeConfigInfo::CreateChild>",
                   m_strAccessPath.c_str(), strSectionName.c_str());
            return nullptr;
        }
    }
    // The root is at depth 0, so the deepest node allowed is at SG_MAX_NODE_DEPTH - 1. This also
    // bounds the recursion of LoadFromFile.
    if (m_uiDepth + 1 >= SG_MAX_NODE_DEPTH) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s can't nest %s deeper than %d levels <CNodeConfigInfo::CreateChild>",
               m_strAccessPath.c_str(), strSectionName.c_str(),
               static_cast<int>(SG_MAX_NODE_DEPTH));
        return nullptr;
    }
    // The vector holds owning pointers, so the child's address stays valid when the vector grows
    // and can be given to the site and to grandchildren.
    m_vChildren.push_back(std::make_unique<CNodeConfigInfo>(strSectionName, this, m_pSite));
    CNodeConfigInfo* pChild = m_vChildren.back().get();
    // A node without a site cannot have children. The child is already in the vector when
    // registration fails; the null result makes the load fail.
    if (m_pSite == nullptr || m_pSite->RegisterNode(pChild) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) %s can't RegisterNode for %s <CNodeConfigInfo::CreateChild>",
               m_strSectionName.c_str(), strSectionName.c_str());
        return nullptr;
    }
    return pChild;
}

// Fills the members from one section in an order that matters: the node's type before the checks
// and overrides that depend on it. Keys that are absent but optional leave their members as they
// were.
int CNodeConfigInfo::GetDataFromSection(ACE_Configuration_Heap* pConfigurationHeap,
                                        const ACE_Configuration_Section_Key* pNodeSection) {
    if (pConfigurationHeap == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pConfigurationHeap is "
               "NULL<CNodeConfigInfo::GetDataFromSection>");
        return -1;
    }
    if (pNodeSection == nullptr) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) Defensive code check, pNodeSection is NULL<CNodeConfigInfo::GetDataFromSection>");
        return -1;
    }
    ACE_Configuration_Heap* pHeap = pConfigurationHeap;
    const ACE_Configuration_Section_Key& section = *pNodeSection;
    const char* szSection = m_strSectionName.c_str();
    // Logs and returns -1, so that a required item can be refused in one statement; where the
    // result is dropped, the item is only reported and the load goes on.
    auto missing = [szSection](const char* szKey) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find item %s in section %s<CNodeConfigInfo::GetDataFromSection>", szKey,
               szSection);
        return -1;
    };
    auto invalid = [szSection](const char* szKey, const std::string& strValue) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) item %s=%s in section %s is not valid<CNodeConfigInfo::GetDataFromSection>",
               szKey, strValue.c_str(), szSection);
        return -1;
    };
    std::string strValue;

    // The key must be present, but an empty value passes.
    if (!ReadValue(pHeap, section, "RuntimeNodeName", m_strRuntimeNodeName))
        return missing("RuntimeNodeName");
    ReadValue(pHeap, section, "RuntimeNodeNameVar", m_strRuntimeNodeNameVar);

    if (!ReadValue(pHeap, section, "NodeGenerateType", strValue))
        return missing("NodeGenerateType");
    int k = FindKeyword(kGenerateTypes, strValue);
    if (k < 0) return invalid("NodeGenerateType", strValue);
    m_nNodeGenerateType = kGenerateTypes[k].nValue;

    ReadValue(pHeap, section, "RegEx", m_strRegEx);
    // Required only together with a non-empty RegEx. The letter n in either case is stored as -1,
    // an empty value leaves the member alone, and other text is read as a number.
    if (!ReadValue(pHeap, section, "Region", strValue)) {
        if (!m_strRegEx.empty()) return missing("Region");
    } else if (EqualNoCase(strValue, "n")) {
        m_nRegion = -1;
    } else if (!strValue.empty()) {
        m_nRegion = siftery_rules::AtoiSaturated(strValue);
    }

    // These three must be present for a MultiPage node, though they may be empty; for the other
    // types they are not read at all.
    if (m_nNodeGenerateType == SG_NGT_MULTIPAGE) {
        if (!ReadValue(pHeap, section, "NextPageRegEx", m_strNextPageRegEx))
            return missing("NextPageRegEx");
        if (!ReadValue(pHeap, section, "NextPageURL", m_strNextPageURL))
            return missing("NextPageURL");
        if (!ReadValue(pHeap, section, "NextPageURLVar", m_strNextPageURLVar))
            return missing("NextPageURLVar");
    }

    ReadValue(pHeap, section, "GuideURL", m_strGuideURL);
    ReadValue(pHeap, section, "GuideURLVar", m_strGuideURLVar);
    ReadValue(pHeap, section, "FilterCondition", m_strFilterCondition);
    ReadValue(pHeap, section, "UniqueVar", m_strUniqueVar);
    // Derived from UniqueVar, so it has to follow the reading of that item.
    BuildUniqueKeyFormat();

    if (ReadValue(pHeap, section, "AutoAction", strValue) && !strValue.empty()) {
        k = FindKeyword(kBooleans, strValue);
        if (k < 0) return invalid("AutoAction", strValue);
        // The number stored is the reverse of the word: TRUE gives 0 and FALSE gives 1. The Link
        // override further down sets 0, the same as TRUE.
        m_nAutoAction = kBooleans[k].nValue ? 0 : 1;
    }
    if (!ReadValue(pHeap, section, "Action", strValue)) return missing("Action");
    k = FindKeyword(kActions, strValue);
    if (k < 0) return invalid("Action", strValue);
    m_nAction = kActions[k].nValue;

    // Starting from zero makes a second read replace the entries rather than append to them. As
    // with the children, the first missing number ends the list.
    m_uiInfoNum = 0;
    for (int i = 0; i < SG_MAX_INFO_NUM; ++i) {
        char szKey[16];
        std::snprintf(szKey, sizeof szKey, "Info%d", i);
        if (!ReadValue(pHeap, section, szKey, strValue)) break;
        size_t nComma = strValue.find(',');
        if (nComma == std::string::npos) {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(PM) item %s=%s in section %s, is not valid<CNodeConfigInfo::GetDataFromSection>",
                szKey, strValue.c_str(), szSection);
            return -1;
        }
        // Split at the first comma: $1,Title gives the expression $1 and the name Title. A further
        // comma stays in the name, so an expression cannot hold one.
        m_strInfoExpressions[m_uiInfoNum] = strValue.substr(0, nComma);
        m_strInfoNames[m_uiInfoNum] = strValue.substr(nComma + 1);
        ++m_uiInfoNum;
    }

    if (ReadValue(pHeap, section, "MetaInfoNodeType", strValue) && !strValue.empty()) {
        k = FindKeyword(kMetaInfoTypes, strValue);
        if (k < 0) return invalid("MetaInfoNodeType", strValue);
        m_NodeMetaInfoType = kMetaInfoTypes[k].nValue;
    }
    // A missing identifier is logged but does not stop the load, here and for the download point
    // below.
    if (m_NodeMetaInfoType == SG_NMT_METAINFO &&
        !ReadValue(pHeap, section, "MetaInfoTypeID", m_strMetaInfoTypeID))
        missing("MetaInfoTypeID");
    if (m_NodeMetaInfoType == SG_NMT_METADOWNLOADPOINT &&
        !ReadValue(pHeap, section, "MIDownloadPointIdentify", m_strMIDownloadPointIdentify))
        missing("MIDownloadPointIdentify");

    m_ucCheckMetaInfoRule = 0;
    // The item counts only for a download point; on a node of another type it stays 0 and its text
    // is not even checked.
    if (ReadValue(pHeap, section, "CheckMetaInfoRule", strValue) && !strValue.empty() &&
        m_NodeMetaInfoType == SG_NMT_METADOWNLOADPOINT) {
        k = FindKeyword(kBooleans, strValue);
        if (k < 0) return invalid("CheckMetaInfoRule", strValue);
        m_ucCheckMetaInfoRule = static_cast<uint8_t>(kBooleans[k].nValue);
    }
    // Works only because the ancestors have read their own sections already; a node cannot be its
    // own ancestor here.
    if (m_ucCheckMetaInfoRule == 1 && GetMetaInfoAncestor() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Node %s is a meta property node and need to check meta info rule, but there "
               "has no parent meta "
               "info node<CNodeConfigInfo::GetDataFromSection>",
               szSection);
        return -1;
    }

    m_uiMetaInfoRuleNum = 0;
    std::string strGroupName;
    ReadValue(pHeap, section, "MIRuleGroupName", strGroupName);
    // A group name takes precedence: the node's own numbered rules are then not read, even when no
    // group matches and the count stays 0.
    if (!strGroupName.empty()) {
        for (int g = 0; m_pSite != nullptr && g < SG_META_INFO_RULE_GROUP_NUM; ++g) {
            const stMetaInfoRuleGroup_t& group = m_pSite->GetMetaInfoRuleGroup(g);
            // The search goes on after a match, so of two groups with the same name the later one
            // wins.
            if (!EqualNoCase(group.strGroupName, strGroupName)) continue;
            m_uiMetaInfoRuleNum = group.uiRuleNum;
            // Copies every slot, used or not; m_uiMetaInfoRuleNum tells how many count.
            for (int r = 0; r < SG_MAX_META_INFO_RULE_NUM; ++r)
                m_strMetaInfoRules[r] = group.strRules[r];
        }
    } else {
        for (int r = 0; r < SG_MAX_META_INFO_RULE_NUM; ++r) {
            char szKey[24];
            std::snprintf(szKey, sizeof szKey, "MetaInfoRule%d", r);
            // Rules are numbered from 0 without a gap; a missing first one leaves the node with
            // none.
            if (!ReadValue(pHeap, section, szKey, m_strMetaInfoRules[r])) break;
            ++m_uiMetaInfoRuleNum;
        }
    }

    // Overrides what the file said, so it must stay after the reading of Action, AutoAction and
    // the node type. The Action item must still be present and valid, as it was checked above.
    if (m_NodeMetaInfoType == SG_NMT_LINK) {
        m_nAction = SG_NA_EXPAND;
        m_nAutoAction = 0;
    }

    // Unlike AutoAction, an item that is present but empty is refused here.
    if (ReadValue(pHeap, section, "AlarmRegexException", strValue)) {
        k = FindKeyword(kBooleans, strValue);
        if (k < 0) return invalid("AlarmRegexException", strValue);
        m_ucAlarmRegexException = static_cast<uint8_t>(kBooleans[k].nValue);
    }
    if (ReadValue(pHeap, section, "RegexExceptionLimitTime", strValue) && !strValue.empty())
        m_nRegexExceptionLimitTime = siftery_rules::AtoiSaturated(strValue);
    return 0;
}

// Makes one "%s," for each name in the list: a,bc gives %s,%s, with the closing comma. An empty
// name before a comma or a name that is too long empties the whole format, so a,,b gives nothing
// rather than a shorter key.
void CNodeConfigInfo::BuildUniqueKeyFormat() {
    m_strUniqueKeyFormat.clear();
    size_t nNameLen = 0;
    for (char c : m_strUniqueVar) {
        if (c == ',') {
            if (nNameLen == 0) {
                m_strUniqueKeyFormat.clear();
                return;
            }
            m_strUniqueKeyFormat += "%s,";
            nNameLen = 0;
            continue;
        }
        // The length is counted in bytes and includes any blanks around the name.
        if (++nNameLen > SG_MAX_UNIQUE_VAR_NAME_LEN) {
            m_strUniqueKeyFormat.clear();
            return;
        }
    }
    // The last name has no comma after it to trigger the append. When the list itself ends in a
    // comma nothing is pending, so a, and a give the same format.
    if (nNameLen != 0) m_strUniqueKeyFormat += "%s,";
}

int CNodeConfigInfo::SetDynamicNodeConfigInfo(const stDynamicNodeConfigInfo_t* pInfo) {
    if (pInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) NodeConfigInfo(%s) DefensiveCode check pstDynamicNodeConfigInfo is NULL "
               "<CNodeConfigInfo::SetDynamicNodeConfigInfo>",
               m_strAccessPath.c_str());
        return -1;
    }
    // Checked before anything is written: the count is the bound of the copy loop below and would
    // otherwise run past the rule array.
    if (pInfo->uiMetaInfoRuleNum > SG_MAX_META_INFO_RULE_NUM) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) NodeConfigInfo(%s) refuses %u dynamic rules, at most %d fit "
               "<CNodeConfigInfo::SetDynamicNodeConfigInfo>",
               m_strAccessPath.c_str(), pInfo->uiMetaInfoRuleNum,
               static_cast<int>(SG_MAX_META_INFO_RULE_NUM));
        return -1;
    }
    // The length is bounded by the field, so an identifier that fills it without a NUL is still
    // read within it.
    std::string strTypeID(pInfo->szMetaInfoTypeID, strnlen(pInfo->szMetaInfoTypeID, 256));
    // Nodes that do not match are left as they are, but their children are still visited.
    if (m_NodeMetaInfoType == SG_NMT_METAINFO && EqualNoCase(m_strMetaInfoTypeID, strTypeID)) {
        m_uiMetaInfoRuleNum = pInfo->uiMetaInfoRuleNum;
        KH_LOG(LOG_LEVEL_STA,
               "(PM) NodeConfigInfo(%s) new MetainfoRule, m_uiMetaInfoRuleNum=%d "
               "<CNodeConfigInfo::SetDynamicNodeConfigInfo>",
               m_strAccessPath.c_str(), static_cast<int>(m_uiMetaInfoRuleNum));
        // Only the slots below the new count are overwritten; texts beyond it may remain from
        // earlier rules and must not be read.
        for (uint32_t i = 0; i < m_uiMetaInfoRuleNum; ++i) {
            m_strMetaInfoRules[i].assign(pInfo->szMetaInfoRules[i],
                                         strnlen(pInfo->szMetaInfoRules[i], 512));
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) m_strMetaInfoRules[%d] = %s <CNodeConfigInfo::SetDynamicNodeConfigInfo>",
                   static_cast<int>(i), m_strMetaInfoRules[i].c_str());
        }
    }
    // Goes on below a matching node too, so every node of the type in this branch gets the new
    // rules. The two refusals depend on pInfo alone and have passed here, so the children pass
    // them as well.
    for (auto& pChild : m_vChildren) {
        if (pChild->SetDynamicNodeConfigInfo(pInfo) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) NodeConfigInfo's child %s SetDynamicNodeConfigInfo failed "
                   "<CNodeConfigInfo::SetDynamicNodeConfigInfo>",
                   pChild->m_strAccessPath.c_str());
            return -1;
        }
    }
    return 0;
}

CNodeConfigInfo* CNodeConfigInfo::GetChild(uint32_t uiIndex) const {
    // An index past the end gives null, so a caller can count up until it gets one.
    return uiIndex < m_vChildren.size() ? m_vChildren[uiIndex].get() : nullptr;
}

void CNodeConfigInfo::GetSectionName(char szOut[SG_SECTION_NAME_BUF_SIZE]) const {
    // A longer name is cut to the buffer size less one byte, leaving room for the NUL.
    size_t n = std::min<size_t>(m_strSectionName.size(), SG_SECTION_NAME_BUF_SIZE - 1);
    std::memcpy(szOut, m_strSectionName.data(), n);
    szOut[n] = '\0';
}

int CNodeConfigInfo::GetInfoVarIndex(const char* szName) const {
    if (szName == nullptr) return -1;
    // The index also fits m_strInfoExpressions, which is filled in step with the names. When a
    // name occurs twice the first entry is found.
    for (uint32_t i = 0; i < m_uiInfoNum; ++i)
        if (EqualNoCase(m_strInfoNames[i], szName)) return static_cast<int>(i);
    return -1;
}

CNodeConfigInfo* CNodeConfigInfo::GetMetaInfoAncestor() const {
    // Starts at the parent, so the node's own type does not count, and returns the nearest match
    // on the way up.
    for (CNodeConfigInfo* p = m_pParent; p != nullptr; p = p->m_pParent)
        if (p->m_NodeMetaInfoType == SG_NMT_METAINFO) return p;
    return nullptr;
}

void CNodeConfigInfo::Dump(FILE* pOut) const {
    // Depth 1 puts the branch mark at column 0 and depth 2 after 5 blanks. The root is left out
    // because its unsigned depth would wrap in the subtraction.
    if (m_uiDepth > 0) std::fprintf(pOut, "%*s+-----", static_cast<int>(m_uiDepth * 5 - 5), "");
    std::fprintf(pOut, "AccessPath=%s\n", m_strAccessPath.c_str());
    // The mark is 6 characters wide, so depth * 5 + 1 puts the code right under the path: 6 blanks
    // at depth 1, 11 at depth 2.
    std::fprintf(pOut, "%*sAccessCode=%s\n", static_cast<int>(m_uiDepth * 5 + 1), "",
                 GetAccessCodeHex().c_str());
    for (const auto& pChild : m_vChildren) pChild->Dump(pOut);
}
