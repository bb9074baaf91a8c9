// Page expansion of a runtime node: one fetched guide page into child nodes.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "CNodeRuntimeInfo.h"
#include "CParsingWorkerContext.h"
#include "CSiteConfigInfo.h"
#include "CSiteRuntimeInfo.h"
#include "ChechHealthParam.h"
#include "IRuntimeTreeOwner.h"
#include "log/CLogger.h"
#include "platform/CodePage.h"
#include "text/StringUtility.h"

namespace siftery {

namespace {

// With a limit of 5, a chain of meta-refresh pages is followed five times and the sixth redirect
// is refused; a page that matches sets the count back to 0. The piece size is the number of bytes
// of page text in one log line.
enum : uint32_t { SG_MAX_REDIRECT_COUNT = 5, SG_EXCEPTION_PAGE_PIECE = 2048 };

// Region "n" (stored as -1) is no limit.
uint32_t RegionOf(const CNodeConfigInfo* pConfig) {
    int32_t n = pConfig->GetRegion();
    // A negative region becomes 4294967295, so the comparisons with m_uiMatchCount need no special
    // case for it. Region 0 stays 0 and lets no regex match become a node.
    return n < 0 ? UINT32_MAX : static_cast<uint32_t>(n);
}

CRegexpObj* ExpressionFor(CSiteConfigInfo* pSite, const CNodeConfigInfo* pConfig,
                          const std::string& strText) {
    // The kind passed in is that of the page, not of the child whose expression is looked up,
    // because the encoding belongs to the text being scanned. The page's charset must therefore be
    // settled before this is called. Callers treat a null expression as a failure of the page.
    return PagesMatchedAsUTF8(pConfig) ? pSite->GetUTF8RegexpObj(strText.c_str())
                                       : pSite->GetGBKRegexpObj(strText.c_str());
}

void LogExceptionPage(const char* szText, size_t nLen) {
    // Leaving early spares the copying when the level is off. Otherwise the page goes out in
    // numbered pieces: 5000 bytes give Content0 and Content1 of 2048 bytes and Content2 of 904.
    // The cut is by bytes and may split a character.
    if (!CLogger::Instance()->NeedLog(LOG_LEVEL_STA)) return;
    KH_LOG(LOG_LEVEL_STA, "(PM) Exception page content is <CNodeRuntimeInfo::ProcessExpanding>:\n");
    std::string strPiece;
    for (size_t i = 0, n = 0; i < nLen; i += SG_EXCEPTION_PAGE_PIECE, ++n) {
        strPiece.assign(szText + i, std::min<size_t>(SG_EXCEPTION_PAGE_PIECE, nLen - i));
        KH_LOG(LOG_LEVEL_STA, "(PM) Content%u=%s\n", static_cast<uint32_t>(n), strPiece.c_str());
    }
}

// One more child of the page, or a log line and false when the page has made
// all it may: the expansion then stops and fails, its children kept.
bool MayMakeNode(uint32_t& uiMade, const stChechHealthParam_t* pPage,
                 const CParsingWorkerContext* pWorkerContext) {
    // One counter serves all child configurations of the page and is raised before the node is
    // made. With a bound of 3, the fourth request is refused, whichever kind asks for it.
    if (uiMade < pWorkerContext->m_uiMaxNodesPerPage) {
        ++uiMade;
        return true;
    }
    KH_LOG(LOG_LEVEL_ERR,
           "(PM) the page %s makes more than %u nodes, the expansion fails "
           "<CNodeRuntimeInfo::ProcessExpanding>",
           pPage->GetURL(), pWorkerContext->m_uiMaxNodesPerPage);
    return false;
}

// A scan the regex engine cut off has not seen the whole page: what it found
// would be taken for all there is, so the page's expansion fails instead.
int ScanGaveUp(const char* szScan, const stChechHealthParam_t* pPage,
               const CParsingWorkerContext* pWorkerContext) {
    // Spent() tells a page whose whole step budget is gone from a single scan that gave up while
    // budget remained. Both fail alike and differ only in the log line.
    if (pWorkerContext->m_PageWork.Spent())
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s used up the regex work of the page %s (%lld steps), the expansion "
               "fails <CNodeRuntimeInfo::ProcessExpanding>",
               szScan, pPage->GetURL(), static_cast<long long>(pWorkerContext->m_llPageWork));
    else
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s gave up on the page %s, the expansion fails "
               "<CNodeRuntimeInfo::ProcessExpanding>",
               szScan, pPage->GetURL());
    return -1;
}

