// The program's home: which folder it is, how a user's home is filled from
// the installed defaults, and the user's music folder.
#include "quaverly/platform/ProgramHome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so a missing file fails a comparison with its
// expected words instead of throwing.
std::string ReadFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the parent folders first and replaces a file already there. The stream is a temporary,
// closed at the end of its statement, so the text is written out before the next step looks at the
// file.
void WriteFile(const std::string& APath, const std::string& AText) {
    fs::create_directories(fs::path(APath).parent_path());
    std::ofstream(APath, std::ios::binary) << AText;
}

// The functions under test take and return paths in GBK, while the test's own file calls use
// UTF-8. Paths are converted on the way in, and expected paths before they are compared.
std::string Gbk(const std::string& AUtf8) {
    return kitholm::Utf8ToGbk(AUtf8);
}

// Sets or clears the variables a case names and puts them back afterwards.
class TEnvironment {
public:
    void Set(const char* AName, const std::optional<std::string>& AValue) {
        // Only the first Set of a name records its old value. The case loops set the same variable
        // again and again, and a later record would put back a test's value instead of the one
        // found at the start.
        if (m_saved.find(AName) == m_saved.end()) {
            const char* p = std::getenv(AName);
            m_saved[AName] = p != nullptr ? std::optional<std::string>(p) : std::nullopt;
        }
        if (AValue)
            ::setenv(AName, AValue->c_str(), 1);
        else
            ::unsetenv(AName);
    }
    ~TEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Each name touched, with its value before the first Set; nullopt means it was not set, and
    // the destructor then unsets it rather than leaving it empty.
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Gives each test its own temporary folder with a user's home inside, and clears the variables
// that would otherwise let the settings of whoever runs the tests decide the results.
class ProgramHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        // A user whose names are not all ASCII: the paths come back in GBK.
        m_sUser = m_dir / "家";
        fs::create_directories(m_sUser);
        m_env.Set("HOME", m_sUser);
        for (const char* name :
             {"QUAVERLY_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_MUSIC_DIR"})
            m_env.Set(name, std::nullopt);
    }

    // Members are destroyed in reverse order, so m_env puts HOME back before m_dir, the folder it
    // pointed into, goes.
    qvtest::TempDir m_dir;
    std::string m_sUser;
    TEnvironment m_env;
};

}  // namespace

TEST_F(ProgramHomeTest, HomeIsTheNamedFolderElseAWritableBuildTreeElseTheUsersDataFolder) {
    // The cfg folder beside the program is what marks a build tree; the installed folder is made
    // without one, and the cases turn on that difference.
    const std::string sBuild = m_dir / "build/bin/";
    fs::create_directories(sBuild + "cfg");
    const std::string sInstalled = m_dir / "usr/bin/";
    fs::create_directories(sInstalled);
    const std::string sUserData = Gbk(m_sUser + "/.local/share/quaverly/");
    // The row with the relative name "rel" expects it under the current folder, so the test moves
    // into its temporary folder and returns once the rows are done.
    const fs::path previous = fs::current_path();
    fs::current_path(m_dir.path());

    // A row holds the two variables, the program's folder in UTF-8, and the expected home in GBK
    // with its closing slash. The first row names a folder while the program sits in a usable
    // build tree, so it also shows that the name wins.
    struct TCase {
        const char* Name;
        std::optional<std::string> QuaverlyHome;
        std::optional<std::string> XdgDataHome;
        std::string ExecutableFolder;
        std::string Folder;
        THomeKind Kind;
    } cases[] = {
        {"named", m_dir / "mine", std::nullopt, sBuild, Gbk(m_dir / "mine/"), THomeKind::Named},
        {"named relative to the current folder", std::string("rel"), std::nullopt, sInstalled,
         Gbk(m_dir / "rel/"), THomeKind::Named},
        {"build tree", std::nullopt, std::nullopt, sBuild, Gbk(sBuild),
         THomeKind::ExecutableFolder},
        {"installed", std::nullopt, std::nullopt, sInstalled, sUserData, THomeKind::UserData},
        {"installed, XDG_DATA_HOME", std::nullopt, m_dir / "data", sInstalled,
         Gbk(m_dir / "data/quaverly/"), THomeKind::UserData},
        {"installed, a relative XDG_DATA_HOME is no base folder", std::nullopt, std::string("data"),
         sInstalled, sUserData, THomeKind::UserData},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both variables are set in every round, nullopt clearing them, so no row inherits a value
        // from the one before.
        m_env.Set("QUAVERLY_HOME", c.QuaverlyHome);
        m_env.Set("XDG_DATA_HOME", c.XdgDataHome);
        const TProgramHome home = ChooseProgramHome(Gbk(c.ExecutableFolder));
        EXPECT_EQ(home.Folder, c.Folder);
        EXPECT_EQ(home.Kind, c.Kind);
    }
    fs::current_path(previous);

    // A build tree that is not the user's to write in is no home (root may
    // write everywhere).
    if (::geteuid() != 0) {
        m_env.Set("QUAVERLY_HOME", std::nullopt);
        // The last row left a relative value here; clearing it makes sUserData the expected
        // fallback for a plain reason.
        m_env.Set("XDG_DATA_HOME", std::nullopt);
        // Write permission is gone only for the one call and is given back before the check, so a
        // failed check does not leave a folder that cannot be emptied.
        ASSERT_EQ(::chmod(sBuild.c_str(), 0555), 0);
        const TProgramHome home = ChooseProgramHome(Gbk(sBuild));
        ::chmod(sBuild.c_str(), 0755);
        EXPECT_EQ(home.Folder, sUserData);
    }
}

