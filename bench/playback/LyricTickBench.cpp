// One tick of the lyric display: a 400-line lyric drawn as a scrolling strip
// on a 600 x 48 bitmap, both edges faded in 26 blends each, the frame copied
// to the paint box, as the playback module does ten times a second. Broken
// down into the strip alone and the fades alone. Then long lyrics read at a
// song's start, and one strip of them: 10,000 lines (0.4 MB) are parsed,
// 40,000 (1.5 MB, over the size limit) refused. Last, lyrics of just under
// 1 MiB in the shapes that once took gigabytes (tests/support/LyricShapes.h):
// a load as a song's start makes it (the file read and the lyric's text
// handed on), its peak heap in a counter and as a multiple of the file; the
// strip's first tick in a font, which measures the lyric; a later tick.
// Offset tags without a number at three sizes, loaded.
// Offscreen Qt; run by hand:
//   QT_QPA_PLATFORM=offscreen bench_lyric_tick
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <QApplication>

#include "platform/CodePage.h"
#include "quaverly/platform/TMediaPlatform.h"
#include "quaverly/platform/TQtBitmap.h"
#include "quaverly/platform/TQtPaintBox.h"
#include "quaverly/platform/TScriptedMediaPlatform.h"
#include "quaverly/platform/TScriptedMediaPlayer.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/playback/TScreen64.h"
#include "quaverly/playback/Tlyric.h"
#include "support/HeapCount.h"
#include "support/LyricShapes.h"

namespace {

// A scripted player and hand-fired timers, with Qt's bitmaps for real drawing.
class TBenchPlatform : public TScriptedMediaPlatform {
public:
    std::unique_ptr<TBitmap> CreateBitmap() override { return std::make_unique<TQtBitmap>(); }
};

// 400 lines of mixed Chinese and Latin text, one every 3 seconds.
std::string LyricText() {
    std::string s = "[ti:" + kitholm::Utf8ToGbk("测试歌曲") + "]\r\n[ar:Singer]\r\n[al:Album]\r\n";
    for (int i = 0; i < 400; ++i) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "[%02d:%02d.00]", i * 3 / 60, i * 3 % 60);
        s += tag + kitholm::Utf8ToGbk("第" + std::to_string(i) + "行歌词 la la la 我们的歌") + "\r\n";
    }
    return s;
}

struct TBenchWorld {
    TBenchWorld() {
        std::ofstream(m_sLyric, std::ios::binary) << LyricText();
        Box.resize(600, 48);
        Module = std::make_unique<TPlayMgmtModule>(nullptr, &Platform);
        Module->SetLyricDisplay(&Box, 12, kitholm::Utf8ToGbk("楷体_GB2312"), 0x6400C8, 0x32640A, 0x6400C8, 0xFDE1E1);
        int32_t n = Module->CreatePlayList();
        Module->AddSongToPlayList(n, TMIKey{}, "/song.mp3", m_sLyric, false);
        Module->PlaybackList(n, 'e', 'e', "");
        Platform.Player()->Length = 1200;
        Platform.Player()->Position = 600;  // line 200 of 400
    }
    ~TBenchWorld() { std::remove(m_sLyric.c_str()); }
    std::string m_sLyric = "/tmp/bench_lyric_tick.lrc";
    TBenchPlatform Platform;
    TQtPaintBox Box;
    std::unique_ptr<TPlayMgmtModule> Module;
};

TBenchWorld& World() {
    static TBenchWorld world;
    return world;
}

void LyricTick(benchmark::State& AState) {
    TBenchWorld& w = World();
    TManualTimer* lyricTimer = w.Platform.Timers[1];
    for (auto _ : AState) lyricTimer->Fire();
}
BENCHMARK(LyricTick)->Unit(benchmark::kMicrosecond);

void StripOnly(benchmark::State& AState) {
    TBenchWorld& w = World();
    TQtBitmap bitmap;
    bitmap.SetSize(600, 48);
    bitmap.SetFont(kitholm::Utf8ToGbk("楷体_GB2312"), 12, true);
    int32_t x = 0;
    for (auto _ : AState)
        benchmark::DoNotOptimize(w.Module->Lyric().DrawStrip(600000, x--, bitmap, 0x6400C8, 0x32640A, 0xFDE1E1, 12));
}
BENCHMARK(StripOnly)->Unit(benchmark::kMicrosecond);

