#include "text/GbkPath.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "support/GbkNames.h"

using namespace kitholm;

namespace {

using Names = std::vector<std::string>;
const size_t npos = std::string::npos;

std::string G(const char* AUtf8) {
    return Utf8ToGbk(AUtf8);
}

}  // namespace

// Each name holds a character whose second byte is '\' or '|': every routine
// takes it whole, wherever it stands in a path.
TEST(GbkPath, CharactersWithASeparatorAsSecondByteStayWhole) {
    for (const std::string& n : qvtest::SecondByteSeparatorNames()) {
        SCOPED_TRACE(GbkToUtf8(n));
        EXPECT_EQ(SplitPath("/a/" + n + "\\" + n + "/" + n + ".mp3"), (Names{"a", n, n, n + ".mp3"}));
        EXPECT_EQ(SplitPath(n), Names{n});
        EXPECT_EQ(FindPathSeparator(n), npos);
        EXPECT_EQ(FindLastPathSeparator(n), npos);
        EXPECT_EQ(FindLastPathSeparator(n + "/x"), n.size());
        EXPECT_FALSE(EndsWithPathSeparator(n));
        EXPECT_TRUE(EndsWithPathSeparator(n + "\\"));
        EXPECT_EQ(JoinPath(n, "x.mp3"), n + "/x.mp3");
        EXPECT_EQ(JoinPath("/music/" + n, n), "/music/" + n + "/" + n);
        EXPECT_EQ(JoinPath(n + "\\", n), n + "\\" + n);
        EXPECT_EQ(PathFileName("/a/" + n), n);
        EXPECT_EQ(PathFileName(n + "\\" + n + ".mp3"), n + ".mp3");
        EXPECT_EQ(PathFolder("/a/" + n + "/" + n + ".mp3"), "/a/" + n);
        EXPECT_EQ(PathFolder(n), "");
        EXPECT_EQ(TrimTrailingPathSeparators(n), n);
        EXPECT_EQ(TrimTrailingPathSeparators("/a/" + n + "//"), "/a/" + n);
        EXPECT_EQ(PathExtension(n + ".mp3"), ".mp3");
        EXPECT_EQ(PathExtension("a.b/" + n), "");
        EXPECT_TRUE(IsBareName(n));
        EXPECT_TRUE(IsBareName(n + ".mp3"));
        EXPECT_TRUE(IsInsideRoot(n + "/" + n));
        std::vector<std::string> parts;
        EXPECT_TRUE(PathPartsBelow("/m/" + n + "/" + n + ".mp3", "/m/" + n, parts));
        EXPECT_EQ(parts, Names{n + ".mp3"});
        EXPECT_EQ(WithForwardSlashes(n + "\\" + n), n + "/" + n);
    }
}

// A separator after a character, or after a lead byte that has no second
// byte to take, still separates; the file system's conversion sees it too.
TEST(GbkPath, SeparatorsAfterCharactersAndStrayLeadBytesStillSeparate) {
    const std::string music = G("音乐");
    struct Case {
        std::string path;
        Names parts;
    } cases[] = {
        {"", {}},
        {"/", {}},
        {"a//b\\\\c", {"a", "b", "c"}},
        {"./a/./b/", {"a", "b"}},
        {"a/../b", {"a", "..", "b"}},
        {music + "\\" + music, {music, music}},
        {"\x81/x", {"\x81", "x"}},
        {"x\xE1\\y", {"x\xE1\\y"}},  // E1 5C is one character
        {"\xFE", {"\xFE"}},
        {"\x80\\x", {"\x80", "x"}},  // 0x80 stands alone in CP936
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SplitPath(c.path), c.parts);
    }
    EXPECT_EQ(GbkToUtf8("\x81/x"), "?/x");
    EXPECT_TRUE(EndsWithPathSeparator("\x81\\\\"));
    EXPECT_FALSE(EndsWithPathSeparator("\x81\\"));
    EXPECT_EQ(JoinPath("", "x"), "x");
    EXPECT_EQ(JoinPath("/", "x"), "/x");
    EXPECT_EQ(PathFolder("/x"), "/");
    EXPECT_EQ(TrimTrailingPathSeparators("///"), "/");
    EXPECT_EQ(PathExtension("a/.hidden"), ".hidden");
}

TEST(GbkPath, BareNamesAndPathsThatStayInsideTheirRoot) {
    const std::string shallow = G("淺");
    struct Case {
        std::string text;
        bool bare, inside;
    } cases[] = {
        {"", false, true},
        {".", false, false},
        {"..", false, false},
        {"...", true, true},
        {"a b.mp3", true, true},
        {"a/b", false, true},
        {"a\\b", false, true},
        {"a//b", false, true},
        {"/a", false, false},
        {"\\a", false, false},
        {"a/./b", false, false},
        {"a/../b", false, false},
        {"a\\..", false, false},
        {shallow + "..", true, true},
        {shallow + "/..", false, false},
        {"\x81/..", false, false},
        {"\x81\\..", true, true},  // one character, then two dots: one name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsBareName(c.text), c.bare);
        EXPECT_EQ(IsInsideRoot(c.text), c.inside);
    }
}

