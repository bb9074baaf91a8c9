// The report-list model finds a row from its item or data pointer without a
// search: the rows it hands out must stay right through adds, removals and
// sorts, inside and outside update brackets, and a row's owned data must go
// exactly once, after the views let go of the row.

#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QTreeView>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quaverly/platform/TReportListModel.h"
#include "support/ModelCheck.h"
#include "support/TestApplication.h"

namespace {

using qvtest::TModelCheck;

// A long random run of the calls the lists make, checked after each call
// against a plain vector of what the rows should be: every item and data
// pointer maps to its row, a removed one's data to none, and a caption set
// through an item reaches the row the views are told of.
void RunAgainstReference(TReportListModel::TUpdateBatch ABatch, unsigned ASeed) {
    SCOPED_TRACE(testing::Message() << "batch " << ABatch << ", seed " << ASeed);
    TReportListModel model({QStringLiteral("序号"), QStringLiteral("歌曲")});
    model.SetUpdateBatch(ABatch);
    TModelCheck check(&model);
    std::vector<int> tokens(400);  // data pointers the rows carry, never read
    std::vector<TReportListItem*> rows;
    std::vector<bool> gone(tokens.size(), false);
    size_t nNextToken = 0;
    int nChangedRow = -1;
    QObject::connect(
        &model, &QAbstractItemModel::dataChanged,
        [&](const QModelIndex& ATop, const QModelIndex&) { nChangedRow = ATop.row(); });
    std::mt19937 rnd(ASeed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rnd() % n); };
    int nDepth = 0, nRemovalDepth = 0;
    for (int nStep = 0; nStep < 600; ++nStep) {
        const unsigned op = rnd() % 12;
        if (op < 4 && nNextToken < tokens.size()) {
            rows.push_back(model.Add(&tokens[nNextToken++]));
        } else if (op == 4 && !rows.empty()) {
            const size_t i = pick(rows.size());
            gone[static_cast<size_t>(static_cast<int*>(rows[i]->Data()) - tokens.data())] = true;
            model.Delete(rows[i]);
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (op == 5 && !rows.empty()) {
            const size_t i = pick(rows.size());
            gone[static_cast<size_t>(static_cast<int*>(rows[i]->Data()) - tokens.data())] = true;
            model.DeleteRow(static_cast<int32_t>(i));
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (op == 6) {
            // Reverses, by the data's place in the token array.
            auto later = [&](const TReportListItem& a, const TReportListItem& b) {
                return static_cast<int*>(a.Data()) > static_cast<int*>(b.Data());
            };
            model.Sort(later);
            std::stable_sort(
                rows.begin(), rows.end(),
                [&](const TReportListItem* a, const TReportListItem* b) { return later(*a, *b); });
        } else if (op == 7 && !rows.empty()) {
            const size_t i = pick(rows.size());
            nChangedRow = -1;
            model.SetCaption(rows[i], QString::number(nStep));
            EXPECT_EQ(model.Caption(static_cast<int32_t>(i)), QString::number(nStep));
            if (nDepth == 0 && nRemovalDepth == 0) {
                EXPECT_EQ(nChangedRow, static_cast<int>(i)) << "step " << nStep;
            }
        } else if (op == 8 && nDepth < 2) {
            model.BeginUpdate();
            ++nDepth;
        } else if (op == 9 && nDepth > 0) {
            model.EndUpdate();
            --nDepth;
        } else if (op == 10 && nRemovalDepth < 2) {
            model.BeginRemovals();
            ++nRemovalDepth;
        } else if (op == 11 && nRemovalDepth > 0) {
            model.EndRemovals();
            --nRemovalDepth;
        }
        ASSERT_EQ(model.Count(), static_cast<int32_t>(rows.size()));
        for (size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(model.RowOf(rows[i]), static_cast<int32_t>(i)) << "step " << nStep;
            ASSERT_EQ(model.RowOfData(rows[i]->Data()), static_cast<int32_t>(i))
                << "step " << nStep;
        }
        for (size_t t = 0; t < nNextToken; ++t) {
            if (gone[t]) {
                ASSERT_EQ(model.RowOfData(&tokens[t]), -1) << "step " << nStep;
            }
        }
    }
    while (nDepth-- > 0) model.EndUpdate();
    while (nRemovalDepth-- > 0) model.EndRemovals();
    EXPECT_EQ(model.rowCount(), static_cast<int>(rows.size()));
}

TEST(ReportListModelTest, RowsFoundByItemOrDataStayRightThroughAddsRemovalsAndSorts) {
    // The random runs reach removals held for their bracket's end, with rows
    // added, changed and sorted among them.
    for (auto batch : {TReportListModel::ubReset, TReportListModel::ubAnnounceAdded})
        for (unsigned seed : {1u, 2u, 3u}) RunAgainstReference(batch, seed);
}

// Rows removed one by one inside a removal bracket, as a command on many
// rows removes them, reach a view as one change whatever their number: the
// removal of each of a few runs of neighbouring rows, or one layout change.
// Until the bracket ends the view sees the rows it knew; after it, every
// row's text, its current row and its selection of the rows that stay are
// right, and a row added or changed meanwhile shows.
TEST(ReportListModelTest, ManyRemovalsReachAViewAsOneChange) {
    qvtest::StartTestApplication("quaverly_report_list_model_test");
    struct TCase {
        const char* Name;
        int32_t Rows;
        // Rows in the order they are removed, each counted as it is then.
        std::vector<int32_t> Removed;
        int32_t Changes;
    };
    auto run = [](int32_t AFirst, int32_t ALast, int32_t AStep) {
        std::vector<int32_t> rows;
        for (int32_t r = AFirst; AStep > 0 ? r <= ALast : r >= ALast; r += AStep) rows.push_back(r);
        return rows;
    };
    auto join = [](std::vector<int32_t> A, const std::vector<int32_t>& B) {
        A.insert(A.end(), B.begin(), B.end());
        return A;
    };
    const std::vector<TCase> cases{
        {"a block, its last row first", 200, run(150, 50, -1), 1},
        {"a block, its first row first", 200, std::vector<int32_t>(101, 50), 1},
        {"a block of 2000 in 5000", 5000, run(3999, 2000, -1), 1},
        {"every row", 300, run(299, 0, -1), 1},
        {"two blocks", 300, join(run(250, 200, -1), run(60, 10, -1)), 2},
        {"every third row", 300, run(297, 3, -3), 1},
        {"every third row of 5000", 5000, run(4998, 3, -3), 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReportListModelT<int> model({QStringLiteral("序号"), QStringLiteral("歌曲")});
        TModelCheck check(&model);
        QTreeView view;
        view.setModel(&model);
        std::vector<int> names;
        model.BeginUpdate();
        for (int32_t i = 0; i < c.Rows; ++i) {
            model.SetCaption(model.AddRow(std::make_unique<int>(i)), QString::number(i));
            names.push_back(i);
        }
        model.EndUpdate();
        // The view's current row stays; its selection has rows that go and one that stays.
        const int32_t nKept = c.Rows - 1 == c.Removed.front() ? -1 : c.Rows - 1;
        if (nKept >= 0) view.setCurrentIndex(model.index(nKept, 0));
        view.selectionModel()->select(model.index(c.Removed.front(), 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        if (nKept >= 0)
            view.selectionModel()->select(model.index(nKept, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        int nChanges = 0, nDataChanged = 0;
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++nChanges; });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, [&] { ++nChanges; });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++nChanges; });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++nDataChanged; });

        model.BeginRemovals();
        for (int32_t r : c.Removed) {
            model.DeleteRow(r);
            names.erase(names.begin() + r);
        }
        EXPECT_EQ(nChanges, 0);
        EXPECT_EQ(model.rowCount(), c.Rows) << "the view's rows until the end";
        EXPECT_EQ(model.index(c.Removed.front(), 0).data().toString(),
                  QString::number(c.Removed.front()))
            << "a removed row is shown as it was";
        EXPECT_EQ(model.RowOfShown(c.Removed.front()), -1);
        if (nKept >= 0) {
            EXPECT_EQ(model.RowOfShown(nKept), model.Count() - 1);
        }
        // Added and changed meanwhile.
        model.SetCaption(model.AddRow(std::make_unique<int>(-1)), QStringLiteral("new"));
        names.push_back(-1);
        if (!names.empty() && names.front() != -1) model.SetCaption(0, QStringLiteral("first"));
        model.EndRemovals();

        EXPECT_EQ(nChanges, c.Changes);
        ASSERT_EQ(model.rowCount(), static_cast<int>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            const QString sWant = names[i] == -1 ? QStringLiteral("new")
                                  : i == 0       ? QStringLiteral("first")
                                                 : QString::number(names[i]);
            ASSERT_EQ(model.index(static_cast<int>(i), 0).data().toString(), sWant) << i;
            ASSERT_EQ(*model.Data(static_cast<int32_t>(i)), names[i]);
        }
        EXPECT_GE(nDataChanged, 1) << "the changed row's new text is told";
        if (nKept >= 0) {
            EXPECT_EQ(view.currentIndex().row(), model.Count() - 2);
            const QModelIndexList sel = view.selectionModel()->selectedRows();
            ASSERT_EQ(sel.size(), 1);
            EXPECT_EQ(sel[0].row(), model.Count() - 2);
        } else {
            EXPECT_TRUE(view.selectionModel()->selectedRows().isEmpty());
        }
    }
}

