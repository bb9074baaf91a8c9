#pragma once
// How a task's target file name takes the extension of the file it really
// downloads: from the server's file name (Content-Disposition, the DG
// server's resource information) or from the file name of the final URL.
//
// Every name that comes from a server is a name, never a path: it is cleaned
// (quotes and parameters dropped) and refused when it holds a separator, a
// ".." or a control byte. An extension is 1 to MAX_EXT_LEN ASCII letters and
// digits; anything else counts as no extension. Stateless; any thread.

#include <cstddef>

class CDGTargetFileName {
public:
    enum {
        MAX_NAME_LEN = 198,  // sTargetFileName holds 199 bytes
        MAX_EXT_LEN = 16,
    };

    // Result of Build.
    enum { NAME_CHANGED = 0, NAME_KEPT = 1, NAME_ERROR = -1 };

    // The extension of a name (text after its last '.', the dot not first):
    // true with the extension in szExt when it is a valid one.
    static bool GetExtension(const char* szName, char* szExt, size_t nExtSize);

    // Cleans a file name given by a server: surrounding blanks and quotes and
    // any "; parameter" tail are dropped. False, with szOut empty, when what
    // is left is empty, longer than MAX_NAME_LEN, or holds '/', '\\', "..",
    // ':' or a control byte.
    static bool CleanServerName(const char* szRaw, char* szOut, size_t nOutSize);

    // The file name of a URL's path (without query), cleaned as a server name.
    static bool FileNameFromUrl(const char* szUrl, char* szOut, size_t nOutSize);

    // The new target name, in szOut (MAX_NAME_LEN + 1 bytes), from the current
    // target name and the cleaned source name:
    // - source without a valid extension: NAME_KEPT, szOut = the target;
    // - target without a valid extension: target + "." + ext;
    // - same extension (ASCII case ignored): NAME_KEPT;
    // - else, with bAppendOnly, target + "." + ext; without, the target's
    //   extension is replaced.
    // An appended name that would not fit leaves the target as it is
    // (NAME_KEPT); a replaced one gives NAME_ERROR.
    static int Build(const char* szTarget, const char* szSource, bool bAppendOnly, char* szOut);
};
