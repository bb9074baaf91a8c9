#include "quaverly/engineclient/TIniFile.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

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
