// The metadata-item tasks' hot paths on the user-interface thread: sorting
// and walking a download point's candidates, matching them to the
// preferred-file rules, and the task manager's scans of its slot table that
// every run, stop and wake-up makes (10,000 slots in the automatic mode).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "hash/SHA1.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMIDPSelectRule.h"
#include "quaverly/mitask/TMITaskDPSelectTable.h"
#include "quaverly/mitask/TMITaskManager.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

TMIKey Code(int AIndex) {
    TMIKey key{};
    key[0] = static_cast<uint8_t>(AIndex);
    key[1] = static_cast<uint8_t>(AIndex >> 8);
    return key;
}

// A candidate table filled, sorted, checked in order and emptied into the
// healthy list, as one download point's selection does.
void BM_CandidateTableSelection(benchmark::State& AState) {
    const int n = static_cast<int>(AState.range(0));
    for (auto _ : AState) {
        TMITaskDPSelectTable table(nullptr);
        for (int i = 0; i < n; ++i) table.AddDPSelectRecord(Code(i), i % 4 - 1, "mp3", 3000);
        table.Sort();
        while (TMIDPSelectRecord* p = table.GetNextUncheckedRecord())
            table.MoveToHealthOkRecords(p->DPAccessCode, p->DPDLAccessCode, "http://h/x.mp3",
                                        false);
        benchmark::DoNotOptimize(table.GetHealthOkCount());
    }
    AState.SetItemsProcessed(AState.iterations() * n);
}
BENCHMARK(BM_CandidateTableSelection)->Arg(6)->Arg(50);

void BM_RuleMatch(benchmark::State& AState) {
    TMIDPSelectRuleList rules;
    rules.LoadFromRuleTexts(
        {"$Ffksize([SongMirror].Info[FileSize])>=3072,$Ffksize([SongMirror].Info[FileSize])<=8192,"
         "[SongMirror].Info[FileFormat]=MP3",
         "$Ffksize([SongMirror].Info[FileSize])>=1024,[SongMirror].Info[FileFormat]=WMA",
         "[SongMirror].Info[FileFormat]=RM"});
    uint32_t n = 0;
    for (auto _ : AState) benchmark::DoNotOptimize(rules.GetMatchedRuleIndex(n++ % 9000, "rm"));
}
BENCHMARK(BM_RuleMatch);

// The running count over a table of ACapacity slots holding ATasks tasks.
void BM_RunningTaskCount(benchmark::State& AState) {
    const int32_t nCapacity = static_cast<int32_t>(AState.range(0));
    const int nTasks = static_cast<int>(AState.range(1));
    TMITaskMetaInfoHost host(&Sha);
    TMetaInfoManager store("/nonexistent", &host);
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    TMITaskManager manager("bench", nCapacity, nullptr, 5, "/nonexistent/", TMITaskManagerEnv());
    for (int i = 0; i < nTasks; ++i) {
        const std::string name = "song" + std::to_string(i);
        TMIKey key{};
        music->CalcMIKeyFromValues({name, "singer"}, key);
        TMetaInfo* item =
            music->CreateMetaInfoWithMIKey(key, {"SongName=" + name, "SingerName=singer"});
        manager.CreateMITask(item, nullptr);
    }
    for (auto _ : AState) benchmark::DoNotOptimize(manager.GetRunningTaskCount());
    manager.Close();
    store.Close();
}
BENCHMARK(BM_RunningTaskCount)->Args({256, 100})->Args({10000, 100})->Args({10000, 5000});

}  // namespace

BENCHMARK_MAIN();
