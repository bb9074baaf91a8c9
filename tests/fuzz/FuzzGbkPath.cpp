// The GBK path routines against the file system's view of the same bytes:
// whatever a routine calls one name, or a path that stays below its root,
// must be so once the path is converted for the operating system. Input: a
// path up to a NUL, then a root (also the other path of a comparison, and
// by its length the room a numbered name gets).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {

// The names of a native (UTF-8, '/' only) path.
std::vector<std::string> NativeNames(const std::string& ANative) {
    std::vector<std::string> names;
    std::string name;
    for (char c : ANative + "/") {
        if (c != '/') {
            name += c;
            continue;
        }
        if (!name.empty() && name != ".") names.push_back(name);
        name.clear();
    }
    return names;
}

void Check(bool AOk) {
    if (!AOk) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string path = input.substr(0, nul);
    const std::string root = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    // Split, then joined with '/', gives the same names; each name converts
    // to one native name.
    const std::vector<std::string> parts = kitholm::SplitPath(path);
    std::string joined;
    for (const std::string& part : parts) {
        Check(kitholm::IsBareName(part) || part == "..");
        joined = joined.empty() ? part : kitholm::JoinPath(joined, part);
    }
    Check(kitholm::SplitPath(joined) == parts);
    Check(NativeNames(kitholm::NativePath(joined)).size() == parts.size());
    Check(NativeNames(kitholm::NativePath(path)).size() == parts.size());

    if (kitholm::IsBareName(path)) {
        const std::string native = kitholm::NativePath(path);
        Check(native.find('/') == std::string::npos && native != "." && native != "..");
        Check(kitholm::PathFileName(path) == path && kitholm::PathFolder(path).empty());
    }
    if (kitholm::IsInsideRoot(path)) {
        const std::string native = kitholm::NativePath(path);
        Check(native.empty() || native[0] != '/');
        for (const std::string& name : NativeNames(native)) Check(name != "..");
    }
    // The last separator splits folder and name as the operating system does.
    const size_t last = kitholm::FindLastPathSeparator(path);
    if (last != std::string::npos) {
        Check(kitholm::IsPathSeparatorByte(static_cast<unsigned char>(path[last])));
        Check(kitholm::FindPathSeparator(path, last + 1) == std::string::npos);
        const std::string name(kitholm::PathFileName(path));
        Check(kitholm::NativePath(path).size() >= kitholm::NativePath(name).size());
        const std::string native = kitholm::NativePath(path);
        Check(native.compare(native.size() - kitholm::NativePath(name).size(), std::string::npos,
                             kitholm::NativePath(name)) == 0);
    }
    Check(kitholm::EndsWithPathSeparator(path) == (!path.empty() && last == path.size() - 1));

    // Names without case: folding keeps the length and is its own fixed
    // point, and two names compare alike exactly when they fold alike. Where
    // the bytes are GBK through and through, the fold lowers the letters the
    // converter sees as letters, and only those.
    const std::string folded = kitholm::GbkFoldCase(path);
    Check(folded.size() == path.size() && kitholm::GbkFoldCase(folded) == folded);
    Check(kitholm::GbkEqualNoCase(path, folded));
    Check(kitholm::GbkEqualNoCase(path, root) == (folded == kitholm::GbkFoldCase(root)));
    const std::string utf8 = kitholm::GbkToUtf8(path);
    if (kitholm::Utf8ToGbk(utf8) == path) {
        std::string lowered = utf8;
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        Check(kitholm::GbkToUtf8(folded) == lowered);
    }

    // One place exactly when the names agree one by one without case.
    const std::vector<std::string> rootParts = kitholm::SplitPath(root);
    bool same = parts.size() == rootParts.size() &&
                kitholm::StartsWithPathSeparator(path) == kitholm::StartsWithPathSeparator(root);
    for (size_t i = 0; same && i < parts.size(); ++i)
        same = kitholm::GbkEqualNoCase(parts[i], rootParts[i]);
    Check(kitholm::SamePathNoCase(path, root) == same);
    Check(kitholm::SamePathNoCase(root, path) == same);

    // A cut ends where a character ends: converted, it is the head of the
    // whole text's conversion. A numbered name fits its room and keeps the
    // name's extension.
    const std::string cut(kitholm::CutAtCharacter(path, root.size()));
    Check(cut.size() <= root.size() && path.compare(0, cut.size(), cut) == 0);
    const std::string cutUtf8 = kitholm::GbkToUtf8(cut);
    Check(utf8.compare(0, cutUtf8.size(), cutUtf8) == 0);
    const std::string name(kitholm::PathFileName(path));
    const std::string numbered = kitholm::NumberedName(name, 7, root.size());
    if (!numbered.empty()) {
        Check(numbered.size() <= root.size() && numbered.find("(7)") != std::string::npos);
        const std::string_view ext = kitholm::PathExtension(name);
        if (ext.size() < name.size())
            Check(numbered.size() >= ext.size() &&
                  numbered.compare(numbered.size() - ext.size(), ext.size(), ext) == 0);
    }

    std::vector<std::string> below;
    if (kitholm::PathPartsBelow(path, root, below)) {
        const std::vector<std::string> rootNames = NativeNames(kitholm::NativePath(root));
        const std::vector<std::string> pathNames = NativeNames(kitholm::NativePath(path));
        Check(pathNames.size() == rootNames.size() + below.size());
        for (size_t i = 0; i < rootNames.size(); ++i) Check(pathNames[i] == rootNames[i]);
        for (const std::string& name : pathNames) Check(name != "..");
    }
    return 0;
}
