// Extraction of a downloaded cabinet: the server-file worker's reader (names
// checked, every member through a temporary file renamed into place) against
// libmspack extracting straight to the target, on one 16 MiB cabinet of text
// (MSZIP) made with gcab.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <mspack.h>

#include "quaverly/svrfile/TCabinetReader.h"

namespace fs = std::filesystem;

namespace {

// Construction builds the sources and the cabinet on disk, and destruction removes the whole
// scratch folder; nBytes holds the unpacked size, so both benchmarks report throughput on the same
// basis.
struct TFixture {
    std::string sDir;
    std::string sCab;
    int64_t nBytes = 0;

    TFixture() {
        char tmpl[] = "/tmp/qvcabbench.XXXXXX";
        sDir = ::mkdtemp(tmpl);
        fs::create_directories(sDir + "/src/dic");
        // The fixed seed gives the same word sequence on each run, which keeps the timings
        // comparable.
        std::mt19937 rng(7);
        const char* words[] = {"song ", "singer ", "album ", "lyric ", "music ", "list ", "\xD2\xF4\xC0\xD6 "};
        for (int f = 0; f < 4; ++f) {
            // Filling stops at the first word that reaches 4,194,304 bytes; the longest word has 7
            // bytes, so a part ends at most 6 bytes over.
            std::string text;
            while (text.size() < (4u << 20)) text += words[rng() % 7];
            std::ofstream(sDir + "/src/dic/part" + std::to_string(f) + ".dic", std::ios::binary) << text;
            nBytes += static_cast<int64_t>(text.size());
        }
        sCab = sDir + "/prog/svrfileman/dic.cab";
        fs::create_directories(sDir + "/prog/svrfileman");
        pid_t pid = ::fork();
        // The child changes into src so that the members are named relative to it, as
        // dic/part0.dic. It reaches _exit only when chdir or execlp fails, and leaves without
        // running the parent's destructors.
        if (pid == 0) {
            if (::chdir((sDir + "/src").c_str()) == 0)
                ::execlp("gcab", "gcab", "-c", "-z", sCab.c_str(), "dic/part0.dic", "dic/part1.dic", "dic/part2.dic",
                         "dic/part3.dic", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!fs::exists(sCab)) std::fprintf(stderr, "gcab failed: is it installed?\n");
    }
    ~TFixture() { fs::remove_all(sDir); }
};

TFixture& Fixture() {
    // Built on the first call, which both benchmarks make before their timed loops, then shared
    // until the program exits.
    static TFixture f;
    return f;
}

void BM_ServerFileReader(benchmark::State& state) {
    TFixture& f = Fixture();
    TCabinetReader reader;
    for (auto _ : state) {
        std::string sError;
        if (!reader.ExtractAll(f.sCab, f.sDir + "/prog/", "dic", "", sError)) state.SkipWithError(sError.c_str());
    }
    state.SetBytesProcessed(state.iterations() * f.nBytes);
}
// Wall-clock time also counts waiting on the disk, which CPU time would leave out.
BENCHMARK(BM_ServerFileReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibmspackDirect(benchmark::State& state) {
    TFixture& f = Fixture();
    mscab_decompressor* d = mspack_create_cab_decompressor(nullptr);
    fs::create_directories(f.sDir + "/direct");
    for (auto _ : state) {
        mscabd_cabinet* c = d->open(d, f.sCab.c_str());
        // Numbering restarts on each pass, so the four members go to direct/0 to direct/3 again.
        int n = 0;
        for (mscabd_file* file = c != nullptr ? c->files : nullptr; file != nullptr; file = file->next)
            d->extract(d, file, (f.sDir + "/direct/" + std::to_string(n++)).c_str());
        if (c != nullptr) d->close(d, c);
    }
    mspack_destroy_cab_decompressor(d);
    state.SetBytesProcessed(state.iterations() * f.nBytes);
}
BENCHMARK(BM_LibmspackDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
