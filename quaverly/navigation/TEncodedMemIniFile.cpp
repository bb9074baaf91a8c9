/*
 * Turns a scrambled INI file into plain text and hands that text to TIniFile for parsing.
 * DecodeFile cuts the file at line feeds, decodes each line on its own and joins the results with
 * a single line feed each, so one bad line costs only itself.
 */
#include "quaverly/navigation/TEncodedMemIniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"

TEncodedMemIniFile::TEncodedMemIniFile(const std::string& AFileName, qvsiftery::abcd* ADecode)
    : TIniFile(TIniFile::FromText(DecodeFile(AFileName, ADecode), AFileName)) {}

TEncodedMemIniFile TEncodedMemIniFile::FromDecodedText(std::string_view AText,
                                                       std::string AFileName) {
    return TEncodedMemIniFile(TIniFile::FromText(AText, std::move(AFileName)));
}

std::string TEncodedMemIniFile::DecodeFile(const std::string& AFileName, qvsiftery::abcd* ADecode) {
    std::string sData;
    if (AFileName.empty() || ADecode == nullptr || !kitholm::FileExists(AFileName) ||
        !kitholm::ReadWholeFile(AFileName, &sData))
        return std::string();
    std::string sText;
    // One byte more than the 4096 given to the decoder, as the result is read as a zero-terminated
    // string.
    std::vector<char> vOut(4097);
    size_t nStart = 0, nLine = 0;
    while (nStart < sData.size()) {
        size_t nEnd = sData.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = sData.size();
        size_t nLength = nEnd - nStart;
        if (nLength > 0 && sData[nStart + nLength - 1] == '\r') --nLength;
        // Emptied for each line, so a decoder that writes nothing cannot leave the previous line's
        // text to be added again.
        vOut[0] = '\0';
        if (ADecode(sData.data() + nStart, static_cast<int32_t>(nLength), vOut.data(), 4096) != 0) {
            WriteLogFmt(1, "(GUI) Line %u of %s is too long to decode, dropped!<TEncodedMemIniFile.Create>",
                        static_cast<unsigned>(nLine), AFileName.c_str());
        } else {
            // Each scrambled line carries its own line end.
            std::string sLine(vOut.data());
            while (!sLine.empty() && (sLine.back() == '\n' || sLine.back() == '\r')) sLine.pop_back();
            sText += sLine;
            sText += '\n';
        }
        // Without a final line feed this goes one past the size and ends the loop.
        nStart = nEnd + 1;
        ++nLine;
    }
    return sText;
}
