// What deleting songs with their files and naming a new download cost in a
// large library: each song's file is deleted only when no other record names
// it, and a new download's name is one no other record holds, both asked of
// the store. A library of songs, each with a finished file in the download
// folder (an empty file on the disk), is registered in a store; then
//   - 1,000 songs are deleted with their files (the person's "删除" on a
//     selection), from libraries of the sizes given,
//   - every song of the largest library is deleted with its files,
//   - a new download is named beside five songs that hold its name and its
//     first numbered names (six names asked of the store), 1,000 times.
// Usage: bench_metadata_delete [folder=/dev/shm] [sizes=10000,100000] [whole=largest size]
// Prints wall seconds for each; the deletes should not grow with the library.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hash/SHA1.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "text/GbkPath.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

double Since(std::chrono::steady_clock::time_point AStart) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

// A store of ACount registered songs, each with a finished song file named
// "Singer_Song <i>.mp3" in the download folder, the file made on the disk.
class TLibrary {
public:
    TLibrary(const std::string& AWork, int ACount) : m_Host(&Sha), m_Store(AWork, &m_Host) {
        std::filesystem::remove_all(AWork);
        std::filesystem::create_directories(AWork);
        m_Store.BackupLibEnabled = false;
        m_Store.Open();
        Music = m_Store.GetMetaInfoDefine("MI_Music");
        Folder = Music->GetDefaultDownloadDir();
        std::filesystem::create_directories(Folder);
        for (int i = 0; i < ACount; ++i) Items.push_back(AddSong("Song " + std::to_string(i)));
    }
    TMetaInfo* AddSong(const std::string& ASong, const std::string& AFileName = "") {
        TMIKey key{};
        Music->CalcMIKeyFromValues({ASong, "Singer"}, key);
        TMetaInfo* item =
            Music->CreateMetaInfoWithMIKey(key, {"SongName=" + ASong, "SingerName=Singer"});
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        file->LocalDir = Folder;
        file->FileName = AFileName.empty() ? "Singer_" + ASong + ".mp3" : AFileName;
        file->State = 2;
        const int fd =
            ::open((Folder + file->FileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::close(fd);
        return item;
    }
    TMetaInfoSHAHost m_Host;
    TMetaInfoManager m_Store;
    TMetaInfoDefine* Music = nullptr;
    std::string Folder;
    std::vector<TMetaInfo*> Items;
};

// Deletes ACount songs spread over the library, with their files.
double DeleteSome(TLibrary& ALibrary, int ACount) {
    const size_t step = ALibrary.Items.size() / static_cast<size_t>(ACount);
    std::vector<TMetaInfo*> chosen;
    for (size_t i = 0; i < ALibrary.Items.size() && chosen.size() < size_t(ACount); i += step)
        chosen.push_back(ALibrary.Items[i]);
    const auto start = std::chrono::steady_clock::now();
    for (TMetaInfo* item : chosen) ALibrary.Music->DestroyMetaInfoInstance(item, true);
    return Since(start);
}

// The name a new download "Hello" of another song gets, as its point's
// claims have the download manager ask the store of each candidate.
std::string NameNewDownload(TLibrary& ALibrary, TMetaInfo* ANew) {
    const TMetaInfoManager* store = &ALibrary.m_Store;
    const std::string folder = ALibrary.Folder;
    return kitholm::FreeNumberedName("Hello", [&](const std::string& ACandidate) {
        return store->AnyOtherRecordNamesMeeting(
            ANew, folder, ACandidate,
            [&](const std::string& AName) { return DownloadNamesMeet(AName, ACandidate); });
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = std::string(argc > 1 ? argv[1] : "/dev/shm") + "/qv-metadata-delete";
    std::vector<int> sizes;
    std::stringstream list(argc > 2 ? argv[2] : "10000,100000");
    for (std::string size; std::getline(list, size, ',');) sizes.push_back(std::atoi(size.c_str()));
    for (int size : sizes) {
        TLibrary library(base, size);
        const double wall = DeleteSome(library, 1000);
        std::printf("delete 1000 songs with their files from %d songs: %.3f s\n", size, wall);
    }
    if (!sizes.empty()) {
        const int size = sizes.back();
        {
            const int whole = argc > 3 ? std::atoi(argv[3]) : size;
            TLibrary library(base, whole);
            const auto start = std::chrono::steady_clock::now();
            for (TMetaInfo* item : library.Items)
                library.Music->DestroyMetaInfoInstance(item, true);
            std::printf("delete the whole library of %d songs with their files: %.3f s\n", whole,
                        Since(start));
        }
        TLibrary library(base, size);
        library.AddSong("Hello A", "Hello.mp3");
        for (int n = 2; n <= 5; ++n)
            library.AddSong("Hello " + std::to_string(n), "Hello(" + std::to_string(n) + ").mp3");
        TMetaInfo* fresh = library.AddSong("Hello B", "Hello.part");
        const int rounds = 1000;
        std::string name;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) name = NameNewDownload(library, fresh);
        const double wall = Since(start);
        std::printf("name a new download in a library of %d songs (%s): %.3f ms each\n", size,
                    name.c_str(), wall * 1000 / rounds);
    }
    std::filesystem::remove_all(base);
    return 0;
}
