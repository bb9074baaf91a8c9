#pragma once
// A store in a fresh folder and a category manager over it, with finished
// songs that have files on disk, a recorder of the manager's announcements
// and a clock the test moves.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/category/CategoryFiles.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetadataFixture.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace qvtest {

// Every announcement as one line: "+song path key4", "-song ...", "+cat parent>path", "-cat ...".
struct TCMRecorder : TCategoryManagerContext {
    using TCategoryManagerContext::TCategoryManagerContext;
    void OnCategoryMIAdded(const std::string& APath, const TMIKey& AKey) override {
        Lines.push_back("+song " + APath + " " + MIKeyToHexStr(AKey).substr(0, 4));
    }
    void OnCategoryMIRemoved(const std::string& APath, const TMIKey& AKey) override {
        Lines.push_back("-song " + APath + " " + MIKeyToHexStr(AKey).substr(0, 4));
    }
    void OnCategoryAdded(const std::string& AParent, const std::string& APath) override {
        Lines.push_back("+cat " + AParent + ">" + APath);
    }
    void OnCategoryRemoved(const std::string& AParent, const std::string& APath) override {
        Lines.push_back("-cat " + AParent + ">" + APath);
    }
    std::vector<std::string> Lines;
};

class CategoryTest : public MetadataTest {
protected:
    void SetUp() override {
        MetadataTest::SetUp();
        m_sDataDir = m_Dir / "MetaInfo/category/";
        std::filesystem::create_directories(m_Dir / "MetaInfo");
        m_sTemplates = QV_CMCONFIG;
    }
    void TearDown() override {
        m_Categories.reset();
        MetadataTest::TearDown();
    }

    // A manager over the store with the template file in use.
    TCategoryManager& Open(TPYFastSearchManager* AIndex = nullptr) {
        m_Categories.reset();
        m_Categories = std::make_unique<TCategoryManager>(m_sDataDir, AIndex, nullptr, m_Manager.get(), m_sTemplates,
                                                          [this] { return m_Now; });
        return *m_Categories;
    }
    // Templates of the test's own (UTF-8 here, GBK on disk).
    void UseTemplates(const std::string& AUtf8) {
        m_sTemplates = m_Dir / "CMConfig.ini";
        WriteFile(m_sTemplates, kitholm::Utf8ToGbk(AUtf8));
    }

    TMIKey KeyOf(const std::string& ASong, const std::string& ASinger) {
        TMIKey key{};
        Music()->CalcMIKeyFromValues({ASong, ASinger}, key);
        return key;
    }
    // A song whose file is complete and on disk, registered with the store
    // (which tells its observers) unless ARegister is false.
    TMetaInfo* FinishedSong(const std::string& ASong, const std::string& ASinger, const std::string& ACreateTime = "",
                            bool ARegister = true) {
        TMetaInfo* item = Music()->CreateMetaInfo();
        item->SetPropValue("SongName", ASong);
        item->SetPropValue("SingerName", ASinger);
        item->SetPropValue("SongDownloadURL", "http://h/" + ASong + ".mp3");
        item->SetPropValue("CreateTime", ACreateTime);
        item->SetMIKey(KeyOf(ASong, ASinger));
        TMIAttachedFile* f = Music()->CreateAttachedFile(item, "SongDownloadURL");
        f->State = 2;
        std::filesystem::create_directories(kitholm::NativePath(f->LocalDir));
        WriteFile(kitholm::NativePath(f->GetLocalFileName()), "ID3");
        if (ARegister && !m_Manager->RegisterMetaInfo(item)) {
            item->HasMIKey = false;
            delete item;
            return nullptr;
        }
        return item;
    }
    // A song completed as a download completes it: its record saved as
    // complete, then registered, which files it.
    TMetaInfo* CompletedSong(const std::string& ASong, const std::string& ASinger) {
        TMetaInfo* item = FinishedSong(ASong, ASinger, "", false);
        if (!item->SaveToFile() || !m_Manager->RegisterMetaInfo(item)) {
            item->HasMIKey = false;
            delete item;
            return nullptr;
        }
        return item;
    }
    // The store read again from its files, as a start reads it; the
    // manager, which hears of the store, goes first.
    bool ReopenStore() {
        m_Categories.reset();
        m_Manager = NewManager();
        return m_Manager->Open();
    }
    // The category folder's names that are no category file: temporaries,
    // notes of a write, files set aside.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(kitholm::NativePath(m_sDataDir))) {
            const std::string name = e.path().filename().string();
            const bool bList = name.size() == 40 &&
                               name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
            if (!bList && name != "CMPersistent.dat" && name != "CMReDownload.dat")
                out.push_back(name);
        }
        return out;
    }
    // Every file of the category folder with its bytes, by (native) name.
    std::map<std::string, std::string> FolderFiles() {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(kitholm::NativePath(m_sDataDir)))
            out[e.path().filename().string()] = ReadFile(e.path().string());
        return out;
    }
    // The names of the category folder that are new, gone or hold other
    // bytes than in ABefore (FolderFiles).
    std::vector<std::string> ChangedSince(const std::map<std::string, std::string>& ABefore) {
        std::map<std::string, std::string> now = FolderFiles();
        std::vector<std::string> out;
        for (const auto& [name, bytes] : ABefore) {
            auto it = now.find(name);
            if (it == now.end())
                out.push_back("-" + name);
            else if (it->second != bytes)
                out.push_back("*" + name);
            if (it != now.end()) now.erase(it);
        }
        for (const auto& e : now) out.push_back("+" + e.first);
        return out;
    }
    std::string ListFile(const std::string& APath) {
        return m_sDataDir + m_Categories->MIListFileName(APath);
    }
    std::vector<std::string> Names(const TCategory* ACategory) {
        std::vector<std::string> out;
        for (const auto& c : ACategory->Children) out.push_back(c->Name);
        return out;
    }
    std::vector<std::string> Songs(const TCategory* ACategory) {
        std::vector<std::string> out;
        for (const TCMMIItem& i : ACategory->MIItems) {
            TMetaInfo* p = m_Manager->GetMetaInfoByMIKey(i.Key);
            out.push_back(p != nullptr ? p->GetPropValue("SongName") : MIKeyToHexStr(i.Key));
        }
        return out;
    }

    std::string m_sDataDir;
    std::string m_sTemplates;
    TDateTime m_Now = EncodeCMTime(2024, 5, 15, 12, 0, 0);  // a Wednesday
    std::unique_ptr<TCategoryManager> m_Categories;
};

}  // namespace qvtest
