/*
 * Edits a play list by song file name: the name is looked up in Songs first, which keeps each file
 * in it once.
 */
#include "quaverly/playback/TPlayList.h"

bool TPlayList::AddSong(const TMIKey& AKey, const std::string& ASongFile,
                        const std::string& ALyricFile) {
    if (Songs.IndexOf(ASongFile) >= 0) return false;
    Songs.Add(ASongFile, ALyricFile, AKey);
    return true;
}

bool TPlayList::RemoveSong(const std::string& ASongFile) {
    int32_t n = Songs.IndexOf(ASongFile);
    if (n < 0) return false;
    Songs.Delete(n);
    return true;
}
