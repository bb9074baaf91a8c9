// A desktop's "user-dirs.dirs" as the program reads it for the music folder:
// any bytes give either nothing or a path that is absolute and made of what
// the text holds (the home and the value's own characters).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quaverly/platform/ProgramHome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string home = "/home/u";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string folder = MusicFolderOfUserDirsText(text, home);
    if (folder.empty()) return 0;
    if (folder[0] != '/') std::abort();
    if (folder.size() > home.size() + size) std::abort();
    return 0;
}
