/*
 * Keeps the play order in one vector, adding entries at a position or at the end and finding them
 * by a linear scan over song files.
 */
#include "quaverly/playback/TSongSet.h"

int32_t TSongSet::IndexOf(const std::string& ASongFile) const {
    for (size_t i = 0; i < m_Items.size(); ++i)
        if (m_Items[i].SongFile == ASongFile) return static_cast<int32_t>(i);
    return -1;
}

void TSongSet::Add(const std::string& ASongFile, const std::string& ALyricFile,
                   const TMIKey& AKey) {
    m_Items.push_back({ASongFile, ALyricFile, AKey});
}

void TSongSet::Insert(const std::string& ASongFile, const std::string& ALyricFile,
                      int32_t APosition, const TMIKey& AKey) {
    // With three entries, position 3 inserts before the last one, while 0 and 4 both append.
    if (APosition >= 1 && APosition - 1 < Count())
        m_Items.insert(m_Items.begin() + (APosition - 1), {ASongFile, ALyricFile, AKey});
    else
        Add(ASongFile, ALyricFile, AKey);
}

void TSongSet::Delete(int32_t AIndex) {
    // Zero-based, unlike Insert; an index outside the set, such as IndexOf's -1, changes nothing.
    if (AIndex >= 0 && AIndex < Count()) m_Items.erase(m_Items.begin() + AIndex);
}

void TSongSet::AddFrom(const TSongSet& AOther) {
    m_Items.insert(m_Items.end(), AOther.m_Items.begin(), AOther.m_Items.end());
}

void TSongSet::AppendSongFiles(std::vector<std::string>& AList) const {
    for (const TSongAttribute& song : m_Items) AList.push_back(song.SongFile);
}
