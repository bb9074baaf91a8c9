#include "quaverly/engineclient/TIniFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "support/GbkNames.h"
#include "support/TempDir.h"

namespace {

std::string ReadFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "\xC0\xD6\xBF\xE2" is GBK for a two-character word; 0x5B/0x5D/0x3D can
// follow a lead byte in GBK only as part of a character.
const char kFixture[] =
    "; kept comment\r\n"
    "[Engine]\r\n"
    "ServerIP = host.example \r\n"
    "serverip=second\r\n"
    "Unknown=\xC0\xD6\xBF\xE2 value\r\n"
    "no equals line\r\n"
    "\r\n"
    "[engine]\r\n"
    "Late=1\r\n"
    "[Quoted]\r\n"
    "A=\"  padded  \"\r\n"
    "B='x'\r\n";

}  // namespace

TEST(IniFileTest, ReadsWithPrivateProfileRules) {
    TIniFile ini = TIniFile::FromText(kFixture);
    EXPECT_EQ(ini.ReadString("ENGINE", "SERVERIP", "d"), "host.example");  // first duplicate, trimmed
    EXPECT_EQ(ini.ReadString("engine", "unknown", "d"), "\xC0\xD6\xBF\xE2 value");
    EXPECT_EQ(ini.ReadString("Engine", "Late", "d"), "d");  // in the duplicate section, which is shadowed
    EXPECT_EQ(ini.ReadString("Quoted", "A", ""), "  padded  ");
    EXPECT_EQ(ini.ReadString("Quoted", "B", ""), "x");
    EXPECT_EQ(ini.ReadString("Missing", "A", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Engine", "Quoted"}));
    EXPECT_EQ(ini.ReadSection("engine"), (std::vector<std::string>{"ServerIP", "Unknown"}));
    EXPECT_EQ(ini.ToText(), kFixture);  // an untouched object writes the same bytes
}

// Sections and keys named 丄 and 乤 (81 41, 81 61) are two, read and written
// apart, in an index built from the text and in one kept across writes.
TEST(IniFileTest, NamesThatDifferInASecondByteAreTwoSectionsAndTwoKeys) {
    for (const auto& [a, b] : qvtest::SecondByteCaseTwins()) {
        const std::string text = "[" + a + "]\r\nName=1\r\n" + a + "=k1\r\n" + b + "=k2\r\n[" + b +
                                 "]\r\nName=2\r\n";
        TIniFile ini = TIniFile::FromText(text);
        EXPECT_EQ(ini.ReadString(a, "name", ""), "1") << a;
        EXPECT_EQ(ini.ReadString(b, "NAME", ""), "2") << b;
        EXPECT_EQ(ini.ReadString(a, b, ""), "k2") << b;
        EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{a, b}));
        EXPECT_EQ(ini.ReadSection(a), (std::vector<std::string>{"Name", a, b}));
        ini.WriteString(b, "Name", "3");
        ini.WriteString(a, a, "k3");
        EXPECT_EQ(ini.ReadString(a, "Name", ""), "1") << a;
        EXPECT_EQ(ini.ReadString(b, "Name", ""), "3") << b;
        EXPECT_EQ(ini.ReadString(a, b, ""), "k2") << b;
        EXPECT_EQ(TIniFile::FromText(ini.ToText()).ReadString(a, a, ""), "k3") << a;
    }
    for (const auto& [a, b] : qvtest::AsciiCaseTwins()) {
        if (a.empty()) continue;
        TIniFile ini = TIniFile::FromText("[" + a + "]\r\n" + a + "=v\r\n");
        EXPECT_EQ(ini.ReadString(b, b, ""), "v") << b;
        ini.WriteString(b, b, "w");
        EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{a}));
        EXPECT_EQ(ini.ReadString(a, a, ""), "w") << a;
    }
}

