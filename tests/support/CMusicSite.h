#pragma once
// A small music site on the scripted HTTP server, with the rule file that
// walks it: an index of two categories ("Rock" over two pages, "Pop" empty),
// song pages with two mirrors, download pages and files of different sizes
// and types. Shared by the engine's parsing tests and the program's tests.
//
// Rule texts are UTF-8 INI; WriteSiteRuleFile stores them as the scrambled
// GBK rule files the engine reads.

#include <cstdint>
#include <string>

#include "support/CScriptedHttpServer.h"

namespace qvtest {

// An HTML page (Content-Type text/html).
SHttpResponse HtmlResponse(const std::string& strBody);
// A body of nSize pattern bytes with the given Content-Type.
SHttpResponse FileResponse(const char* szType, uint64_t nSize);

// The site's rule file for pages under strBase ("http://127.0.0.1:port"):
// root "root" -> kind Cat (Rock, Pop) -> Song (multi-page) -> Mirror ->
// Url (health-checked); a manual kind "Pick" under the root. strSongRegex
// replaces the song list's expression.
std::string MusicSiteRules(
    const std::string& strBase, const std::string& strIdentify = "MusicSite",
    const std::string& strSongRegex = "<li class=\"song\"><a href=\"([^\"]*)\">([^<]*)</a></li>",
    int nVersion = 1);

// Writes UTF-8 rule text as a scrambled GBK rule file; false when it cannot.
bool WriteSiteRuleFile(const std::string& strGbkPath, const std::string& strUtf8Rules);
// The scrambled GBK bytes of UTF-8 rule text.
std::string ScrambledRules(const std::string& strUtf8Rules);

class CMusicSite {
public:
    // Puts the site's pages on the (started) server.
    explicit CMusicSite(CScriptedHttpServer& server);

    // "http://127.0.0.1:port".
    const std::string& Base() const { return m_strBase; }
    // "127.0.0.1:port": the form the engine takes as its upgrade host.
    std::string HostPort() const;
    std::string Rules(const std::string& strIdentify = "MusicSite", int nVersion = 1) const {
        return MusicSiteRules(m_strBase, strIdentify, DefaultSongRegex(), nVersion);
    }
    // Serves the site's rules at version nVersion as the upgrade of
    // strIdentify (identity escaped as the engine asks for it); returns the
    // path served.
    std::string ServeUpgrade(const std::string& strIdentify, int nVersion, int nDelayMs = 0);

    static std::string DefaultSongRegex() {
        return "<li class=\"song\"><a href=\"([^\"]*)\">([^<]*)</a></li>";
    }

private:
    CScriptedHttpServer& m_Server;
    std::string m_strBase;
};

}  // namespace qvtest