TEST(GbkPath, PartsBelowARootAreFoundNameByName) {
    const std::string deep = G("祈禱");
    struct Case {
        std::string path, root;
        bool below;
        Names parts;
    } cases[] = {
        {"/r/a\\b", "/r", true, {"a", "b"}},
        {"/r/", "/r", true, {}},
        {"/r//./a", "/r/", true, {"a"}},
        {"/r2/a", "/r", false, {}},
        {"r/a", "/r", false, {}},
        {"/r/a", "", false, {}},
        {"/r/../x", "/r", false, {}},
        {"/a/../r/x", "/r", false, {}},
        {"/" + deep + "/x", "/" + deep, true, {"x"}},
        // The root's last character cut in two is another folder.
        {"/" + deep.substr(0, 3) + "/x", "/" + deep, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " below " + c.root);
        std::vector<std::string> parts{"stale"};
        EXPECT_EQ(PathPartsBelow(c.path, c.root, parts), c.below);
        EXPECT_EQ(parts, c.parts);
    }
}

// A second byte that reads as an ASCII capital is part of its character:
// folding it would make 丄 and 乤 one name.
TEST(GbkPath, CaseIsFoldedOnlyWhereACharacterStarts) {
    for (const auto& [a, b] : qvtest::SecondByteCaseTwins()) {
        EXPECT_FALSE(GbkEqualNoCase(a, b)) << a << " / " << b;
        EXPECT_NE(GbkFoldCase(a), GbkFoldCase(b)) << a << " / " << b;
        EXPECT_TRUE(GbkEqualNoCase(a, a));
    }
    for (const auto& [a, b] : qvtest::AsciiCaseTwins()) {
        EXPECT_TRUE(GbkEqualNoCase(a, b)) << a << " / " << b;
        EXPECT_EQ(GbkFoldCase(a), GbkFoldCase(b)) << a << " / " << b;
    }
    EXPECT_EQ(GbkFoldCase(G("華語Mix")), G("華語mix"));
    EXPECT_FALSE(GbkEqualNoCase("ab", "abc"));
    // A lead byte with nothing that can end it stands alone: the letter after
    // the '/' that follows it is a character of its own.
    EXPECT_EQ(GbkFoldCase("\x81/A"), "\x81/a");
    EXPECT_TRUE(GbkEqualNoCase("\x81/A", "\x81/a"));
}

TEST(GbkPath, SamePathsAreComparedNameByNameWithoutCase) {
    const std::string deep = G("祈禱");
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"/m/AC/", "/m/ac", true},
        {"/m//./AC", "\\m\\AC\\\\", true},
        {"m/AC", "/m/AC", false},
        {"/m/AC", "/m/AC/DC", false},
        {"/m/a/../b", "/m/b", false},
        {"/" + deep + "/x", "/" + deep + "\\X", true},
        {"/" + deep.substr(0, 3) + "/x", "/" + deep + "/x", false},
        {"", "./", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " | " + c.b);
        EXPECT_EQ(SamePathNoCase(c.a, c.b), c.same);
        EXPECT_EQ(SamePathNoCase(c.b, c.a), c.same);
    }
    for (const auto& [a, b] : qvtest::SecondByteCaseTwins())
        EXPECT_FALSE(SamePathNoCase("/m/" + a, "/m/" + b)) << a << " / " << b;
}

// The number goes before the extension, and a name too long for its field
// loses whole characters before the number, never half of one or its
// extension.
TEST(GbkPath, NumberedNamesKeepTheirExtensionAndWholeCharacters) {
    const std::string song = G("誠實的告白");  // two bytes each; 誠 is D5 5C
    struct Case {
        std::string name;
        uint32_t number;
        size_t max;
        std::string numbered;
    } cases[] = {
        {"Hello.mp3", 2, std::string::npos, "Hello(2).mp3"},
        {"Hello", 12, std::string::npos, "Hello(12)"},
        {"Hello.Live.mp3", 2, std::string::npos, "Hello.Live(2).mp3"},
        {".lrc", 2, std::string::npos, ".lrc(2)"},
        {song + ".lrc", 3, std::string::npos, song + "(3).lrc"},
        {song + ".lrc", 3, 13, G("誠實的") + "(3).lrc"},
        {song + ".lrc", 3, 12, G("誠實") + "(3).lrc"},
        {song + ".lrc", 3, 10, G("誠") + "(3).lrc"},
        {song + ".lrc", 3, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GbkToUtf8(c.name) + " max " + std::to_string(c.max));
        EXPECT_EQ(NumberedName(c.name, c.number, c.max), c.numbered);
    }
    EXPECT_EQ(CutAtCharacter(song, 5), G("誠實"));
    EXPECT_EQ(NameStem("/m/a.b.mp3"), "a.b");
    EXPECT_EQ(NameStem(".lrc"), ".lrc");
    EXPECT_EQ(NameStem(song), song);
    EXPECT_EQ(CutAtCharacter("\x81/", 1), "\x81");
}

TEST(GbkPath, AFreeNameIsTheFirstNumberNobodyHolds) {
    std::vector<std::string> asked;
    std::vector<std::string> held{"a.mp3", "a(2).mp3"};
    auto taken = [&](const std::string& AName) {
        asked.push_back(AName);
        return std::find(held.begin(), held.end(), AName) != held.end();
    };
    EXPECT_EQ(FreeNumberedName("a.mp3", taken), "a(3).mp3");
    EXPECT_EQ(asked, (Names{"a.mp3", "a(2).mp3", "a(3).mp3"}));
    EXPECT_EQ(FreeNumberedName("b.mp3", taken), "b.mp3");
    // A name too long for its field is cut even when it is free.
    EXPECT_EQ(FreeNumberedName("abcdef.mp3", taken, 8), "abcd.mp3");
    EXPECT_EQ(FreeNumberedName("a.mp3", taken, std::string::npos, 2), "");
    EXPECT_EQ(FreeNumberedName(
                  "a.mp3", [](const std::string&) { return false; }, 3),
              "");
}
