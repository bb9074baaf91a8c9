// The program's start and close over a large library, offscreen: a home whose
// store holds `songs` songs, `filed` of them complete and so filed into the
// library's categories by a first start, then timed starts of the entry block
// to a usable window (the navigation page idle, then the library page shown
// with "我的音乐" selected and its list filled) and the close as a user closes
// the window, to the end of the process.
// Usage: bench_startup [songs=100000] [filed=50000] [runs=3] [folder=/dev/shm]
// Every start runs in a process of its own, as a real start does; the home is
// kept between invocations with the same counts when QV_BENCH_KEEP is set.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QHeaderView>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include "BenchChild.h"
#include "CEncodedIniImpExp.h"
#include "hash/SHA1.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/library/TLibraryView.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

namespace fs = std::filesystem;

namespace {

// Gives the store host SHA1Digest in the form of the callback it takes.
int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

// On Linux the steady clock is shared by all processes, so the parent can subtract its own reading
// from one the child sent.
int64_t MonoNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t CpuNs(const rusage& ARu) {
    return (ARu.ru_utime.tv_sec + ARu.ru_stime.tv_sec) * 1000000000LL +
           (ARu.ru_utime.tv_usec + ARu.ru_stime.tv_usec) * 1000LL;
}

int64_t SelfCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return CpuNs(ru);
}

