#pragma once
// Writing scrambled rule files and reading the engine log in rule-file tests.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CEncodedIniImpExp.h"
#include "log/CLogger.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"

namespace qvtest {

// Scrambles GBK text line by line (each line with its "\n") as the rule-file
// writer does; `crlf` ends the stored lines with "\r\n".
inline std::string ScrambleText(const std::string& strGbk, bool bCrlf = false) {
    std::string strOut;
    std::vector<char> vBuf(ENCODED_INI_ENCODED_LINE_SIZE * 4);
    size_t nStart = 0;
    while (nStart < strGbk.size()) {
        size_t nEnd = strGbk.find('\n', nStart);
        nEnd = nEnd == std::string::npos ? strGbk.size() : nEnd + 1;
        EncodeIniLine(strGbk.data() + nStart, static_cast<int>(nEnd - nStart), vBuf.data(),
                      static_cast<int>(vBuf.size()));
        strOut += vBuf.data();
        strOut += bCrlf ? "\r\n" : "\n";
        nStart = nEnd;
    }
    return strOut;
}

// Writes bytes to a GBK-named file.
inline bool WriteBytes(const std::string& strGbkPath, const std::string& strData) {
    return kitholm::WriteFileAtomic(strGbkPath, strData.data(), strData.size());
}

// Writes UTF-8 INI text as a scrambled GBK rule file.
inline bool WriteRuleFile(const std::string& strGbkPath, const std::string& strUtf8,
                          bool bCrlf = false) {
    return WriteBytes(strGbkPath, ScrambleText(kitholm::Utf8ToGbk(strUtf8), bCrlf));
}

inline std::string ReadBytes(const std::string& strNativePath) {
    std::ifstream in(strNativePath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sends the engine log, synchronously, to a fresh file; Text() reads it.
class LogCapture {
public:
    explicit LogCapture(const std::string& strPath) : m_strPath(strPath) {
        CLogger::ReleaseInstance();
        CLogger::Instance()->SetLogFile(m_strPath.c_str(), 7);
        CLogger::Instance()->Stop();  // from here on every line is written at once
    }
    ~LogCapture() { CLogger::ReleaseInstance(); }
    std::string Text() const { return ReadBytes(m_strPath); }

private:
    std::string m_strPath;
};

}  // namespace qvtest
