#pragma once
// A numbered play list: songs in play order, each song file at most once.

#include <cstdint>
#include <string>

#include "quaverly/playback/TSongSet.h"

class TPlayList {
public:
    void Clear() { Songs.Clear(); }
    // False, and nothing changes, when the song file is in the list already.
    bool AddSong(const TMIKey& AKey, const std::string& ASongFile, const std::string& ALyricFile);
    // False when the song file is not in the list.
    bool RemoveSong(const std::string& ASongFile);
    int32_t SongCount() const { return Songs.Count(); }

    // All bits set until the playback module numbers the list.
    uint32_t Id = 0xFFFFFFFFu;
    TSongSet Songs;
};