// A view that, hearing of held removals, removes another row: at the end of
// the bracket (as the removal of a few runs or as one layout change), or
// with the bracket still open when an update bracket or a sort hands the
// views the removals early. The model and the view stay right (the model
// tester is content, every row shows its own text, a later sort reads every
// row), and the second removal reaches the view too.
TEST(ReportListModelTest, ARowRemovedWhileTheHeldRemovalsAreToldKeepsTheViewsRight) {
    qvtest::StartTestApplication("quaverly_report_list_model_test");
    enum TTrigger { ttEndRemovals, ttBeginUpdate, ttSort };
    struct TCase {
        const char* Name;
        std::vector<int32_t> Removed;  // held, each counted as it is then
        const char* Heard;             // the signal whose slot removes a row
        TTrigger Trigger;
    };
    const std::vector<TCase> cases{
        {"at the bracket's end, heard as removed rows", {7}, "rowsRemoved", ttEndRemovals},
        {"at the bracket's end, heard as a layout change",
         {18, 15, 12, 9, 6, 3},
         "layoutChanged",
         ttEndRemovals},
        {"shown early by an update bracket", {7}, "rowsRemoved", ttBeginUpdate},
        {"shown early by a sort", {18, 15, 12, 9, 6, 3}, "layoutChanged", ttSort},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReportListModelT<int> model({QStringLiteral("序号"), QStringLiteral("歌曲")});
        model.SetUpdateBatch(TReportListModel::ubAnnounceAdded);
        TModelCheck check(&model);
        QTreeView view;
        view.setModel(&model);
        std::vector<int> names;  // the model's rows as they should be
        for (int i = 0; i < 20; ++i) {
            model.SetCaption(model.AddRow(std::make_unique<int>(i)), QString::number(i));
            names.push_back(i);
        }
        // Once: the row that holds 1 goes, wherever it is then.
        bool bRemoved = false;
        auto removeOne = [&] {
            if (bRemoved) return;
            bRemoved = true;
            const auto at = std::find(names.begin(), names.end(), 1);
            ASSERT_NE(at, names.end());
            model.DeleteRow(static_cast<int32_t>(at - names.begin()));
            names.erase(at);
        };
        if (std::string(c.Heard) == "rowsRemoved")
            QObject::connect(&model, &QAbstractItemModel::rowsRemoved, removeOne);
        else
            QObject::connect(&model, &QAbstractItemModel::layoutChanged, removeOne);
        // Descending by number, as the triggering sort orders them.
        auto later = [](const TReportListItem& a, const TReportListItem& b) {
            return a.Caption.toInt() > b.Caption.toInt();
        };

        model.BeginRemovals();
        for (int32_t r : c.Removed) {
            model.DeleteRow(r);
            names.erase(names.begin() + r);
        }
        if (c.Trigger == ttEndRemovals) {
            model.EndRemovals();
        } else {
            if (c.Trigger == ttBeginUpdate) {
                model.BeginUpdate();
                model.EndUpdate();
            } else {
                model.TReportListModel::Sort(later);
                std::sort(names.begin(), names.end(), std::greater<int>());
            }
            // Another held removal in the bracket, then its end.
            model.DeleteRow(0);
            names.erase(names.begin());
            model.EndRemovals();
        }
        EXPECT_TRUE(bRemoved) << "the views heard of the held removals";

        auto expectRows = [&](const char* AWhen) {
            SCOPED_TRACE(AWhen);
            ASSERT_EQ(model.Count(), static_cast<int32_t>(names.size()));
            ASSERT_EQ(model.rowCount(), static_cast<int>(names.size()));
            for (size_t i = 0; i < names.size(); ++i) {
                const auto nRow = static_cast<int32_t>(i);
                ASSERT_EQ(model.index(nRow, 0).data().toString(), QString::number(names[i])) << i;
                ASSERT_EQ(*model.Data(nRow), names[i]) << i;
                ASSERT_EQ(model.RowOf(model.Item(nRow)), nRow) << i;
            }
        };
        expectRows("after the removals");
        model.TReportListModel::Sort(later);
        std::sort(names.begin(), names.end(), std::greater<int>());
        expectRows("after a later sort");
    }
}

