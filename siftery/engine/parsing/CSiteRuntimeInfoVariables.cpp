// The runtime tree's side of the variable language: it gives the evaluator
// the nodes, records and page of one evaluation context, and judges filter
// conditions, unique keys and metadata rules with it.
#include <cstring>
#include <string>

#include "CNodeConfigInfo.h"
#include "CNodeRuntimeInfo.h"
#include "CParsingWorkerContext.h"
#include "CSiteConfigInfo.h"
#include "CSiteRuntimeInfo.h"
#include "CVarEvaluator.h"
#include "ChechHealthParam.h"
#include "log/CLogger.h"
#include "text/AsciiTable.h"

namespace siftery {

// True needs two things: the node's own UTF-8 flag, and a site whose unified page charset is 0. A
// non-zero site value overrides the flag for all its nodes. A null config gives false, while a
// config without a site is judged by its flag alone.
bool PagesMatchedAsUTF8(const CNodeConfigInfo* pConfigInfo) {
    if (pConfigInfo == nullptr || !pConfigInfo->m_bPageCharsetIsUTF8) return false;
    const CSiteConfigInfo* pSite = pConfigInfo->GetSite();
    return pSite == nullptr || pSite->GetUnifiedPageCharset() == 0;
}

namespace {

// The lengths are compared first, so the loop can index both texts by the same i without running
// past either. b must not be null.
bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (kitholm::AsciiToLower(a[i]) != kitholm::AsciiToLower(b[i])) return false;
    return true;
}

// A text field of a record, which may come from a damaged store file.
std::string FieldText(const char* p, size_t nSize) {
    // strnlen stops at the field's size, so a field with no terminator yields its nSize bytes and
    // nothing from the field behind it.
    return std::string(p, strnlen(p, nSize));
}

// Answers the evaluator's questions from one context: pNode is the parent, pConfigInfo the rule of
// the node being made, and the worker context holds the record buffers. Info and guide URL texts
// are returned as pointers into m_strValue, so each such answer holds only until the next one is
// fetched or the object goes.
class CContextVarAccess final : public IVarNodeAccess {
public:
    explicit CContextVarAccess(const CalcVarValueContext& ctx) : m_ctx(ctx) {}