TEST_F(ProgramHomeTest, DefaultsAreTheInstalledShareFolderElseABuildTreesOwn) {
    // Three layouts: a prefix whose share folder is a sibling of bin, a build tree with cfg beside
    // the program, and a bin folder with neither.
    fs::create_directories(m_dir / "prefix/bin");
    fs::create_directories(m_dir / "prefix/share/quaverly/cfg");
    fs::create_directories(m_dir / "build/bin/cfg");
    fs::create_directories(m_dir / "bare/bin");
    EXPECT_EQ(ShippedDefaultsFolder(Gbk(m_dir / "prefix/bin/")),
              Gbk(m_dir / "prefix/share/quaverly/"));
    EXPECT_EQ(ShippedDefaultsFolder(Gbk(m_dir / "build/bin/")), Gbk(m_dir / "build/bin/"));
    EXPECT_EQ(ShippedDefaultsFolder(Gbk(m_dir / "bare/bin/")), "");
}

TEST_F(ProgramHomeTest, FillingTheHomeCopiesWhatItLacksAndKeepsEveryNameTheUserHas) {
    // Three of the four defaults have names the user already holds below; only the help page is
    // lacking and must be copied.
    const std::string sDefaults = m_dir / "share/quaverly";
    WriteFile(sDefaults + "/cfg/CMConfig.ini", "shipped categories");
    WriteFile(sDefaults + "/cfg/navigate_quaverly.dat", "shipped navigation");
    WriteFile(sDefaults + "/cfg/cookies.txt", "shipped cookies");
    WriteFile(sDefaults + "/help/帮助.html", "shipped help");
    // The user's own: a changed file, a link that leads nowhere, a file
    // made read-only.
    const std::string sHome = m_sUser + "/.local/share/quaverly";
    WriteFile(sHome + "/cfg/CMConfig.ini", "my categories");
    // The target never exists, so a check that follows links would take the name for free. The
    // copy must neither replace the link nor write through it and create "gone", which the two
    // checks after the fill look for.
    fs::create_symlink(m_dir / "gone", sHome + "/cfg/navigate_quaverly.dat");
    WriteFile(sHome + "/cfg/cookies.txt", "my cookies");
    ::chmod((sHome + "/cfg/cookies.txt").c_str(), 0444);

    std::string sError;
    ASSERT_TRUE(FillProgramHome(Gbk(sHome + "/"), Gbk(sDefaults + "/"), sError)) << sError;
    EXPECT_EQ(ReadFile(sHome + "/cfg/CMConfig.ini"), "my categories");
    EXPECT_TRUE(fs::is_symlink(sHome + "/cfg/navigate_quaverly.dat"));
    EXPECT_FALSE(fs::exists(m_dir / "gone"));
    EXPECT_EQ(ReadFile(sHome + "/cfg/cookies.txt"), "my cookies");
    EXPECT_EQ(ReadFile(sHome + "/help/帮助.html"), "shipped help");
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(sHome))
        names.push_back(e.path().filename().string());
    // Six names: the folders cfg and help, three entries in cfg, the dangling link among them, and
    // one file in help. A leftover temporary copy would be a seventh.
    EXPECT_EQ(names.size(), 6u) << "a temporary file was left behind";

    // A first start makes the whole way to the home, private to the user.
    const std::string sFresh = m_dir / "fresh/.local/share/quaverly";
    ASSERT_TRUE(FillProgramHome(Gbk(sFresh + "/"), Gbk(sDefaults + "/"), sError)) << sError;
    EXPECT_EQ(ReadFile(sFresh + "/cfg/CMConfig.ini"), "shipped categories");
    EXPECT_EQ(ReadFile(sFresh + "/cfg/navigate_quaverly.dat"), "shipped navigation");
    // Looks at the innermost folder and at one on the way to it, so that folders made in passing
    // are held to the same mode.
    for (const std::string& sFolder : {sFresh, m_dir / "fresh/.local"}) {
        struct stat st {};
        ASSERT_EQ(::stat(sFolder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sFolder;
    }
    struct stat st {};
    ASSERT_EQ(::stat((sFresh + "/cfg/CMConfig.ini").c_str(), &st), 0);
    // Only the owner's read and write bits are checked; what group and others may do is left open.
    EXPECT_EQ(st.st_mode & 0600, 0600u) << "the copy is the user's to change";
}

TEST_F(ProgramHomeTest, AHomeThatCannotBeMadeIsAnErrorNamingIt) {
    // A plain file stands where the path needs a folder, so making the home fails even for root,
    // whom permission bits would not stop.
    WriteFile(m_dir / "file", "not a folder");
    std::string sError;
    EXPECT_FALSE(FillProgramHome(Gbk(m_dir / "file/quaverly/"), "", sError));
    // The search is for the path up to the file, so the message may name either the blocking file
    // or the longer path below it. It has to be in GBK like the paths passed in.
    EXPECT_NE(sError.find(Gbk(m_dir / "file")), std::string::npos) << sError;
}

TEST_F(ProgramHomeTest, MusicFolderIsXdgMusicDirElseTheUsersDirsFileElseMusicInTheHome) {
    // The settings file is expected under HOME because the fixture cleared XDG_CONFIG_HOME.
    const std::string sDirs = m_sUser + "/.config/user-dirs.dirs";
    struct TCase {
        const char* Name;
        std::optional<std::string> Variable;
        // The whole text of the settings file, or nullopt for no file. Where it sets the folder
        // twice the last line holds, and \" inside the quotes stands for a plain quote; a relative
        // or unquoted value counts as no setting and gives Music in the home.
        std::optional<std::string> DirsFile;
        // Written in UTF-8 and without a closing slash, unlike the program's home: the variable
        // "songs/" comes back as "songs".
        std::string Folder;
    } cases[] = {
        {"no setting", std::nullopt, std::nullopt, m_sUser + "/Music"},
        {"variable", m_dir / "songs/", std::nullopt, m_dir / "songs"},
        {"relative variable", std::string("songs"), std::nullopt, m_sUser + "/Music"},
        {"file, under the home", std::nullopt,
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n  "
         "XDG_MUSIC_DIR=\"$HOME/音乐\"\n",
         m_sUser + "/音乐"},
        {"file, absolute and escaped, the last setting holding", std::nullopt,
         "XDG_MUSIC_DIR=\"$HOME/first\"\nXDG_MUSIC_DIR=\"/srv/my \\\"music\\\"\"",
         "/srv/my \"music\""},
        {"file, neither under the home nor absolute", std::nullopt, "XDG_MUSIC_DIR=\"music\"\n",
         m_sUser + "/Music"},
        {"file, unquoted", std::nullopt, "XDG_MUSIC_DIR=$HOME/music\n", m_sUser + "/Music"},
        {"variable before the file", m_dir / "songs", "XDG_MUSIC_DIR=\"$HOME/音乐\"\n",
         m_dir / "songs"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        m_env.Set("XDG_MUSIC_DIR", c.Variable);
        // Removes the previous row's file so that it cannot answer for this one; in the first
        // round there is none, which fs::remove reports by returning false, not by throwing.
        fs::remove(sDirs);
        if (c.DirsFile) WriteFile(sDirs, *c.DirsFile);
        EXPECT_EQ(UserMusicFolder(), Gbk(c.Folder));
    }
}
