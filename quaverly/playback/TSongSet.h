#pragma once
// A song of a play list and an ordered set of them (the play order). Song
// files are the identity of an entry and compare byte for byte. Plain data
// of the playback module; texts are GBK.

#include <cstdint>
#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"

struct TSongAttribute {
    std::string SongFile;
    // "nolyric" when the song has none.
    std::string LyricFile;
    TMIKey MIKey{};
};

class TSongSet {
public:
    // First entry with the song file, or -1.
    int32_t IndexOf(const std::string& ASongFile) const;
    void Add(const std::string& ASongFile, const std::string& ALyricFile, const TMIKey& AKey);
    // At 1-based APosition when that is inside the set, else appended.
    void Insert(const std::string& ASongFile, const std::string& ALyricFile, int32_t APosition,
                const TMIKey& AKey);
    void Delete(int32_t AIndex);
    void Clear() { m_Items.clear(); }
    void AddFrom(const TSongSet& AOther);
    int32_t Count() const { return static_cast<int32_t>(m_Items.size()); }
    const TSongAttribute& Items(int32_t AIndex) const {
        return m_Items[static_cast<size_t>(AIndex)];
    }
    // Appends each entry's song file, in order.
    void AppendSongFiles(std::vector<std::string>& AList) const;
    void CopyEntry(int32_t AIndex, TSongAttribute& ATarget) const { ATarget = Items(AIndex); }

private:
    std::vector<TSongAttribute> m_Items;
};
