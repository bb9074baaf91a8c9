#pragma once
// The navigation configuration's INI file, stored scrambled line by line as
// the site-rule files are: read whole into memory and unscrambled with
// Siftery's line decoder. Read only.

#include <string>
#include <string_view>
#include <utility>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/engineclient/TIniFile.h"

class TEncodedMemIniFile : public TIniFile {
public:
    // An empty name, a missing file or a missing decoder give empty content.
    // A line that does not decode whole (too long for the decoder's 4,096
    // bytes) is left out with a log line, never read in part.
    TEncodedMemIniFile(const std::string& AFileName, qvsiftery::abcd* ADecode);
    // A file already decoded: AText, named AFileName.
    static TEncodedMemIniFile FromDecodedText(std::string_view AText, std::string AFileName);

    // The decoded text of the file.
    static std::string DecodeFile(const std::string& AFileName, qvsiftery::abcd* ADecode);

private:
    explicit TEncodedMemIniFile(TIniFile AIni) : TIniFile(std::move(AIni)) {}
};
