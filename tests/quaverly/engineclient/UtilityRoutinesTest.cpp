// The program's shared routines: texts, keys, folders and the desktop proxy.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quaverly/engineclient/TRegionCount.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "platform/CodePage.h"
#include "support/GbkNames.h"
#include "support/TempDir.h"

namespace {

TEST(TRegionCount, StartsInsideItsBoundsAndStaysThere) {
    EXPECT_EQ(TRegionCount(5, 0, 3).Current(), 3);
    EXPECT_EQ(TRegionCount(5, 0, 9).Current(), 5);
    EXPECT_EQ(TRegionCount(5, 0, -2).Current(), 0);
    EXPECT_EQ(TRegionCount(5, 7, 9).Current(), 7);  // the upper bound first, then the lower
    TRegionCount count(2, 0, 0);
    count.Dec();
    EXPECT_EQ(count.Current(), 0);
    count.Inc();
    EXPECT_FALSE(count.IsFull());
    count.Inc();
    count.Inc();
    EXPECT_EQ(count.Current(), 2);
    EXPECT_TRUE(count.IsFull());
}

TEST(UtilityRoutines, TextRoutines) {
    EXPECT_EQ(GetSizeText(0), "0 Byte");
    EXPECT_EQ(GetSizeText(499), "499 Byte");
    EXPECT_EQ(GetSizeText(500), "0.49 KB");
    EXPECT_EQ(GetSizeText(511999), "500.00 KB");
    EXPECT_EQ(GetSizeText(512000), "0.49 M");
    EXPECT_EQ(GetSizeText(4294967295u), "4096.00 M");

    EXPECT_EQ(SecondsToTimeText(0), "00:00");
    EXPECT_EQ(SecondsToTimeText(59), "00:59");
    EXPECT_EQ(SecondsToTimeText(3599), "59:59");
    EXPECT_EQ(SecondsToTimeText(3600), "01:00:00");
    EXPECT_EQ(SecondsToTimeText(360000), "100:00:00");
    EXPECT_EQ(SecondsToHMSText(59), "00:00:59");
    EXPECT_EQ(SecondsToHMSText(3661), "01:01:01");

    struct {
        const char* text;
        int32_t expected;
    } percents[] = {{" 45%", 45},  {"45 %", -1}, {"45", -1},          {"", -1},    {"   ", -1},
                    {"100%", 100}, {"%", -1},    {"x5%", -1},         {"-3%", -3}, {"4 5%", -1},
                    {"7%%", 7},    {"0%", 0},    {"99999999999%", -1}};
    for (const auto& c : percents) EXPECT_EQ(ParsePercentText(c.text), c.expected) << c.text;

    struct {
        const char* text;
        const char* sep;
        const char* after;
        const char* before;
    } splits[] = {{"a=b", "=", "b", "a"},
                  {"=b", "=", "b", ""},
                  {"a=", "=", "", "a"},
                  {"ab", "=", "", ""},
                  {"a==b=c", "==", "b=c", "a"}};
    for (const auto& c : splits) {
        std::string after = "old", before = "old";
        SplitString(c.text, c.sep, after, before);
        EXPECT_EQ(after, c.after) << c.text;
        EXPECT_EQ(before, c.before) << c.text;
    }

    EXPECT_EQ(MakeFileNameSafe("a:b"), "a3ab");
    EXPECT_EQ(MakeFileNameSafe("what?"), "what?");
    EXPECT_EQ(MakeFileNameSafe("\"*/:<>\\|"), "222a2f3a3c3e5c7c");
    EXPECT_EQ(MakeFileNameSafe(std::string("\x01\x1f ", 3)), "011f ");
    EXPECT_EQ(MakeFileNameSafe("\xB8\xE8\xC7\xFA.mp3"), "\xB8\xE8\xC7\xFA.mp3");  // GBK stays

    EXPECT_EQ(CombinePath("", "x"), "x");
    EXPECT_EQ(CombinePath("C:\\a\\", "x"), "C:\\a\\x");
    EXPECT_EQ(CombinePath("/music/", "x"), "/music/x");
    EXPECT_EQ(CombinePath("/music", "x"), "/music/x");

    EXPECT_EQ(StripFileExt("/a/song.mp3"), "/a/song");
    EXPECT_EQ(StripFileExt("a.b.c"), "a.b");
    EXPECT_EQ(StripFileExt("/a.dir/song"), "");
    EXPECT_EQ(StripFileExt("C:\\a.dir\\song"), "");
    EXPECT_EQ(StripFileExt("c.d:song"), "");
    EXPECT_EQ(StripFileExt("song"), "");
}

TEST(UtilityRoutines, MIKeyHexTextRoundTripsAndWrongLengthsChangeNothing) {
    TMIKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 0x0A);
    std::string hex = MIKeyToHexStr(key);
    EXPECT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.substr(0, 6), "0A1724");
    TMIKey back{};
    HexStrToMIKey(hex, back);
    EXPECT_EQ(back, key);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    back = TMIKey{};
    HexStrToMIKey(lower, back);
    EXPECT_EQ(back, key);
    TMIKey untouched = key;
    HexStrToMIKey(hex.substr(0, 39), untouched);
    HexStrToMIKey(hex + "0", untouched);
    EXPECT_EQ(untouched, key);
}