// An announcing bracket tells a view of its added rows once, and of changed
// rows only when a row the view knew changed: a batch of rows for a list
// costs the view one insertion.
TEST(ReportListModelTest, AnAnnouncingBracketTellsItsRowsOnceAndChangesOnlyWhenThereWereAny) {
    TReportListModel model({QStringLiteral("序号"), QStringLiteral("歌曲")});
    model.SetUpdateBatch(TReportListModel::ubAnnounceAdded);
    TModelCheck check(&model);
    for (int i = 0; i < 3; ++i) model.SetCaption(model.Add(), QString::number(i));
    int nInserts = 0, nChanges = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++nInserts; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++nChanges; });
    model.BeginUpdate();
    for (int i = 3; i < 50; ++i) model.SetCaption(model.Add(), QString::number(i));
    EXPECT_EQ(model.rowCount(), 3);
    model.EndUpdate();
    EXPECT_EQ(nInserts, 1);
    EXPECT_EQ(nChanges, 0);
    EXPECT_EQ(model.rowCount(), 50);
    model.BeginUpdate();
    model.SetCaption(1, QStringLiteral("changed"));
    model.SetCaption(model.Add(), QStringLiteral("50"));
    EXPECT_EQ(nChanges, 0);
    model.EndUpdate();
    EXPECT_EQ(nInserts, 2);
    EXPECT_EQ(nChanges, 1);
    EXPECT_EQ(model.index(1, 0).data().toString(), QStringLiteral("changed"));
}

