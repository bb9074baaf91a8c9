// Row lookup in a large report list, as the library and navigation views do
// it on every update: a row found from its data pointer (the library's key
// index) or from its item (the navigation's rows), then one sub-item set; and
// the same with a row removed before each lookup.
// Usage: bench_report_list [rows=50000] [updates=20000]
// Reports wall time of each step (best of three) and the time per update.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "quaverly/platform/TReportListModel.h"

namespace {

struct TRow {
    int Key = 0;
};

using TModel = TReportListModelT<TRow>;

template <typename F>
double BestOfThree(F AStep) {
    double best = 1e18;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        AStep();
        best = std::min(
            best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count());
    }
    return best;
}

std::unique_ptr<TModel> Filled(int ARows, std::vector<TRow*>& AData) {
    auto m = std::make_unique<TModel>(
        QStringList{QString(), QStringLiteral("歌曲"), QStringLiteral("大小")});
    AData.clear();
    m->BeginUpdate();
    for (int i = 0; i < ARows; ++i) {
        auto d = std::make_unique<TRow>();
        d->Key = i;
        AData.push_back(d.get());
        m->AddRow(std::move(d));
    }
    m->EndUpdate();
    return m;
}

void Report(const char* AStep, double AMs, int AUpdates) {
    std::printf("%-34s %9.1f ms  %8.3f us/update\n", AStep, AMs, AMs * 1000.0 / AUpdates);
}

}  // namespace

int main(int argc, char** argv) {
    const int nRows = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int nUpdates = argc > 2 ? std::atoi(argv[2]) : 20000;
    std::vector<TRow*> data;
    std::unique_ptr<TModel> m = Filled(nRows, data);
    std::mt19937 rnd(7);
    std::vector<int> order(static_cast<size_t>(nUpdates));
    for (int& n : order) n = static_cast<int>(rnd() % static_cast<unsigned>(nRows));
    std::printf("%d rows, %d updates at random rows\n", nRows, nUpdates);

    int nStamp = 0;
    Report("by data pointer, then set", BestOfThree([&] {
               ++nStamp;
               for (int n : order)
                   m->SetSubItem(m->RowOf(data[static_cast<size_t>(n)]), 1,
                                 QString::number(nStamp));
           }),
           nUpdates);

    std::vector<TReportListItem*> items;
    for (int i = 0; i < nRows; ++i) items.push_back(m->Item(i));
    Report("by item, then set", BestOfThree([&] {
               ++nStamp;
               for (int n : order)
                   m->SetSubItem(items[static_cast<size_t>(n)], 1, QString::number(nStamp));
           }),
           nUpdates);

    // A row removed before each lookup: the removal moves the rows after it.
    const int nChurn = std::min(nUpdates, nRows / 4);
    double best = 1e18;
    for (int nRun = 0; nRun < 3; ++nRun) {
        std::vector<TRow*> all;
        std::unique_ptr<TModel> c = Filled(nRows, all);
        std::mt19937 r(11);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < nChurn; ++i) {
            c->DeleteRow(static_cast<int32_t>(r() % static_cast<unsigned>(c->Count())));
            // A removed row's pointer is only compared, never read: it finds none.
            const TRow* d = all[r() % all.size()];
            if (const int32_t nRow = c->RowOf(d); nRow >= 0)
                c->SetSubItem(nRow, 1, QStringLiteral("x"));
        }
        best = std::min(
            best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                      .count());
    }
    Report("remove a row, then by data and set", best, nChurn);
    return 0;
}