TEST(IniFileTest, IntegersFallBackOnAnythingButAWholeNumber) {
    struct {
        const char* value;
        int32_t expected;
    } cases[] = {{"12", 12},       {" -7 ", -7},      {"+3", 3},          {"$FF", 255},
                 {"0x10", 16},     {"12abc", 99},     {"", 99},           {"abc", 99},
                 {"2147483647", 2147483647},          {"2147483648", 99}, {"-2147483649", 99},
                 {"--1", 99},      {"1.5", 99},       {"$FFFFFFFF", -1}};
    for (const auto& c : cases) {
        TIniFile ini = TIniFile::FromText(std::string("[S]\nK=") + c.value + "\n");
        EXPECT_EQ(ini.ReadInteger("S", "K", 99), c.expected) << c.value;
    }
    TIniFile ini = TIniFile::FromText("[S]\nT=5\nF=0\n");
    EXPECT_TRUE(ini.ReadBool("S", "T", false));
    EXPECT_FALSE(ini.ReadBool("S", "F", true));
    EXPECT_TRUE(ini.ReadBool("S", "Missing", true));
}

TEST(IniFileTest, WriteBackChangesOnlyTheLinesItTouches) {
    TIniFile ini = TIniFile::FromText(kFixture);
    ini.WriteString("engine", "SERVERIP", "new");      // first of the duplicates, file's spelling kept
    ini.WriteString("Engine", "Added", "\xC0\xD6");    // after the last non-blank line of the section
    ini.WriteInteger("NewSection", "N", -5);
    ini.WriteString("Quoted", "Multi", "a\r\nb");      // cannot break into a second line
    EXPECT_EQ(ini.ToText(),
              "; kept comment\r\n"
              "[Engine]\r\n"
              "ServerIP=new\r\n"
              "serverip=second\r\n"
              "Unknown=\xC0\xD6\xBF\xE2 value\r\n"
              "no equals line\r\n"
              "Added=\xC0\xD6\r\n"
              "\r\n"
              "[engine]\r\n"
              "Late=1\r\n"
              "[Quoted]\r\n"
              "A=\"  padded  \"\r\n"
              "B='x'\r\n"
              "Multi=a  b\r\n"
              "[NewSection]\r\n"
              "N=-5\r\n");
    ini.DeleteKey("Engine", "Unknown");
    ini.EraseSection("Quoted");
    EXPECT_FALSE(ini.ValueExists("Engine", "Unknown"));
    EXPECT_FALSE(ini.SectionExists("Quoted"));
    EXPECT_EQ(ini.ReadInteger("NewSection", "N", 0), -5);
}

TEST(IniFileTest, KeepsLineFeedFilesAndAddsToALastLineWithoutEnding) {
    TIniFile ini = TIniFile::FromText("[A]\nK=1");
    ini.WriteString("A", "L", "2");
    ini.WriteString("B", "M", "3");
    EXPECT_EQ(ini.ToText(), "[A]\nK=1\nL=2\n[B]\nM=3\n");
}

TEST(IniFileTest, UpdateFileReplacesWholeAndReportsFailure) {
    qvtest::TempDir dir;
    std::string sPath = dir / "a.ini";
    {
        std::ofstream out(sPath, std::ios::binary);
        out << "[S]\r\nOld=1\r\nKeep=\xB0\xA1\r\n";
    }
    TIniFile ini(sPath);
    ini.WriteString("S", "Old", "2");
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(ReadFile(sPath), "[S]\r\nOld=2\r\nKeep=\xB0\xA1\r\n");
    EXPECT_EQ(TIniFile(dir / "missing.ini").ToText(), "");
    EXPECT_FALSE(TIniFile(dir / "no/such/folder.ini").UpdateFile());
}

