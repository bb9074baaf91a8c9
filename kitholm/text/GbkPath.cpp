/*
 * Splits, joins, compares and numbers GBK paths and names by walking them character by character
 * from the front. The two separator searches are the base: splitting, the file name, the folder
 * and the checks against a root are built on them, and the extension and stem on the file name.
 * Functions that return a view point into the caller's text, which must outlive the result; those
 * that return a string own their copy. Positions passed between the functions must lie where a
 * character starts.
 */
#include "text/GbkPath.h"

#include "text/AsciiTable.h"

namespace kitholm {
namespace {

size_t CharLengthAt(std::string_view s, size_t i) {
    return GbkCharLength(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

bool IsSeparatorAt(std::string_view s, size_t i) {
    return IsPathSeparatorByte(static_cast<unsigned char>(s[i]));
}

}  // namespace

// AFrom inside a two-byte character would put the whole walk out of step. At or past the end it
// gives npos, so callers may pass the position after a final separator.
size_t FindPathSeparator(std::string_view APath, size_t AFrom) {
    for (size_t i = AFrom; i < APath.size(); i += CharLengthAt(APath, i))
        if (IsSeparatorAt(APath, i)) return i;
    return std::string_view::npos;
}

size_t FindLastPathSeparator(std::string_view APath) {
    // Characters are only known from the front.
    size_t last = std::string_view::npos;
    for (size_t i = 0; i < APath.size(); i += CharLengthAt(APath, i))
        if (IsSeparatorAt(APath, i)) last = i;
    return last;
}

bool StartsWithPathSeparator(std::string_view APath) {
    return !APath.empty() && IsSeparatorAt(APath, 0);
}

bool EndsWithPathSeparator(std::string_view APath) {
    if (APath.empty()) return false;
    // A '/' is never a second byte: only '\' needs the walk.
    if (APath.back() == '/') return true;
    // A last byte '\' may be the second half of a character; it is a separator only if the walk
    // from the front stops on it.
    return APath.back() == '\\' && FindLastPathSeparator(APath) == APath.size() - 1;
}

std::vector<std::string> SplitPath(std::string_view APath) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = FindPathSeparator(APath, start);
        // A count of npos takes the rest of the text. "a//b/./c" gives the parts "a", "", "b", "."
        // and "c", of which "a", "b" and "c" are kept.
        std::string_view part = APath.substr(start, end == std::string_view::npos ? end : end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::string JoinPath(std::string_view AFolder, std::string_view AName) {
    std::string path;
    path.reserve(AFolder.size() + 1 + AName.size());
    path.append(AFolder);
    if (!AFolder.empty() && !EndsWithPathSeparator(AFolder)) path.push_back('/');
    path.append(AName);
    return path;
}

std::string_view PathFileName(std::string_view APath) {
    size_t sep = FindLastPathSeparator(APath);
    return sep == std::string_view::npos ? APath : APath.substr(sep + 1);
}

std::string_view PathFolder(std::string_view APath) {
    size_t sep = FindLastPathSeparator(APath);
    if (sep == std::string_view::npos) return std::string_view();
    // For a name right below the root the separator itself is kept, so "/a" gives "/" and not the
    // empty text that means no folder.
    return APath.substr(0, sep == 0 ? 1 : sep);
}

std::string_view TrimTrailingPathSeparators(std::string_view APath) {
    while (APath.size() > 1 && EndsWithPathSeparator(APath)) APath.remove_suffix(1);
    return APath;
}

std::string_view PathExtension(std::string_view APath) {
    std::string_view name = PathFileName(APath);
    size_t dot = name.rfind('.');  // '.' is never a second byte
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool IsBareName(std::string_view AName) {
    return !AName.empty() && AName != "." && AName != ".." &&
           FindPathSeparator(AName) == std::string_view::npos;
}

bool IsInsideRoot(std::string_view ARelative) {
    if (StartsWithPathSeparator(ARelative)) return false;
    size_t start = 0;
    for (;;) {
        size_t end = FindPathSeparator(ARelative, start);
        std::string_view part =
            ARelative.substr(start, end == std::string_view::npos ? end : end - start);
        // Any ".." is refused, even one that would stay below the root, as in "a/../b"; nothing is
        // resolved here.
        if (part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool PathPartsBelow(std::string_view APath, std::string_view ARoot,
                    std::vector<std::string>& AParts) {
    // Cleared first, so AParts is empty after every false result. Below the root "/music", the
    // path "/music/rock/a.mp3" gives "rock" and "a.mp3"; "/musical" is not below it, because whole
    // names are compared, byte for byte and with case.
    AParts.clear();
    if (ARoot.empty() || StartsWithPathSeparator(APath) != StartsWithPathSeparator(ARoot))
        return false;
    std::vector<std::string> root = SplitPath(ARoot);
    std::vector<std::string> path = SplitPath(APath);
    if (path.size() < root.size()) return false;
    for (const std::vector<std::string>* names : {&root, &path})
        for (const std::string& name : *names)
            if (name == "..") return false;
    for (size_t i = 0; i < root.size(); ++i)
        if (path[i] != root[i]) return false;
    AParts.assign(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end());
    return true;
}

namespace {

// The next name of APath at or after AAt that is not empty or "."; empty at
// the end. AAt moves past it.
std::string_view NextName(std::string_view APath, size_t& AAt) {
    while (AAt < APath.size()) {
        const size_t end = FindPathSeparator(APath, AAt);
        std::string_view name = APath.substr(AAt, end == std::string_view::npos ? end : end - AAt);
        AAt = end == std::string_view::npos ? APath.size() : end + 1;
        if (!name.empty() && name != ".") return name;
    }
    return std::string_view();
}

// Puts ANumber between stem and extension and shortens the stem to fit. For "song.mp3", "(2)" and
// 10 bytes, the stem may keep 10 - 3 - 4 = 3 bytes, which gives "son(2).mp3". An empty result
// means that no character of the head fits.
std::string Fitted(std::string_view AName, std::string_view ANumber, size_t AMaxBytes) {
    // The number goes before the extension.
    const size_t at = AName.size() - PathFileName(AName).size() + NameStem(AName).size();
    const std::string_view tail = AName.substr(at);
    // Tested before the subtraction below, which would wrap if number and extension alone were too
    // long.
    if (AMaxBytes < ANumber.size() + tail.size()) return std::string();
    const std::string_view head =
        CutAtCharacter(AName.substr(0, at), AMaxBytes - ANumber.size() - tail.size());
    if (head.empty()) return std::string();
    std::string name(head);
    name.append(ANumber).append(tail);
    return name;
}

}  // namespace

// Both paths are read in step, one name at a time, without building lists. They are the same only
// if they run out of names together.
bool SamePathNoCase(std::string_view A, std::string_view B) {
    if (StartsWithPathSeparator(A) != StartsWithPathSeparator(B)) return false;
    size_t a = 0, b = 0;
    for (;;) {
        const std::string_view x = NextName(A, a);
        const std::string_view y = NextName(B, b);
        if (x.empty() || y.empty()) return x.empty() && y.empty();
        if (!GbkEqualNoCase(x, y)) return false;
    }
}

std::string_view NameStem(std::string_view AName) {
    const std::string_view name = PathFileName(AName);
    const size_t ext = PathExtension(name).size();
    // An extension as long as the name means that the only dot comes first: ".lrc" is all stem.
    return ext == 0 || ext == name.size() ? name : name.substr(0, name.size() - ext);
}

// Walks from the front, since a cut at a byte count could split a character: "a" and a two-byte
// character cut to 2 bytes leave "a".
std::string_view CutAtCharacter(std::string_view AText, size_t AMaxBytes) {
    size_t end = 0;
    for (size_t i = 0; i < AText.size();) {
        const size_t next = i + CharLengthAt(AText, i);
        if (next > AMaxBytes) break;
        end = i = next;
    }
    return AText.substr(0, end);
}

std::string NumberedName(std::string_view AName, uint32_t ANumber, size_t AMaxBytes) {
    return Fitted(AName, "(" + std::to_string(ANumber) + ")", AMaxBytes);
}

std::string FreeNumberedName(std::string_view AName,
                             const std::function<bool(const std::string&)>& ATaken,
                             size_t AMaxBytes, uint32_t AMaxNumber) {
    // Number 1 stands for the plain name, so the first numbered try is "(2)". A name that cannot
    // be fitted is empty and is not offered to ATaken.
    for (uint32_t n = 1; n <= AMaxNumber; ++n) {
        const std::string name = n == 1 ? Fitted(AName, std::string_view(), AMaxBytes)
                                        : NumberedName(AName, n, AMaxBytes);
        if (!name.empty() && !ATaken(name)) return name;
    }
    return std::string();
}

std::string WithForwardSlashes(std::string_view APath) {
    std::string path(APath);
    // The step is measured after the replacement, which does no harm: '/' and '\' are both one
    // byte long.
    for (size_t i = 0; i < path.size(); i += CharLengthAt(path, i))
        if (path[i] == '\\') path[i] = '/';
    return path;
}

std::string GbkFoldCase(std::string_view AName) {
    std::string name(AName);
    for (size_t i = 0; i < name.size(); i += CharLengthAt(name, i))
        name[i] = AsciiToLower(name[i]);
    return name;
}

bool GbkEqualNoCase(std::string_view A, std::string_view B) {
    // Folding case never changes a length, so names of different sizes cannot match; it also keeps
    // the reads of B below within bounds.
    if (A.size() != B.size()) return false;
    // Names compared this way are mostly written alike: one comparison of
    // their bytes answers those.
    if (A == B) return true;
    // Bytes before i are alike, so a character starts at i in both.
    for (size_t i = 0; i < A.size();) {
        const size_t n = CharLengthAt(A, i);
        if (n == 2) {
            // Two-byte characters must match exactly, as their second byte may look like a letter.
            if (A[i] != B[i] || A[i + 1] != B[i + 1]) return false;
        } else if (AsciiToLower(A[i]) != AsciiToLower(B[i])) {
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace kitholm
