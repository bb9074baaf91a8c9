// Two tables. The first: matches per second and MB/s of the site-parsing
// regex engine, PCRE2 (interpreter and JIT), Boost.Regex and std::regex on the
// same rule shapes and pages, plus a pathological pattern every engine must
// survive, with the engine's throttle switched off. The second: the work of
// the site parser, every successive match of site-shaped rules over whole GBK
// and UTF-8 pages with the throttle counting (a hook that counts and does not
// sleep), as matches per CPU second beside PCRE2 and the pauses one pass takes.
// The third: the shapes whose work once went uncounted (a back-reference's
// bytes, a fixed repeat's), each scanned once through a page's work budget.

#include <boost/regex.hpp>

// Must come before pcre2.h: the header uses it to map the plain pcre2_ names to the functions for
// 8-bit units. The patterns are compiled without PCRE2_UTF, so GBK and UTF-8 pages alike are
// matched byte by byte.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "CRegexpObj.h"
#include "CRegexpThrottle.h"
#include "CRegexpWorkBudget.h"

namespace {

using Clock = std::chrono::steady_clock;

// One random Chinese character. GBK: a lead byte 0xB0 to 0xF7 and a trail byte 0xA1 to 0xFE, so no
// byte of it can be mistaken for a tag or a quote. UTF-8: a code point from 0x4E00 to 0x9FA4 in
// its three-byte form; 0x4E00 becomes E4 B8 80.
std::string Hanzi(std::mt19937& rng, bool bGbk) {
    std::string s;
    if (bGbk) {
        s += static_cast<char>(0xB0 + rng() % 0x48);
        s += static_cast<char>(0xA1 + rng() % 0x5E);
        return s;
    }
    uint32_t cp = 0x4E00 + rng() % 0x51A5;
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
    return s;
}

// n counts characters, not bytes: about four in five are Chinese, at two bytes in GBK and three in
// UTF-8, the rest single lower-case letters.
std::string Words(std::mt19937& rng, bool bGbk, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += rng() % 5 ? Hanzi(rng, bGbk) : std::string(1, static_cast<char>('a' + rng() % 26));
    return s;
}

// A listing page of a music site, about `nBytes` long.
std::string Page(bool bGbk, size_t nBytes) {
    // A fixed seed for each encoding, so that the same build scans the same page in every run and
    // its figures can be compared.
    std::mt19937 rng(bGbk ? 1 : 2);
    std::string s = "<html><body>\n";
    int nRow = 0;
    // The size is tested between blocks, so the page ends with a whole block and runs somewhat
    // past nBytes.
    while (s.size() < nBytes) {
        switch (rng() % 5) {
            case 0:
            case 1:
                // The upper-case tag matches the link rule only with case folding, and the line
                // break inside the row is why the lazy row rule needs a dot that matches newlines.
                s += "<li class=\"song\"><A HREF=\"/song/" + std::to_string(nRow++) + ".html\">" +
                     Words(rng, bGbk, 1 + rng() % 8) + "</a>\n <span>" + Words(rng, bGbk, 3) +
                     "</span></li>\n";
                break;
            case 2:
                s += "<tr><td class=\"n\">" + Words(rng, bGbk, 4) + "</td>\n  <TD>" +
                     Words(rng, bGbk, 2) + "</td></tr>\n";
                break;
            case 3:
                s += "<div class=\"list\">\n<p>" + Words(rng, bGbk, 20) + "</p>\n<a href=\"/more/" +
                     std::to_string(nRow) + "\">" + Words(rng, bGbk, 2) + "</a></div>\n";
                break;
            default:
                s += "<p>" + Words(rng, bGbk, 40) + " &nbsp; <b>" + Words(rng, bGbk, 3) +
                     "</b></p>\n";
                break;
        }
    }
    return s + "</body></html>\n";
}

// Runs `scan` (one full scan of the text, returning the match count, or -1
// for an engine error) until at least `dSeconds` passed.
struct Figures {
    // The count of the last scan, while the time below is the average of all scans and the error
    // flag stays set once any scan has failed.
    long lMatches = 0;
    double dSecondsPerScan = 0;
    bool bError = false;
};

Figures Measure(const std::function<long()>& scan, double dSeconds) {
    Figures f;
    int nRuns = 0;
    auto t0 = Clock::now();
    double dElapsed = 0;
    do {
        f.lMatches = scan();
        if (f.lMatches < 0) f.bError = true;
        ++nRuns;
        dElapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (dElapsed < dSeconds);
    f.dSecondsPerScan = dElapsed / nRuns;
    return f;
}

// The loop ends in the same way when the text has no more matches and when the work limit cuts the
// engine off. LimitReached tells the two apart, so that a count broken off early is returned as an
// error and not as a result.
long ScanOwn(const CRegexpObj& obj, const std::string& text) {
    CRegexpContext ctx;
    ctx.SetWorkLimit(CRegexpContext::kDefaultWorkLimit);
    obj.BeginScan(text.c_str(), -1, &ctx);
    long n = 0;
    while (obj.Match(&ctx).Found()) ++n;
    return ctx.LimitReached() ? -1 : n;
}

// Walks the text by restarting the search at the end of the last match. With bJit the caller must
// have run pcre2_jit_compile on the code with success, since pcre2_jit_match goes straight to the
// compiled machine code.
long ScanPcre(pcre2_code* pCode, pcre2_match_data* pData, const std::string& text, bool bJit) {
    long n = 0;
    PCRE2_SIZE nStart = 0;
    // The end of the text is still a valid start, as an empty match can be found there.
    while (nStart <= text.size()) {
        int rc = bJit ? pcre2_jit_match(pCode, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                        text.size(), nStart, 0, pData, nullptr)
                      : pcre2_match(pCode, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                    nStart, 0, pData, nullptr);
        // Has to be tested before the line below: "no match" is a negative code as well, but is
        // the normal end of the scan.
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return -1;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(pData);
        ++n;
        // An empty match moves the start on by one byte, or the same match would be found for
        // ever: a match from 5 to 5 continues at 6, one from 5 to 9 at 9.
        nStart = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return n;
}

// Boost gives up on an expression that grows too complex by throwing, which becomes the -1 that
// Measure expects. The iterator's constructor already runs the first search, so it has to stand
// inside the try block.
long ScanBoost(const boost::regex& re, const std::string& text) {
    try {
        long n = 0;
        boost::cregex_iterator it(text.data(), text.data() + text.size(), re), end;
        for (; it != end; ++it) ++n;
        return n;
    } catch (const std::exception&) {
        return -1;
    }
}

// Same contract as ScanBoost: an exception from the search, the first of which runs in the
// constructor, is returned as -1.
long ScanStd(const std::regex& re, const std::string& text) {
    try {
        long n = 0;
        std::cregex_iterator it(text.data(), text.data() + text.size(), re), end;
        for (; it != end; ++it) ++n;
        return n;
    } catch (const std::exception&) {
        return -1;
    }
}

struct Shape {
    const char* szName;
    const char* szPattern;     // this engine, PCRE2 and Boost (with flags)
    const char* szStdPattern;  // ECMAScript has no dot-all
    // Replaces both pages by a short run of "a", cuts the time for each engine to 0.05 s and
    // prints an outcome with its time instead of rates.
    bool bPathological;
};

void Row(const char* szEngine, const char* szShape, const char* szPage, const Figures& f,
         size_t nBytes, bool bTimeOnly = false) {
    // Rates mean nothing for a scan that was given up or for a text of 22 bytes, so such rows show
    // the time of one scan in milliseconds.
    if (f.bError || bTimeOnly) {
        const char* szOutcome = f.bError ? "gave up" : (f.lMatches ? "match" : "no match");
        std::printf("| %-16s | %-17s | %-5s | %10s | %12s | %9.3f ms |\n", szEngine, szShape,
                    szPage, szOutcome, "-", f.dSecondsPerScan * 1e3);
        return;
    }
    // A megabyte is a million bytes here: 512,000 bytes scanned in 2 ms make 256 MB/s.
    double dMbPerSec = nBytes / f.dSecondsPerScan / 1e6;
    double dMatchesPerSec = f.lMatches / f.dSecondsPerScan;
    std::printf("| %-16s | %-17s | %-5s | %10ld | %12.0f | %9.1f MB/s |\n", szEngine, szShape,
                szPage, f.lMatches, dMatchesPerSec, dMbPerSec);
}

// A page of a music site as the site parser meets it: song links with their
// text in varied case, cover images after links, table cells, lyric lines with
// timestamps, spans and scripts, about `nBytes` long.
std::string SitePage(bool bGbk, size_t nBytes) {
    // Seeds other than those of Page, again fixed so that the runs of one build see the same text.
    std::mt19937 rng(bGbk ? 3 : 4);
    // The fourth form puts a title before the href, so rules that begin with <a href=" pass over
    // about a quarter of the song links. The two forms in upper case need case folding.
    static const char* kAnchor[] = {"<a href=\"", "<A HREF=\"", "<a HREF=\"", "<a title=\"x\" href=\""};
    std::string s = "<html><head><title>" + Words(rng, bGbk, 6) + "</title></head>\n<body>\n";
    int nRow = 0;
    while (s.size() < nBytes) {
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2:
                s += std::string("<li class=\"song\">") + kAnchor[rng() % 4] + "/song/" +
                     std::to_string(nRow++) + ".html\">" + Words(rng, bGbk, 1 + rng() % 8) +
                     (rng() % 2 ? "</a>" : "</A>") + "\n <span>" + Words(rng, bGbk, 3) +
                     "</span></li>\n";
                break;
            case 3:
                s += "<tr><td class=\"n\">" + Words(rng, bGbk, 4) + "</td>\n  <TD>" +
                     Words(rng, bGbk, 2) + "</td></tr>\n";
                break;
            case 4:
                // The line break and blanks between the link and its image are what the \s* of the
                // "link + image" rule has to cross. There is no link text here, so "link with
                // text" fails on this block after it has matched the address.
                s += "<div class=\"pic\"><a href=\"/album/" + std::to_string(nRow) +
                     ".html\">\n  <img src=\"/pic/" + std::to_string(nRow) + ".jpg\" alt=\"" +
                     Words(rng, bGbk, 3) + "\"></a></div>\n";
                break;
            case 5: {
                s += "<p class=\"lrc\">\n";
                int nLines = 2 + rng() % 6;
                for (int i = 0; i < nLines; ++i) {
                    char sz[16];
                    // The longest stamp, such as [05:59.99], takes 10 characters and the closing
                    // zero, which fits into the 16. The casts match %u, as the generator's result
                    // type may be wider than unsigned.
                    std::snprintf(sz, sizeof(sz), "[%02u:%02u.%02u]", unsigned(rng() % 6),
                                  unsigned(rng() % 60), unsigned(rng() % 100));
                    s += sz + Words(rng, bGbk, 2 + rng() % 10) + "<br>\n";
                }
                s += "</p>\n";
                break;
            }
            case 6:
                s += "<p>" + Words(rng, bGbk, 40) + " &nbsp; <b>" + Words(rng, bGbk, 3) +
                     "</b></p>\n";
                break;
            default:
                s += "<script>\nshow(\"" + Words(rng, bGbk, 5) + "\", 12);\n</script>\n";
                break;
        }
    }
    return s + "</body></html>\n";
}

// Processor time of the whole process, all threads together. Time spent asleep or waiting for a
// processor does not count, unlike with the wall clock in Measure.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// CPU seconds per run of `scan`: the best of batches of about 5 ms, taken
// until `dSeconds` of CPU passed, so that other load on the machine counts
// as little as it can.
double CpuPerRun(const std::function<long()>& scan, double dSeconds, long& lMatches) {
    double dBest = 1e9;
    double dTotal = 0;
    do {
        int nRuns = 0;
        double t0 = CpuSeconds();
        double dElapsed = 0;
        // A batch repeats short scans until the clock has enough to measure: a scan of 2 ms runs
        // three times, 6 ms / 3 = 2 ms, while a scan of 20 ms is a batch by itself. lMatches keeps
        // the count of the last scan.
        do {
            lMatches = scan();
            ++nRuns;
            dElapsed = CpuSeconds() - t0;
        } while (dElapsed < 0.005);
        dBest = std::min(dBest, dElapsed / nRuns);
        dTotal += dElapsed;
    } while (dTotal < dSeconds);
    return dBest;
}

// Counts up through the whole run and is not reset, so a reader has to take the difference of two
// readings, as LimitShapes does. Relaxed order is enough because no other data depends on the
// number.
std::atomic<uint64_t> g_ullPauses{0};
void CountPause() {
    g_ullPauses.fetch_add(1, std::memory_order_relaxed);
}

// The scan loop of the site parser: every match, its groups read.
long ScanSite(const CRegexpObj& obj, const std::string& text) {
    // A new context for each scan, so that neither the position nor a limit reached in one scan
    // carries over into the next.
    CRegexpContext ctx;
    obj.BeginScan(text.c_str(), -1, &ctx);
    long n = 0;
    long lSum = 0;
    for (;;) {
        CRegexpMatchResult r = obj.Match(&ctx);
        if (!r.Found()) break;
        ++n;
        // Reads the bounds of the whole match (group 0) and of its groups, so that the cost of
        // fetching them is part of the time. The sum is used in the return value to keep the
        // compiler from dropping these reads.
        for (int32_t g = 0; g <= r.HighestGroup(); ++g) lSum += r.GroupEnd(g) - r.GroupBegin(g);
    }
    return ctx.LimitReached() || lSum < 0 ? -1 : n;
}

// Runs each rule over both pages, first with this engine and then with PCRE2, and prints one row
// for each pair and a row of totals. szOnly limits the table to the rule of exactly that name;
// null runs them all.
void SitePass(double dSeconds, const char* szOnly) {
    struct SiteShape {
        const char* szName;
        const char* szPattern;
    };
    const SiteShape shapes[] = {
        {"link with text", "<a href=\"([^\"]+)\">([^<]+)</a>"},
        {"named link", "<a href=\"(?<url>/song/[^\"]+)\">(?<name>[^<]+)</a>"},
        {"literal-led span", "<span>([^<]*)</span>"},
        {"tag names", "</?(?:td|tr|li|span)>"},
        {"link + image", "<a href=\"([^\"]+)\">\\s*<img src=\"([^\"]+)\""},
        {"timestamp line", "\\[(\\d\\d):(\\d\\d)\\.(\\d\\d)\\]([^<]*)"},
        {"delimited text", "<td[^>]*>([^<]+)</td>"},
        {"lazy row", "<li class=\"song\">(.*?)</li>"},
    };
    const std::string pages[] = {SitePage(true, 420 * 1024), SitePage(false, 420 * 1024)};
    const char* szPage[] = {"GBK", "UTF-8"};
    // Has to be set before the first scan: the hook takes the place of the sleep. It is removed
    // again at the end of the function.
    CRegexpThrottle::SetPauseHook(&CountPause);

    std::printf("\nSite pass: every match over whole pages, flags 9, throttle counting.\n");
    std::printf("CPU per match in us (best of 5 ms batches); x = PCRE2 interpreter CPU / this engine's CPU.\n\n");
    std::printf("| %-16s | %-5s | %7s | %9s | %9s | %9s | %6s | %7s |\n", "shape", "page",
                "matches", "own us", "interp us", "JIT us", "x", "pauses");
    std::printf("|------------------|-------|---------|-----------|-----------|-----------|--------|"
                "---------|\n");
    double dOwnTotal = 0, dInterpTotal = 0, dJitTotal = 0;
    double dPausesTotal = 0;
    for (const SiteShape& shape : shapes) {
        if (szOnly != nullptr && std::string(shape.szName) != szOnly) continue;
        for (int p = 0; p < 2; ++p) {
            const std::string& text = pages[p];
            CRegexpObj own;
            own.Compile(shape.szPattern, RX_FOLD_CASE | RX_DOT_NEWLINE);
            // One scan outside the timing gives the pauses of a single pass, since the timed loop
            // below runs as many passes as fit. The counter's growth is divided by 500 to give
            // pauses, so 1250 counts print as 2.5.
            uint32_t uiBefore = CRegexpThrottle::Count();
            long lOwn = ScanSite(own, text);
            double dPauses = (CRegexpThrottle::Count() - uiBefore) / 500.0;
            // The real pause hook would sleep: time the matching only.
            double dOwn = CpuPerRun([&] { return ScanSite(own, text); }, dSeconds, lOwn);

            int nError;
            PCRE2_SIZE nOffset;
            pcre2_code* pCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(shape.szPattern),
                                              PCRE2_ZERO_TERMINATED, PCRE2_CASELESS | PCRE2_DOTALL,
                                              &nError, &nOffset, nullptr);
            pcre2_match_data* pData = pcre2_match_data_create_from_pattern(pCode, nullptr);
            long lInterp = 0, lJit = 0;
            // The interpreter must be timed before pcre2_jit_compile runs on this code: after
            // that, pcre2_match would use the JIT code by itself and both columns would show the
            // same engine.
            double dInterp = CpuPerRun([&] { return ScanPcre(pCode, pData, text, false); },
                                       dSeconds, lInterp);
            double dJit = 0;
            // Where PCRE2 has no JIT support this fails, and the JIT column stays at 0.
            if (pcre2_jit_compile(pCode, PCRE2_JIT_COMPLETE) == 0)
                dJit = CpuPerRun([&] { return ScanPcre(pCode, pData, text, true); }, dSeconds,
                                 lJit);
            pcre2_match_data_free(pData);
            pcre2_code_free(pCode);
            // Checks that both engines found the same number of matches, since times for different
            // work cannot be compared. It also shows when one of them returned -1. The run goes on
            // either way.
            if (lOwn != lInterp)
                std::printf("!! %s on %s: %ld matches, PCRE2 %ld\n", shape.szName, szPage[p],
                            lOwn, lInterp);
            // With no match, or with -1 after a limit, the divisor is 1, so the columns then show
            // the time of the whole pass. In the x column a value above 1 means that this engine
            // needed less CPU than the interpreter.
            double dMatches = lOwn > 0 ? double(lOwn) : 1.0;
            std::printf("| %-16s | %-5s | %7ld | %9.3f | %9.3f | %9.3f | %6.2f | %7.1f |\n",
                        shape.szName, szPage[p], lOwn, dOwn / dMatches * 1e6,
                        dInterp / dMatches * 1e6, dJit / dMatches * 1e6, dInterp / dOwn, dPauses);
            // Sums of the seconds for one pass, not for one match, so a rule counts by its full
            // cost however many matches it has. The totals row prints them in milliseconds.
            dOwnTotal += dOwn;
            dInterpTotal += dInterp;
            dJitTotal += dJit;
            dPausesTotal += dPauses;
        }
    }
    std::printf("| %-16s | %-5s | %7s | %9.1f | %9.1f | %9.1f | %6.2f | %7.1f |\n", "all (ms/pass)",
                "both", "", dOwnTotal * 1e3, dInterpTotal * 1e3, dJitTotal * 1e3,
                dInterpTotal / dOwnTotal, dPausesTotal);
    CRegexpThrottle::SetPauseHook(nullptr);
}

// The shapes whose work once went uncounted, scanned as the site parser scans
// a page: every match through one page's budget (50 million units) with each
// call's default limit, the throttle counting. A row ends when the scan does:
// at its end of text, or at the first call cut off by a limit.
void LimitShapes(const char* szOnly) {
    struct LimitShape {
        const char* szName;
        const char* szPattern;
        uint32_t uiFlags;
        std::string strText;
        // The label for the table; the text itself is far too long to print.
        const char* szText;
    };
    const std::string strRun(600 * 1024, 'a');
    // Runs of 999 bytes between tags: every start tests up to the next one.
    std::string strTagged(16 * 1024 * 1024, 'a');
    // Puts a tag at 999, 1999 and so on. From byte 0 the rule [^<]{999}X takes bytes 0 to 998 and
    // fails on the tag at 999, where it wants an X; from byte 1 it runs into the same tag after
    // 998 bytes.
    for (size_t i = 999; i < strTagged.size(); i += 1000) strTagged[i] = '<';
    // None of these texts holds an X, so no rule can match and a row shows the pure cost of
    // failing from one start after another. The plain a*X rows are the reference for the
    // back-reference rows.
    const LimitShape shapes[] = {
        {"a*X (reference)", "a*X", 0, strRun, "600K a"},
        {"a*X fold case", "a*X", RX_FOLD_CASE, strRun, "600K a"},
        {"(a*)\\1X", "(a*)\\1X", 0, strRun, "600K a"},
        {"(a*)\\1X", "(a*)\\1X", 0, std::string(2 * 1024 * 1024, 'a'), "2M a"},
        {"(a*)\\1X fold case", "(a*)\\1X", RX_FOLD_CASE, std::string(50 * 1024, 'a'), "50K a"},
        {"[^<]{999}X", "[^<]{999}X", 0, strTagged, "16M a<"},
        {"[^<]{999}X", "[^<]{999}X", 0, SitePage(true, 16 * 1024 * 1024), "16M page"},
    };
    CRegexpThrottle::SetPauseHook(&CountPause);
    std::printf(
        "\nWork-limit shapes: all matches through a page's budget of 50 million, each call's\n"
        "default limit, the throttle counting (each pause would sleep 5 ms).\n\n");
    std::printf("| %-20s | %-8s | %5s | %11s | %9s | %9s | %10s |\n", "shape", "text", "limit",
                "work", "CPU s", "pauses", "sleep s");
    std::printf(
        "|----------------------|----------|-------|-------------|-----------|-----------|"
        "------------|\n");
    for (const LimitShape& shape : shapes) {
        if (szOnly != nullptr && std::string(shape.szName) != szOnly) continue;
        // Compiled before the clock is read, so the CPU column holds the scan alone.
        CRegexpObj obj(shape.szPattern, shape.uiFlags);
        CRegexpContext ctx;
        // A fresh budget for each row. The work column is worked out as this same number less what
        // is left, so the two, and the heading above, have to change together.
        CRegexpWorkBudget page(50000000);
        // The counter still holds the pauses of earlier rows, so the row's own are the difference
        // from this reading.
        const uint64_t ullPauses = g_ullPauses.load();
        const double t0 = CpuSeconds();
        obj.BeginScan(shape.strText.c_str(), -1, &ctx);
        // The body is empty because the call does the work: it runs the match through the page's
        // budget, and the loop stops at the first result that is not found, be it the end of the
        // text or a limit.
        while (page.Match(obj, &ctx).Found()) {
        }
        const double dCpu = CpuSeconds() - t0;
        const uint64_t ullTaken = g_ullPauses.load() - ullPauses;
        // The sleep is worked out from the count at 5 ms a pause and was not spent: 200 pauses
        // print as 1.0 s. It comes on top of the CPU time in a run with real pauses.
        std::printf("| %-20s | %-8s | %5s | %11lld | %9.3f | %9llu | %10.1f |\n", shape.szName,
                    shape.szText, ctx.LimitReached() ? "yes" : "no",
                    static_cast<long long>(50000000 - page.Left()), dCpu,
                    static_cast<unsigned long long>(ullTaken), ullTaken * 0.005);
    }
    CRegexpThrottle::SetPauseHook(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Seconds for each measurement. It is the first argument, so a table's name can follow only
    // after a number. The third table has no use for it, as its rows run once.
    double dSeconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    // "site" runs the second table alone; a shape's name after it, that row alone.
    if (argc > 2 && std::string(argv[2]) == "site") {
        SitePass(dSeconds, argc > 3 ? argv[3] : nullptr);
        return 0;
    }
    // "limits" runs the third table alone; a shape's name after it, that row alone.
    if (argc > 2 && std::string(argv[2]) == "limits") {
        LimitShapes(argc > 3 ? argv[3] : nullptr);
        return 0;
    }
    // No hook for the first table. The two functions below set their own and clear it again, so
    // they can run in any order after it.
    CRegexpThrottle::SetPauseHook(nullptr);

    const Shape shapes[] = {
        {"link", "<a href=\"([^\"]+)\">([^<]+)</a>", "<a href=\"([^\"]+)\">([^<]+)</a>", false},
        {"lazy row", "<li class=\"song\">(.*?)</li>", "<li class=\"song\">([\\s\\S]*?)</li>",
         false},
        {"two cells", "<td[^>]*>(.*?)</td>\\s*<td[^>]*>(.*?)</td>",
         "<td[^>]*>([\\s\\S]*?)</td>\\s*<td[^>]*>([\\s\\S]*?)</td>", false},
        {"lazy across tags", "<div class=\"list\">.*?<a href=\"([^\"]*)\"",
         "<div class=\"list\">[\\s\\S]*?<a href=\"([^\"]*)\"", false},
        {"(a+)+b pathology", "(a+)+b", "(a+)+b", true},
    };
    struct PageDef {
        const char* szName;
        std::string strText;
    };
    std::vector<PageDef> pages = {{"GBK", Page(true, 500 * 1024)},
                                  {"UTF-8", Page(false, 500 * 1024)}};
    // Without a "b" the rule (a+)+b has to fail, and a plain backtracking engine first tries the
    // ways to split the run into groups: 2^21, about two million, for 22 letters from the first
    // start alone. One more letter doubles that, so the run is kept short.
    const std::string strPathological(22, 'a');

    std::printf("| %-16s | %-17s | %-5s | %10s | %12s | %14s |\n", "engine", "pattern", "page",
                "matches", "matches/s", "speed");
    std::printf(
        "|------------------|-------------------|-------|------------|--------------|--------------"
        "--|\n");
    for (const Shape& shape : shapes) {
        for (const PageDef& page : pages) {
            const std::string& text = shape.bPathological ? strPathological : page.strText;
            const char* szPage = shape.bPathological ? "22 a" : page.szName;
            double dTime = shape.bPathological ? 0.05 : dSeconds;

            // Case folding and a dot that matches newlines, the same meaning as PCRE2_CASELESS and
            // PCRE2_DOTALL below. All engines compile outside Measure, so the rows time matching
            // only.
            CRegexpObj own(shape.szPattern, RX_FOLD_CASE | RX_DOT_NEWLINE);
            Row("this engine", shape.szName, szPage,
                Measure([&] { return ScanOwn(own, text); }, dTime), text.size(),
                shape.bPathological);

            int nError;
            PCRE2_SIZE nOffset;
            pcre2_code* pCode =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(shape.szPattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_CASELESS | PCRE2_DOTALL, &nError, &nOffset, nullptr);
            pcre2_match_data* pData = pcre2_match_data_create_from_pattern(pCode, nullptr);
            // Comes before the JIT compile for the same reason as in SitePass: pcre2_match would
            // otherwise run the JIT code.
            Row("PCRE2 interp.", shape.szName, szPage,
                Measure([&] { return ScanPcre(pCode, pData, text, false); }, dTime), text.size(),
                shape.bPathological);
            // Without JIT support the row is left out.
            if (pcre2_jit_compile(pCode, PCRE2_JIT_COMPLETE) == 0)
                Row("PCRE2 JIT", shape.szName, szPage,
                    Measure([&] { return ScanPcre(pCode, pData, text, true); }, dTime), text.size(),
                    shape.bPathological);
            pcre2_match_data_free(pData);
            pcre2_code_free(pCode);

            // Needs no flag for the dot, which matches a newline in Boost by default.
            boost::regex boostRe(shape.szPattern, boost::regex::perl | boost::regex::icase);
            Row("Boost.Regex", shape.szName, szPage,
                Measure([&] { return ScanBoost(boostRe, text); }, dTime), text.size(),
                shape.bPathological);

            // The ECMAScript dot stops at a newline, so this engine gets the pattern with [\s\S]
            // in its place, which matches the same text.
            std::regex stdRe(shape.szStdPattern, std::regex::ECMAScript | std::regex::icase);
            Row("std::regex", shape.szName, szPage,
                Measure([&] { return ScanStd(stdRe, text); }, dTime), text.size(),
                shape.bPathological);
            // The run of "a" is the same for both pages, so a second round would only repeat the
            // rows.
            if (shape.bPathological) break;
        }
    }
    SitePass(dSeconds, nullptr);
    LimitShapes(nullptr);
    return 0;
}