// ALines lines of mixed text, one every 100 ms, written to a file once.
std::map<int, std::string> g_LongLyricFiles;

const std::string& LongLyricFile(int ALines) {
    std::string& file = g_LongLyricFiles[ALines];
    if (file.empty()) {
        file = "/tmp/bench_lyric_" + std::to_string(ALines) + ".lrc";
        std::string s = "[ti:" + kitholm::Utf8ToGbk("长歌") + "]\r\n";
        for (int i = 0; i < ALines; ++i) {
            char tag[32];
            std::snprintf(tag, sizeof tag, "[%02d:%02d.%02d]", i / 600, i / 10 % 60, i % 10 * 10);
            s += tag + kitholm::Utf8ToGbk("第" + std::to_string(i) + "行 la la 我们的歌") + "\r\n";
        }
        std::ofstream(file, std::ios::binary) << s;
    }
    return file;
}

void LoadLongLyric(benchmark::State& AState) {
    const std::string& file = LongLyricFile(static_cast<int>(AState.range(0)));
    for (auto _ : AState) {
        Tlyric lyric;
        lyric.LoadFromFile(file);
        benchmark::DoNotOptimize(lyric.Count());
    }
}
BENCHMARK(LoadLongLyric)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void StripOfLongLyric(benchmark::State& AState) {
    const int nLines = static_cast<int>(AState.range(0));
    Tlyric lyric;
    lyric.LoadFromFile(LongLyricFile(nLines));
    TQtBitmap bitmap;
    bitmap.SetSize(600, 48);
    bitmap.SetFont(kitholm::Utf8ToGbk("楷体_GB2312"), 12, true);
    const int32_t nPosition = nLines * 50;  // the middle line
    int32_t x = lyric.GetScrollStart(nPosition, bitmap);
    for (auto _ : AState)
        benchmark::DoNotOptimize(
            lyric.DrawStrip(nPosition, x--, bitmap, 0x6400C8, 0x32640A, 0xFDE1E1, 12));
}
BENCHMARK(StripOfLongLyric)->Arg(10000)->Arg(40000)->Unit(benchmark::kMicrosecond);

const std::vector<qvtest::TLyricShape>& Shapes() {
    static const std::vector<qvtest::TLyricShape> shapes = qvtest::LyricShapes();
    return shapes;
}

// The shape's file, written once.
const std::string& ShapeFile(size_t AShape) {
    static std::map<size_t, std::string> files;
    std::string& file = files[AShape];
    if (file.empty()) {
        file = std::string("/tmp/bench_lyric_shape_") + Shapes()[AShape].Name + ".lrc";
        std::ofstream(file, std::ios::binary) << Shapes()[AShape].Text;
    }
    return file;
}

void ReportPeak(benchmark::State& AState, size_t AShape, int64_t APeak) {
    AState.SetLabel(Shapes()[AShape].Name);
    AState.counters["peak_MiB"] = static_cast<double>(APeak) / (1 << 20);
    AState.counters["x_file"] =
        static_cast<double>(APeak) / static_cast<double>(Shapes()[AShape].Text.size());
}

void LoadShape(benchmark::State& AState) {
    const size_t nShape = static_cast<size_t>(AState.range(0));
    const std::string& file = ShapeFile(nShape);
    int64_t nPeak = 0;
    for (auto _ : AState) {
        try {
            qvtest::THeapCount heap;
            Tlyric lyric;
            lyric.LoadFromFile(file);
            benchmark::DoNotOptimize(lyric.GetText().size());
            nPeak = std::max(nPeak, heap.Peak());
        } catch (const std::bad_alloc&) {
            AState.SkipWithError("std::bad_alloc");
            break;
        }
    }
    ReportPeak(AState, nShape, nPeak);
}