// A file that is there but cannot be read gives no keys, and what would be
// written over it from them would replace every value it holds.
TEST(IniFileTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    qvtest::TempDir dir;
    struct {
        const char* Name;
        int Error;
        std::function<void(const std::string&)> Make;
    } cases[] = {
        // Reading the process's memory from address 0 fails with EIO, even as root.
        {"io-error", EIO, [](const std::string& APath) { std::filesystem::create_symlink("/proc/self/mem", APath); }},
        {"directory", EISDIR, [](const std::string& APath) { std::filesystem::create_directory(APath); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string sPath = dir / (std::string(c.Name) + ".ini");
        c.Make(sPath);
        const auto type = std::filesystem::symlink_status(sPath).type();
        TIniFile ini(sPath);
        EXPECT_EQ(ini.ReadError(), c.Error);
        EXPECT_EQ(ini.ToText(), "");
        ini.WriteString("S", "Key", "value");
        errno = 0;
        EXPECT_FALSE(ini.UpdateFile());
        EXPECT_EQ(errno, c.Error);
        EXPECT_EQ(std::filesystem::symlink_status(sPath).type(), type);
    }
    // A missing file is no failure: it is made.
    TIniFile missing(dir / "missing.ini");
    EXPECT_EQ(missing.ReadError(), 0);
    missing.WriteString("S", "Key", "value");
    EXPECT_TRUE(missing.UpdateFile());
    EXPECT_EQ(ReadFile(dir / "missing.ini"), "[S]\r\nKey=value\r\n");
}

namespace {

// Every look-up of ini against a fresh parse of its text: the index kept
// across writes must answer as one built from scratch.
void ExpectSameAsFreshParse(const TIniFile& ini,
                            const std::vector<std::pair<std::string, std::string>>& probes,
                            const std::string& step) {
    const TIniFile fresh = TIniFile::FromText(ini.ToText());
    ASSERT_EQ(ini.ReadSections(), fresh.ReadSections()) << step;
    std::vector<std::pair<std::string, std::string>> all = probes;
    for (const std::string& section : fresh.ReadSections()) {
        ASSERT_EQ(ini.ReadSection(section), fresh.ReadSection(section))
            << step << " [" << section << "]";
        for (const std::string& key : fresh.ReadSection(section)) all.emplace_back(section, key);
    }
    for (const auto& [section, key] : all) {
        EXPECT_EQ(ini.SectionExists(section), fresh.SectionExists(section))
            << step << " [" << section << "]";
        EXPECT_EQ(ini.ValueExists(section, key), fresh.ValueExists(section, key))
            << step << " " << key;
        EXPECT_EQ(ini.ReadString(section, key, "<none>"), fresh.ReadString(section, key, "<none>"))
            << step << " [" << section << "] " << key;
    }
}

}  // namespace

// Writes that replace a value, or add a key or section where no indexed line
// moves, keep the index; each step, reads and writes in turn, must read as
// the written text parsed afresh.
TEST(IniFileTest, TheIndexKeptAcrossWritesReadsAsAFreshParse) {
    const char kText[] =
        "[A]\r\nK=1\r\n[k=2\r\n\r\n"
        "[Dup]\r\nX=first\r\n"
        "[B]\r\nL=1\r\n"
        "[dup]\r\nX=second\r\nY=only here\r\n"
        "[Last]\r\nM=1\r\n\r\n\r\n";
    struct {
        const char* step;
        const char* section;
        const char* key;
        const char* value;  // null: erase the section (key null) or delete the key
    } const steps[] = {
        {"replace", "a", "k", "2"},
        {"replace in the shadowed duplicate", "DUP", "x", "new"},
        {"replace making a header of a '[' key", "A", "[k", "]"},
        {"add to a middle section", "B", "N", "1"},
        {"add to the last section before its blank lines", "Last", "P", "2"},
        {"add a new section", "New", "Q", "3"},
        {"add to the new last section", "new", "R", "4"},
        {"a key that is a comment", "New", ";c", "5"},
        {"a key and value that make a header", "New", "[z", "]"},
        {"add to the section that made", "z=", "S", "6"},
        {"an empty key", "New", "", "e"},
        {"a section name with a ']'", "B]x", "T", "7"},
        {"replace the empty key", "New", "", "f"},
        {"delete a key", "B", "L", nullptr},
        {"replace after a delete", "Last", "M", "9"},
        {"erase a section", "Dup", nullptr, nullptr},
        {"write to the duplicate now first", "dup", "Z", "1"},
        {"add a section after an erase", "Newer", "U", "8"},
    };
    const std::vector<std::pair<std::string, std::string>> probes = {
        {"A", "K"},   {"A", "[k"},   {"k=", "x"},     {"Dup", "X"}, {"Dup", "Y"},
        {"B", "N"},   {"Last", "P"}, {"New", ";c"},   {"New", ""},  {"z=", "S"},
        {"B]x", "T"}, {"B", "T"},    {"Missing", "K"}};
    for (const char* text :
         {kText, "[A]\nK=1\n[k=2\n[Dup]\nX=1\n[B]\nL=1\n[dup]\nY=2\n[Last]\nM=1"}) {
        TIniFile ini = TIniFile::FromText(text);
        ExpectSameAsFreshParse(ini, probes, "untouched");
        for (const auto& s : steps) {
            if (s.value != nullptr)
                ini.WriteString(s.section, s.key, s.value);
            else if (s.key != nullptr)
                ini.DeleteKey(s.section, s.key);
            else
                ini.EraseSection(s.section);
            ExpectSameAsFreshParse(ini, probes, s.step);
        }
    }
}

// A file of thousands of sections whose values are read and rewritten in
// turn, with keys and sections added at its end, is indexed once.
TEST(IniFileTest, ReadingAndRewritingInTurnIndexesOnce) {
    std::string text;
    const int kSections = 2000;
    for (int i = 0; i < kSections; ++i) text += "[S" + std::to_string(i) + "]\r\nCurVersion=1\r\n";
    TIniFile ini = TIniFile::FromText(text);
    for (int i = 0; i < kSections; ++i) {
        const std::string section = "S" + std::to_string(i);
        ASSERT_EQ(ini.ReadInteger(section, "CurVersion", 0), 1);
        ini.WriteInteger(section, "CurVersion", 2);
        ASSERT_EQ(ini.ReadInteger(section, "CurVersion", 0), 2);
        if (i % 100 == 0) {
            ini.WriteInteger("Added" + std::to_string(i), "CurVersion", 3);
            ini.WriteInteger("Added" + std::to_string(i), "Other", 4);
            ASSERT_EQ(ini.ReadInteger("Added" + std::to_string(i), "Other", 0), 4);
        }
    }
    EXPECT_EQ(ini.IndexBuilds(), 1u);
    EXPECT_EQ(ini.ReadInteger("S1999", "CurVersion", 0), 2);
    EXPECT_EQ(ini.ReadInteger("Added1900", "CurVersion", 0), 3);
}

// Sections erased together go as they would one by one: a name's first
// section, whole, wherever it lies; a missing name erases nothing.
TEST(IniFileTest, SectionsErasedTogetherGoAsTheyWouldOneByOne) {
    const char kText[] =
        "; head\r\n[A]\r\nK=1\r\n[B]\r\nL=2\r\n\r\n[b]\r\nL=3\r\n[C]\r\nM=4\r\n[D]\r\nN=5";
    const std::vector<std::string> names = {"c", "Missing", "b", "A"};
    TIniFile together = TIniFile::FromText(kText);
    TIniFile oneByOne = TIniFile::FromText(kText);
    together.EraseSections(names);
    for (const std::string& name : names) oneByOne.EraseSection(name);
    EXPECT_EQ(together.ToText(), oneByOne.ToText());
    EXPECT_EQ(together.ToText(), "; head\r\n[b]\r\nL=3\r\n[D]\r\nN=5");
    EXPECT_EQ(together.ReadInteger("B", "L", 0), 3);  // the duplicate is first now
    together.EraseSections({"D", "d"});
    EXPECT_EQ(together.ToText(), "; head\r\n[b]\r\nL=3\r\n");
}
