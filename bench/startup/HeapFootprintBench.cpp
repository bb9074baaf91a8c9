// The program's memory as its heap setting leaves it, beside the untuned
// program's: VmData and VmRSS on an empty home at its start box, and once a
// large library's start has its window up with the engines running (the
// navigation page idle), with that start's time and its store load's.
// Rows: this build; with --base, an earlier build's own copy of this driver,
// as it is ("base") and with mallopt made a no-op by LD_PRELOAD of
// libqv_mallopt_noop.so ("untuned"), all in one run, each run in turn.
// Usage: bench_heap_footprint [--base DRIVER] [--runs 3] [--songs 100000]
//                             [--filed 50000] [--folder /dev/shm]
// The library's home is bench_startup's (beside this driver; its first start
// files the songs), kept for the next run with the same counts.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QTimer>
#include <QTreeWidget>

#include "BenchChild.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

namespace fs = std::filesystem;

namespace {

int64_t MonoNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long StatusKiB(const std::string& AStatus, const char* AField) {
    const size_t at = AStatus.find(AField);
    return at == std::string::npos
               ? -1
               : std::strtol(AStatus.c_str() + at + std::strlen(AField), nullptr, 10);
}

// "<name> <monotonic ns> <VmData KiB> <VmRSS KiB> <minor faults>" to the parent.
void Mark(int AFd, const char* AName) {
    std::ifstream f("/proc/self/status");
    const std::string status((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const std::string line = std::string(AName) + " " + std::to_string(MonoNs()) + " " +
                             std::to_string(StatusKiB(status, "VmData:")) + " " +
                             std::to_string(StatusKiB(status, "VmRSS:")) + " " +
                             std::to_string(ru.ru_minflt) + "\n";
    if (::write(AFd, line.data(), line.size()) < 0) std::perror("mark");
}

// The empty home's first box is where its figures are taken; every box is
// answered as its default.
class TMarkingPrompter : public TPrompter {
public:
    explicit TMarkingPrompter(int AFd) : m_nFd(AFd) {}
    int32_t MessageBox(const std::string& /*AText*/, const std::string& /*ACaption*/,
                       uint32_t AFlags) override {
        if (!m_bMarked) Mark(m_nFd, "box");
        m_bMarked = true;
        return (AFlags & 0x0F) == MB_YESNO || (AFlags & 0x0F) == MB_YESNOCANCEL ? IDYES : IDOK;
    }

private:
    int m_nFd;
    bool m_bMarked = false;
};

int RunProgram(const std::string& AHome, int AFd, char* AArgv0) {
    ::setenv("QUAVERLY_HOME", AHome.c_str(), 1);
    const std::string run = AHome + "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TMarkingPrompter prompter(AFd);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    Mark(AFd, "main");
    hooks.Stage = [AFd](const char* AStage, TAppManager& AManager) {
        if (std::strcmp(AStage, "initialized") != 0) return;
        Mark(AFd, "initialized");
        auto inner = AManager.OnMetaInfoLoadProgress;
        AManager.OnMetaInfoLoadProgress = [AFd, inner, bBegun = false](int32_t APercent) mutable {
            if (!bBegun) Mark(AFd, "load");
            bBegun = true;
            if (APercent == 100) Mark(AFd, "loaded");
            if (inner) inner(APercent);
        };
    };
    QMetaObject::Connection idle;
    hooks.Started = [&idle, AFd](TAppManager& /*AManager*/, TQuaverlyDownloadMainFrm& AForm) {
        // The window up, the navigation page filled, the start's first
        // message done: the loop's first wait after that.
        idle = QObject::connect(
            QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &AForm,
            [&idle, &AForm, AFd] {
                if (!AForm.isVisible() || AForm.tvNavigate->topLevelItemCount() == 0) return;
                QObject::disconnect(idle);
                Mark(AFd, "window");
                QTimer::singleShot(0, &AForm, [&AForm] { AForm.close(); });
            });
    };
    char* argv[] = {AArgv0, nullptr};
    return QuaverlyMain(1, argv, &hooks);
}

// ---- the parent ---------------------------------------------------------------

struct TFigures {
    long Data = -1;
    long Rss = -1;
    double Seconds = -1;  // from the spawn
    long Faults = -1;     // minor page faults of the process so far
};

struct TRun {
    std::map<std::string, TFigures> Marks;
    bool Has(const char* AName) const { return Marks.count(AName) != 0; }
};

bool Spawn(const std::string& ADriver, const std::string& APreload, const std::string& AHome,
           TRun& ARun) {
    const int64_t t0 = MonoNs();
    TBenchChild child;
    // The program's boxes and the engines' chatter stay out of the table.
    if (!RunBenchChild(ADriver, AHome, APreload, true, child)) return false;
    std::istringstream lines(child.Text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string name;
        int64_t ns = 0;
        TFigures m;
        f >> name >> ns >> m.Data >> m.Rss >> m.Faults;
        m.Seconds = (ns - t0) / 1e9;
        ARun.Marks[name] = m;
    }
    return WIFEXITED(child.Status);
}

double Median(std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    return AValues.empty() ? -1 : AValues[AValues.size() / 2];
}

struct TVariant {
    std::string Name;
    std::string Driver;
    std::string Preload;
    std::vector<TRun> Empty;
    std::vector<TRun> Library;
};

// The figure AGet of every run that has the mark, their median.
template <typename TGet>
double MedianOf(const std::vector<TRun>& ARuns, const char* AMark, TGet AGet) {
    std::vector<double> v;
    for (const TRun& r : ARuns)
        if (r.Has(AMark)) v.push_back(AGet(r));
    return Median(v);
}

struct TColumn {
    const char* Title;
    bool Library;
    const char* Mark;
    double (*Get)(const TRun&, const char*);
};

double Data(const TRun& ARun, const char* AMark) {
    return ARun.Marks.at(AMark).Data;
}
double Rss(const TRun& ARun, const char* AMark) {
    return ARun.Marks.at(AMark).Rss;
}
double Seconds(const TRun& ARun, const char* AMark) {
    return ARun.Marks.at(AMark).Seconds;
}
double Faults(const TRun& ARun, const char* AMark) {
    return ARun.Marks.at(AMark).Faults;
}
double LoadFaults(const TRun& ARun, const char*) {
    return ARun.Has("load") && ARun.Has("loaded")
               ? ARun.Marks.at("loaded").Faults - ARun.Marks.at("load").Faults
               : -1;
}
double LoadSeconds(const TRun& ARun, const char*) {
    return ARun.Has("load") && ARun.Has("loaded")
               ? ARun.Marks.at("loaded").Seconds - ARun.Marks.at("load").Seconds
               : -1;
}

const TColumn kColumns[] = {
    {"empty: VmData kB", false, "box", &Data},     {"empty: VmRSS kB", false, "box", &Rss},
    {"library: VmData kB", true, "window", &Data}, {"library: VmRSS kB", true, "window", &Rss},
    {"to the load s", true, "load", &Seconds},     {"store load s", true, "loaded", &LoadSeconds},
    {"start s", true, "window", &Seconds},         {"faults to the load", true, "load", &Faults},
    {"load faults", true, "loaded", &LoadFaults},  {"start faults", true, "window", &Faults},
};

double Figure(const TVariant& AVariant, const TColumn& AColumn) {
    return MedianOf(AColumn.Library ? AVariant.Library : AVariant.Empty, AColumn.Mark,
                    [&AColumn](const TRun& r) { return AColumn.Get(r, AColumn.Mark); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--run")
        return RunProgram(argv[2], std::atoi(argv[3]), argv[0]);
    std::string base, folder = "/dev/shm";
    int nRuns = 3, nSongs = 100000, nFiled = 50000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--base")
            base = argv[i + 1];
        else if (a == "--runs")
            nRuns = std::atoi(argv[i + 1]);
        else if (a == "--songs")
            nSongs = std::atoi(argv[i + 1]);
        else if (a == "--filed")
            nFiled = std::atoi(argv[i + 1]);
        else if (a == "--folder")
            folder = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string shim = (self.parent_path() / "lib" / "libqv_mallopt_noop.so").string();
    const std::string empty = folder + "/qv_heap_bench_empty/";
    const std::string library = folder + "/qv_startup_bench/home/";

    // The library's home: bench_startup writes it (and files its songs by a
    // first start) unless it is there with these counts.
    const std::string prepare = "QV_BENCH_KEEP=1 '" +
                                (self.parent_path() / "bench_startup").string() + "' " +
                                std::to_string(nSongs) + " " + std::to_string(nFiled) + " 0 '" +
                                folder + "' > /dev/null 2>&1";
    if (std::system(prepare.c_str()) != 0) {
        std::fprintf(stderr, "bench_startup could not prepare the library's home\n");
        return 1;
    }

    std::vector<TVariant> variants;
    if (!base.empty()) {
        variants.push_back({"untuned", base, shim, {}, {}});
        variants.push_back({"base", base, "", {}, {}});
    }
    variants.push_back({"this", self.string(), "", {}, {}});
    for (int i = 0; i < nRuns; ++i)
        for (size_t k = 0; k < variants.size(); ++k) {
            // Each run starts with another row, so that none always comes first.
            TVariant& v = variants[(k + size_t(i)) % variants.size()];
            fs::remove_all(empty);
            fs::create_directories(empty);
            TRun e, l;
            if (!Spawn(v.Driver, v.Preload, empty, e) || !e.Has("box"))
                std::fprintf(stderr, "%s: the empty home's start showed no box\n", v.Name.c_str());
            if (!Spawn(v.Driver, v.Preload, library, l) || !l.Has("window"))
                std::fprintf(stderr, "%s: the library's start did not reach its window\n",
                             v.Name.c_str());
            v.Empty.push_back(e);
            v.Library.push_back(l);
        }
    fs::remove_all(empty);

    std::printf("%d songs (%d filed), medians of %d runs\n%-20s", nSongs, nFiled, nRuns, "");
    for (const TVariant& v : variants) std::printf(" %12s", v.Name.c_str());
    for (const TVariant& v : variants)
        if (&v != &variants.back()) std::printf(" %12s", ("this/" + v.Name).c_str());
    std::printf("\n");
    for (const TColumn& c : kColumns) {
        const bool bSeconds = c.Get == &Seconds || c.Get == &LoadSeconds;
        std::printf("%-20s", c.Title);
        for (const TVariant& v : variants) std::printf(" %12.*f", bSeconds ? 3 : 0, Figure(v, c));
        for (const TVariant& v : variants)
            if (&v != &variants.back())
                std::printf(" %12.3f", Figure(variants.back(), c) / Figure(v, c));
        std::printf("\n");
    }
    return 0;
}
