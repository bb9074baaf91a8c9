// psrcodec encode|decode [--from-utf8|--to-utf8] <input> <output>
//
// encode: scrambles every line of the input (its "\n" included) into one line
//   of hex groups; --from-utf8 first turns UTF-8 text into GBK.
// decode: the reverse; --to-utf8 turns the GBK result into UTF-8.
// "-" names standard input or output. Decoding what was encoded gives the
// input back byte for byte.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "CEncodedIniImpExp.h"
#include "platform/CodePage.h"

namespace {

int Usage() {
    std::cerr << "usage: psrcodec encode [--from-utf8] <input> <output>\n"
                 "       psrcodec decode [--to-utf8] <input> <output>\n";
    return 2;
}

bool ReadAll(const std::string& strPath, std::string& strOut) {
    if (strPath == "-") {
        strOut.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        // Reaching the end of the input does not set bad(), so empty input is a successful read of
        // nothing.
        return !std::cin.bad();
    }
    std::ifstream in(strPath, std::ios::binary);
    if (!in) return false;
    strOut.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A failed open needs no test of its own: the stream is then in a failed state, the write does
// nothing and the flushed stream converts to false.
bool WriteAll(const std::string& strPath, const std::string& strData) {
    if (strPath == "-") {
        std::cout.write(strData.data(), static_cast<std::streamsize>(strData.size()));
        return static_cast<bool>(std::cout.flush());
    }
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
    return static_cast<bool>(out.flush());
}

// Lines with their "\n" (the last one may lack it).
std::vector<std::string> SplitLines(const std::string& strText) {
    std::vector<std::string> vLines;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        // One past the "\n", or the end of the text when there is none: "a\nb" gives "a\n" and
        // "b". nEnd is thus beyond nStart and the loop moves on.
        nEnd = nEnd == std::string::npos ? strText.size() : nEnd + 1;
        vLines.push_back(strText.substr(nStart, nEnd - nStart));
        nStart = nEnd;
    }
    return vLines;
}

bool Encode(const std::string& strPlain, std::string& strOut) {
    std::vector<char> vBuf(ENCODED_INI_ENCODED_LINE_SIZE);
    size_t nLine = 0;
    for (const std::string& strLine : SplitLines(strPlain)) {
        ++nLine;
        // The reader holds 4,095 plain bytes a line, its break included.
        if (strLine.size() >= ENCODED_INI_DECODED_LINE_SIZE - 1) {
            std::cerr << "psrcodec: line " << nLine << " is longer than "
                      << ENCODED_INI_DECODED_LINE_SIZE - 2 << " bytes\n";
            return false;
        }
        if (EncodeIniLine(strLine.data(), static_cast<int>(strLine.size()), vBuf.data(),
                          static_cast<int>(vBuf.size())) != 0)
            return false;
        strOut.append(vBuf.data());
        // Separates stored lines. The plain line's own "\n" is already inside the hex text, so
        // Decode takes line breaks from there and drops this one.
        strOut.push_back('\n');
    }
    return true;
}

void Decode(const std::string& strStored, std::string& strOut) {
    std::vector<char> vBuf;
    for (const std::string& strLine : SplitLines(strStored)) {
        int nLen = static_cast<int>(strLine.size());
        // Eight stored characters make one plain byte, and the division drops the line break: 3
        // plain bytes are stored as 24 characters and "\n", and 25 / 8 is 3.
        vBuf.assign(static_cast<size_t>(nLen / 8) + 1, '\0');
        DecodeIniLine(strLine.data(), nLen, vBuf.data(), static_cast<int>(vBuf.size()));
        // Appended by length, since the plain bytes may hold a NUL.
        strOut.append(vBuf.data(), static_cast<size_t>(nLen / 8));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> vArgs(argv + 1, argv + argc);
    if (vArgs.empty()) return Usage();
    std::string strMode = vArgs[0];
    bool bConvert = false;
    size_t i = 1;
    if (i < vArgs.size() && (vArgs[i] == "--from-utf8" || vArgs[i] == "--to-utf8")) {
        // Each option fits one mode: encode with --to-utf8 or decode with --from-utf8 ends here.
        // An unknown mode with --to-utf8 passes this test and is turned away below.
        if ((strMode == "encode") != (vArgs[i] == "--from-utf8")) return Usage();
        bConvert = true;
        ++i;
    }
    if (vArgs.size() != i + 2 || (strMode != "encode" && strMode != "decode")) return Usage();
    std::string strIn;
    if (!ReadAll(vArgs[i], strIn)) {
        std::cerr << "psrcodec: can't read " << vArgs[i] << "\n";
        return 1;
    }
    std::string strOut;
    if (strMode == "encode") {
        // Converted before the lines are split, so the length limit in Encode applies to GBK
        // bytes, not to UTF-8 ones.
        if (bConvert) strIn = kitholm::Utf8ToGbk(strIn);
        if (!Encode(strIn, strOut)) return 1;
    } else {
        Decode(strIn, strOut);
        if (bConvert) strOut = kitholm::GbkToUtf8(strOut);
    }
    // The output is opened after the work is done, so a line that Encode rejects leaves an
    // existing output file as it was.
    if (!WriteAll(vArgs[i + 1], strOut)) {
        std::cerr << "psrcodec: can't write " << vArgs[i + 1] << "\n";
        return 1;
    }
    return 0;
}
