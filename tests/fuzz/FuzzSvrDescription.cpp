// The server's description "svrdescfile_new.ini" (any bytes up to the first
// NUL; after it the local versions "svrdescfile_loc.ini"). Its items are read
// as the manager reads them, compared with their local versions, judged,
// and the first 32 that could have been downloaded (a name, a URL, a file
// name not the description's own) handed to the worker's step, in a
// scratch program folder. Nothing may change outside the server-file folder
// and the ad folder: the program's other folders, a link in the server-file
// folder and the folder beside the program lead to sentinel files that must
// stay as they are. An item the worker puts in place is one whose file name
// and target the manager accepts, and the version then recorded for an item
// it accepts reads back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzScratchDir.h"
#include "platform/PlatformFile.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/TIniFile.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/svrfile/TCabinetReader.h"
#include "quaverly/svrfile/TServerFileDownloadManager.h"
#include "quaverly/svrfile/TSvrFileProcessThread.h"

namespace {

namespace fs = std::filesystem;

const char kSentinel[] = "sentinel";

void Put(const std::string& APath, const char* AText) {
    fuzzscratch::WriteFile(APath, AText, std::char_traits<char>::length(AText));
}

// The scratch program folder as a fresh install has it; made once, and
// after that only the two folders a run may write are emptied.
void MakeProgramFolder(const std::string& ARoot) {
    std::error_code ec;
    static bool bMade = false;
    if (bMade) {
        std::vector<fs::path> made;
        for (const auto& e : fs::directory_iterator(ARoot + "prog/svrfileman", ec))
            if (e.path().filename() != "linked") made.push_back(e.path());
        for (const fs::path& p : made) fs::remove_all(p, ec);
        fs::remove_all(ARoot + "prog/ad", ec);
        fs::create_directories(ARoot + "prog/ad", ec);
        return;
    }
    bMade = true;
    for (const char* dir :
         {"prog/svrfileman", "prog/ad", "prog/cfg", "prog/lib", "prog/dic", "outside"})
        fs::create_directories(ARoot + dir, ec);
    for (const char* file : {"prog/cfg/AppManager.dat", "prog/lib/libfetchery.so",
                             "prog/dic/songlist.dic", "outside/file"})
        Put(ARoot + file, kSentinel);
    fs::create_directory_symlink(ARoot + "outside", ARoot + "prog/svrfileman/linked", ec);
}

// Every regular file outside the two folders is a sentinel, untouched.
void CheckNothingLeaked(const std::string& ARoot) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ARoot, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink() || !it->is_regular_file()) continue;
        const std::string sRel = fs::relative(it->path(), ARoot).string();
        if (sRel.rfind("prog/svrfileman/", 0) == 0 || sRel.rfind("prog/ad/", 0) == 0) continue;
        std::string sData;
        if (!kitholm::ReadWholeFile(it->path().string(), &sData) || sData != kSentinel)
            __builtin_trap();
    }
    if (std::distance(fs::directory_iterator(ARoot + "outside"), fs::directory_iterator()) != 1)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = fuzzscratch::Dir() + "/";
    static TQueuedDispatcher dispatcher;
    static TServerFileDownloadManager* const manager =
        new TServerFileDownloadManager(nullptr, "http://127.0.0.1:1/svrdescfile_quaverly.ini",
                                       root + "prog/svrfileman/", root + "prog/", dispatcher);
    static TCabinetReader reader;
    MakeProgramFolder(root);

    const std::string sInput(reinterpret_cast<const char*>(data), size);
    const size_t nNul = sInput.find('\0');
    const TIniFile desc = TIniFile::FromText(std::string_view(sInput).substr(0, nNul));
    const TIniFile loc = TIniFile::FromText(
        nNul == std::string::npos ? std::string_view() : std::string_view(sInput).substr(nNul + 1),
        manager->LocDescFileName());
    loc.UpdateFile();

    const std::vector<TSvrFileDownloadItem> items = TServerFileDownloadManager::ReadItems(desc);
    for (size_t i = 0; i < items.size() && i < 32; ++i) {
        const TSvrFileDownloadItem& item = items[i];
        const bool bUpToDate =
            TServerFileDownloadManager::LocalVersion(loc, item.Identify) >= item.CurVersion;
        const bool bAccepted = manager->IsAcceptableItem(item);
        // The worker is handed downloads only: items with a name and a URL,
        // whose file is not one of the description's own.
        if (item.Identify.empty() || item.URL.empty() ||
            SameTextNoCase(item.LocalFileName, "svrdescfile_new.ini") ||
            SameTextNoCase(item.LocalFileName, "svrdescfile_loc.ini"))
            continue;
        // As downloaded: the engine only ever writes a plain name.
        if (IsBareFileName(item.LocalFileName))
            kitholm::WriteFileAtomic(manager->Folder() + item.LocalFileName, item.URL.data(),
                                     item.URL.size());
        const TSvrFileOutcome outcome = TSvrFileProcessThread::ProcessItem(*manager, item, reader);
        // Placed only where the manager would let it land.
        TSvrFileDownloadItem named = item;
        named.Identify = "item";
        if (outcome == TSvrFileOutcome::Placed && !manager->IsAcceptableItem(named))
            __builtin_trap();
        if (outcome != TSvrFileOutcome::Failed && bAccepted && !bUpToDate) {
            manager->OnSvrFileProcessedInMain(item, outcome);
            if (TServerFileDownloadManager::LocalVersion(TIniFile(manager->LocDescFileName()),
                                                         item.Identify) != item.CurVersion)
                __builtin_trap();
        }
    }
    CheckNothingLeaked(root);
    return 0;
}