TEST(UtilityRoutines, GetIEProxyReadsTheNamedEntryOrTheWholeSetting) {
    std::string host = "old";
    int32_t port = 9;
    EXPECT_TRUE(GetIEProxyFrom("ftp=10.0.0.1:21;http=10.0.0.2:8080", "http", host, port));
    EXPECT_EQ(host, "10.0.0.2");
    EXPECT_EQ(port, 8080);
    EXPECT_TRUE(GetIEProxyFrom("10.0.0.3:3128", "all", host, port));
    EXPECT_EQ(host, "10.0.0.3");
    EXPECT_EQ(port, 3128);
    EXPECT_FALSE(GetIEProxyFrom("ftp=10.0.0.1:21", "http", host, port));
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0);
    EXPECT_FALSE(GetIEProxyFrom("", "all", host, port));
    EXPECT_TRUE(GetIEProxyFrom("http=proxyhost", "http", host, port));  // no port: found, empty
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(GetIEProxyFrom("http=[::1]:3128", "http", host, port));
    EXPECT_EQ(host, "[::1]");
    EXPECT_EQ(port, 3128);
    EXPECT_TRUE(GetIEProxyFrom("http=h:abc", "http", host, port));
    EXPECT_EQ(host, "h");
    EXPECT_EQ(port, 0);
}

// The desktop proxy variables for one case; every other one is unset.
struct ProxyEnvironment {
    const char* http_proxy;
    const char* HTTP_PROXY;
    const char* all_proxy;
    const char* ALL_PROXY;
    const char* expected;
};

