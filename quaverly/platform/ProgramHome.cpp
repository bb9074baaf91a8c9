/*
 * Settles which folder the program writes to, makes and fills it on a user's machine, and finds
 * the user's music folder. A start goes from ChooseProgramHome, which only looks, to
 * PrepareProgramHome, which for a UserData home passes the shipped defaults to FillProgramHome;
 * that walks them and hands each missing file to CopyIfAbsent and PlaceIfFree. Public functions
 * take and return folders in GBK, while the helpers work on native UTF-8 paths, so conversion
 * belongs at the edges. Nothing is cached: environment and disk are read again at each call.
 */
#include "quaverly/platform/ProgramHome.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"

#ifndef QV_DATA_FROM_BIN
// Taken relative to the executable's folder unless the build defines it otherwise; an absolute
// value also works, since joining a path with an absolute one keeps only the latter.
#define QV_DATA_FROM_BIN "../share/quaverly"
#endif

namespace fs = std::filesystem;

namespace {

// A variable's value (UTF-8), "" when unset or empty.
std::string Env(const char* AName) {
    const char* p = std::getenv(AName);
    return p != nullptr ? std::string(p) : std::string();
}

// An empty string stays empty, so an unknown folder never turns into "/", the root; callers test
// for empty afterwards.
std::string WithSlash(std::string s) {
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
}

// The user's home folder (UTF-8): $HOME when it is absolute, else the
// password database's.
std::string UserHome() {
    std::string s = Env("HOME");
    if (!s.empty() && s[0] == '/') return s;
    // Holds the strings that pw points into, so it must live until pw_dir has been copied into the
    // returned string. An entry too large for it makes the lookup fail and "/" is returned.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* pResult = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &pResult) == 0 &&
        pResult != nullptr && pResult->pw_dir != nullptr)
        return pResult->pw_dir;
    return "/";
}

// An XDG base folder (UTF-8): the variable when it holds an absolute path
// (the base-directory rules ignore a relative one), else the fallback under
// the user's home.
std::string XdgFolder(const char* AVariable, const char* AUnderHome) {
    std::string s = Env(AVariable);
    if (!s.empty() && s[0] == '/') return s;
    return WithSlash(UserHome()) + AUnderHome;
}

// The error number comes as an argument because the path conversion, or a close by the caller, may
// change errno before the text is made.
std::string ErrorText(const std::string& AWhat, const fs::path& APath, int AErrno) {
    return AWhat + " " + kitholm::Utf8ToGbk(APath.string()) + ": " + std::strerror(AErrno);
}

