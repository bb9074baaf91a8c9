#pragma once
// The one place where GBK paths and names are split, joined and checked.
// '/' and '\' both separate, but only where a character starts: 0x5C is
// also the second byte of many double-byte characters (誠 D5 5C, 淺 9C 5C),
// and 0x7C ('|') of as many more, so a plain byte test cuts them in two.
// A lead byte (0x81..0xFE) takes the next byte with it only when that byte
// can end a character (kitholm::GbkCharLength), as the conversion to the
// file system's UTF-8 does, so a stray lead byte never hides a '/' that
// follows it. Stateless and thread-safe; nothing here touches the disk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kitholm {

// A separator byte, to be asked only where a character starts.
inline bool IsPathSeparatorByte(unsigned char c) {
    return c == '/' || c == '\\';
}

// Position of the first separator at or after AFrom (where a character
// starts), or npos.
size_t FindPathSeparator(std::string_view APath, size_t AFrom = 0);
// Position of the last separator, or npos.
size_t FindLastPathSeparator(std::string_view APath);
// The path starts with a separator (is absolute).
bool StartsWithPathSeparator(std::string_view APath);
// The path's last character is a separator: "a/" and "a\" do, "淺" does not.
bool EndsWithPathSeparator(std::string_view APath);

// The names of a path from the top; empty names and "." fall away, ".."
// stays for the caller to judge.
std::vector<std::string> SplitPath(std::string_view APath);

// AFolder, a '/' unless AFolder is empty or ends in a separator, and AName.
std::string JoinPath(std::string_view AFolder, std::string_view AName);

// The text after the last separator: the whole path when it has none.
std::string_view PathFileName(std::string_view APath);
// The text before the last separator ("/" for a name right below the root),
// empty when there is none.
std::string_view PathFolder(std::string_view APath);
// The path without the separators it ends in; a path of separators only
// keeps its first.
std::string_view TrimTrailingPathSeparators(std::string_view APath);
// The extension of the last name with its dot ("a/b.mp3" -> ".mp3"), empty
// when the last name has no dot.
std::string_view PathExtension(std::string_view APath);

// One name: not empty, not "." or "..", and no separator.
bool IsBareName(std::string_view AName);
// A relative path that stays below the folder it is taken from: it does not
// start with a separator, and every name in it is bare (no "." or "..").
// Empty names ("a//b") are allowed; the empty path is the folder itself.
bool IsInsideRoot(std::string_view ARelative);
// The names of APath below ARoot (none for the root itself), compared name
// by name. False when APath is not ARoot or below it, when one is absolute
// and the other not, when ARoot is empty, or when either holds "..".
bool PathPartsBelow(std::string_view APath, std::string_view ARoot,
                    std::vector<std::string>& AParts);

// Whether two paths name one place, compared name by name without case
// (GbkEqualNoCase): either separator, doubled ones and "." names count for
// nothing; ".." is a name like any other. An absolute path never names the
// place of a relative one.
bool SamePathNoCase(std::string_view A, std::string_view B);

// The longest head of AText of at most AMaxBytes bytes that ends where a
// character ends.
std::string_view CutAtCharacter(std::string_view AText, size_t AMaxBytes);

// The last name of the path without its extension: the whole name when it
// has none or its only dot is its first character ("a.b.mp3" -> "a.b",
// ".lrc" -> ".lrc").
std::string_view NameStem(std::string_view AName);

// A new file's name beside others, numbered as a file manager numbers a
// copy: AName with "(n)" before its extension ("a.mp3" -> "a(2).mp3",
// "a" -> "a(2)"; a name's leading dot starts no extension). Longer than
// AMaxBytes, the text before the number loses whole characters from its
// end; empty when not one of them would be left.
std::string NumberedName(std::string_view AName, uint32_t ANumber,
                         size_t AMaxBytes = std::string_view::npos);
// AName (cut as NumberedName cuts), else NumberedName(AName, 2), 3, ... up
// to AMaxNumber: the first that ATaken does not hold; empty when every one
// is held or none fits.
std::string FreeNumberedName(std::string_view AName,
                             const std::function<bool(const std::string&)>& ATaken,
                             size_t AMaxBytes = std::string_view::npos, uint32_t AMaxNumber = 9999);

// The path with every separator written as '/'.
std::string WithForwardSlashes(std::string_view APath);

// Names without case: ASCII letters are lowered only where a character
// starts, so 丄 (81 41) and 乤 (81 61) stay two names. Every caseless
// comparison or index of names goes through these two.
std::string GbkFoldCase(std::string_view AName);
bool GbkEqualNoCase(std::string_view A, std::string_view B);

}  // namespace kitholm