int RegexGaveUp(const std::string& strRegex, const stChechHealthParam_t* pPage,
                const CParsingWorkerContext* pWorkerContext) {
    return ScanGaveUp(("regex " + strRegex).c_str(), pPage, pWorkerContext);
}

// The next match of a scan, found with the site lock let go: the scan reads
// only the page and the expression.
CRegexpMatchResult MatchWithoutSiteLock(IRuntimeTreeOwner* pOwner,
                                        CParsingWorkerContext* pWorkerContext,
                                        const CRegexpObj& regex, CRegexpContext* pContext) {
    // The pause ends after the result has been built, so the caller has the lock again when it
    // looks at the match. State guarded by the lock may have changed between the call and its
    // return.
    CSiteLockPause pause(pOwner);
    return pWorkerContext->m_PageWork.Match(regex, pContext);
}

bool MentionsSongURLDecoding(const std::string& strText) {
    static const char kName[] = "DecodeQuendalSURL";
    // This is a plain search of the text, ignoring case, so a mention that is never evaluated also
    // counts. That costs one early decoding and changes no result. The subtraction leaves out the
    // terminating zero.
    return MemSearchNoCase(strText.data(), static_cast<int>(strText.size()), kName,
                           static_cast<int>(sizeof(kName) - 1)) != nullptr;
}

// True when a kind's variables may decode the page's song URL, a scan of
// the whole page.
bool KindDecodesSongURL(const CNodeConfigInfo* pKind) {
    // The list has to cover each expression that can be evaluated for a child of the page. A field
    // missing here would still be decoded, but by the first match that asks for it, with the site
    // lock held.
    if (MentionsSongURLDecoding(pKind->GetRuntimeNodeNameVar()) ||
        MentionsSongURLDecoding(pKind->GetGuideURLVar()) ||
        MentionsSongURLDecoding(pKind->GetFilterCondition()) ||
        MentionsSongURLDecoding(pKind->GetUniqueVar()) ||
        MentionsSongURLDecoding(pKind->GetNextPageURLVar()))
        return true;
    for (uint32_t i = 0; i < pKind->GetInfoNum(); ++i)
        if (MentionsSongURLDecoding(pKind->GetInfoExpression(i))) return true;
    return false;
}

}  // namespace

