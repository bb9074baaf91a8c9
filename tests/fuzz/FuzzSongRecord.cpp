// A song-record string as the offline cache keeps a server's songs: any text
// parses without harm, and the five fields of a complete record, written
// again, read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quaverly/navigation/TMusicMetaInfoNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    TMusicAllInfoData record;
    TMusicMetaInfoNode::ParseStrToMusicInfo(text, record);
    if (record.DiscName.empty()) return 0;  // stopped before the last field
    const std::string again = TMusicMetaInfoNode::BuildMusicCompressStr(
        {"SongName", "SingerName", "DiscName"}, {record.SongName, record.SingerName, record.DiscName},
        record.MIKeyStr);
    TMusicAllInfoData reread;
    TMusicMetaInfoNode::ParseStrToMusicInfo(again, reread);
    if (reread.MIKeyStr != record.MIKeyStr || reread.SongName != record.SongName ||
        reread.SingerName != record.SingerName || reread.DiscName != record.DiscName ||
        reread.NodeIdentity != "MI_Music")
        __builtin_trap();
    return 0;
}
