// The pinyin popup over a large library: the refresh after each typed letter
// (search, merging of repeated names, the list's rows) with 50,000 stored
// songs of Chinese names in the index.
// Usage: bench_pinyin_popup [songs=50000] [folder=/tmp]
// Runs offscreen unless QT_QPA_PLATFORM says otherwise; reports wall time of
// each refresh (best of five) and the rows shown.
#include <QApplication>
#include <QLineEdit>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hash/SHA1.h"
#include "platform/CodePage.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/navigation/TPYFastSearchManager.h"
#include "quaverly/shell/TPYFastSearchForm.h"

namespace {

// Passed by pointer to TMetaInfoSHAHost in main; SHA1Digest's return value is handed back
// unchanged.
int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

// Common characters of song names, as UTF-8 three-byte sequences.
const char kChars[] =
    "爱的你我他她天地心情歌梦想雨风花雪月光明夜星海山水人生时间永远不会再见"
    "回家路上青春年少快乐幸福美丽城市故乡思念朋友恋曲旅行温柔伤感孤单寂寞等待";

}  // namespace

int main(int argc, char** argv) {
    const int nSongs = argc > 1 ? std::atoi(argv[1]) : 50000;
    const std::string base = (argc > 2 ? argv[2] : "/tmp") + std::string("/qv_pinyin_popup_bench");
    // Has to come before the QApplication, which picks its platform plugin when built; a value set
    // by the caller is kept.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "/MetaInfo");

    TMetaInfoSHAHost host(&Sha);
    TMetaInfoManager store(base, &host);
    store.LargeLocDirIndex = false;
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    TPYFastSearchManager index;
    int nAdded = 0;
    // The count leaves out the closing zero byte. It holds only while every character in kChars
    // takes three bytes; a shorter one would shift all the cuts after it.
    const size_t nChars = (sizeof(kChars) - 1) / 3;
    // The fixed seed gives the same names on each run, so figures can be compared.
    std::mt19937 random(7);
    for (int i = 0; i < nSongs; ++i) {
        std::string name;
        // Two to five characters. Each is cut out at three times its index: character 4 is bytes
        // 12 to 14.
        const int nLength = 2 + static_cast<int>(random() % 4);
        for (int c = 0; c < nLength; ++c) name.append(kChars + 3 * (random() % nChars), 3);
        const std::string song = kitholm::Utf8ToGbk(name);
        // A singer per song keeps the (song, singer) pairs distinct even where random names
        // repeat; the repeats give the popup something to merge.
        const std::string singer = "singer" + std::to_string(i);
        TMIKey key{};
        music->CalcMIKeyFromValues({song, singer}, key);
        TMetaInfo* item = music->CreateMetaInfoWithMIKey(key, {"SongName=" + song, "SingerName=" + singer});
        // A song for which no item was made is left out of the index and of nAdded.
        if (item == nullptr) continue;
        index.AddSearchItem(song, kPYLibrarySong, item);
        ++nAdded;
    }
    std::printf("%d songs indexed\n", nAdded);

    TPYFastSearchForm form(&index);
    form.show();
    QCoreApplication::processEvents();
    // Prints the best of five refreshes for one text. The box is emptied before each, because
    // QLineEdit reports no change when the same text is set again. Signals are blocked meanwhile,
    // so the emptying announces no change of its own.
    auto refresh = [&](const char* AText) {
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            form.pyIndexEdit->blockSignals(true);
            form.pyIndexEdit->clear();
            form.pyIndexEdit->blockSignals(false);
            // Events still waiting are handled before the clock starts.
            QCoreApplication::processEvents();
            const auto t0 = std::chrono::steady_clock::now();
            form.pyIndexEdit->setText(QString::fromLatin1(AText));
            // Inside the timed span, so that updates the new text leaves in the event queue are
            // counted.
            QCoreApplication::processEvents();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::printf("refresh for \"%s\" over %d songs: %8.2f ms, %d rows\n", AText, nSongs, best * 1e3,
                    form.Model->rowCount());
    };
    // Each text starts from an empty box, so "AD" is set in one go and not typed on after "A".
    for (const char* text : {"A", "X", "Q", "AD", "XQ", "ADN", "XQG", "QGT"}) refresh(text);
    std::filesystem::remove_all(base);
    return 0;
}
