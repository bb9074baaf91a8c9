#include "CRuleFileHeap.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "RuleFileTestUtil.h"
#include "support/TempDir.h"

namespace {

// Sections and keys named to share one bucket of the heap's maps.
std::string Sections(int nCount, const std::string& strPrefix = "S") {
    std::string s;
    for (int i = 0; i < nCount; ++i) s += "[" + strPrefix + std::to_string(i) + "xyz]\nk=1\n";
    return s;
}

std::string Keys(int nCount) {
    std::string s = "[Keys]\n";
    for (int i = 0; i < nCount; ++i) s += "k" + std::to_string(i) + "x=1\n";
    return s;
}

// Comment lines up to exactly nBytes of text.
std::string Text(size_t nBytes) {
    std::string s;
    while (s.size() + 80 < nBytes) s += ";" + std::string(78, 'c') + "\n";
    return s + ";" + std::string(nBytes - s.size() - 2, 'c') + "\n";
}

}  // namespace

TEST(CRuleFileHeapTest, FilesAtTheBoundsLoadAndOnePastEachIsRefusedWithItsLogLine) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const size_t kMax = RULE_FILE_MAX_TEXT_BYTES;
    struct Case {
        const char* szName;
        std::string strText;
        int nResult;
        const char* szLogLine;
    };
    const Case kCases[] = {
        {"text at the bound", Text(kMax), 0, nullptr},
        {"sections at the bound", Sections(RULE_FILE_MAX_SECTIONS), 0, nullptr},
        // A path's parts count once each, however the lines name them.
        {"nested sections at the bound",
         Sections(RULE_FILE_MAX_SECTIONS - 3) + "[a\\b]\n[a]\nk=1\n[a\\c]\nk=1\n[a\\b]\nk=2\n", 0,
         nullptr},
        {"one section past", Sections(RULE_FILE_MAX_SECTIONS + 1), -3,
         "has more than 256 sections <CRuleFileHeap::open_section>"},
        {"a nested part past", Sections(RULE_FILE_MAX_SECTIONS - 1) + "[a\\b]\n", -3,
         "has more than 256 sections <CRuleFileHeap::open_section>"},
        // Keys written again, and the keys of other sections, do not count.
        {"keys at the bound",
         Keys(RULE_FILE_MAX_KEYS_PER_SECTION) + "k0x=2\n[Other]\nk=1\n[keys]\nk1x=3\n", 0, nullptr},
        {"one key past", Keys(RULE_FILE_MAX_KEYS_PER_SECTION + 1), -4, "(PM) section Keys of "},
        // The heap may take "K" for "k" or not: a name in other letter case counts.
        {"a key in capitals past", Keys(RULE_FILE_MAX_KEYS_PER_SECTION) + "K0X=1\n", -4,
         "has more than 256 keys <CRuleFileHeap::set_string_value>"},
    };
    for (const Case& c : kCases) {
        for (bool bPlain : {true, false}) {
            SCOPED_TRACE(std::string(c.szName) + (bPlain ? ", plain" : ", scrambled"));
            const std::string strPath = dir / (bPlain ? "site.cfg" : "site.psr");
            ASSERT_TRUE(
                qvtest::WriteBytes(strPath, bPlain ? c.strText : qvtest::ScrambleText(c.strText)));
            qvtest::LogCapture log(dir / "heap.log");
            CRuleFileHeap heap;
            ASSERT_EQ(heap.Open(), 0);
            EXPECT_EQ(heap.Import(strPath.c_str()), c.nResult);
            if (c.szLogLine != nullptr)
                EXPECT_NE(log.Text().find(c.szLogLine), std::string::npos) << log.Text();
            else
                EXPECT_EQ(log.Text().find("(PM)"), std::string::npos) << log.Text();
        }
    }

    // Past the size, before a line is read: plain text of one byte more, a
    // scrambled file of more than nine bytes a byte of text.
    const struct {
        const char* szFile;
        std::string strBytes;
    } kSizes[] = {
        {"big.cfg", Text(kMax + 1)},
        {"big.psr", qvtest::ScrambleText(Text(kMax)) + std::string(kMax + 1, '\n')},
    };
    for (const auto& c : kSizes) {
        const std::string strPath = dir / c.szFile;
        ASSERT_TRUE(qvtest::WriteBytes(strPath, c.strBytes));
        qvtest::LogCapture log(dir / "size.log");
        CRuleFileHeap heap;
        ASSERT_EQ(heap.Open(), 0);
        EXPECT_EQ(heap.Import(strPath.c_str()), -1) << c.szFile;
        const std::string strLine = "(PM) " + strPath + " is " + std::to_string(c.strBytes.size()) +
                                    " bytes, more than a rule file may hold (";
        EXPECT_NE(log.Text().find(strLine), std::string::npos) << log.Text();
    }

    // A pipe with no writer would hold the reader for ever.
    for (const char* szFile : {"pipe.cfg", "pipe.psr"}) {
        const std::string strPath = dir / szFile;
        ASSERT_EQ(::mkfifo(strPath.c_str(), 0600), 0) << szFile;
        qvtest::LogCapture log(dir / "pipe.log");
        CRuleFileHeap heap;
        ASSERT_EQ(heap.Open(), 0);
        EXPECT_EQ(heap.Import(strPath.c_str()), -1) << szFile;
        EXPECT_NE(log.Text().find("(PM) " + strPath + " is not a regular file"), std::string::npos)
            << log.Text();
    }
}
