/*
 * Checks the coding of single lines, the file-name test that picks the plain or the scrambled
 * format, and the import and export of ACE configuration heaps in both. The first tests call the
 * coding functions on strings through Encode and Decode. The fixture tests write a file into a
 * temporary directory, import it and let Collect flatten the heap into a map, so that one
 * comparison shows missing, extra and changed values alike. Imports within a test share m_heap and
 * their values gather there, so the round-trip tests read an exported file back into a second
 * heap.
 */
#include "CEncodedIniImpExp.h"

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <ace/Configuration.h>

#include "RuleFileTestUtil.h"
#include "support/TempDir.h"

namespace {

// The encoder needs eight digits for each byte and one more for the terminator: "abc" takes 3 * 8
// + 1 = 25. The text is returned through a C string, so its length shows where the encoder ended
// it.
std::string Encode(const std::string& strText) {
    std::vector<char> vBuf(strText.size() * 8 + 1);
    EXPECT_EQ(EncodeIniLine(strText.data(), static_cast<int>(strText.size()), vBuf.data(),
                            static_cast<int>(vBuf.size())),
              0);
    return std::string(vBuf.data());
}

// nOutSize is the size the decoder is told and includes the terminator, so 2 leaves room for one
// byte of text. The 'X' filling means the returned text ends only where the decoder put a
// terminator.
std::string Decode(const std::string& strData, int nOutSize, int* pResult = nullptr) {
    std::vector<char> vOut(static_cast<size_t>(nOutSize) + 1, 'X');
    int n = DecodeIniLine(strData.data(), static_cast<int>(strData.size()), vOut.data(), nOutSize);
    if (pResult) *pResult = n;
    return std::string(vOut.data());
}

// Every value of a configuration as "section/name=value", nested paths with '\'.
void Collect(ACE_Configuration_Heap& heap, const ACE_Configuration_Section_Key& key,
             const std::string& strPath, std::map<std::string, std::string>& out) {
    ACE_TString name;
    ACE_Configuration::VALUETYPE type;
    for (int i = 0; heap.enumerate_values(key, i, name, type) == 0; ++i) {
        ACE_TString value;
        // The result is not checked: a value that is not a string is recorded as empty. Integers
        // and binaries can therefore be compared only after an export and import have turned them
        // into text.
        heap.get_string_value(key, name.c_str(), value);
        out[strPath + "/" + name.c_str()] = value.c_str();
    }
    for (int i = 0; heap.enumerate_sections(key, i, name) == 0; ++i) {
        // By the whole path: a section may have a part with an empty name.
        std::string strSub = strPath.empty() ? name.c_str() : strPath + "\\" + name.c_str();
        ACE_Configuration_Section_Key sub;
        // Opened with the create flag 0, so a path that does not lead back to its section fails
        // here instead of adding an empty one.
        EXPECT_EQ(heap.open_section(heap.root_section(), strSub.c_str(), 0, sub), 0) << strSub;
        Collect(heap, sub, strSub, out);
    }
}

// Each test gets its own directory and its own open heap; an ASSERT that fails in SetUp keeps the
// test body from running.
class EncodedIniTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        ASSERT_EQ(m_heap.open(16), 0);
    }
    // Imports the GBK text scrambled into a ".psr" file.
    int Import(const std::string& strGbk, bool bCrlf = false) {
        // A second Import in the same test overwrites this file but adds to the same heap, so what
        // earlier imports stored is still in Values().
        std::string strPath = m_dir / "site.psr";
        EXPECT_TRUE(qvtest::WriteBytes(strPath, qvtest::ScrambleText(strGbk, bCrlf)));
        CEncodedIniImpExp imp(m_heap);
        return imp.import_config(strPath.c_str());
    }
    std::map<std::string, std::string> Values() {
        std::map<std::string, std::string> out;
        Collect(m_heap, m_heap.root_section(), "", out);
        return out;
    }
    qvtest::TempDir m_dir;
    ACE_Configuration_Heap m_heap;
};

}  // namespace

