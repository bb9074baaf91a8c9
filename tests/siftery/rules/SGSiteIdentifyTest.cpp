/*
 * Checks how a site identity is read from a rule file into a caller's buffer of a given size. Each
 * test writes its input into a temporary folder, scrambled for .psr names and plain for .cfg, then
 * calls the reader and looks at the return code, 0 or -1. The failure cases also capture the
 * engine log, because the return code alone does not tell one cause from another.
 */
#include "SGSiteIdentify.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "CRuleFileHeap.h"
#include "RuleFileTestUtil.h"
#include "support/TempDir.h"

TEST(SGSiteIdentifyTest, ReadsTheIdentityIntoABoundedBuffer) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A GBK file name, scrambled content.
    const std::string strPsr = dir / "\xd2\xf4\xc0\xd6.psr";
    ASSERT_TRUE(qvtest::WriteRuleFile(strPsr, "[System]\nSiteIdentify=MusicSite\n"));
    char szBuf[16];
    // Filling with X first makes untouched bytes visible, so the checks can tell zeroed bytes from
    // bytes never written.
    std::memset(szBuf, 'X', sizeof szBuf);
    ASSERT_EQ(SGGetSiteIdentifyFromPsrFile(strPsr.c_str(), szBuf, sizeof szBuf), 0);
    EXPECT_STREQ(szBuf, "MusicSite");
    EXPECT_EQ(szBuf[15], '\0');  // the rest of the buffer is zeroed

    std::memset(szBuf, 'X', sizeof szBuf);
    // A size of 5 leaves room for four characters and the terminator, so MusicSite is cut to Musi
    // and still counts as success. The X at index 5 must survive, as it lies past the stated size.
    ASSERT_EQ(SGGetSiteIdentifyFromPsrFile(strPsr.c_str(), szBuf, 5), 0);
    EXPECT_STREQ(szBuf, "Musi");
    EXPECT_EQ(szBuf[5], 'X');
    ASSERT_EQ(SGGetSiteIdentifyFromPsrFile(strPsr.c_str(), szBuf, 1), 0);
    EXPECT_STREQ(szBuf, "");
    // With size 1 the terminator still fits, but with 0 nothing does, so the call must fail.
    EXPECT_EQ(SGGetSiteIdentifyFromPsrFile(strPsr.c_str(), szBuf, 0), -1);

    // A plain ".cfg" file is read as it stands.
    const std::string strCfg = dir / "site.cfg";
    ASSERT_TRUE(qvtest::WriteBytes(strCfg, "[System]\nSiteIdentify=PlainSite\n"));
    ASSERT_EQ(SGGetSiteIdentifyFromPsrFile(strCfg.c_str(), szBuf, sizeof szBuf), 0);
    EXPECT_STREQ(szBuf, "PlainSite");
}

TEST(SGSiteIdentifyTest, FilesWithoutAnIdentityFailWithTheirLogLine) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::pair<std::string, const char*> kCases[] = {
        {"[Other]\nk=v\n", "(PM) can't find system section in "},
        {"[System]\nVersion=1\n",
         "(PM) can't find SiteIdentify in system section <SGGetSiteIdentifyFromPsrFile>"},
        {"no equals sign\n", "(PM) can't open "},
        // Past the bound of a scrambled file: nine bytes a byte of text.
        {[] {
             std::string s = "[System]\nSiteIdentify=MusicSite\n";
             // Each round adds a 100-byte comment line until the text passes nine eighths of the
             // limit. The identity stands at the top, so the failure must come from the size and
             // not from a missing key.
             while (s.size() <= RULE_FILE_MAX_TEXT_BYTES / 8 * 9)
                 s += ";" + std::string(98, 'c') + "\n";
             return s;
         }(),
         "bytes, more than a rule file may hold"},
    };
    char szBuf[16];
    for (const auto& c : kCases) {
        const std::string strPsr = dir / "site.psr";
        ASSERT_TRUE(qvtest::WriteRuleFile(strPsr, c.first));
        // The capture must start before the call and lasts for one round of the loop; its
        // destructor releases the logger.
        qvtest::LogCapture log(dir / "id.log");
        EXPECT_EQ(SGGetSiteIdentifyFromPsrFile(strPsr.c_str(), szBuf, sizeof szBuf), -1);
        // The message is cut to 64 characters because the last case is a very large text.
        EXPECT_NE(log.Text().find(c.second), std::string::npos) << c.first.substr(0, 64);
    }
    EXPECT_EQ(SGGetSiteIdentifyFromPsrFile((dir / "absent.psr").c_str(), szBuf, sizeof szBuf), -1);
}