// Handles one answered page of an expansion, entered with the site lock held. It makes children
// from the page, then either asks for another page through ProcessGetPage, whose answer comes back
// here, or ends in FinishExpanding. The child counters, the noted pages and the page count live in
// the node and carry over from page to page. The checks that return -1 directly do not pass
// through FinishExpanding, and children made before them stay attached.
int CNodeRuntimeInfo::ProcessExpanding(stChechHealthParam_t* pPage,
                                       CParsingWorkerContext* pWorkerContext) {
    if (pPage == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pNodeGetPageContext is "
               "NULL<CNodeRuntimeInfo::ProcessExpanding>");
        return -1;
    }
    if (pWorkerContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext is "
               "NULL<CNodeRuntimeInfo::ProcessExpanding>");
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG, "(PM) nGetHeaderReturnCode = %d <CNodeRuntimeInfo::ProcessExpanding>",
           pPage->nResultCode);
    m_CurStatus = PG_NS_PROCESSING;
    // Pages reached by a meta refresh are counted here like next pages, so both use up the bound
    // on pages per expansion. The URL is the one the answer came from, already in fetched form, so
    // a later link back to it is recognised.
    ++m_uiExpansionPageNum;
    NoteExpansionPage(pPage->GetURL(), true);
    if (pPage->nResultCode != SG_PAGE_OK) {
        // A page that could not be fetched ends the expansion but keeps what is there: a third
        // page failing after two that gave children yields PARTLY, a first page failing with no
        // child yields EXPANDFAIL. The children present are still started by FinishExpanding.
        m_ExpandResultCode = m_ChildNodeList.empty() ? SG_PG_EXPANDFAIL : SG_PG_PARTLY;
        return FinishExpanding(pWorkerContext);
    }

    CNodeConfigInfo* pConfig = m_pConfigInfo;
    CSiteConfigInfo* pSite = m_pSiteRuntimeInfo->GetSiteConfigInfo();
    ACE_Message_Block* pBody = pPage->pPageBody;
    if (pConfig == nullptr || pSite == nullptr || pBody == nullptr || pBody->base() == nullptr ||
        pBody->size() == 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, BodyContent() is NULL, FinalURL=%s "
               "<CNodeRuntimeInfo::ProcessExpanding>",
               pPage->GetURL());
        return -1;
    }
    char* szText = pBody->base();
    // In ACE, size() is the capacity of the block, so the terminator goes into the last byte of
    // the buffer; the check for size 0 above keeps the index valid. The text ends at the first
    // zero byte, and nothing after it is matched.
    szText[pBody->size() - 1] = '\0';
    size_t nTextLen = std::strlen(szText);

    // The page's scans read only the page, the kinds and the site's
    // expressions: the worker lets the site lock go for them, and takes it
    // only to make each node (what the program reads).
    IRuntimeTreeOwner* pOwner = m_pSiteRuntimeInfo->GetOwnerConnector();
    // An optional lets the pause be ended in the middle of the function by reset(), while the
    // early returns below still take the lock back through its destructor.
    std::optional<CSiteLockPause> scanning(std::in_place, pOwner);
    // The budget is set once for each page and shared by all its scans: charset test, filters,
    // child expressions, meta refresh and next page. A costly early scan leaves less for the later
    // ones.
    pWorkerContext->m_PageWork.Reset(pWorkerContext->m_llPageWork);
    if (!pConfig->m_ucPageCharsetKnown) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) Need detect page charset for %s <CNodeRuntimeInfo::ProcessExpanding>",
               pConfig->GetSectionNameText().c_str());
        // The answer is kept for the kind's later pages: one cut off is no answer.
        bool bCutOff = false;
        const bool bUTF8 = pSite->CheckIfPageIsUTF8(szText, &pWorkerContext->m_PageWork, &bCutOff);
        if (bCutOff) return ScanGaveUp("the charset test", pPage, pWorkerContext);
        pConfig->m_bPageCharsetIsUTF8 = bUTF8 ? 1 : 0;
        pConfig->m_ucPageCharsetKnown = 1;
        KH_LOG(LOG_LEVEL_STA,
               "(PM) m_pConfigInfo->m_bPageCharsetIsUTF8 = %d <CNodeRuntimeInfo::ProcessExpanding>",
               static_cast<int>(pConfig->m_bPageCharsetIsUTF8));
    }
    // Every UTF-8 page of a unifying site is converted, whole: the kind's
    // expressions are then matched in their GBK form on all its pages.
    if (pConfig->m_bPageCharsetIsUTF8 && pSite->GetUnifiedPageCharset()) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) Try to transfer whole page body content to GBK "
               "charset<CNodeRuntimeInfo::ProcessExpanding>");
        try {
            pWorkerContext->m_strPageGBK = kitholm::Utf8ToGbk(std::string_view(szText, nTextLen));
        } catch (const std::bad_alloc&) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) allocate memory for GBK charset buffer failed, pPageBody->size()=%u "
                   "<CNodeRuntimeInfo::ProcessExpanding>",
                   static_cast<uint32_t>(pBody->size()));
            return -1;
        }
        // From here on the text is the converted copy in the worker, and match offsets refer to
        // it, not to the page body. The length is taken again because conversion changes it: a
        // Chinese character commonly has three bytes in UTF-8 and two in GBK.
        szText = pWorkerContext->m_strPageGBK.data();
        nTextLen = std::strlen(szText);
    }
    // A page the site's filters have not wholly seen may hold what they remove.
    if (pSite->FilterHTMLContentByRegex(szText, &pWorkerContext->m_PageWork) != 0)
        return ScanGaveUp("the site's page filters", pPage, pWorkerContext);
    // The worker only borrows this pointer, which leads into the page body or the converted copy.
    // Asking for another page frees the answered one, so both places that do so call ClearCurPage
    // first.
    pWorkerContext->m_pszCurPageText = szText;
    pWorkerContext->m_uiCurPageTextLen = nTextLen;
    // The song URL that kinds' variables decode costs a scan of the page:
    // made here rather than under the lock by the first match that asks for it.
    if (!pSite->GetDecodeQuendalSURLRegex().empty()) {
        for (uint32_t i = 0; i < pConfig->GetChildCount(); ++i) {
            const CNodeConfigInfo* pChild = pConfig->GetChild(i);
            if (pChild == nullptr || !KindDecodesSongURL(pChild)) continue;
            // One decoding is enough, since it depends on the page and not on the kind, so the
            // loop stops at the first kind that mentions it.
            pWorkerContext->DecodeSongURL(pSite, szText);
            break;
        }
    }
    // The lock is needed again because the loop below adds nodes to the tree. Later scans each let
    // it go for a single match only.
    scanning.reset();

    // This points into m_pszInputVar, or is null when that is empty. It must not be used after
    // FinishExpanding, which drops the input variable with the other expansion objects.
    const char* pszInputVar = GetInputVar();
    bool bHasRegexChild = false;
    bool bPageMatched = false;
    uint32_t uiPageNodes = 0;
    const uint32_t uiChildConfigs = pConfig->GetChildCount();
    for (uint32_t i = 0; i < uiChildConfigs; ++i) {
        CNodeConfigInfo* pChild = pConfig->GetChild(i);
        if (pChild == nullptr) continue;
        // The same object comes back on later pages of the expansion, so its match count, and with
        // it the region limit, spans the pages and does not start again on each.
        CChildNodeExpandTmpObj* pTmp = GetChildNodeExpandTmpObj(pChild);
        if (pTmp == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't build temp object for %s<CNodeRuntimeInfo::ProcessExpanding>",
                   pChild->GetSectionNameText().c_str());
            return -1;
        }
        const std::string& strRegex = pChild->GetRegEx();
        if (strRegex.empty()) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(PM) Begin expanding child node for %s without regex "
                   "<CNodeRuntimeInfo::ProcessExpanding>",
                   pChild->GetSectionNameText().c_str());
            // A kind without an expression gives one node for each page, whatever the text says.
            // Neither its region nor its filter or unique key is consulted here.
            if (!MayMakeNode(uiPageNodes, pPage, pWorkerContext)) return -1;
            // Raised before the node is made, so anything that reads the counters during creation
            // finds 1 for the first node, not 0.
            ++pTmp->m_uiPageCount;
            ++pTmp->m_uiMatchCount;
            if (m_pSiteRuntimeInfo->CreateNodeRuntimeInstance(this, pChild, pszInputVar, nullptr,
                                                              pWorkerContext) == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) can't create run time node<CNodeRuntimeInfo::ProcessExpanding>");
                return -1;
            }
            continue;
        }
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Begin expanding child node for %s with regex "
               "<CNodeRuntimeInfo::ProcessExpanding>",
               pChild->GetSectionNameText().c_str());
        bHasRegexChild = true;
        CRegexpObj* pRegex = ExpressionFor(pSite, pConfig, strRegex);
        if (pRegex == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) can't get regexp by %s<CNodeRuntimeInfo::ProcessExpanding>",
                   strRegex.c_str());
            return -1;
        }
        CRegexpContext* pContext = &pWorkerContext->m_RegexContext;
        if (pRegex->BeginScan(szText, -1, pContext) == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't get regex context by %s<CNodeRuntimeInfo::ProcessExpanding>",
                   strRegex.c_str());
            return -1;
        }
        const uint32_t uiRegion = RegionOf(pChild);
        // What earlier pages made is taken off the region: with region 10 and 7 nodes made, this
        // page may add 3. The middle case keeps the unsigned subtraction from wrapping once the
        // region is used up.
        uint32_t uiLeft = uiRegion == UINT32_MAX             ? UINT32_MAX
                          : pTmp->m_uiMatchCount >= uiRegion ? 0
                                                             : uiRegion - pTmp->m_uiMatchCount;
        KH_LOG(
            LOG_LEVEL_MSG,
            "(PM) Expanding child node with max region = %u <CNodeRuntimeInfo::ProcessExpanding>",
            uiLeft);
        // The first match is looked for even when nothing is left of the region, because it also
        // tells whether the page has the expected form.
        CRegexpMatchResult match = MatchWithoutSiteLock(pOwner, pWorkerContext, *pRegex, pContext);
        if (match.Found()) {
            // A raw match is enough here, before filter and unique key. A page whose matches are
            // all turned away still counts as recognised and is not taken for a redirect or an
            // exception.
            ++pTmp->m_uiPageCount;
            bPageMatched = true;
        }
        uint32_t uiMatched = 0, uiFiltered = 0, uiDuplicated = 0;
        while (match.Found() && uiLeft != 0) {
            ++uiMatched;
            CalcVarValueContext ctx = {this, pChild, pszInputVar, &match, nullptr, pWorkerContext};
            // Matches turned away do not use up the region, and a filtered one never reaches the
            // unique check. With region 2 and matches A (filtered), B, B again (duplicate) and C,
            // the nodes made are B and C.
            if (m_pSiteRuntimeInfo->CheckFilterCondition(&ctx) != 0) {
                ++uiFiltered;
            } else if (m_pSiteRuntimeInfo->CheckUniqueVar(&ctx) != 0) {
                ++uiDuplicated;
            } else {
                if (!MayMakeNode(uiPageNodes, pPage, pWorkerContext)) return -1;
                ++pTmp->m_uiMatchCount;
                if (uiLeft != UINT32_MAX) --uiLeft;
                if (m_pSiteRuntimeInfo->CreateNodeRuntimeInstance(this, pChild, pszInputVar, &match,
                                                                  pWorkerContext) == nullptr) {
                    KH_LOG(LOG_LEVEL_ERR,
                           "(PM) can't create run time node for "
                           "%s<CNodeRuntimeInfo::ProcessExpanding>",
                           strRegex.c_str());
                    return -1;
                }
            }
            match = MatchWithoutSiteLock(pOwner, pWorkerContext, *pRegex, pContext);
        }
        // A scan that was cut off ends the loop just like one that found its last match, so only
        // this test tells them apart. Nodes already made from the page stay.
        if (pContext->LimitReached()) return RegexGaveUp(strRegex, pPage, pWorkerContext);
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) uiMatchedCount=%u uiFilterCount=%u uiUniqueFilterCount=%u , "
               "pChildNodeExpandTmpObj->m_uiMatchCount=%u <CNodeRuntimeInfo::ProcessExpanding>",
               uiMatched, uiFiltered, uiDuplicated, pTmp->m_uiMatchCount);
    }

    // The count is kept in the configuration, so it runs across the nodes that share it, and one
    // matched page starts it again from 0.
    if (bPageMatched) pConfig->m_uiRegexExceptionCount = 0;
    if (!bHasRegexChild || bPageMatched) {
        // Either the page matched, which ends a chain of redirects, or no child has an expression,
        // so a missing match says nothing about the page.
        m_uiRedirectCount = 0;
    } else {
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Try to detect if it is a HTML redirected "
               "page<CNodeRuntimeInfo::ProcessExpanding>");
        CRegexpContext* pContext = &pWorkerContext->m_MetaRefreshContext;
        if (pWorkerContext->m_MetaRefreshRegexObj.BeginScan(szText, -1, pContext) == nullptr) {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(PM) can't get HTML redirect regex context <CNodeRuntimeInfo::ProcessExpanding>");
            return -1;
        }
        CRegexpMatchResult match = MatchWithoutSiteLock(
            pOwner, pWorkerContext, pWorkerContext->m_MetaRefreshRegexObj, pContext);
        if (pContext->LimitReached())
            return ScanGaveUp("the meta-refresh test", pPage, pWorkerContext);
        if (match.Found() && match.HighestGroup() >= 1) {
            // The offsets count from the start of szText, so 40 and 65 give a target of 25 bytes.
            // A negative offset means that the group took no part in the match.
            int32_t nBegin = match.GroupBegin(1), nEnd = match.GroupEnd(1);
            if (nBegin < 0 || nEnd < 0) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) HTML redirect regex match, but the group is not valid "
                       "<CNodeRuntimeInfo::ProcessExpanding>");
            } else {
                // Copied: asking for the target frees the answered page.
                std::string strURL(szText + nBegin, static_cast<size_t>(nEnd - nBegin));
                if (m_uiRedirectCount < SG_MAX_REDIRECT_COUNT) {
                    KH_LOG(LOG_LEVEL_STA,
                           "(PM) Finded a HTML redirected page, redirected URL is "
                           "%s<CNodeRuntimeInfo::ProcessExpanding>",
                           strURL.c_str());
                    ++m_uiRedirectCount;
                    // The result is ignored on purpose of the flow: a redirect to a page already
                    // noted is still followed, and the redirect count alone bounds such a loop.
                    // Noting the target keeps a next-page link from fetching it again.
                    NoteExpansionPage(strURL.c_str(), false);
                    // The target may use another charset than this page, so the test is made
                    // afresh on the next page of this kind.
                    pConfig->m_ucPageCharsetKnown = 0;
                    pWorkerContext->ClearCurPage();
                    return ProcessGetPage(strURL.c_str(), 0, pWorkerContext);
                }
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) Finded a HTML redirected page, exceed the max redirect count %u, "
                       "redirected URL is %s<CNodeRuntimeInfo::ProcessExpanding>",
                       static_cast<uint32_t>(SG_MAX_REDIRECT_COUNT), strURL.c_str());
            }
        }
        // Only a node without children treats the unmatched page as an exception. With children
        // from earlier pages, or from a kind without an expression, the page is accepted and the
        // search for a next page goes on.
        if (m_ChildNodeList.empty()) {
            ++pConfig->m_uiRegexExceptionCount;
            LogExceptionPage(szText, nTextLen);
            // The alarm is raised at the limit and again on each further exception until a page
            // matches: with a limit of 3, on the third, the fourth and so on.
            if (pConfig->GetAlarmRegexException() &&
                static_cast<int64_t>(pConfig->m_uiRegexExceptionCount) >=
                    pConfig->GetRegexExceptionLimitTime()) {
                if (IRuntimeTreeOwner* pOwner = m_pSiteRuntimeInfo->GetOwnerConnector())
                    pOwner->OnSGSiteRegexExceptionAlarm();
            }
            return -1;
        }
    }

    // This is a second loop because the first next page found leaves the function, so the children
    // of all kinds must have been made from this page by then. Kinds are asked in configuration
    // order, and the page fetched is matched against all of them again.
    for (uint32_t i = 0; i < uiChildConfigs; ++i) {
        CNodeConfigInfo* pChild = pConfig->GetChild(i);
        if (pChild == nullptr) continue;
        CChildNodeExpandTmpObj* pTmp = GetChildNodeExpandTmpObj(pChild);
        if (pTmp == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't build temp object for %s<CNodeRuntimeInfo::ProcessExpanding>",
                   pChild->GetSectionNameText().c_str());
            return -1;
        }
        const std::string& strNextRegex = pChild->GetNextPageRegEx();
        // A kind that has reached its region asks for no more pages: with region 50 and 50 nodes
        // made, its next-page link is not even looked for.
        if (strNextRegex.empty() || pTmp->m_uiMatchCount >= RegionOf(pChild)) continue;
        CRegexpObj* pRegex = ExpressionFor(pSite, pConfig, strNextRegex);
        if (pRegex == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) can't get regexp by %s<CNodeRuntimeInfo::ProcessExpanding>",
                   strNextRegex.c_str());
            return -1;
        }
        CRegexpContext* pContext = &pWorkerContext->m_RegexContext;
        if (pRegex->BeginScan(szText, -1, pContext) == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't get regex context by %s<CNodeRuntimeInfo::ProcessExpanding>",
                   strNextRegex.c_str());
            return -1;
        }
        CRegexpMatchResult match = MatchWithoutSiteLock(pOwner, pWorkerContext, *pRegex, pContext);
        // Without this test, a scan cut short would look like a last page, and the node would be
        // marked fully expanded.
        if (pContext->LimitReached()) return RegexGaveUp(strNextRegex, pPage, pWorkerContext);
        if (match.Found()) {
            // The URL is built in a local buffer, so it does not depend on the page text, which is
            // given up before the request is made.
            char szURL[SG_NODE_TEXT_MAX_LEN + 1];
            CalcVarValueContext ctx = {this, pChild, pszInputVar, nullptr, &match, pWorkerContext};
            if (m_pSiteRuntimeInfo->CalcVarValue(pChild->GetNextPageURL().c_str(),
                                                 pChild->GetNextPageURLVar().c_str(), &ctx, szURL,
                                                 sizeof(szURL)) == 0 &&
                szURL[0] != '\0') {
                KH_LOG(LOG_LEVEL_MSG,
                       "(PM) Find a next page URL=%s <CNodeRuntimeInfo::ProcessExpanding>", szURL);
                // A last page that names itself (or an earlier page) as the
                // next one ends the chain: fetched again it would do so for ever.
                if (!NoteExpansionPage(szURL, false)) {
                    // The loop carries on from here, so a later kind can still name a page that
                    // has not been fetched.
                    KH_LOG(LOG_LEVEL_STA,
                           "(PM) the next page %s was fetched already by this expansion, it is "
                           "not fetched again <CNodeRuntimeInfo::ProcessExpanding>",
                           szURL);
                } else if (m_uiExpansionPageNum >= pWorkerContext->m_uiMaxPagesPerExpansion) {
                    // The current page is already in the count and its children are made. With a
                    // bound of 20, the twentieth page is still used and only the one after it is
                    // refused.
                    KH_LOG(LOG_LEVEL_ERR,
                           "(PM) the expansion has fetched %u pages, its bound: the next page %s "
                           "is not fetched and the node ends partly expanded "
                           "<CNodeRuntimeInfo::ProcessExpanding>",
                           m_uiExpansionPageNum, szURL);
                    m_ExpandResultCode = SG_PG_PARTLY;
                    return FinishExpanding(pWorkerContext);
                } else {
                    pWorkerContext->ClearCurPage();
                    return ProcessGetPage(szURL, 0, pWorkerContext);
                }
            }
        }
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) There has no more next page URL <CNodeRuntimeInfo::ProcessExpanding>");
    }
    // Reached when no kind leads to another page. A page whose matches were all filtered out also
    // ends here, as expanded without children.
    m_ExpandResultCode = SG_PG_EXPANDED;
    return FinishExpanding(pWorkerContext);
}