// mkdir -p, new folders private to the user.
bool MakeFolders(const fs::path& AFolder, std::string& AError) {
    fs::path sofar;
    // Each prefix is tried in turn: for "/home/u/x" that is "/", "/home", "/home/u", then the
    // whole. Prefixes already there answer EEXIST and are passed over, keeping their permissions.
    for (const fs::path& part : AFolder) {
        sofar /= part;
        if (::mkdir(sofar.c_str(), 0700) == 0 || errno == EEXIST) continue;
        AError = ErrorText("cannot make", sofar, errno);
        return false;
    }
    // EEXIST is also the answer when a plain file has the name, so the last one is checked to be a
    // folder; stat follows links, so a link to a folder will do.
    struct stat st {};
    if (::stat(AFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        AError = ErrorText("not a folder:", AFolder, ENOTDIR);
        return false;
    }
    return true;
}

// A write may take only part of the data, so the rest is offered again until nothing is left; a
// write that takes nothing counts as a failure.
bool WriteAll(int AFd, const char* AData, size_t ALen) {
    while (ALen > 0) {
        ssize_t n = ::write(AFd, AData, ALen);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        AData += n;
        ALen -= static_cast<size_t>(n);
    }
    return true;
}

// Puts ATemp in place as ATarget unless ATarget exists (the name is then the
// user's and ATemp is dropped).
bool PlaceIfFree(const fs::path& ATemp, const fs::path& ATarget, std::string& AError) {
    if (::renameat2(AT_FDCWD, ATemp.c_str(), AT_FDCWD, ATarget.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int nError = errno;
    if (nError == EINVAL || nError == ENOSYS) {
        // A file system without the no-replace rename: a hard link never replaces either.
        nError = ::link(ATemp.c_str(), ATarget.c_str()) == 0 ? 0 : errno;
    }
    ::unlink(ATemp.c_str());
    // EEXIST is success: someone else made the target after the caller looked, and their file
    // stays. After a successful link the unlink above removed only the second name, not the data.
    if (nError == 0 || nError == EEXIST) return true;
    AError = ErrorText("cannot write", ATarget, nError);
    return false;
}

bool CopyIfAbsent(const fs::path& AFrom, const fs::path& ATo, std::string& AError) {
    int in = ::open(AFrom.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        AError = ErrorText("cannot read", AFrom, errno);
        return false;
    }
    // The temporary file lies in the target's own folder, as neither a rename nor a hard link can
    // cross file systems: "cfg/a.ini" is written as "cfg/.a.ini." plus six random characters. A
    // copy cut short leaves the real name free, so the next fill tries it again.
    std::string sTemp = (ATo.parent_path() / ("." + ATo.filename().string() + ".XXXXXX")).string();
    int out = ::mkostemp(sTemp.data(), O_CLOEXEC);
    if (out < 0) {
        AError = ErrorText("cannot write in", ATo.parent_path(), errno);
        ::close(in);
        return false;
    }
    int nError = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) nError = errno;
        if (n <= 0) break;
        if (!WriteAll(out, buf, static_cast<size_t>(n))) {
            nError = errno != 0 ? errno : EIO;
            break;
        }
    }
    ::close(in);
    // Shipped files are the user's to read and change, as ones made by the program.
    if (nError == 0 && (::fchmod(out, 0644) != 0 || !kitholm::SyncFileData(out))) nError = errno;
    // Some file systems report a failed write only at close, so its result counts too, but an
    // earlier error is kept as the cause.
    if (::close(out) != 0 && nError == 0) nError = errno;
    if (nError != 0) {
        ::unlink(sTemp.c_str());
        AError = ErrorText("cannot copy", AFrom, nError);
        return false;
    }
    return PlaceIfFree(sTemp, ATo, AError);
}

// The value of a "user-dirs.dirs" line ("$HOME/Music" or an absolute path,
// quoted, with shell escapes), as a path; "" when it names neither.
std::string UserDirValue(std::string_view AValue, const std::string& AHome) {
    while (!AValue.empty() &&
           (AValue.back() == ' ' || AValue.back() == '\t' || AValue.back() == '\r'))
        AValue.remove_suffix(1);
    // The length test comes first because a lone quote would pass as both the opening and the
    // closing one.
    if (AValue.size() < 2 || AValue.front() != '"' || AValue.back() != '"') return {};
    AValue = AValue.substr(1, AValue.size() - 2);
    std::string s;
    for (size_t i = 0; i < AValue.size(); ++i) {
        if (AValue[i] == '\\' && i + 1 < AValue.size()) ++i;
        s += AValue[i];
    }
    // Only "$HOME" itself or "$HOME/" matches, not "$HOMER/x". Dropping the first 5 characters
    // keeps the slash: "$HOME/Music" with home "/home/u" gives "/home/u/Music".
    if (s == "$HOME" || s.rfind("$HOME/", 0) == 0) return AHome + s.substr(5);
    return !s.empty() && s[0] == '/' ? s : std::string();
}

// XDG_MUSIC_DIR of the user's "user-dirs.dirs" (UTF-8), "" when it names none.
std::string MusicFolderOfUserDirs(const std::string& AHome) {
    std::string sDirs;
    const std::string sFile =
        kitholm::Utf8ToGbk(XdgFolder("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
    // The user's own small file; a larger one is no list of folders.
    if (kitholm::FileSize(sFile) > 65536 || !kitholm::ReadWholeFile(sFile, &sDirs)) return {};
    return MusicFolderOfUserDirsText(sDirs, AHome);
}

}  // namespace

std::string MusicFolderOfUserDirsText(std::string_view AText, const std::string& AHome) {
    std::string sFolder;
    std::string_view rest(AText);
    while (!rest.empty()) {
        const size_t nEnd = rest.find('\n');
        std::string_view line = rest.substr(0, nEnd);
        // A last line without a newline is still read: nEnd is then npos, the line takes all that
        // remains, and rest becomes empty to end the loop.
        rest = nEnd == std::string_view::npos ? std::string_view() : rest.substr(nEnd + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        constexpr std::string_view kKey = "XDG_MUSIC_DIR=";
        if (line.substr(0, kKey.size()) != kKey) continue;
        // Read as the shell reads it: the last setting holds.
        std::string sValue = UserDirValue(line.substr(kKey.size()), AHome);
        // A value that names no usable folder leaves an earlier good one standing.
        if (!sValue.empty()) sFolder = std::move(sValue);
    }
    return sFolder;
}

TProgramHome ChooseProgramHome(const std::string& AExecutableFolder) {
    std::string sNamed = Env("QUAVERLY_HOME");
    if (!sNamed.empty()) {
        std::error_code ec;
        fs::path p = fs::absolute(sNamed, ec);
        return {WithSlash(kitholm::Utf8ToGbk(ec ? sNamed : p.lexically_normal().string())),
                THomeKind::Named};
    }
    // The empty test below keeps "cfg" from being looked up in the current folder when the
    // executable's folder is unknown.
    const std::string sExe = kitholm::NativePath(WithSlash(AExecutableFolder));
    struct stat st {};
    if (!sExe.empty() && ::stat((sExe + "cfg").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access(sExe.c_str(), W_OK) == 0)
        return {WithSlash(AExecutableFolder), THomeKind::ExecutableFolder};
    return {WithSlash(kitholm::Utf8ToGbk(XdgFolder("XDG_DATA_HOME", ".local/share") + "/quaverly")),
            THomeKind::UserData};
}

std::string ShippedDefaultsFolder(const std::string& AExecutableFolder) {
    const std::string sExe = kitholm::NativePath(WithSlash(AExecutableFolder));
    if (sExe.empty()) return {};
    std::error_code ec;
    // Normalized by text alone: "/opt/q/bin/" gives "/opt/q/share/quaverly". The installed folder
    // is preferred even when "cfg" lies beside the executable.
    const fs::path installed = (fs::path(sExe) / QV_DATA_FROM_BIN).lexically_normal();
    if (fs::is_directory(installed, ec)) return WithSlash(kitholm::Utf8ToGbk(installed.string()));
    if (fs::is_directory(fs::path(sExe) / "cfg", ec)) return WithSlash(AExecutableFolder);
    return {};
}

bool FillProgramHome(const std::string& AHome, const std::string& ADefaults, std::string& AError) {
    AError.clear();
    const fs::path home = kitholm::NativePath(AHome);
    if (!MakeFolders(home, AError)) return false;
    if (ADefaults.empty()) return true;
    const fs::path defaults = kitholm::NativePath(ADefaults);
    std::error_code ec;
    // Links to folders are not followed, so no loop can keep the walk going.
    fs::recursive_directory_iterator it(defaults, ec), end;
    // The walk gives a folder before its contents, so the target folder is made before any file is
    // copied into it.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path target = home / it->path().lexically_relative(defaults);
        std::error_code ecEntry;
        if (it->is_directory(ecEntry)) {
            if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
                AError = ErrorText("cannot make", target, errno);
                return false;
            }
            continue;
        }
        if (!it->is_regular_file(ecEntry)) continue;
        struct stat st {};
        // lstat rather than stat, so that even a link pointing nowhere counts as a name the home
        // already has.
        if (::lstat(target.c_str(), &st) == 0) continue;
        if (!CopyIfAbsent(it->path(), target, AError)) return false;
    }
    // Reached with an error both when the defaults could not be opened at all and when the walk
    // broke off midway; files copied until then stay.
    if (ec) {
        AError = ErrorText("cannot list", defaults, ec.value());
        return false;
    }
    return true;
}

bool PrepareProgramHome(const TProgramHome& AHome, const std::string& AExecutableFolder,
                        std::string& AError) {
    AError.clear();
    // A home named by the environment is not even created here.
    if (AHome.Kind != THomeKind::UserData) return true;
    return FillProgramHome(AHome.Folder, ShippedDefaultsFolder(AExecutableFolder), AError);
}

std::string UserMusicFolder() {
    const std::string sHome = UserHome();
    std::string s = Env("XDG_MUSIC_DIR");
    // A relative value is treated like an unset one.
    if (s.empty() || s[0] != '/') s = MusicFolderOfUserDirs(sHome);
    if (s.empty()) s = WithSlash(sHome) + "Music";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // Converted last, since the variable, the home and the text of "user-dirs.dirs" are all
    // handled as UTF-8 up to here.
    return kitholm::Utf8ToGbk(s);
}