// Keeps the first three fields, the averages over 1, 5 and 15 minutes, to show whether the machine
// was busy during the run.
std::string LoadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Binds to port 0 so that the kernel picks a port, then reads the choice back. The socket is
// closed again, so the number is not reserved, merely unused at that moment. AType matters because
// TCP and UDP ports are separate. Returns 0 when any call fails.
uint16_t FreePort(int AType) {
    int fd = ::socket(AF_INET, AType, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Song and singer names in Chinese, as the pinyin index sees real ones.
const char* const kHan[] = {"爱", "你", "我", "的", "心", "天", "夜", "风", "雨", "花",
                            "月", "光", "梦", "海", "星", "走", "在", "一", "起", "时"};

// Writes AValue in base 20 with kHan as digits, lowest first: 45 with three characters gives
// digits 5, 2, 0 and so "天我爱". Three characters repeat after 8000 values, which is why WriteStore
// appends the number itself.
std::string HanName(int AValue, int AChars) {
    std::string s;
    for (int i = 0; i < AChars; ++i, AValue /= 20) s += kHan[AValue % 20];
    return s;
}

// A site rule file of one site that nothing names, so that the start's site
// tasks run and fetch nothing.
bool WriteRuleFile(const std::string& APath, uint16_t AClosedPort) {
    const std::string rules = "[System]\nSiteIdentify=benchsite\nVersion=1\nRootNode=Root\n"
                              "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
                              "AutoAction=FALSE\nGuideURL=http://127.0.0.1:" +
                              std::to_string(AClosedPort) + "/index.html\n";
    std::string out;
    // Reused for each line. The result is appended as NUL-terminated text, so the encoder's return
    // value is not needed.
    std::vector<char> buf(ENCODED_INI_ENCODED_LINE_SIZE * 4);
    for (size_t start = 0; start < rules.size();) {
        size_t end = rules.find('\n', start);
        // The newline is encoded with its line; a last line without one runs to the end of the
        // text.
        end = end == std::string::npos ? rules.size() : end + 1;
        EncodeIniLine(rules.data() + start, static_cast<int>(end - start), buf.data(), static_cast<int>(buf.size()));
        out += buf.data();
        out += "\n";
        start = end;
    }
    return kitholm::WriteFileAtomic(APath, out.data(), out.size());
}

// The home's store, written through the store's own writer: every other song
// complete (its song file downloaded), the others not started.
void WriteStore(const std::string& AHome, int ASongs, int AFiled) {
    // Declared before the store, which holds its address, so that it is destroyed after it.
    TMetaInfoSHAHost host(&Sha);
    TMetaInfoManager store(AHome + "MetaInfo", &host);
    store.BackupLibEnabled = false;
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    // About ten filed songs to a singer, 5000 singers for 50000 songs, and at least one so that
    // the remainder below has a divisor.
    const int nSingers = std::max(1, AFiled / 10);
    // The distance between filed songs: 100000 songs with 50000 filed give 2. With none filed the
    // step exceeds every index, which also avoids a division by zero.
    const int nStep = AFiled > 0 ? std::max(1, ASongs / AFiled) : ASongs + 1;
    int nFiled = 0;
    for (int i = 0; i < ASongs; ++i) {
        const std::string song = kitholm::Utf8ToGbk(HanName(i, 3)) + std::to_string(i);
        // Songs within one step share a singer, and the numbering wraps: with step 2 and 5000
        // singers, songs 0 and 1 get singer 0, song 2 gets singer 1 and song 10000 gets singer 0
        // again.
        const int nSinger = i / nStep % nSingers;
        const std::string singer = kitholm::Utf8ToGbk("歌手" + HanName(nSinger, 2)) + std::to_string(nSinger);
        // The key is computed from the same song and singer that are passed as properties below;
        // change one and the other must follow.
        TMIKey key{};
        music->CalcMIKeyFromValues({song, singer}, key);
        // Registered in the store, which frees it.
        TMetaInfo* item = music->CreateMetaInfoWithMIKey(key, {"SongName=" + song, "SingerName=" + singer});
        if (item == nullptr) continue;
        item->SetPropValue("DiscName", kitholm::Utf8ToGbk("专辑") + std::to_string(i % 5000));
        item->SetPropValue("FileFormat", "mp3");
        item->SetPropValue("SongDownloadURL", "http://music.example/" + std::to_string(i) + ".mp3");
        char stamp[32];
        // The remainders keep every field a valid date, with days up to 28 so that February fits.
        // Song 12345 gets month 2, day 3, 13:45:45, so "20250203134545".
        std::snprintf(stamp, sizeof stamp, "2025%02d%02d%02d%02d%02d", 1 + i / 10000 % 12, 1 + i / 400 % 28,
                      i / 60 % 24, i % 60, i % 60);
        item->SetPropValue("CreateTime", stamp);
        // As a library that has started before has it: the first start would
        // otherwise save every finished song to add it.
        item->SetPropValue("AccessTimes", "0");
        TMIAttachedFile* f = music->CreateAttachedFile(item, "SongDownloadURL");
        f->FileSize = 4000000;
        TMIAttachFileDPInfo dp;
        dp.URL = item->GetPropValue("SongDownloadURL");
        f->AddDP(dp);
        // The count is needed besides the step because the step is rounded down: 100000 songs with
        // 30000 filed give step 3, which alone would file 33334.
        if (nFiled < AFiled && i % nStep == 0) {
            // The song's file, sparse: the store looks for it at load.
            f->State = 2;
            f->LocalDir = AHome + "music/" + std::to_string(nSinger) + "/";
            f->FileName = std::to_string(i) + ".mp3";
            fs::create_directories(f->LocalDir.str());
            // ftruncate gives the file the length recorded in FileSize without writing data. Fifty
            // thousand such files would otherwise need 200 GB, far too much for a folder in
            // memory.
            const int fd = ::open((f->LocalDir + f->FileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::ftruncate(fd, f->FileSize) != 0) std::perror("song file");
            if (fd >= 0) ::close(fd);
            ++nFiled;
        }
        // Saved last, after the properties and the attached file are set, so the file on disk
        // holds them all.
        item->NotifyUpdated();
        item->SaveToFile();
        if ((i + 1) % 10000 == 0) {
            std::printf("  %d songs written\n", i + 1);
            std::fflush(stdout);
        }
    }
}

// Uses the error_code form, so a missing source is reported and returned as false instead of
// thrown.
bool CopyFile(const char* AFrom, const std::string& ATo) {
    std::error_code ec;
    fs::copy_file(AFrom, ATo, fs::copy_options::overwrite_existing, ec);
    if (ec) std::fprintf(stderr, "cannot copy %s: %s\n", AFrom, ec.message().c_str());
    return !ec;
}

// Builds the home from nothing, deleting what was there. AHome must end in a slash, since names
// are appended to it directly. False when a configuration or rule file could not be written; a
// song that fails is not reported here.
bool WriteHome(const std::string& AHome, int ASongs, int AFiled) {
    fs::remove_all(AHome);
    for (const char* sub : {"cfg", "Parser", "music", "run"}) fs::create_directories(AHome + sub);
    // This becomes the child's XDG_RUNTIME_DIR, and Qt complains about a runtime directory that
    // others can access.
    fs::permissions(AHome + "run", fs::perms::owner_all);
    {
        std::ofstream cfg(AHome + "cfg/AppManager.dat", std::ios::binary);
        // Servers are set to loopback with ports that were just unused, so the starts measured do
        // not depend on a network.
        cfg << "[Engine]\r\nServerIP=127.0.0.1\r\nServerPort=" << FreePort(SOCK_STREAM)
            << "\r\nRecvUdpPort=" << FreePort(SOCK_DGRAM) << "\r\nKRSServerIP=127.0.0.1\r\nKRSServerPort="
            << FreePort(SOCK_DGRAM) << "\r\nKRSServerRecvPort=" << FreePort(SOCK_DGRAM)
            << "\r\n[AppManager]\r\nSysMIAttachedFilePath0=" << AHome << "music\r\n"
            << "[OperationHint]\r\nShowWhatsNew=0\r\n";
    }
    if (!CopyFile(QV_CMCONFIG, AHome + "cfg/CMConfig.ini") || !CopyFile(QV_NAVCONFIG, AHome + "cfg/navigate_quaverly.dat"))
        return false;
    if (!WriteRuleFile(AHome + "Parser/benchsite.psr", FreePort(SOCK_STREAM))) return false;
    const auto t0 = MonoNs();
    WriteStore(AHome, ASongs, AFiled);
    std::printf("store written: %d songs in %.1f s\n", ASongs, (MonoNs() - t0) / 1e9);
    return true;
}

// ---- the program, in a process of its own -----------------------------------

// One line per stage to the parent: name, monotonic and CPU nanoseconds.
void Mark(int AFd, const std::string& AName, const std::string& AExtra = std::string()) {
    const std::string line = AName + "\t" + std::to_string(MonoNs()) + "\t" + std::to_string(SelfCpuNs()) + "\t" +
                             AExtra + "\n";
    // One write for the whole line: a pipe takes short writes atomically, so marks from different
    // threads cannot mix. Nothing is buffered, so marks made before a crash still reach the
    // parent.
    if (::write(AFd, line.data(), line.size()) < 0) std::perror("mark");
}

// Linux lists one directory per thread here, the caller's included, so 1 means that no other
// thread is left.
int ThreadCount() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// Compares the first column of top-level items exactly; null when none matches.
QTreeWidgetItem* TopItem(QTreeWidget* ATree, const QString& AText) {
    for (int i = 0; i < ATree->topLevelItemCount(); ++i)
        if (ATree->topLevelItem(i)->text(0) == AText) return ATree->topLevelItem(i);
    return nullptr;
}

// Walks the tree with its own stack instead of recursion and counts every item at any depth,
// whether or not it is expanded.
int CountItems(QTreeWidget* ATree) {
    int n = 0;
    std::vector<QTreeWidgetItem*> todo;
    for (int i = 0; i < ATree->topLevelItemCount(); ++i) todo.push_back(ATree->topLevelItem(i));
    while (!todo.empty()) {
        QTreeWidgetItem* p = todo.back();
        todo.pop_back();
        ++n;
        for (int i = 0; i < p->childCount(); ++i) todo.push_back(p->child(i));
    }
    return n;
}

// The child's side of a start. The environment is set before QuaverlyMain so that the program and
// Qt find it; a QT_QPA_PLATFORM already set is kept. The hooks capture locals of this function by
// reference, which works because QuaverlyMain returns before they go out of scope.
int RunProgram(const std::string& AHome, int AFd, char* AArgv0) {
    ::setenv("QUAVERLY_HOME", AHome.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (AHome + "run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Mark(AFd, "main");
    TScriptedPrompter prompter(IDOK);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    hooks.Stage = [AFd](const char* AStage, TAppManager& AManager) {
        Mark(AFd, AStage);
        if (std::strcmp(AStage, "initialized") != 0) return;
        // The store's load reports its progress from 0 to 100.
        auto inner = AManager.OnMetaInfoLoadProgress;
        // Wraps the callback already installed and passes each value on, so the program's own
        // progress display keeps working. The first call, whatever its value, marks the beginning.
        AManager.OnMetaInfoLoadProgress = [AFd, inner, bBegun = false](int32_t APercent) mutable {
            if (!bBegun) Mark(AFd, "store read begins");
            bBegun = true;
            if (APercent == 100) Mark(AFd, "store read");
            if (inner) inner(APercent);
        };
    };
    // 0 waits for the navigation page, 1 for the library page, 2 means that the close is on its
    // way. It lives outside the hook because the handler runs at every wait of the loop.
    int nPhase = 0;
    QMetaObject::Connection idle;
    hooks.Started = [&](TAppManager& AManager, TQuaverlyDownloadMainFrm& AForm) {
        // Each phase ends at the loop's first wait once its state is reached.
        idle = QObject::connect(
            QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &AForm,
            [&nPhase, &AManager, &AForm, AFd] {
                if (nPhase == 0) {
                    // The navigation page as the window opens, with the
                    // start's first message (the device column hidden) done.
                    if (!AForm.isVisible() || AForm.tvNavigate->topLevelItemCount() == 0 ||
                        AForm.lvNavigate->header()->sectionSize(4) != 0)
                        return;
                    // Marked before the page is switched, so the work of showing the library falls
                    // into the next step.
                    Mark(AFd, "idle", std::to_string(CountItems(AForm.tvNavigate)));
                    nPhase = 1;
                    // The user opens the library and clicks "我的音乐".
                    AForm.ManagerGroup->setCurrentWidget(AForm.DownloadManagerPage);
                    QTreeWidgetItem* mine = TopItem(AForm.tvDownload, QStringLiteral("我的音乐"));
                    // setCurrentItem does not emit itemClicked, so the signal is emitted by hand
                    // to run what a real click would.
                    if (mine != nullptr) {
                        AForm.tvDownload->setCurrentItem(mine);
                        emit AForm.tvDownload->itemClicked(mine, 0);
                    }
                } else if (nPhase == 1) {
                    auto* view = dynamic_cast<TLibraryView*>(AManager.DownloadView());
                    // No library view yet: the phase stays at 1 and the next wait tries again.
                    if (view == nullptr) return;
                    // The tree's node count, then the list's row count; PrintRun reads them back
                    // in this order.
                    Mark(AFd, "library",
                         std::to_string(CountItems(AForm.tvDownload)) + " " +
                             std::to_string(view->CategoryModel()->Count()));
                    // Neither branch matches 2, so later waits, such as those during the close, do
                    // nothing.
                    nPhase = 2;
                    // As a user closes it: the window's close, which asks
                    // first, then ends the loop.
                    QTimer::singleShot(0, &AForm, [&AForm, AFd] {
                        Mark(AFd, "close");
                        AForm.close();
                    });
                }
            });
    };
    char* argv[] = {AArgv0, nullptr};
    const int nResult = QuaverlyMain(1, argv, &hooks);
    // Threads still alive, then message boxes shown, in the order PrintRun reads them. Each box's
    // text goes to standard error below, which Spawn leaves visible.
    Mark(AFd, "returned", std::to_string(ThreadCount()) + " " + std::to_string(prompter.Prompts().size()));
    for (const auto& p : prompter.Prompts())
        std::fprintf(stderr, "message box: %s\n", kitholm::GbkToUtf8(p.Text).c_str());
    return nResult;
}

// ---- the parent ---------------------------------------------------------------

struct TRun {
    // Keyed by the stage names the child sent. The CPU value is the child's total up to that mark,
    // not the step's share.
    std::map<std::string, std::pair<int64_t, int64_t>> Marks;  // wall, cpu (ns)
    std::map<std::string, std::string> Extra;
    int64_t Spawned = 0;
    int64_t Ended = 0;
    int64_t TotalCpu = 0;
    int Status = -1;
    // Seconds between two marks. "spawn" and "end" are not marks but the parent's own readings
    // around the child's life. A name without a mark makes at() throw, hence the HasStep checks.
    double Wall(const char* AFrom, const char* ATo) const {
        auto f = std::string(AFrom) == "spawn" ? Spawned : Marks.at(AFrom).first;
        auto t = std::string(ATo) == "end" ? Ended : Marks.at(ATo).first;
        return (t - f) / 1e9;
    }
    double Cpu(const char* AFrom, const char* ATo) const {
        // A new process starts with no CPU time used, so "spawn" counts as 0; "end" takes the
        // total from wait4, which includes the exit itself.
        auto f = std::string(AFrom) == "spawn" ? 0 : Marks.at(AFrom).second;
        auto t = std::string(ATo) == "end" ? TotalCpu : Marks.at(ATo).second;
        return (t - f) / 1e9;
    }
    bool Has(const char* AName) const { return Marks.count(AName) != 0; }
};

// Runs one start and parses its marks. True needs exit status 0 and both the "library" and
// "returned" marks. After a false result ARun still holds the marks that arrived, so the caller
// can print how far the start got.
bool Spawn(const std::string& ASelf, const std::string& AHome, TRun& ARun) {
    ARun.Spawned = MonoNs();
    TBenchChild child;
    if (!RunBenchChild(ASelf, AHome, std::string(), false, child)) return false;
    ARun.Ended = MonoNs();
    ARun.TotalCpu = CpuNs(child.Usage);
    ARun.Status = child.Status;
    std::istringstream lines(child.Text);
    for (std::string line; std::getline(lines, line);) {
        // Fields are split at tabs because stage names such as "store read begins" contain spaces.
        std::istringstream f(line);
        std::string name, wall, cpu, extra;
        std::getline(f, name, '\t');
        std::getline(f, wall, '\t');
        std::getline(f, cpu, '\t');
        std::getline(f, extra);
        // A name sent twice keeps its last values.
        ARun.Marks[name] = {std::stoll(wall), std::stoll(cpu)};
        ARun.Extra[name] = extra;
    }
    return WIFEXITED(child.Status) && WEXITSTATUS(child.Status) == 0 && ARun.Has("library") &&
           ARun.Has("returned");
}

// Sorts its own copy. An even count yields the upper of the two middle values, index 2 of four; an
// empty list yields 0.
double Median(std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    return AValues.empty() ? 0 : AValues[AValues.size() / 2];
}

// From, to and title of each step. The names must equal the strings given to Mark, including those
// the program passes to the Stage hook; a name that differs makes its row vanish without an error.
// The short gap from "library" to "close" has no row.
const char* const kSteps[][3] = {
        {"spawn", "main", "process start (exec, libraries)"},
        {"main", "initialized", "Initialize (settings, engines, categories read)"},
        {"initialized", "store read begins", "Start up to the store's load"},
        {"store read begins", "store read", "the store's load"},
        {"store read", "started", "rest of Start"},
        {"started", "shown", "window shown"},
        {"shown", "idle", "to the navigation page idle"},
        {"idle", "library", "library page: tree and list filled"},
        {"close", "loop ended", "close: to the loop's end"},
        {"loop ended", "stopped", "Stop"},
        {"stopped", "finalized", "Finalize"},
        {"finalized", "returned", "entry block's end"},
        {"returned", "end", "process exit"},
};

// "spawn" and "end" need no mark, as the parent supplies them.
bool HasStep(const TRun& ARun, const char* const* AStep) {
    return (std::strcmp(AStep[0], "spawn") == 0 || ARun.Has(AStep[0])) &&
           (std::strcmp(AStep[1], "end") == 0 || ARun.Has(AStep[1]));
}

void PrintRun(const char* ATitle, const TRun& ARun) {
    std::printf("%s\n", ATitle);
    for (const auto& s : kSteps) {
        // Steps the start did not reach are left out, so the last row printed shows where a failed
        // one stopped.
        if (!HasStep(ARun, s)) continue;
        std::printf("  %-50s wall %7.3f s  cpu %7.3f s\n", s[2], ARun.Wall(s[0], s[1]), ARun.Cpu(s[0], s[1]));
    }
    if (ARun.Has("library")) {
        std::printf("  %-50s wall %7.3f s  cpu %7.3f s\n", "START: to the library shown (aim 2 s)",
                    ARun.Wall("spawn", "library"), ARun.Cpu("spawn", "library"));
        std::printf("  %-50s wall %7.3f s  cpu %7.3f s\n", "CLOSE: to the process's end (aim 1 s)",
                    ARun.Wall("close", "end"), ARun.Cpu("close", "end"));
        std::istringstream lib(ARun.Extra.at("library"));
        int nodes = 0, rows = 0;
        lib >> nodes >> rows;
        // Falls back to empty text, and so to zeros, when the child never returned from the entry
        // block.
        std::istringstream ret(ARun.Extra.count("returned") ? ARun.Extra.at("returned") : "");
        int threads = 0, boxes = 0;
        ret >> threads >> boxes;
        std::printf("  library tree %d nodes, list %d rows; %d thread(s) left at the entry block's end; "
                    "%d message box(es)\n",
                    nodes, rows, threads, boxes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Spawn runs this same program with these arguments, so this test must come before the counts
    // are read from argv.
    if (argc == 4 && std::string(argv[1]) == "--run") return RunProgram(argv[2], std::atoi(argv[3]), argv[0]);
    const int nSongs = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int nFiled = argc > 2 ? std::atoi(argv[2]) : 50000;
    const int nRuns = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string base = (argc > 4 ? argv[4] : "/dev/shm") + std::string("/qv_startup_bench/");
    const std::string home = base + "home/";
    // The resolved path works however the bench was called, by a relative name or through PATH.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string stamp = std::to_string(nSongs) + " " + std::to_string(nFiled);
    std::printf("load average at the start: %s\n", LoadAverage().c_str());

    std::string kept;
    {
        std::ifstream f(base + "counts");
        std::getline(f, kept);
    }
    // The home is reused only when keeping is asked for and the recorded counts match. Without a
    // counts file kept is empty, which equals no stamp.
    if (std::getenv("QV_BENCH_KEEP") == nullptr || kept != stamp) {
        // Removes the counts file along with the home, so a preparation that breaks off cannot
        // pass for a finished one later.
        fs::remove_all(base);
        if (!WriteHome(home, nSongs, nFiled)) return 1;
        TRun first;
        // Kept out of the medians, since it does the filing that later starts find done.
        const bool ok = Spawn(self, home, first);
        PrintRun("first start (files every song into the categories, writes the category files):", first);
        if (!ok) {
            std::fprintf(stderr, "the first start failed (status %d); see %sDGEngineDebug.log\n", first.Status,
                         home.c_str());
            return 1;
        }
        // Written only after the first start succeeded: the file vouches for a home whose songs
        // are filed.
        std::ofstream(base + "counts") << stamp << "\n";
    }

    std::vector<TRun> runs;
    for (int i = 0; i < nRuns; ++i) {
        TRun run;
        const bool ok = Spawn(self, home, run);
        PrintRun(("start " + std::to_string(i + 1) + ":").c_str(), run);
        if (!ok) {
            std::fprintf(stderr, "start %d failed (status %d)\n", i + 1, run.Status);
            return 1;
        }
        runs.push_back(run);
    }
    // Wall and CPU seconds of the start, then of the close.
    std::vector<double> sw, sc, cw, cc;
    for (const TRun& r : runs) {
        sw.push_back(r.Wall("spawn", "library"));
        sc.push_back(r.Cpu("spawn", "library"));
        cw.push_back(r.Wall("close", "end"));
        cc.push_back(r.Cpu("close", "end"));
    }
    std::printf("\n%d songs in the store, %d in categories; medians of %d starts:\n", nSongs, nFiled, nRuns);
    for (const auto& step : kSteps) {
        // Medians are taken for each step and for wall and CPU separately, so a row may mix
        // different starts and the rows need not add up to the totals below.
        std::vector<double> w, c;
        for (const TRun& r : runs)
            if (HasStep(r, step)) {
                w.push_back(r.Wall(step[0], step[1]));
                c.push_back(r.Cpu(step[0], step[1]));
            }
        if (!w.empty()) std::printf("  %-50s wall %7.3f s  cpu %7.3f s\n", step[2], Median(w), Median(c));
    }
    std::printf("  start to a usable window: wall %.3f s (aim 2 s: %s), cpu %.3f s\n", Median(sw),
                Median(sw) <= 2.0 ? "met" : "missed", Median(sc));
    std::printf("  close to the last thread's end: wall %.3f s (aim 1 s: %s), cpu %.3f s\n", Median(cw),
                Median(cw) <= 1.0 ? "met" : "missed", Median(cc));
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
    // Only a run that reached this point cleans up; after a failed start the home stays, with its
    // files to look into.
    if (std::getenv("QV_BENCH_KEEP") == nullptr) fs::remove_all(base);
    return 0;
}