bool CNodeRuntimeInfo::NoteExpansionPage(const char* szURL, bool bAsFetched) {
    char szFetched[SG_URL_MAX_LEN + 1];
    // Cut as a request cuts it; one the engine refuses is kept as it stands.
    const size_t nLen = strnlen(szURL, SG_URL_MAX_LEN);
    std::memcpy(szFetched, szURL, nLen);
    szFetched[nLen] = '\0';
    char szCanonical[SG_URL_MAX_LEN + 1];
    // Links and redirect targets are canonicalised so that different spellings of one address
    // share a key. If that fails, the cut text itself is the key and szCanonical is not read. URLs
    // that differ only beyond SG_URL_MAX_LEN bytes count as the same page.
    const char* szKey =
        !bAsFetched && CanonicalPageURL(szFetched, szCanonical) ? szCanonical : szFetched;
    return m_ExpansionPageSet.insert(szKey).second;
}

int CNodeRuntimeInfo::FinishExpanding(CParsingWorkerContext* pWorkerContext) {
    ReleaseExpandObjects();
    // Children from all pages of the expansion are counted together, as none is started before
    // this point. The conditions have to agree with what StartAutoActionChildren starts when told
    // to skip Manual kinds, or the countdown would not come out at zero.
    uint32_t uiEligible = 0;
    for (CNodeRuntimeInfo* pChild : m_ChildNodeList) {
        const CNodeConfigInfo* pChildConfig = pChild->m_pConfigInfo;
        if (pChildConfig != nullptr && pChildConfig->GetAutoAction() == 0 &&
            pChildConfig->GetNodeGenerateType() != SG_NGT_MANUAL)
            ++uiEligible;
    }
    // Set before the first child is started, because each child that finishes or fails to start
    // lowers it.
    m_uiChildAutoActionNum = uiEligible;
    if (uiEligible != 0 && StartAutoActionChildren(pWorkerContext, true, "ProcessExpanding") != 0) {
        m_ExpandResultCode = SG_PG_EXPANDFAIL;
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG, "(PM) m_uiChildAutoActionNum = %u<CNodeRuntimeInfo::ProcessExpanding>",
           m_uiChildAutoActionNum);
    // The local count is tested because the starts above may already have lowered the member. With
    // children started, the node finishes through their countdown, and reporting here too would
    // finish it twice.
    if (uiEligible == 0) return SendActionFinishedEvent(true);
    return 0;
}

}  // namespace siftery
