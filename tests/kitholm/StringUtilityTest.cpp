/*
 * Pins the edge cases of the text helpers (splitting, searching, trimming and cutting of paths)
 * and of the file helpers that create directories and make files writable. The text tests run on
 * local buffers, many of them edited in place, and look closely at short buffers, missing
 * terminators and GBK bytes that could pass for ASCII. The file tests work in a temporary
 * directory and check the result on disk as well as the return value.
 */
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "text/FileUtility.h"
#include "text/StringUtility.h"
#include "platform/PlatformFile.h"
#include "support/TempDir.h"

TEST(StringUtility, SplitFileExtensionCases) {
    // The last dot splits, so a.b.mp3 gives a.b and mp3. A dot at the very start leaves no name
    // and fails like a missing dot, while a dot at the end succeeds with an empty extension.
    struct {
        const char* szIn;
        bool bOk;
        const char* szName;
        const char* szExt;
    } cases[] = {
        {"song.mp3", true, "song", "mp3"},
        {"a.b.mp3", true, "a.b", "mp3"},
        {".hidden", false, "", ""},
        {"name.", true, "name", ""},
        {"noext", false, "", ""},
        {"", false, "", ""},
        {"\xD2\xF4\xC0\xD6.wma", true, "\xD2\xF4\xC0\xD6", "wma"},
    };
    for (const auto& c : cases) {
        // Both start empty, so the failing rows also show that nothing is left in them.
        char szName[32] = "", szExt[32] = "";
        EXPECT_EQ(SplitFileExtension(c.szIn, szName, sizeof(szName), szExt, sizeof(szExt)), c.bOk)
            << c.szIn;
        EXPECT_STREQ(szName, c.szName) << c.szIn;
        EXPECT_STREQ(szExt, c.szExt) << c.szIn;
    }
}

TEST(StringUtility, SplitFileExtensionCutsToSmallBuffers) {
    std::string strLong(300, 'n');
    strLong += ".extension";
    char szName[8], szExt[4];
    // Filled with X, so that a missing terminator would show in the comparison. Too long a name is
    // no failure: 8 bytes hold seven letters and the NUL.
    std::memset(szName, 'X', sizeof(szName));
    ASSERT_TRUE(SplitFileExtension(strLong.c_str(), szName, sizeof(szName), szExt, sizeof(szExt)));
    EXPECT_STREQ(szName, "nnnnnnn");
    EXPECT_STREQ(szExt, "ext");
}

TEST(StringUtility, MemSearchNoCase) {
    const char kHead[] = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nbody";
    // Leaves out the NUL, so that "body" ends exactly on the last byte searched.
    const int nLen = static_cast<int>(sizeof(kHead) - 1);
    // The status line has 15 characters and its CR LF 2, hence 17; the header adds 17 more, hence
    // 34 for the blank line.
    EXPECT_EQ(MemSearchNoCase(kHead, nLen, "CONTENT-LENGTH", 14), kHead + 17);
    EXPECT_EQ(MemSearchNoCase(kHead, nLen, "\r\n\r\n", 4), kHead + 34);
    EXPECT_EQ(MemSearchNoCase(kHead, nLen, "body", 4), kHead + nLen - 4);  // match at the very end
    // The text does begin with "HTTP/", but the given length allows only 4 bytes to be looked at.
    EXPECT_EQ(MemSearchNoCase(kHead, 4, "HTTP/", 5), nullptr);  // pattern longer than buffer
    EXPECT_EQ(MemSearchNoCase(kHead, 0, "H", 1), nullptr);
    EXPECT_EQ(MemSearchNoCase(kHead, nLen, "", 0), nullptr);
    EXPECT_EQ(MemSearchNoCase(kHead, nLen, "missing", 7), nullptr);
    // GBK bytes are not letters: 0xC4 and 0xE4 differ by 0x20 but are different characters.
    const char kGbk[] = "\xC4\xE3";
    EXPECT_EQ(MemSearchNoCase(kGbk, 2, "\xE4", 1), nullptr);
}

