#pragma once
// The parsing worker's working storage, made once per worker thread and
// reused by every event: the record buffers, the variable language's slots
// and buffers, the regex contexts of the page expansion, the meta-refresh
// expression and the whole-page conversion buffer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "CParsingEvent.h"
#include "CRegexpContext.h"
#include "CRegexpObj.h"
#include "CRegexpWorkBudget.h"
#include "CVarEvaluator.h"
#include "stNodeRuntimeInfo.h"

class CSiteConfigInfo;

namespace siftery {

struct stChechHealthParam_t;

// Group 1 is the target URL of an HTML meta refresh.
inline constexpr const char* kMetaRefreshRegex =
    "<meta[\\s]*http-equiv[\\s]*=[\\s]*\"Refresh\"[^u]*url[\\s]*=[\\s]*(\\S*)\">";

class CParsingWorkerContext {
public:
    // Children one page may make, whatever the kinds' Regions say. The sites'
    // category and song-list pages make a few hundred; each child costs four
    // store blocks (16 KiB) and an event to the program, so a page of repeated
    // matches would otherwise fill the store (and its 4 GiB of offsets) alone.
    static constexpr uint32_t kMaxNodesPerPage = 5000;

    // Compiles the meta-refresh expression and proves it compiled. 0 or -1 (logged).
    int Init();
    // The song URL of the page `szPage` of `pSite`, decoded on the first call
    // for that page (a scan of it drawing on its regex work) and kept in
    // m_strDecodedSongURL. 0, or -1 when it cannot be decoded.
    int DecodeSongURL(CSiteConfigInfo* pSite, const char* szPage);

    // The bound on one page's children (fuzzing lowers it to reach it).
    uint32_t m_uiMaxNodesPerPage = kMaxNodesPerPage;
    // Pages one expansion may be answered with (its first, next pages and
    // meta-refresh targets). The sites' multi-page categories have a few
    // pages, and the longest song lists of real sites a few dozen; a thousand
    // pages of twenty songs is a category of 20,000, past what the site's
    // store takes. A chain of next links that never ends (a query that grows
    // with every page) would otherwise keep the only parsing worker and the
    // site busy until the program closes.
    static constexpr uint32_t kMaxPagesPerExpansion = 1000;
    // The bound on one expansion's pages (tests and fuzzing lower it).
    uint32_t m_uiMaxPagesPerExpansion = kMaxPagesPerExpansion;
    // Regex work one page may cost: every scan of it (charset test, the
    // site's filters, the kinds' expressions, next page, meta refresh, song
    // URL decoding) draws on it. A match's work is bounded by its context's
    // limit, but a page of matches that each scan to the page's end costs the
    // square of its length: hours for megabytes, with the only parsing worker.
    // A list page of 300 songs costs under a hundredth of it; a second or so
    // of the worker's time spends it.
    static constexpr int64_t kPageWork = 50000000;

    // The bound on one page's regex work (tests and fuzzing lower it), and
    // what is left of it for the page being parsed.
    int64_t m_llPageWork = kPageWork;
    CRegexpWorkBudget m_PageWork;

    // The node being made, or the node whose record is read.
    stNodeRuntimeInfo_t m_stNodeInfo = {};
    // Records of other nodes read by variables.
    stNodeRuntimeInfo_t m_stOtherNodeInfo = {};
    // Node expressions' matches.
    CRegexpContext m_RegexContext;
    // The variable language: value slots, word lists, key and URL buffers.
    CVarEvaluator m_VarEvaluator;
    // Starts children's automatic actions.
    CParsingEvent m_stSpareEvent = {};
    CRegexpObj m_MetaRefreshRegexObj;
    CRegexpContext m_MetaRefreshContext;
    // Set while a PageReady event is handled: the page request, and the text
    // the expressions and variables read (the body, or its GBK conversion,
    // after filtering), with its length.
    stChechHealthParam_t* m_pCurPage = nullptr;
    const char* m_pszCurPageText = nullptr;
    size_t m_uiCurPageTextLen = 0;
    // The page converted from UTF-8 to GBK, when its site unifies charsets.
    std::string m_strPageGBK;
    // The song URL decoded from the page being parsed, with its result: every
    // match of a song list asks for it, and it depends only on the page and
    // its site, so the page is scanned for it once.
    const char* m_pszDecodedPage = nullptr;
    const void* m_pDecodedSite = nullptr;
    int m_nDecodedResult = -1;
    std::string m_strDecodedSongURL;

    void ClearCurPage() {
        m_pCurPage = nullptr;
        m_pszCurPageText = nullptr;
        m_uiCurPageTextLen = 0;
        m_PageWork.Reset(m_llPageWork);
        m_pszDecodedPage = nullptr;
        m_pDecodedSite = nullptr;
    }
};

}  // namespace siftery