TEST(UtilityRoutines, IEProxySettingComesFromTheDesktopProxyEnvironment) {
    const ProxyEnvironment cases[] = {
        {nullptr, nullptr, nullptr, nullptr, ""},
        {"http://10.1.1.1:3128/", nullptr, nullptr, nullptr, "http=10.1.1.1:3128"},
        {"10.1.1.1:3128", nullptr, nullptr, nullptr, "http=10.1.1.1:3128"},
        {nullptr, "http://upper:8000", nullptr, nullptr, "http=upper:8000"},
        {"http://lower:1", "http://upper:2", nullptr, nullptr, "http=lower:1"},
        {"http://user:secret@proxy.lan:8080/path?q", nullptr, nullptr, nullptr,
         "http=proxy.lan:8080"},
        {"http://proxy.lan", nullptr, nullptr, nullptr, "http=proxy.lan:80"},
        {nullptr, nullptr, "http://allhost:81", nullptr, "http=allhost:81"},
        {nullptr, nullptr, nullptr, "http://ALLHOST:82", "http=ALLHOST:82"},
        {nullptr, nullptr, "socks://s:1081", nullptr, "socks=s:1081"},
        {nullptr, nullptr, "socks4://s", nullptr, "socks=s:1080"},
        {nullptr, nullptr, "SOCKS4A://u:p@s:9", nullptr, "socks=s:9"},
        {nullptr, nullptr, "socks5://s:1080", nullptr, ""},
        {nullptr, nullptr, "socks5h://s:1080", nullptr, ""},
        {"http://h:3128", nullptr, "socks4://s:1080", nullptr, "http=h:3128;socks=s:1080"},
        {"http://h:3128", nullptr, "http://other:1", nullptr, "http=h:3128"},
        {nullptr, nullptr, "allhost:81", nullptr, ""},  // no scheme: not known to be HTTP
        {"http://h:notaport", nullptr, nullptr, nullptr, ""},
        {"http://h:70000", nullptr, nullptr, nullptr, ""},
        {"socks5://h:1080", nullptr, nullptr, nullptr, ""},
        // A value cannot add entries of its own to the setting.
        {"h;socks=evil:1", nullptr, nullptr, nullptr, ""},
        {"http://h=1:80", nullptr, "socks4://s;http=x:1", nullptr, ""},
        {"http://[::1]:3128", nullptr, nullptr, nullptr, "http=[::1]:3128"},
    };
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    for (const ProxyEnvironment& c : cases) {
        const char* values[] = {c.http_proxy, c.HTTP_PROXY, c.all_proxy, c.ALL_PROXY};
        for (int i = 0; i < 4; ++i) {
            if (values[i] != nullptr)
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        std::string trace = std::string(c.http_proxy ? c.http_proxy : "-") + " " +
                            (c.HTTP_PROXY ? c.HTTP_PROXY : "-") + " " +
                            (c.all_proxy ? c.all_proxy : "-") + " " +
                            (c.ALL_PROXY ? c.ALL_PROXY : "-");
        EXPECT_EQ(GetIEProxySetting(), c.expected) << trace;
    }
    setenv("http_proxy", "http://h:3128", 1);
    setenv("all_proxy", "socks4://s:1080", 1);
    std::string host;
    int32_t port = 0;
    EXPECT_TRUE(GetIEProxy("http", host, port));
    EXPECT_EQ(host + ":" + std::to_string(port), "h:3128");
    EXPECT_TRUE(GetIEProxy("socks", host, port));
    EXPECT_EQ(host + ":" + std::to_string(port), "s:1080");
    for (const char* name : names) unsetenv(name);
    EXPECT_FALSE(GetIEProxy("http", host, port));
}

void Touch(const std::string& path, const std::string& content = "x") {
    std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(UtilityRoutines, FolderRoutines) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string deep = dir / "a/b\\c";  // either separator
    MakeDirectoryPath(deep);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    MakeDirectoryPath(deep);  // existing: nothing happens

    std::string folder = dir / "a";
    Touch(folder + "/one");
    Touch(folder + "/\xE6\xAD\x8C.mp3");  // UTF-8 on disk, GBK inside the program
    MakeDirectoryPath(folder + "/\xB8\xE8");
    EXPECT_TRUE(Exists(folder + "/\xE6\xAD\x8C"));
    EXPECT_TRUE(ClearDirectory(folder));
    EXPECT_FALSE(Exists(folder + "/one"));
    EXPECT_FALSE(Exists(folder + "/\xE6\xAD\x8C.mp3"));
    EXPECT_TRUE(Exists(folder + "/b/c"));  // folders stay
    EXPECT_TRUE(ClearDirectory(folder));   // nothing left to delete
    EXPECT_FALSE(ClearDirectory(dir / "missing"));

    Touch(folder + "/readonly");
    ::chmod((folder + "/readonly").c_str(), 0444);
    ::symlink((dir / "a/b").c_str(), (folder + "/link").c_str());
    ForceClearDirectory(folder);
    EXPECT_FALSE(Exists(folder + "/readonly"));
    EXPECT_FALSE(Exists(folder + "/link"));
    EXPECT_TRUE(Exists(folder + "/b"));
    ForceClearDirectory(dir / "missing");

    Touch(dir / "src", "12345");
    Touch(dir / "dst", "old");
    EXPECT_EQ(GetFileSizeByName(dir / "src"), 5);
    EXPECT_TRUE(ReplaceFile(dir / "src", dir / "dst"));
    EXPECT_EQ(GetFileSizeByName(dir / "dst"), 5);
    EXPECT_EQ(GetFileSizeByName(dir / "src"), -1);
    EXPECT_FALSE(ReplaceFile(dir / "src", dir / "dst"));
}

// Names whose characters have '\' or '|' as second byte: made safe, joined,
// stripped and made as folders whole.
TEST(UtilityRoutines, NamesWithASeparatorAsSecondByteStayWhole) {
    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const std::string& n : qvtest::SecondByteSeparatorNames()) {
        const std::string u = kitholm::GbkToUtf8(n);
        SCOPED_TRACE(u);
        EXPECT_EQ(MakeFileNameSafe(n + "_" + n), n + "_" + n);
        EXPECT_EQ(MakeFileNameSafe(n + "|" + n), n + "7c" + n);
        EXPECT_EQ(CombinePath(n, "x.mp3"), n + "/x.mp3");
        EXPECT_EQ(CombinePath(n, std::string()), n + "/");
        EXPECT_EQ(StripFileExt(n + "/" + n + ".mp3"), n + "/" + n);
        MakeDirectoryPath(dir.path() + "/" + n + "/" + n);
        EXPECT_TRUE(Exists(dir / (u + "/" + u))) << "folder";
    }
}

TEST(UtilityRoutines, NamesThatDifferInASecondByteAreNotTheSameText) {
    for (const auto& [a, b] : qvtest::SecondByteCaseTwins())
        EXPECT_FALSE(SameTextNoCase(a, b)) << a << " / " << b;
    for (const auto& [a, b] : qvtest::AsciiCaseTwins())
        EXPECT_TRUE(SameTextNoCase(a, b)) << a << " / " << b;
}

TEST(UtilityRoutines, CreationTimeAndLocalDateTimes) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct timespec t {};
    EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(t), 25569.0);  // 1970-01-01 00:00
    t.tv_sec = 86400 + 6 * 3600;
    EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(t), 25570.25);
    setenv("TZ", "CST-8", 1);
    tzset();
    t.tv_sec = 0;
    EXPECT_NEAR(FileTimeToLocalDateTime(t), 25569.0 + 8.0 / 24, 1e-9);

    qvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    Touch(dir / "f");
    std::time_t now = std::time(nullptr);
    std::string year = FormatFileCreationTime("%Y", dir / "f");
    struct tm local {};
    localtime_r(&now, &local);
    EXPECT_EQ(year, std::to_string(local.tm_year + 1900));
    EXPECT_EQ(FormatFileCreationTime("%Y-%m-%d %H:%M", dir / "missing"), "1970-01-01 08:00");
    unsetenv("TZ");
    tzset();
}

}  // namespace