TEST(StringUtility, CaseTrimAndSlashHelpers) {
    char szMixed[] = "Ab\xC4z-Q";
    EXPECT_STREQ(ToUpperCase(szMixed, 3), "AB\xC4z-Q");  // only the first n bytes, GBK untouched
    EXPECT_STREQ(ToLowerCase(szMixed, sizeof(szMixed) - 1), "ab\xC4z-q");

    char szTrim[] = "  abc  ";
    // Returns a pointer into the same buffer, past the leading spaces, which stay; the trailing
    // ones are cut off in place. The buffer must therefore be writable and outlive the result.
    char* p = TrimSpace(szTrim);
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(p, szTrim + 2);
    EXPECT_EQ(std::string(szTrim, 2), "  ");
    char szTab[] = "\tx\t";
    EXPECT_STREQ(TrimSpace(szTab), "\tx\t");  // only the space counts

    // The first cut keeps the text up to and including the last slash, the second drops one level
    // more: a/b/c.mp3 becomes a/b/ and then a/. Text without a slash becomes empty.
    struct {
        const char* szIn;
        const char* szLast;
        const char* szParent;
    } cases[] = {
        {"a/b/c.mp3", "a/b/", "a/"},
        {"a/b/", "a/b/", "a/"},
        {"abc", "", ""},
        {"/", "/", ""},
    };
    for (const auto& c : cases) {
        char szA[32], szB[32];
        std::strcpy(szA, c.szIn);
        std::strcpy(szB, c.szIn);
        CutToLastSlash(szA);
        CutToParentSlash(szB);
        EXPECT_STREQ(szA, c.szLast) << c.szIn;
        EXPECT_STREQ(szB, c.szParent) << c.szIn;
    }

    char szName[16];
    GetFileNameFromUrl("http://h/dir/a.mp3", szName, sizeof(szName));
    EXPECT_STREQ(szName, "a.mp3");
    // The slashes of "//" do not count as a path, so a bare host gives an empty name and not
    // "host".
    GetFileNameFromUrl("http://host", szName, sizeof(szName));
    EXPECT_STREQ(szName, "");
    GetFileNameFromUrl("dir/verylongname.mp3", szName, 8);
    EXPECT_STREQ(szName, "verylon");

    char szOut[16] = "x";
    char szIn[] = " a b  c ";
    // Appends to what szOut holds, hence the leading x, and drops blanks inside the text as well
    // as at its ends.
    RemoveBlanks(szOut, sizeof(szOut), szIn);
    EXPECT_STREQ(szOut, "xabc");
    const char kNull[] = "a\0b";
    EXPECT_EQ(FindNullChar(kNull, 3), kNull + 1);
    // The terminator at index 3 lies outside the given length and must not be found.
    EXPECT_EQ(FindNullChar("abc", 3), nullptr);
}

TEST(FileUtility, CreateDirectoryPathCreatesEveryLevel) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A backslash separates levels just as a slash does, so this path has three.
    std::string strPath = dir.path() + "/a\\b/c";
    EXPECT_TRUE(CreateDirectoryPath(strPath.c_str()));
    EXPECT_TRUE(kitholm::DirectoryExists(dir.path() + "/a"));
    EXPECT_TRUE(kitholm::DirectoryExists(dir.path() + "/a/b"));
    EXPECT_TRUE(kitholm::DirectoryExists(dir.path() + "/a/b/c"));
    // Again with a trailing separator: the repeated last creation is harmless.
    EXPECT_TRUE(CreateDirectoryPath((strPath + "/").c_str()));

    // A GBK name whose second byte is 0x5C ('\') is one name, not two levels.
    std::string strGbk = dir.path() +
                         "/\x95\x5C"
                         "d";
    EXPECT_TRUE(CreateDirectoryPath(strGbk.c_str()));
    EXPECT_TRUE(kitholm::DirectoryExists(strGbk));
    // The two entries are a and the GBK name; the repeated call with the trailing separator added
    // none.
    EXPECT_EQ(kitholm::ListDirectory(dir.path()).size(), 2u);

    EXPECT_FALSE(CreateDirectoryPath(std::string(5000, 'a').c_str()));
}

TEST(FileUtility, ResetFileAttributesMakesAFileWritable) {
    qvtest::TempDir dir;
    std::string strFile = dir / "f.bin";
    ASSERT_TRUE(kitholm::WriteFileAtomic(strFile, "x", 1));
    ASSERT_EQ(::chmod(strFile.c_str(), 0444), 0);
    EXPECT_TRUE(ResetFileAttributes(strFile.c_str()));
    struct stat st;
    // Looks at the mode bit instead of opening the file, because root can write to a file despite
    // mode 0444.
    ASSERT_EQ(::stat(strFile.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_FALSE(ResetFileAttributes((dir / "missing").c_str()));
}
