/*
 * Gives the metadata tests a real TMetaInfoManager on a temporary folder, with a host and settings
 * whose answers a test sets through plain fields. SetUp makes the manager from those three and
 * then initialises its defines, which Music and AddSong depend on. Free helpers make songs outside
 * the manager's register and turn an item into the bytes of its record.
 */
#pragma once
// A store in a fresh folder with the engines' SHA-1 and settings of the test's choosing.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "hash/SHA1.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "support/TempDir.h"

namespace qvtest {

inline int32_t TestSHA(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

struct TTestSettings : TMIMusicSettings {
    std::string Folder0;
    int32_t NameRule = 0;
    int32_t DirRule = 0;
    std::string GetAttachedFilePath(int32_t ADigit) const override {
        // Digit 0 alone has a folder; other digits answer an empty path.
        return ADigit == 0 ? Folder0 : "";
    }
    int32_t GetMusicFileNameRule() const override { return NameRule; }
    int32_t GetMusicStoreDirRule() const override { return DirRule; }
};

struct TTestHost : TMetaInfoSHAHost {
    TTestHost() : TMetaInfoSHAHost(&TestSHA) {}
    std::vector<std::string> SeedFiles;
    bool DeleteTaskResult = true;
    TKRSBinding* Binding = nullptr;
    void DeleteSeedFile(const std::string& AURL) override { SeedFiles.push_back(AURL); }
    TKRSBinding* KRSBinding() override { return Binding; }
    bool CanDeleteMITask(int32_t, uint32_t) override { return DeleteTaskResult; }
    bool DeleteMITask(int32_t, uint32_t) override { return DeleteTaskResult; }
};

inline void WriteFile(const std::string& APath, const std::string& AData) {
    // The temporary stream closes at the end of the statement, so the bytes can be read back as
    // soon as this returns.
    std::ofstream(APath, std::ios::binary) << AData;
}

inline std::string ReadFile(const std::string& APath) {
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An item that is never registered, freed without unregistering anything.
struct TLooseFree {
    void operator()(TMetaInfo* AItem) const {
        // Cleared before the delete, so that the destructor meets an item without a key.
        AItem->HasMIKey = false;
        delete AItem;
    }
};
using TLooseItem = std::unique_ptr<TMetaInfo, TLooseFree>;

// A property-complete song with its key, not registered.
inline TLooseItem LooseSong(TMetaInfoDefine* ADefine, const std::string& ASong,
                            const std::string& ASinger, const std::string& ADisc = "") {
    TLooseItem item(ADefine->CreateMetaInfo());
    item->SetPropValue("SongName", ASong);
    item->SetPropValue("SingerName", ASinger);
    item->SetPropValue("DiscName", ADisc);
    item->SetPropValue("SongDownloadURL", "http://h/" + ASong + ".mp3");
    TMIKey key{};
    // The disc is not part of the key: two songs that differ only in ADisc get the same one.
    ADefine->CalcMIKeyFromValues({ASong, ASinger}, key);
    item->SetMIKey(key);
    return item;
}

// The item record and its attached-file section, as every store file holds them.
inline std::string RecordOf(TMetaInfo* AItem) {
    TMIWriter writer;
    AItem->SaveToWriter(writer);
    AItem->SaveAttachedFilesToWriter(writer);
    return writer.Data();
}

class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Dir.ok());
        m_Settings.Folder0 = m_Dir / "songs";
        m_Manager = NewManager();
        ASSERT_TRUE(m_Manager->InitAllMetaInfoDefines());
    }
    std::unique_ptr<TMetaInfoManager> NewManager() {
        // The manager gets pointers to the fixture's host and settings, so a second one made here
        // works on the same folder with the same answers.
        return std::make_unique<TMetaInfoManager>(m_Dir.path(), &m_Host, &m_Settings);
    }
    TMetaInfoDefine* Music() { return m_Manager->GetMetaInfoDefine("MI_Music"); }

    // A registered song with a song file in the given state.
    TMIMusic* AddSong(const std::string& ASong, const std::string& ASinger) {
        TMIKey key{};
        if (!Music()->CalcMIKeyFromValues({ASong, ASinger}, key)) return nullptr;
        return static_cast<TMIMusic*>(
            Music()->CreateMetaInfoWithMIKey(key, {"SongName=" + ASong, "SingerName=" + ASinger}));
    }

    TempDir m_Dir;
    TTestHost m_Host;
    TTestSettings m_Settings;
    // Declared last and so destroyed first, while the folder, host and settings it uses still
    // exist.
    std::unique_ptr<TMetaInfoManager> m_Manager;
};

}  // namespace qvtest
