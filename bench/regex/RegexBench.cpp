// Matches per second and MB/s of the site-parsing regex engine, PCRE2
// (interpreter and JIT), Boost.Regex and std::regex on the same rule shapes
// and pages, plus a pathological pattern every engine must survive. The
// engine's throttle is switched off. Prints one table.

#include <boost/regex.hpp>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "CRegexpObj.h"
#include "CRegexpThrottle.h"

namespace {

using Clock = std::chrono::steady_clock;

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

std::string Words(std::mt19937& rng, bool bGbk, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += rng() % 5 ? Hanzi(rng, bGbk) : std::string(1, static_cast<char>('a' + rng() % 26));
    return s;
}

// A listing page of a music site, about `nBytes` long.
std::string Page(bool bGbk, size_t nBytes) {
    std::mt19937 rng(bGbk ? 1 : 2);
    std::string s = "<html><body>\n";
    int nRow = 0;
    while (s.size() < nBytes) {
        switch (rng() % 5) {
            case 0:
            case 1:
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

long ScanOwn(const CRegexpObj& obj, const std::string& text) {
    CRegexpContext ctx;
    ctx.SetWorkLimit(CRegexpContext::kDefaultWorkLimit);
    obj.BeginScan(text.c_str(), -1, &ctx);
    long n = 0;
    while (obj.Match(&ctx).Found()) ++n;
    return ctx.LimitReached() ? -1 : n;
}

long ScanPcre(pcre2_code* pCode, pcre2_match_data* pData, const std::string& text, bool bJit) {
    long n = 0;
    PCRE2_SIZE nStart = 0;
    while (nStart <= text.size()) {
        int rc = bJit ? pcre2_jit_match(pCode, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                        text.size(), nStart, 0, pData, nullptr)
                      : pcre2_match(pCode, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                    nStart, 0, pData, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return -1;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(pData);
        ++n;
        nStart = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return n;
}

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
    bool bPathological;
};

void Row(const char* szEngine, const char* szShape, const char* szPage, const Figures& f,
         size_t nBytes, bool bTimeOnly = false) {
    if (f.bError || bTimeOnly) {
        const char* szOutcome = f.bError ? "gave up" : (f.lMatches ? "match" : "no match");
        std::printf("| %-16s | %-17s | %-5s | %10s | %12s | %9.3f ms |\n", szEngine, szShape,
                    szPage, szOutcome, "-", f.dSecondsPerScan * 1e3);
        return;
    }
    double dMbPerSec = nBytes / f.dSecondsPerScan / 1e6;
    double dMatchesPerSec = f.lMatches / f.dSecondsPerScan;
    std::printf("| %-16s | %-17s | %-5s | %10ld | %12.0f | %9.1f MB/s |\n", szEngine, szShape,
                szPage, f.lMatches, dMatchesPerSec, dMbPerSec);
}

}  // namespace

int main(int argc, char** argv) {
    double dSeconds = argc > 1 ? std::atof(argv[1]) : 0.5;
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
            Row("PCRE2 interp.", shape.szName, szPage,
                Measure([&] { return ScanPcre(pCode, pData, text, false); }, dTime), text.size(),
                shape.bPathological);
            if (pcre2_jit_compile(pCode, PCRE2_JIT_COMPLETE) == 0)
                Row("PCRE2 JIT", shape.szName, szPage,
                    Measure([&] { return ScanPcre(pCode, pData, text, true); }, dTime), text.size(),
                    shape.bPathological);
            pcre2_match_data_free(pData);
            pcre2_code_free(pCode);

            boost::regex boostRe(shape.szPattern, boost::regex::perl | boost::regex::icase);
            Row("Boost.Regex", shape.szName, szPage,
                Measure([&] { return ScanBoost(boostRe, text); }, dTime), text.size(),
                shape.bPathological);

            std::regex stdRe(shape.szStdPattern, std::regex::ECMAScript | std::regex::icase);
            Row("std::regex", shape.szName, szPage,
                Measure([&] { return ScanStd(stdRe, text); }, dTime), text.size(),
                shape.bPathological);
            if (shape.bPathological) break;
        }
    }
    return 0;
}
