/*
 * Builds a small linked site and the rule text that describes how to walk it. The CMusicSite
 * constructor puts pages and files on the server as routes, with links made from the server's
 * port, and MusicSiteRules writes expressions that match the HTML of those pages, so markup and
 * expressions must change together. ScrambledRules turns such text into encoded GBK lines, which
 * either go to disk through WriteSiteRuleFile or are served by ServeUpgrade.
 */
#include "support/CMusicSite.h"

#include <vector>

#include "CEncodedIniImpExp.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"

namespace qvtest {

SHttpResponse HtmlResponse(const std::string& strBody) {
    SHttpResponse r;
    // Each entry is a whole header line, name and value together.
    r.m_vecHeaders = {"Content-Type: text/html"};
    r.m_body = SHttpBody::Bytes(strBody);
    return r;
}

SHttpResponse FileResponse(const char* szType, uint64_t nSize) {
    SHttpResponse r;
    r.m_vecHeaders = {std::string("Content-Type: ") + szType};
    // The first argument is the same for every file, so files made here differ only in type and
    // size.
    r.m_body = SHttpBody::Pattern(7, nSize);
    return r;
}

std::string MusicSiteRules(const std::string& strBase, const std::string& strIdentify,
                           const std::string& strSongRegex, int nVersion) {
    // The text is joined, not formatted, so each %s below reaches the rule file literally. In the
    // Cat, Song and Mirror expressions the first group catches the address and the second the
    // visible text: the Rock link gives its /cat/rock1.html address, then "Rock". strSongRegex
    // must stay on one line, since a line break would end its INI entry. Cat and Pick both name
    // Song as their child, so the song rules serve both ways in.
    return "[System]\nSiteIdentify=" + strIdentify + "\nVersion=" + std::to_string(nVersion) +
           "\nRootNode=Root\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
           "GuideURL=" +
           strBase +
           "/index.html\nChild0=Cat\nChild1=Pick\n"
           "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\n"
           "GuideURL=%s\nGuideURLVar=V1\nAutoAction=FALSE\nAction=Expand\n"
           "MetaInfoNodeType=Guide\nChild0=Song\n"
           "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=MultiPage\n"
           "RegEx=" +
           strSongRegex +
           "\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "NextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\nNextPageURLVar=X1\n"
           "AutoAction=FALSE\nAction=Expand\nMetaInfoNodeType=MetaInfo\nMetaInfoTypeID=Song\n"
           "Info0=V2,Title\nChild0=Mirror\n"
           "[Mirror]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
           "RegEx=<mirror href=\"([^\"]*)\">([^<]*)</mirror>\nRegion=n\nGuideURL=%s\n"
           "GuideURLVar=V1\nAutoAction=TRUE\nAction=Expand\nMetaInfoNodeType=MetaDownloadPoint\n"
           "MIDownloadPointIdentify=mirror\nInfo0=V2,Host\nChild0=Url\n"
           "[Url]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
           "RegEx=<url>([^<]*)</url>\nRegion=n\nGuideURL=%s\nGuideURLVar=V1\n"
           "AutoAction=TRUE\nAction=CheckHealth\nMetaInfoNodeType=MetaDownloadURL\n"
           "[Pick]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=P1\nNodeGenerateType=Manual\n"
           "GuideURL=%s\nGuideURLVar=P2\nAutoAction=FALSE\nAction=Expand\nChild0=Song\n";
}

std::string ScrambledRules(const std::string& strUtf8Rules) {
    // Line by line, each with its "\n", as the rule-file writer stores them.
    const std::string strGbk = kitholm::Utf8ToGbk(strUtf8Rules);
    std::string strOut;
    std::vector<char> vBuf(ENCODED_INI_ENCODED_LINE_SIZE * 4);
    size_t nStart = 0;
    while (nStart < strGbk.size()) {
        size_t nEnd = strGbk.find('\n', nStart);
        // The line break belongs to its line, and a last line without one runs to the end of the
        // text. "a=1\nb=2" is cut into bytes 0 to 3 and 4 to 6.
        nEnd = nEnd == std::string::npos ? strGbk.size() : nEnd + 1;
        EncodeIniLine(strGbk.data() + nStart, static_cast<int>(nEnd - nStart), vBuf.data(),
                      static_cast<int>(vBuf.size()));
        // Appended as a C string, so the encoded line has to be text without zero bytes.
        strOut += vBuf.data();
        // This break separates encoded lines; the source line's own break was passed to the
        // encoder with it.
        strOut += "\n";
        nStart = nEnd;
    }
    return strOut;
}

bool WriteSiteRuleFile(const std::string& strGbkPath, const std::string& strUtf8Rules) {
    const std::string strData = ScrambledRules(strUtf8Rules);
    return kitholm::WriteFileAtomic(strGbkPath, strData.data(), strData.size());
}

// The port is read here and fixed into m_strBase and the links, so the server must be listening
// already. It is kept by reference and must outlive this object.
CMusicSite::CMusicSite(CScriptedHttpServer& server)
    : m_Server(server), m_strBase("http://127.0.0.1:" + std::to_string(server.Port())) {
    const std::string& L = m_strBase;
    server.SetRoute("/index.html", HtmlResponse("<a class=\"cat\" href=\"" + L +
                                                "/cat/rock1.html\">Rock</a>\n"
                                                "<a class=\"cat\" href=\"" +
                                                L + "/cat/pop1.html\">Pop</a>\n"));
    // The "next" link leads to rock2.html, which has none itself, so the walk through Rock ends
    // after two pages and three songs.
    server.SetRoute("/cat/rock1.html", HtmlResponse("<li class=\"song\"><a href=\"" + L +
                                                    "/song/a.html\">Alpha</a></li>\n"
                                                    "<li class=\"song\"><a href=\"" +
                                                    L +
                                                    "/song/b.html\">Beta</a></li>\n"
                                                    "<a class=\"next\" href=\"" +
                                                    L + "/cat/rock2.html\">"));
    server.SetRoute("/cat/rock2.html", HtmlResponse("<li class=\"song\"><a href=\"" + L +
                                                    "/song/c.html\">Gamma</a></li>\n"));
    // Matches neither the song expression nor the next-page one, which makes Pop an empty
    // category.
    server.SetRoute("/cat/pop1.html", HtmlResponse("nothing here"));
    // Alpha is the one song given a page here; the addresses of Beta and Gamma get no route.
    server.SetRoute("/song/a.html", HtmlResponse("<mirror href=\"" + L +
                                                 "/dl/m1.html\">MirrorOne</mirror>\n"
                                                 "<mirror href=\"" +
                                                 L + "/dl/m2.html\">MirrorTwo</mirror>\n"));
    server.SetRoute("/dl/m1.html", HtmlResponse("<url>" + L +
                                                "/files/good.mp3</url>\n"
                                                "<url>" +
                                                L + "/files/small.mp3</url>\n"));
    server.SetRoute("/dl/m2.html", HtmlResponse("<url>" + L + "/files/page.mp3</url>\n"));
    // 2u << 20 is 2097152 bytes and 300u << 10 is 307200, so the two audio files differ in size
    // alone.
    server.SetRoute("/files/good.mp3", FileResponse("audio/mpeg", 2u << 20));
    server.SetRoute("/files/small.mp3", FileResponse("audio/mpeg", 300u << 10));
    // Named like an audio file but sent as text/html with 100 bytes, so it differs from the others
    // in both type and size.
    server.SetRoute("/files/page.mp3", FileResponse("text/html", 100));
}

std::string CMusicSite::HostPort() const {
    return "127.0.0.1:" + std::to_string(m_Server.Port());
}

std::string CMusicSite::ServeUpgrade(const std::string& strIdentify, int nVersion, int nDelayMs) {
    std::string strEscaped;
    static const char* kHex = "0123456789ABCDEF";
    // Escapes the GBK bytes, not the UTF-8 ones. Reading them as unsigned char keeps c >> 4 within
    // 0 to 15 for bytes above 127: 0xD6 becomes "%D6".
    for (unsigned char c : kitholm::Utf8ToGbk(strIdentify)) {
        bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
        if (bPlain) {
            strEscaped += static_cast<char>(c);
        } else {
            strEscaped += '%';
            strEscaped += kHex[c >> 4];
            strEscaped += kHex[c & 15];
        }
    }
    // "MusicSite" has only plain characters and gives /psr_upgrade/MusicSite.psr. The version is
    // not part of the path, so another version for the same identity is set on the same route.
    const std::string strPath = "/psr_upgrade/" + strEscaped + ".psr";
    SHttpResponse answer;
    answer.m_vecHeaders = {"Content-Type: application/octet-stream"};
    answer.m_body = SHttpBody::Bytes(ScrambledRules(Rules(strIdentify, nVersion)));
    answer.m_nDelayBeforeHeadMs = nDelayMs;
    m_Server.SetRoute(strPath, answer);
    return strPath;
}

}  // namespace qvtest