    // The counters live in the temporary object the parent keeps for this config while its
    // children are expanded. Without a parent or such an object the outputs are left untouched and
    // false is returned.
    bool GetExpandCounters(uint32_t& uiMatchCount, uint32_t& uiPageCount) override {
        if (m_ctx.pNode == nullptr) return false;
        const CChildNodeExpandTmpObj* p = m_ctx.pNode->FindChildNodeExpandTmpObj(m_ctx.pConfigInfo);
        if (p == nullptr) return false;
        uiMatchCount = p->m_uiMatchCount;
        uiPageCount = p->m_uiPageCount;
        return true;
    }
    bool GetParentChildCount(uint32_t& uiCount) override {
        if (m_ctx.pNode == nullptr) return false;
        uiCount = m_ctx.pNode->GetChildCount();
        return true;
    }
    // Reads the record being filled in the worker context, not one stored in the tree, so it needs
    // no parent node.
    const char* GetOwnGuideURL() override {
        if (m_ctx.pWorkerContext == nullptr) return nullptr;
        const stNodeRuntimeInfo_t& rec = m_ctx.pWorkerContext->m_stNodeInfo;
        m_strValue = FieldText(rec.GuideURL, sizeof(rec.GuideURL));
        return m_strValue.c_str();
    }
    const char* GetParentNodeInfo(uint32_t uiIndex, const char* szVarName,
                                  const char* szInfoName) override {
        if (m_ctx.pNode == nullptr || m_ctx.pWorkerContext == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, VarName(%s) is not valid, can't find info var "
                   "name<CSiteRuntimeInfo::GetParentNodeInfoVar>",
                   uiIndex, szVarName);
            return nullptr;
        }
        return InfoOf(m_ctx.pNode, uiIndex, szVarName, szInfoName, "GetParentNodeInfoVar");
    }
    const char* GetAnyNodeInfo(uint32_t uiIndex, const char* szVarName, const char* szSection,
                               const char* szInfoName) override {
        // Both ways below read a record held in the worker context, so it is checked before the
        // section is looked at. InfoOf relies on this check.
        if (m_ctx.pWorkerContext == nullptr) return nullptr;
        if (m_ctx.pConfigInfo != nullptr &&
            EqualNoCase(m_ctx.pConfigInfo->GetSectionNameText(), szSection)) {
            // The node being made: only Info values computed before this one.
            int nIndex = m_ctx.pConfigInfo->GetInfoVarIndex(szInfoName);
            if (nIndex < 0) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) uiIndex %u, VarName(%s), can't get "
                       "InfoVarIndex<CSiteRuntimeInfo::GetParentAnyNodeInfoVar>",
                       uiIndex, szVarName);
                return nullptr;
            }
            // Values not computed yet are kept out by the check against uiInfoNum in InfoOfRecord:
            // with uiInfoNum at 2, indexes 0 and 1 can be read and index 2 is refused.
            return InfoOfRecord(m_ctx.pWorkerContext->m_stNodeInfo, nIndex, uiIndex, szVarName,
                                "GetParentAnyNodeInfoVar");
        }
        if (m_ctx.pNode == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, VarName(%s), ParentNode is "
                   "NULL<CSiteRuntimeInfo::GetParentAnyNodeInfoVar>",
                   uiIndex, szVarName);
            return nullptr;
        }
        // Any section other than the one being made is looked up through the parent node, as the
        // new node's values are still only in the worker's record.
        CNodeRuntimeInfo* pFound = m_ctx.pNode->FindNodeBySection(szSection);
        if (pFound == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, VarName(%s), can't find matched "
                   "node<CSiteRuntimeInfo::GetParentAnyNodeInfoVar>",
                   uiIndex, szVarName);
            return nullptr;
        }
        return InfoOf(pFound, uiIndex, szVarName, szInfoName, "GetParentAnyNodeInfoVar");
    }
    // Asks about the parent's page, so it is the parent's config that is judged and not
    // pConfigInfo.
    bool ParentPageIsUTF8() override {
        return m_ctx.pNode != nullptr && PagesMatchedAsUTF8(m_ctx.pNode->GetConfigInfo());
    }
    int DecodeSongURL(const char* szPageText, std::string& strOut) override {
        CSiteConfigInfo* pSite = m_ctx.pConfigInfo ? m_ctx.pConfigInfo->GetSite() : nullptr;
        if (pSite == nullptr) return -1;
        CParsingWorkerContext* pWorker = m_ctx.pWorkerContext;
        if (pWorker == nullptr) return pSite->DecodeQuendalSongURL(szPageText, strOut, nullptr);
        // The worker leaves the text in m_strDecodedSongURL, which is copied out whatever the
        // result. Callers must go by the return value, not by whether strOut is filled.
        const int nResult = pWorker->DecodeSongURL(pSite, szPageText);
        strOut = pWorker->m_strDecodedSongURL;
        return nResult;
    }

private:
    // Turns the name into an index through the node's own config, then loads the node's record and
    // picks the value. The callers have already checked that the worker context is not null.
    const char* InfoOf(CNodeRuntimeInfo* pNode, uint32_t uiIndex, const char* szVarName,
                       const char* szInfoName, const char* szTag) {
        CNodeConfigInfo* pConfig = pNode->GetConfigInfo();
        int nIndex = pConfig ? pConfig->GetInfoVarIndex(szInfoName) : -1;
        if (nIndex < 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, VarName(%s), can't get InfoVarIndex<CSiteRuntimeInfo::%s>",
                   uiIndex, szVarName, szTag);
            return nullptr;
        }
        // Loaded into the second buffer because m_stNodeInfo holds the record still being built;
        // reading another node into that one would overwrite the values computed so far.
        stNodeRuntimeInfo_t& rec = m_ctx.pWorkerContext->m_stOtherNodeInfo;
        if (pNode->GetNodeInfo(&rec) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, VarName(%s), can't get node run time "
                   "info<CSiteRuntimeInfo::%s>",
                   uiIndex, szVarName, szTag);
            return nullptr;
        }
        return InfoOfRecord(rec, nIndex, uiIndex, szVarName, szTag);
    }
    const char* InfoOfRecord(const stNodeRuntimeInfo_t& rec, int nIndex, uint32_t uiIndex,
                             const char* szVarName, const char* szTag) {
        // Both bounds are needed: uiInfoNum comes from the record and may be larger than the array
        // in a damaged store, while an index inside the array may still be past the values filled
        // in. Callers have refused negative indexes, so the cast keeps the value.
        if (nIndex >= static_cast<int>(SG_NODE_INFO_NUM) ||
            static_cast<uint32_t>(nIndex) >= rec.uiInfoNum) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) uiIndex %u, VarName(%s), iInfoVarIndex(%u) big than uiInfoNum(%u) "
                   "<CSiteRuntimeInfo::%s>",
                   uiIndex, szVarName, static_cast<uint32_t>(nIndex), rec.uiInfoNum, szTag);
            return nullptr;
        }
        m_strValue = FieldText(rec.InfoValue[nIndex], sizeof(rec.InfoValue[nIndex]));
        return m_strValue.c_str();
    }

    // Held by reference, so the context must outlive this object; the callers below build it on
    // the stack for a single evaluation.
    const CalcVarValueContext& m_ctx;
    std::string m_strValue;
};

