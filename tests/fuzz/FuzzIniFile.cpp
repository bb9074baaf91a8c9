// The program's INI parser on any bytes: reads, writes and the promise that
// an untouched object writes the same bytes back; the index an object keeps
// across its writes must answer as one built afresh from its text.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "quaverly/engineclient/TIniFile.h"
#include "text/GbkPath.h"

namespace {

std::string Folded(const std::string& s) { return kitholm::GbkFoldCase(s); }

void CheckAgainstFreshParse(const TIniFile& AIni) {
    const TIniFile fresh = TIniFile::FromText(AIni.ToText());
    const std::vector<std::string> sections = fresh.ReadSections();
    if (AIni.ReadSections() != sections) std::abort();
    for (const std::string& section : sections) {
        const std::vector<std::string> keys = fresh.ReadSection(section);
        if (AIni.ReadSection(section) != keys) std::abort();
        for (const std::string& key : keys)
            if (AIni.ReadString(section, key, "\x01") != fresh.ReadString(section, key, "\x01"))
                std::abort();
    }
}

}  // namespace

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
    // After the rewrites, a key added to the last section named, a section
    // added and a key added to it: the index kept across them must answer as
    // one built afresh.
    const std::vector<std::string> read = ini.ReadSections();
    if (!read.empty()) ini.WriteString(read.back(), "FuzzAdded", "a");
    ini.WriteString("Fuzz", "Key", "v");
    ini.WriteString("Fuzz", "Key2", "w");
    if (ini.ReadString("fuzz", "key", "") != "v" || ini.ReadString("fuzz", "key2", "") != "w")
        std::abort();
    CheckAgainstFreshParse(ini);
    ini.EraseSection("Fuzz");
    // Erased together as one by one, each name once.
    std::vector<std::string> sections = ini.ReadSections();
    if (sections.size() > 2) sections.resize(2);
    sections.push_back("Missing");
    TIniFile oneByOne = TIniFile::FromText(ini.ToText());
    std::set<std::string> erased;
    for (const std::string& section : sections)
        if (erased.insert(Folded(section)).second) oneByOne.EraseSection(section);
    ini.EraseSections(sections);
    if (ini.ToText() != oneByOne.ToText()) std::abort();
    CheckAgainstFreshParse(ini);
    return 0;
}