// An item or data pointer of another list, or a data pointer an item let go
// of, has no row here, even where its own list's number would fit.
TEST(ReportListModelTest, AnItemOrDataOfNoRowHereFindsNone) {
    TReportListModel a({QString()}), b({QString()});
    int x = 0, y = 0, z = 0;
    TReportListItem* pA = a.Add(&x);
    b.Add(&y);
    EXPECT_EQ(b.RowOf(pA), -1);
    EXPECT_EQ(b.RowOfData(&x), -1);
    a.SetData(pA, &z);
    EXPECT_EQ(a.RowOfData(&x), -1);
    EXPECT_EQ(a.RowOfData(&z), 0);
    EXPECT_EQ(a.RowOf(nullptr), -1);
    EXPECT_EQ(a.RowOfData(nullptr), -1);
}

// Counts the rows' data alive, so a leak or a second delete shows.
struct TCounted {
    explicit TCounted(int& ALive) : Live(ALive) { ++Live; }
    ~TCounted() { --Live; }
    int& Live;
};

TEST(ReportListModelTest, OwnedDataGoesOnceAndOnlyAfterTheViewsLetGoOfItsRow) {
    int nLive = 0;
    int nLiveWhenToldOfRemoval = -1;
    {
        TReportListModelT<TCounted> model({QString()});
        TModelCheck check(&model);
        QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved,
                         [&] { nLiveWhenToldOfRemoval = nLive; });
        for (int i = 0; i < 6; ++i) model.AddRow(std::make_unique<TCounted>(nLive));
        ASSERT_EQ(nLive, 6);
        model.DeleteRow(0);
        EXPECT_EQ(nLiveWhenToldOfRemoval, 6)
            << "the data went before the views heard of its row going";
        EXPECT_EQ(nLive, 5);
        model.Delete(model.Item(0));
        model.SetData(model.Item(0), new TCounted(nLive));  // the replaced data goes
        EXPECT_EQ(nLive, 4);
        model.BeginUpdate();
        model.DeleteRow(0);
        model.Clear();
        model.AddRow(std::make_unique<TCounted>(nLive));
        model.EndUpdate();
        EXPECT_EQ(nLive, 1);
        EXPECT_EQ(model.rowCount(), 1);
        model.AddRow(std::make_unique<TCounted>(nLive));
    }
    EXPECT_EQ(nLive, 0) << "the list's last rows' data went with it";
}

}  // namespace