TEST(EncodeIniLineTest, ScramblesEachByteIntoBits12To19AndNeverRepeatsFiller) {
    // GBK bytes of 0x80 and above go through the signed addition.
    const std::string strText = "abc\xd6\xd0\xce\xc4\x80\xff\x01";
    std::string strFirst = Encode(strText);
    std::string strSecond = Encode(strText);
    ASSERT_EQ(strFirst.size(), strText.size() * 8);
    EXPECT_EQ(strFirst.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(strFirst, strSecond);
    for (size_t i = 0; i < strText.size(); ++i) {
        unsigned long a = std::stoul(strFirst.substr(i * 8, 8), nullptr, 16);
        unsigned long b = std::stoul(strSecond.substr(i * 8, 8), nullptr, 16);
        EXPECT_EQ((a >> 12) & 0xFF, (b >> 12) & 0xFF);
        EXPECT_EQ((a >> 12) & 0xFF, static_cast<unsigned char>(strText[i])) << i;
        // The low filler goes up to 4,094, so the low twelve bits are not all ones.
        EXPECT_LT(a & 0xFFF, 4095u);
    }
    EXPECT_EQ(Decode(strFirst, 64), strText);
}

// Three bytes make 24 digits. A buffer of 25 also holds the terminator; one of 24 would hold the
// digits alone and is refused.
TEST(EncodeIniLineTest, RefusesWhenTheNextGroupWouldReachTheEndOfTheBuffer) {
    char szOut[25];
    EXPECT_EQ(EncodeIniLine("abc", 3, szOut, 25), 0);
    EXPECT_EQ(std::strlen(szOut), 24u);
    EXPECT_EQ(EncodeIniLine("abc", 3, szOut, 24), -1);
}

TEST(DecodeIniLineTest, CountsWholeGroupsAndStopsAtTheOutputSize) {
    int n = 0;
    EXPECT_EQ(Decode("0004100", 8, &n), "");  // 7 characters: no group
    EXPECT_EQ(n, 0);
    // The groups are 00041000 and 00042000, "A" and "B". A size of 2 is used up by "A" and the
    // terminator, so the second group gives -1 while the text before it stays readable.
    EXPECT_EQ(Decode("0004100000042000", 2, &n), "A");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(Decode("0004100000042000\r", 8, &n), "AB");  // a stored CR is a partial group
    EXPECT_EQ(n, 0);
    // Read as strtoul reads a group: blanks, a sign and "0x" are allowed.
    EXPECT_EQ(Decode("  041000", 8), "A");
    EXPECT_EQ(Decode("0x041000", 8), "A");
    EXPECT_EQ(Decode("-0fbf000", 8), "A");  // -(0x0fbf000) wraps to 0xff041000
    char c = 'X';
    // With size 0 there is no room even for the terminator, so the call must fail without touching
    // the buffer.
    EXPECT_EQ(DecodeIniLine("00041000", 8, &c, 0), -1);
    EXPECT_EQ(c, 'X');
}

TEST(IsPlainIniFileNameTest, OnlyALastExtensionOfCfgIsPlain) {
    // The letter case does not matter, the dot must belong to the last path part ("dir.cfg/site"
    // is not plain), and something must stand before it (".cfg" is not plain). Both '/' and '\'
    // end a directory.
    const std::pair<const char*, bool> kCases[] = {
        {"rules.cfg", true}, {"RULES.CFG", true},     {"dir/site.Cfg", true},
        {"site.psr", false}, {"site.cfg.psr", false}, {".cfg", false},
        {"dir/.cfg", false}, {"dir.cfg/site", false}, {"site", false},
        {"site.", false},    {"dir\\x.cfg", true},
    };
    for (const auto& c : kCases) EXPECT_EQ(IsPlainIniFileName(c.first), c.second) << c.first;
    // Looking at a shortened copy of a long name would get both of these wrong: the first would
    // lose its ".cfg", and the second could be cut down to one that ends in it.
    EXPECT_TRUE(IsPlainIniFileName((std::string(300, 'n') + ".cfg").c_str()));
    EXPECT_FALSE(IsPlainIniFileName((std::string("a.cfg") + std::string(300, 'x')).c_str()));
}

TEST_F(EncodedIniTest, ReadsSectionsValuesAndSkipsCommentsAndBlankLines) {
    ASSERT_EQ(Import("; comment\n"
                     "   # another\n"
                     "\t \n"
                     "[System]\n"
                     "SiteIdentify = Fixture \r\n"
                     "Quoted=  \"  padded  \"  \n"
                     "Single=\"\n"
                     "Eq=a=b\n"
                     "Dup=first\n"
                     "Dup=second\n"
                     "[Named] trailing text\n"
                     "k=v\n"
                     "[Outer\\Inner]\n"
                     "x=\xd6\xd0\n"),
              0);
    // Names and values lose their outer blanks, a CR among them, and then one pair of quotes,
    // which is why "  padded  " keeps its inner blanks. The line is split at its first '=', so Eq
    // holds "a=b". A lone quote gives an empty value, and the later of two equal keys wins.
    std::map<std::string, std::string> expected = {
        {"System/SiteIdentify", "Fixture"},
        {"System/Quoted", "  padded  "},
        {"System/Single", ""},
        {"System/Eq", "a=b"},
        {"System/Dup", "second"},
        {"Named/k", "v"},
        {"Outer\\Inner/x", "\xd6\xd0"},
    };
    EXPECT_EQ(Values(), expected);
}

TEST_F(EncodedIniTest, StoredLinesEndingInCrLfStillRead) {
    // Here both layers carry a CR: the one in the text is decoded and trimmed, the one in the
    // stored line is a partial group that the decoder ignores.
    ASSERT_EQ(Import("[S]\r\nk=v\r\n", true), 0);
    EXPECT_EQ(Values(), (std::map<std::string, std::string>{{"S/k", "v"}}));
}

TEST_F(EncodedIniTest, SyntaxErrorsEndTheImportKeepingWhatCameBefore) {
    // "later=1" is well formed but follows the bad line, so its absence from the values below
    // shows that reading stopped there.
    EXPECT_EQ(Import("[S]\nk=v\nno equals sign\nlater=1\n"), -3);
    EXPECT_EQ(Values(), (std::map<std::string, std::string>{{"S/k", "v"}}));
    EXPECT_EQ(Import("[Unclosed\nk=v\n"), -3);
    EXPECT_EQ(Import("[]\nk=v\n"), -3);
    // The name runs to the last ']', and the configuration refuses a ']' inside it.
    EXPECT_EQ(Import("[a]b]\nk=v\n"), -3);
}

TEST_F(EncodedIniTest, AnOverlongStoredLineIsCutNotReadAsTwoLines) {
    // 5,001 plain bytes: 32,767 stored characters (4,095 bytes) of the line
    // count, and the rest of it must not come back as a line of its own.
    std::string strStored;
    for (const std::string& strLine :
         {std::string("[S]\n"), std::string("k=") + std::string(4998, 'a') + "\n",
          std::string("m=1\n")})
        strStored += qvtest::ScrambleText(strLine);
    std::string strPath = m_dir / "long.psr";
    ASSERT_TRUE(qvtest::WriteBytes(strPath, strStored));
    CEncodedIniImpExp imp(m_heap);
    ASSERT_EQ(imp.import_config(strPath.c_str()), 0);
    auto values = Values();
    // The 4,095 bytes that count include "k=", which leaves 4,093 for the value.
    EXPECT_EQ(values["S/k"], std::string(4093, 'a'));
    EXPECT_EQ(values["S/m"], "1");
    EXPECT_EQ(values.size(), 2u);
}

TEST_F(EncodedIniTest, MissingFileAndNullNameFail) {
    CEncodedIniImpExp imp(m_heap);
    EXPECT_EQ(imp.import_config((m_dir / "absent.psr").c_str()), -1);
    EXPECT_EQ(imp.import_config(nullptr), -1);
    EXPECT_EQ(imp.export_config(nullptr), -1);
}

TEST_F(EncodedIniTest, ExportThenImportKeepsEverySectionAndValue) {
    // "rootvalue" stands before any section line and is missing from the expected values below:
    // values of the root section do not survive an export.
    ASSERT_EQ(
        Import(
            "rootvalue=dropped\n[System]\nSiteIdentify=\xd6\xd0\xce\xc4\n[A\\B]\nk=1\n[A]\nj=2\n"),
        0);
    ACE_Configuration_Section_Key system;
    ASSERT_EQ(m_heap.open_section(m_heap.root_section(), "System", 0, system), 0);
    // The heap's other value types are written as text and come back as strings: an integer as
    // eight hex digits, a binary as two-digit bytes with commas between them.
    ASSERT_EQ(m_heap.set_integer_value(system, "Int", 0xab), 0);
    const unsigned char bin[] = {0x01, 0xfe};
    ASSERT_EQ(m_heap.set_binary_value(system, "Bin", bin, 2), 0);

    // A GBK file name reaches the file system as UTF-8.
    const std::string strOut = m_dir / "\xb9\xe6\xd4\xf2.psr";
    CEncodedIniImpExp exp(m_heap);
    ASSERT_EQ(exp.export_config(strOut.c_str()), 0);
    EXPECT_TRUE(kitholm::FileExists(strOut));
    // The same file under its UTF-8 name, which shows that the export converted the name and did
    // not use the GBK bytes as they were.
    EXPECT_TRUE(qvtest::ReadBytes(m_dir / "规则.psr").size() > 0);

    // A separate heap, since m_heap already holds these values and would hide a loss in the file.
    ACE_Configuration_Heap back;
    ASSERT_EQ(back.open(16), 0);
    CEncodedIniImpExp imp(back);
    ASSERT_EQ(imp.import_config(strOut.c_str()), 0);
    std::map<std::string, std::string> values;
    Collect(back, back.root_section(), "", values);
    std::map<std::string, std::string> expected = {
        {"System/SiteIdentify", "\xd6\xd0\xce\xc4"},
        {"System/Int", "000000ab"},
        {"System/Bin", "01,fe"},
        {"A/j", "2"},
        {"A\\B/k", "1"},
    };
    EXPECT_EQ(values, expected);
}

TEST_F(EncodedIniTest, ExportRefusesALineTheReaderCouldNotHoldAndKeepsTheOldFile) {
    ASSERT_EQ(Import("[S]\nk=v\n"), 0);
    const std::string strOut = m_dir / "out.psr";
    ASSERT_TRUE(qvtest::WriteBytes(strOut, "old"));
    ACE_Configuration_Section_Key s;
    ASSERT_EQ(m_heap.open_section(m_heap.root_section(), "S", 0, s), 0);
    // "long=" is 5 bytes, so with 4,090 and the line break this is 4,096, one more than a line
    // that reads back can hold.
    ASSERT_EQ(m_heap.set_string_value(s, "long", ACE_TString(std::string(4090, 'x').c_str())), 0);
    CEncodedIniImpExp exp(m_heap);
    EXPECT_EQ(exp.export_config(strOut.c_str()), -6);  // -4 inside the nested section
    // The refusal must come before the target is touched, or a failed export would destroy the
    // last good file.
    EXPECT_EQ(qvtest::ReadBytes(strOut), "old");
    // "long=" + 4,089 + "\n" is 4,095 bytes: the longest line that reads back.
    ASSERT_EQ(m_heap.set_string_value(s, "long", ACE_TString(std::string(4089, 'x').c_str())), 0);
    EXPECT_EQ(exp.export_config(strOut.c_str()), 0);
}

TEST_F(EncodedIniTest, CfgFilesGoThroughPlainIni) {
    const std::string strCfg = m_dir / "\xb9\xe6\xd4\xf2.CFG";
    ASSERT_TRUE(qvtest::WriteBytes(strCfg, "[System]\r\nSiteIdentify=Plain\r\n"));
    CEncodedIniImpExp imp(m_heap);
    ASSERT_EQ(imp.import_config(strCfg.c_str()), 0);
    EXPECT_EQ(Values(), (std::map<std::string, std::string>{{"System/SiteIdentify", "Plain"}}));
    const std::string strOut = m_dir / "out.cfg";
    ASSERT_EQ(imp.export_config(strOut.c_str()), 0);
    std::string strText = qvtest::ReadBytes(strOut);
    // The key can be found in the clear, so the export followed the ".cfg" name as the import did.
    EXPECT_NE(strText.find("SiteIdentify="), std::string::npos);
    // No partly written file may stay beside the finished one.
    EXPECT_FALSE(kitholm::PathExists(strOut + ".part"));
}

TEST_F(EncodedIniTest, WhatTheWriterWritesReadsBackTheSame) {
    // Values with outer blanks or quotes are written quoted; sections whose
    // line ends in '\' (a GBK trail byte) or holds "\\" keep their empty-named parts.
    const char* kTexts[] = {
        "[a]\n=\" \"\n",  // found by the fuzzer: the value read back empty
        "[ R]\nRootNode=\" R\"\n",
        "[S]\nq=\"\"x\"\"\nsingle=\"\"\"\nlead=\" \tx\"\ntrail=\"x\r\"\ninner=a \"b\" c\n"
        "open=\"x\nclose=x\"\n",
        "[\xc0\\]\nk=v\n",
        "[a\\\\b]\nk=v\n[a\\b\\]\nm=n\n",
    };
    for (const char* szText : kTexts) {
        SCOPED_TRACE(szText);
        // Heap and files are made anew for each text: import, export, import into a second heap,
        // then compare the two heaps. The exported bytes themselves are not compared, because the
        // filler differs from one run to the next.
        ACE_Configuration_Heap heap;
        ASSERT_EQ(heap.open(16), 0);
        const std::string strIn = m_dir / "in.psr";
        ASSERT_TRUE(qvtest::WriteBytes(strIn, qvtest::ScrambleText(szText)));
        CEncodedIniImpExp imp(heap);
        ASSERT_EQ(imp.import_config(strIn.c_str()), 0);
        const std::string strOut = m_dir / "out.psr";
        CEncodedIniImpExp exp(heap);
        ASSERT_EQ(exp.export_config(strOut.c_str()), 0);
        ACE_Configuration_Heap back;
        ASSERT_EQ(back.open(16), 0);
        CEncodedIniImpExp reimp(back);
        ASSERT_EQ(reimp.import_config(strOut.c_str()), 0);
        std::map<std::string, std::string> before, after;
        Collect(heap, heap.root_section(), "", before);
        Collect(back, back.root_section(), "", after);
        EXPECT_EQ(after, before);
        // Without this, two empty heaps would compare equal and the case would pass with nothing
        // read.
        EXPECT_FALSE(before.empty());
    }
}