// Gathers what one evaluation may read. The scope borrows its pointers, pAccess among them, so the
// access object must stay alive until the evaluation returns. Without a worker context the page
// fields keep their defaults.
stVarScope_t MakeScope(const CalcVarValueContext& ctx, IVarNodeAccess* pAccess) {
    stVarScope_t scope;
    scope.pAccess = pAccess;
    scope.pszInputVar = ctx.pszInputVar;
    scope.pRegexMatchResult = ctx.pRegexMatchResult;
    scope.pNextPageRegexMatchResult = ctx.pNextPageRegexMatchResult;
    if (CParsingWorkerContext* w = ctx.pWorkerContext) {
        scope.pszPageText = w->m_pszCurPageText;
        // A recorded length of 0 means it has to be measured: no text gives 0, a non-zero length
        // is taken as it is, and otherwise strlen counts up to the terminator.
        scope.uiPageTextLen = w->m_pszCurPageText == nullptr ? 0
                              : w->m_uiCurPageTextLen != 0   ? w->m_uiCurPageTextLen
                                                             : std::strlen(w->m_pszCurPageText);
        scope.pszPageURL = w->m_pCurPage ? w->m_pCurPage->GetURL() : nullptr;
    }
    return scope;
}

}  // namespace

int CSiteRuntimeInfo::CalcVarValue(const char* pszFormat, const char* pszVarList,
                                   CalcVarValueContext* pContext, char* pOut, uint32_t uiOutSize) {
    if (pOut == nullptr || uiOutSize == 0) return -1;
    // Emptied before the context is checked, so a caller whose context is refused finds an empty
    // string and not old bytes.
    pOut[0] = '\0';
    if (pContext == nullptr || pContext->pWorkerContext == nullptr) return -1;
    CContextVarAccess access(*pContext);
    return pContext->pWorkerContext->m_VarEvaluator.CalcVarValue(
        pszFormat, pszVarList, MakeScope(*pContext, &access), pOut, uiOutSize);
}

// A condition that cannot be judged for lack of a text, context or worker counts as not met.
bool CSiteRuntimeInfo::JudgeCondition(const char* pszCondition, CalcVarValueContext* pContext) {
    if (pszCondition == nullptr || pContext == nullptr || pContext->pWorkerContext == nullptr)
        return false;
    CContextVarAccess access(*pContext);
    return pContext->pWorkerContext->m_VarEvaluator.JudgeCondition(pszCondition,
                                                                   MakeScope(*pContext, &access));
}

namespace {

// Calls fn for every piece of a comma-separated text; an empty piece before a
// comma is handed on as such, a trailing comma ends the text.
template <class Fn>
bool ForEachCondition(const std::string& strText, Fn fn) {
    // Stops at the first piece fn refuses. For "a,,b," pos goes 0, 2, 3, 5 and fn gets "a", "" and
    // "b"; at 5 the text is used up, so the last comma adds no piece. An empty text calls fn not
    // once and returns true.
    for (size_t pos = 0; pos < strText.size();) {
        size_t comma = strText.find(',', pos);
        if (comma == std::string::npos) comma = strText.size();
        if (!fn(strText.substr(pos, comma - pos))) return false;
        pos = comma + 1;
    }
    return true;
}

}  // namespace