// The shape's lyric, loaded once (the benchmark runs the case several
// times over); null when it could not be.
Tlyric* LoadedShape(size_t AShape) {
    static std::map<size_t, std::unique_ptr<Tlyric>> lyrics;
    auto it = lyrics.find(AShape);
    if (it != lyrics.end()) return it->second.get();
    auto lyric = std::make_unique<Tlyric>();
    try {
        lyric->LoadFromFile(ShapeFile(AShape));
    } catch (const std::bad_alloc&) {
        lyric.reset();
    }
    return (lyrics[AShape] = std::move(lyric)).get();
}

// ATick 0: the first tick in a font, which measures (two sizes taking
// turns); 1: a later tick.
void StripOfShape(benchmark::State& AState, int ATick) {
    const size_t nShape = static_cast<size_t>(AState.range(0));
    Tlyric* pLyric = LoadedShape(nShape);
    if (pLyric == nullptr) {
        AState.SkipWithError("std::bad_alloc");
        return;
    }
    Tlyric& lyric = *pLyric;
    TQtBitmap bitmap;
    bitmap.SetSize(600, 48);
    bitmap.SetFont(kitholm::Utf8ToGbk("楷体_GB2312"), 12, true);
    const int32_t nPosition = lyric.Count() > 0 ? lyric.Times[lyric.Count() / 2] : 0;
    int32_t x = lyric.GetScrollStart(nPosition, bitmap);
    int64_t nPeak = 0;
    int32_t nSize = 12;
    for (auto _ : AState) {
        try {
            qvtest::THeapCount heap;
            if (ATick == 0) nSize = nSize == 12 ? 13 : 12;
            benchmark::DoNotOptimize(
                lyric.DrawStrip(nPosition, x--, bitmap, 0x6400C8, 0x32640A, 0xFDE1E1, nSize));
            nPeak = std::max(nPeak, heap.Peak());
        } catch (const std::bad_alloc&) {
            AState.SkipWithError("std::bad_alloc");
            break;
        }
    }
    ReportPeak(AState, nShape, nPeak);
}

void MeasuringTickOfShape(benchmark::State& AState) {
    StripOfShape(AState, 0);
}

void TickOfShape(benchmark::State& AState) {
    StripOfShape(AState, 1);
}

// One timed line, then "[offset:" with no number, to the given kilobytes.
void LoadOffsetTags(benchmark::State& AState) {
    const std::string file = "/tmp/bench_lyric_offset_tags.lrc";
    std::string s = "[00:01.00]a\r\n";
    while (s.size() + 8 <= static_cast<size_t>(AState.range(0)) * 1000) s += "[offset:";
    std::ofstream(file, std::ios::binary) << s;
    for (auto _ : AState) {
        Tlyric lyric;
        lyric.LoadFromFile(file);
        benchmark::DoNotOptimize(lyric.Offset);
    }
    std::remove(file.c_str());
}
BENCHMARK(LoadOffsetTags)->Arg(260)->Arg(520)->Arg(1040)->Unit(benchmark::kMillisecond);

BENCHMARK(LoadShape)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);
BENCHMARK(MeasuringTickOfShape)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);
BENCHMARK(TickOfShape)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

void EdgeFadesOnly(benchmark::State& AState) {
    TQtBitmap frame, edge;
    frame.SetSize(600, 48);
    edge.SetSize(5, 48);
    TScreen64 frameView, edgeView;
    frameView.Assign(&frame);
    edgeView.Assign(&edge);
    frameView.SetDrawMode(TBitmap64::dmBlend);
    TBlendParam64 param;
    frameView.SetDrawParam(&param);
    for (auto _ : AState) {
        edgeView.FillRect({0, 0, 4, 47}, edgeView.MakeColor(255, 255, 255));
        for (int32_t i = 0; i <= 25; ++i) {
            param.SourceFactor = static_cast<float>(100 - 4 * i) / 100.0f;
            param.DestinationFactor = 1.0f - param.SourceFactor;
            frameView.Draw(5 * i, 0, edgeView);
            frameView.Draw(600 - 5 * (i + 1), 0, edgeView);
        }
    }
}
BENCHMARK(EdgeFadesOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [n, file] : g_LongLyricFiles) std::remove(file.c_str());
    for (const auto& shape : Shapes())
        std::remove((std::string("/tmp/bench_lyric_shape_") + shape.Name + ".lrc").c_str());
    return 0;
}
