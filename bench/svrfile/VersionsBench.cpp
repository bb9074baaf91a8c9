// The INI files of the server-file manager at size: a 65 KB file of
// thousands of sections read and rewritten value by value, a description
// whose item count names item 999,999,999 and holds that one section (read,
// then compared by the manager), and the versions of a description's items
// recorded against a large local versions file.
//
//   bench_svrfile_versions [sections] [items] [folder]   (default 5000 32 $TMPDIR)
//
// The second part runs the manager on the real engine (the "lib" folder
// beside the executable): the description's items are started as download
// tasks (to a port where nothing listens, so none completes), then their
// files are put in place, in three ways: all handed to the worker at once,
// as downloads that end together are (it moves each into its folder and
// hands it back); handed back one at a time with nothing behind them, as
// downloads that end apart are; and one at a time without a description. A
// local versions file written once per item is synced to the disk each
// time: use a folder on a real disk. Prints milliseconds, until every
// version is written.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FetcheryApi.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/engineclient/TIniFile.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/svrfile/TServerFileDownloadManager.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point AStart) {
    return std::chrono::duration<double, std::milli>(Clock::now() - AStart).count();
}

class TContexts : public TGUIDGTaskContextFactory {
public:
    TGUIDGTaskContext* CreateTaskContext(TGUIDGTask* ATask) override {
        return new TGUIDGTaskContext(ATask);
    }
};

std::string VersionsFile(size_t ASections) {
    std::string s;
    for (size_t i = 0; i < ASections; ++i)
        s += "[Old" + std::to_string(i) + "]\r\nCurVersion=1\r\n";
    return s;
}

// Every section's value read and rewritten in turn, as a caller walking a
// file's settings does.
void ReadAndWriteInTurn() {
    std::string text;
    size_t n = 0;
    for (; text.size() < 65 * 1024; ++n) text += "[S" + std::to_string(n) + "]\r\nK=1\r\n";
    TIniFile ini = TIniFile::FromText(text);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        const std::string section = "S" + std::to_string(i);
        ini.WriteInteger(section, "K", ini.ReadInteger(section, "K", 0) + 1);
    }
    std::printf("ini: %zu sections (%zu KB) read and rewritten in turn in %.1f ms\n", n,
                text.size() / 1024, MsSince(t0));
}

void Put(const std::string& APath, const std::string& AText) {
    std::ofstream(APath, std::ios::binary) << AText;
}

// 81 bytes that once asked for a billion items.
const char kBillionItems[] =
    "[HeaderSection]\r\nDownloadItemNum=999999999\r\n[DownloadItem999999999]\r\nIdentify=x\r\n";

void ReadBillionItems() {
    const auto t0 = Clock::now();
    const size_t nItems =
        TServerFileDownloadManager::ReadItems(TIniFile::FromText(kBillionItems)).size();
    std::printf("description: %zu bytes naming item 999999999 read in %.3f ms (%zu items)\n",
                sizeof kBillionItems - 1, MsSince(t0), nItems);
}

enum class THandOver { Worker, OneAtATime, NoDescription };