// Returns 0 to keep the item and -1 to drop it. All conditions must hold, and a rule without a
// filter keeps everything.
int CSiteRuntimeInfo::CheckFilterCondition(CalcVarValueContext* pContext) {
    if (pContext == nullptr || pContext->pConfigInfo == nullptr) return -1;
    const std::string& strFilter = pContext->pConfigInfo->GetFilterCondition();
    if (strFilter.empty()) return 0;
    bool bKept = ForEachCondition(strFilter, [&](const std::string& strCondition) {
        // An empty piece fails the filter: ",a" drops every item, while "a," is judged on "a"
        // alone because the trailing comma yields no piece.
        return !strCondition.empty() && JudgeCondition(strCondition.c_str(), pContext);
    });
    return bKept ? 0 : -1;
}

// Returns 0 for a key not seen before, or when the rule names no unique variable, and -1 for a
// repeat or a key that cannot be made. A successful check also records the key, so asking twice
// about the same item gives 0 and then -1.
int CSiteRuntimeInfo::CheckUniqueVar(CalcVarValueContext* pContext) {
    if (pContext == nullptr || pContext->pConfigInfo == nullptr ||
        pContext->pWorkerContext == nullptr)
        return -1;
    CNodeConfigInfo* pConfig = pContext->pConfigInfo;
    if (pConfig->GetUniqueVar().empty()) return 0;
    char* pKey = pContext->pWorkerContext->m_VarEvaluator.GetKeyBuffer();
    // A format cleared at load (a bad UniqueVar) cannot make a key.
    if (pConfig->GetUniqueKeyFormat().empty() ||
        CalcVarValue(pConfig->GetUniqueKeyFormat().c_str(), pConfig->GetUniqueVar().c_str(),
                     pContext, pKey, CVarEvaluator::UNIQUE_KEY_BUF_SIZE) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't calc unique index value for %s<CSiteRuntimeInfo::CheckUniqueVar>",
               pConfig->GetUniqueVar().c_str());
        return -1;
    }
    // The set of keys seen belongs to the parent's temporary object for this config, which must
    // therefore exist before the first check. Keys are compared within that object only.
    CChildNodeExpandTmpObj* pTmp =
        pContext->pNode ? pContext->pNode->FindChildNodeExpandTmpObj(pConfig) : nullptr;
    if (pTmp == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't get child node temp object<CSiteRuntimeInfo::CheckUniqueVar>");
        return -1;
    }
    try {
        // second is false when the key was already in the set. Running out of memory ends in -1
        // too, so the item is then dropped like a repeat.
        return pTmp->m_UniqueKeySet.insert(pKey).second ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Returns the index of the first rule that matches, or -1, so the order of the rules decides when
// several would fit. The rules come from the ancestor's config, but their conditions are judged in
// the context of the current node.
int CSiteRuntimeInfo::MatchMetaInfoRule(CalcVarValueContext* pContext) {
    if (pContext == nullptr || pContext->pConfigInfo == nullptr ||
        !pContext->pConfigInfo->GetCheckMetaInfoRule())
        return -1;
    const CNodeConfigInfo* pMetaInfo = pContext->pConfigInfo->GetMetaInfoAncestor();
    if (pMetaInfo == nullptr) return -1;
    uint32_t uiRules = pMetaInfo->GetMetaInfoRuleNum();
    if (uiRules > SG_MAX_META_INFO_RULE_NUM) uiRules = SG_MAX_META_INFO_RULE_NUM;
    for (uint32_t i = 0; i < uiRules; ++i) {
        const std::string& strRule = pMetaInfo->GetMetaInfoRule(i);
        // Matches without judging anything, so rules after a "*" are not reached.
        if (strRule == "*") return static_cast<int>(i);
        uint32_t uiConditions = 0;
        bool bAll = ForEachCondition(strRule, [&](const std::string& strCondition) {
            // Unlike in CheckFilterCondition, empty pieces are passed over here: "a,,b" matches
            // when a and b both hold.
            if (strCondition.empty()) return true;
            ++uiConditions;
            return JudgeCondition(strCondition.c_str(), pContext);
        });
        // The count keeps a rule without a real condition from matching: for "" or "," bAll is
        // true, but uiConditions is still 0.
        if (bAll && uiConditions > 0) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace siftery
