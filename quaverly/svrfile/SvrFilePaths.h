#pragma once
// Where a server-file description may put things. Its folder names and
// cabinet member names come from the download host, so each is resolved
// inside the program folder before anything is written: '\' and '/' both
// separate (GBK double-byte characters are kept whole), "." and ".." are
// folded, and a path that is absolute, names a drive, holds a control byte
// or climbs above the program folder is refused. Stateless; any thread.

#include <string>
#include <utility>
#include <vector>

// Applies ARelative to the folder ABase (both relative to the program
// folder) and gives the result relative to the program folder, its parts
// joined by '/' ("" for the program folder itself). False when ARelative is
// refused.
bool ResolveInsideProgramFolder(const std::string& ABase, const std::string& ARelative,
                                std::string& AResult);

// Whether a resolved folder (relative to the program folder) is one a server
// file may land in: the server-file folder ASvrFolderRel, the ad folder "ad"
// that the ad module reads, or a folder below either. With no ASvrFolderRel
// (a server-file folder outside the program folder, its own bound) every
// resolved folder is.
bool IsServerFileFolder(const std::string& AResolved, const std::string& ASvrFolderRel);

// The first of the resolved path's parts, from the top, that exists below
// AProgramFolder (ending in '/') as a symbolic link: its path relative to the
// program folder, or empty when there is none. A server file is never put
// through a link, which could lead anywhere.
std::string FirstLinkBelow(const std::string& AProgramFolder, const std::string& AResolved);

// Whether a resolved path (relative to the program folder) names something
// that the program runs: the engines' "lib" folder, or the executable itself
// when AExecutableName is given. Server files carry data, never code.
bool IsProgramCodePath(const std::string& AResolved, const std::string& AExecutableName);

// Puts each file (from, to: GBK paths) in place over whatever stands at its
// target. Every file's data is synced before any is renamed, and each rename
// is synced in its folder: after a crash a target holds its old file or the
// whole new one, never an empty one that the version recorded after it
// would call current. False, with the reason in AError, when a file is no
// regular file (a link is not followed) or cannot be synced, and then
// nothing was renamed; or when a rename fails.
bool ReplaceWithSyncedFiles(const std::vector<std::pair<std::string, std::string>>& AFiles,
                            std::string& AError);
