// The program's INI parser on any bytes: reads, writes and the promise that
// an untouched object writes the same bytes back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quaverly/engineclient/TIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TIniFile ini = TIniFile::FromText(text);
    if (ini.ToText() != text) std::abort();
    for (const std::string& section : ini.ReadSections()) {
        for (const std::string& key : ini.ReadSection(section)) {
            std::string value = ini.ReadString(section, key, "");
            ini.ReadInteger(section, key, 0);
            ini.WriteString(section, key, value + "x");
            // Values are trimmed on reading, as profile files do: a written
            // value comes back whole unless it starts with a blank.
            bool bLeadingBlank = !value.empty() && (value[0] == ' ' || value[0] == '\t');
            if (!bLeadingBlank && ini.ReadString(section, key, "") != value + "x") std::abort();
        }
    }
    ini.WriteString("Fuzz", "Key", "v");
    if (ini.ReadString("fuzz", "key", "") != "v") std::abort();
    ini.EraseSection("Fuzz");
    return 0;
}
