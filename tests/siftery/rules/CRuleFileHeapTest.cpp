#include "CRuleFileHeap.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Writes the text as a plain ("site.cfg") or scrambled ("site.psr") rule file
// in `dir` and imports it into `heap` (opened here): the importer's result,
// with the log lines the import wrote in `strLog`.
int ImportText(const qvtest::TempDir& dir, const std::string& strText, bool bPlain,
               CRuleFileHeap& heap, std::string& strLog) {
    const std::string strPath = dir / (bPlain ? "site.cfg" : "site.psr");
    if (!qvtest::WriteBytes(strPath, bPlain ? strText : qvtest::ScrambleText(strText))) return -100;
    qvtest::LogCapture log(dir / "heap.log");
    if (heap.Open() != 0) return -101;
    const int nResult = heap.Import(strPath.c_str());
    strLog = log.Text();
    return nResult;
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
            CRuleFileHeap heap;
            std::string strLog;
            EXPECT_EQ(ImportText(dir, c.strText, bPlain, heap, strLog), c.nResult);
            if (c.szLogLine != nullptr)
                EXPECT_NE(strLog.find(c.szLogLine), std::string::npos) << strLog;
            else
                EXPECT_EQ(strLog.find("(PM)"), std::string::npos) << strLog;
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

namespace {

// A section line whose path has `nParts` parts of `nPartLength` letters, then a key.
std::string DeepSection(int nParts, int nPartLength) {
    std::string strPath;
    for (int i = 0; i < nParts; ++i) {
        if (i != 0) strPath += '\\';
        strPath += std::string(static_cast<size_t>(nPartLength), static_cast<char>('a' + i % 26));
    }
    return "[" + strPath + "]\nk=1\n";
}

}  // namespace

// The heap opens a section by a path of at most 255 characters; ACE's plain
// reader creates one part by part under a path of any length, which then
// could not be opened again.
TEST(CRuleFileHeapTest, SectionsOpenAgainByTheirPathAndAPathPastTheHeapsLimitIsRefused) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const char* kRefused =
        "characters, more than the 255 it could be opened by "
        "<CRuleFileHeap::open_section>";
    struct Case {
        const char* szName;
        std::string strText;
        size_t nPath;  // the deepest section's path length
        int nResult;
        // ACE's plain reader creates a path part by part: the first part past
        // the limit is refused. 0: as nPath.
        size_t nPlainPath = 0;
    };
    const Case kCases[] = {
        {"one part at the limit", DeepSection(1, 255), 255, 0},
        {"one part past", DeepSection(1, 256), 256, -3},
        {"128 parts at the limit", DeepSection(128, 1), 255, 0},
        {"129 parts past", DeepSection(129, 1), 257, -3},
        {"64 parts of three at the limit", DeepSection(64, 3), 255, 0},
        {"67 parts of three past", DeepSection(67, 3), 267, -3, 259},
        // Its beginning read first: the part added is short, the path it makes is not.
        {"a part past under a section read before",
         DeepSection(63, 3) + DeepSection(63, 3).substr(0, 1 + 251) + "\\bbbb]\n", 256, -3},
        {"a part at the limit under a section read before",
         DeepSection(63, 3) + DeepSection(63, 3).substr(0, 1 + 251) + "\\bbb]\n", 255, 0},
        // The prefixes probed for the count stay within the limit: a deep
        // path and the other sections make exactly the bound.
        {"sections at the bound with one at the limit",
         Sections(RULE_FILE_MAX_SECTIONS - 64) + DeepSection(64, 3), 255, 0},
    };
    for (const Case& c : kCases) {
        for (bool bPlain : {true, false}) {
            SCOPED_TRACE(std::string(c.szName) + (bPlain ? ", plain" : ", scrambled"));
            CRuleFileHeap heap;
            std::string strLog;
            EXPECT_EQ(ImportText(dir, c.strText, bPlain, heap, strLog), c.nResult);
            if (c.nResult != 0) {
                const size_t nPath = bPlain && c.nPlainPath != 0 ? c.nPlainPath : c.nPath;
                EXPECT_NE(strLog.find(std::string(bPlain ? "site.cfg" : "site.psr") +
                                      " names a section path of " + std::to_string(nPath) + " " +
                                      kRefused),
                          std::string::npos)
                    << strLog;
                continue;
            }
            EXPECT_EQ(strLog.find("(PM)"), std::string::npos) << strLog;
            // Every section, opened again by its whole path from the root.
            size_t nDeepest = 0;
            std::vector<std::string> vPaths = {""};
            while (!vPaths.empty()) {
                const std::string strSection = vPaths.back();
                vPaths.pop_back();
                ACE_Configuration_Section_Key key;
                if (strSection.empty())
                    key = heap.root_section();
                else
                    ASSERT_EQ(heap.open_section(heap.root_section(), strSection.c_str(), 0, key), 0)
                        << strSection;
                nDeepest = std::max(nDeepest, strSection.size());
                ACE_TString name;
                for (int i = 0; heap.enumerate_sections(key, i, name) == 0; ++i)
                    vPaths.push_back(strSection.empty() ? std::string(name.c_str())
                                                        : strSection + "\\" + name.c_str());
            }
            EXPECT_EQ(nDeepest, c.nPath);
        }
    }
}