// The items' files put in place and handed to the manager as AHow says;
// returns the milliseconds until every item has been handed back and checks
// that every version is there.
double RecordItems(TServerFileDownloadManager& AManager, TQueuedDispatcher& ADispatcher,
                   const std::vector<TSvrFileDownloadItem>& AItems, THandOver AHow,
                   bool& AAllRecorded) {
    size_t nBack = 0;
    AManager.OnSvrFileProcessed = [&](const TSvrFileDownloadItem&, bool) { ++nBack; };
    for (const TSvrFileDownloadItem& item : AItems) Put(AManager.Folder() + item.LocalFileName, "x");
    if (AHow == THandOver::Worker) AManager.Worker().Start();
    const auto t0 = Clock::now();
    if (AHow == THandOver::Worker) {
        for (const TSvrFileDownloadItem& item : AItems) AManager.Worker().PostItem(item);
        while (nBack < AItems.size()) {
            ADispatcher.WaitForWork(std::chrono::milliseconds(5));
            ADispatcher.ServePending();
        }
    } else {
        for (const TSvrFileDownloadItem& item : AItems)
            AManager.OnSvrFileProcessedInMain(item, TSvrFileOutcome::Placed);
    }
    const double fMs = MsSince(t0);
    AManager.Stop();
    TIniFile loc(AManager.LocDescFileName());
    AAllRecorded = true;
    for (const TSvrFileDownloadItem& item : AItems)
        AAllRecorded =
            AAllRecorded && loc.ReadInteger(item.Identify, "CurVersion", 0) == item.CurVersion;
    return fMs;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t nSections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const size_t nItems = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
    const std::string base = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
    ReadAndWriteInTurn();
    ReadBillionItems();

    TEngineBindings engines;
    std::string error;
    if (!LoadEngineLibraries("", engines, error)) {
        std::fprintf(stderr, "engine: %s\n", error.c_str());
        return 1;
    }
    const std::string dir = base + "/qvbench-versions-" + std::to_string(getpid());
    const std::string prog = dir + "/prog/", svr = prog + "svrfileman/";
    std::filesystem::create_directories(svr);
    stServiceProviderCfg_t cfg{};
    std::snprintf(cfg.LogFileName, sizeof cfg.LogFileName, "%s", (dir + "/engine.log").c_str());
    std::snprintf(cfg.SeedFilePath, sizeof cfg.SeedFilePath, "%s", (dir + "/Seed").c_str());
    cfg.LogLevel = 1;
    if (engines.Fetchery.GuiStartService(&cfg, sizeof cfg) != 0) {
        std::fprintf(stderr, "engine: the service does not start\n");
        return 1;
    }
    {
        TScriptedPrompter prompter{IDOK};
        TContexts factory;
        TDGTaskManagerEnv env;
        env.Lib = &engines.Fetchery;
        env.Prompter = &prompter;
        env.ProgramFolder = prog;
        TGUIDGTaskManager tasks(dir + "/tasks", 5, &factory, env);
        TQueuedDispatcher dispatcher;

        std::vector<TSvrFileDownloadItem> items;
        std::string desc = "[HeaderSection]\r\nDownloadItemNum=" + std::to_string(nItems) + "\r\n";
        for (size_t i = 0; i < nItems; ++i) {
            TSvrFileDownloadItem item;
            item.Identify = "Item" + std::to_string(i);
            item.URL = "http://127.0.0.1:1/files/f" + std::to_string(i);
            item.LocalFileName = "f" + std::to_string(i) + ".txt";
            item.TargetDir = "dic";
            item.CurVersion = 2;
            desc += "[DownloadItem" + std::to_string(i + 1) + "]\r\nIdentify=" + item.Identify +
                    "\r\nURL=" + item.URL + "\r\nLocalFileName=" + item.LocalFileName +
                    "\r\nTargetDir=dic\r\nCurVersion=2\r\n";
            items.push_back(item);
        }
        {
            // As its download's end hands it over: read and compared.
            Put(svr + "svrdescfile_new.ini", kBillionItems);
            TServerFileDownloadManager manager(
                &tasks, "http://127.0.0.1:1/svrdescfile_quaverly.ini", svr, prog, dispatcher);
            const auto t0 = Clock::now();
            manager.OnSvrDescFileDownloadSuccess();
            std::printf("description: naming item 999999999 compared in %.3f ms\n", MsSince(t0));
        }
        const std::string versions = VersionsFile(nSections);
        for (THandOver how : {THandOver::Worker, THandOver::OneAtATime, THandOver::NoDescription}) {
            Put(svr + "svrdescfile_loc.ini", versions);
            Put(svr + "svrdescfile_new.ini", desc);
            TServerFileDownloadManager manager(
                &tasks, "http://127.0.0.1:1/svrdescfile_quaverly.ini", svr, prog, dispatcher);
            // The description's downloads started, as its own download's end starts them.
            if (how != THandOver::NoDescription) manager.OnSvrDescFileDownloadSuccess();
            size_t nTasks = 0;
            for (int32_t i = 1; i <= TGUIDGTaskManager::kSlotCount; ++i)
                nTasks += tasks.GetTask(i) != nullptr;
            bool bAll = false;
            const double fMs = RecordItems(manager, dispatcher, items, how, bAll);
            std::printf(
                "versions: %zu items %s against %zu sections recorded in %.1f ms "
                "(%s; %zu downloads started)\n",
                nItems,
                how == THandOver::Worker       ? "of one description, placed together by the worker"
                : how == THandOver::OneAtATime ? "of one description, handed back one at a time"
                                               : "one at a time, none awaited",
                nSections, fMs, bAll ? "all read back" : "MISSING", nTasks);
            for (int32_t i = 1; i <= TGUIDGTaskManager::kSlotCount; ++i)
                if (TGUIDGTask* task = tasks.GetTask(i)) tasks.DeleteTask(task, true);
        }
    }
    engines.Fetchery.GuiStopService();
    engines.Fetchery.GuiCleanupService();
    std::filesystem::remove_all(dir);
    return 0;
}
