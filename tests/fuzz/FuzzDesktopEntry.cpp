// A desktop application entry as the options dialog reads it when it looks
// for outside players: any bytes, the name, program and types it yields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quaverly/shell/OutsidePlayers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TDesktopEntry entry;
    bool bFound = ParseDesktopEntry(text, entry);
    if (!bFound && (!entry.Name.empty() || !entry.Exec.empty() || !entry.MimeTypes.empty())) std::abort();
    // Nothing comes out that was not in the text.
    if (entry.Name.size() > size || entry.Exec.size() > size) std::abort();
    for (const std::string& type : entry.MimeTypes)
        if (type.empty() || type.size() > size) std::abort();
    return 0;
}
