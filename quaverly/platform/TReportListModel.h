#pragma once
// The rows of a report list for a QTreeView: per row an item with a caption,
// sub-item texts, a row image, sub-item images and a data pointer. Items are
// stable objects owned by the model, so a view adapter may keep them while
// rows come and go. An item, or its data pointer, finds its row in constant
// time (amortised over the removals and sorts before it): updating one row of
// a list of tens of thousands searches nothing. Thousands of rows cost an
// item each, not a widget item. User-interface thread only.

#include <QAbstractItemModel>
#include <QIcon>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

// Maps a list's image numbers to icons; -1 is no icon.
using TImageListFn = std::function<QIcon(int32_t)>;

class TReportListItem {
public:
    // Read freely; changed through the model, which tells the views.
    QString Caption;
    std::vector<QString> SubItems;
    int32_t Image = -1;
    std::vector<int32_t> SubImages;

    void* Data() const { return m_pData; }

private:
    friend class TReportListModel;
    void* m_pData = nullptr;
    // The item's row while the model counts it as indexed (see RowOf).
    int32_t m_nRow = 0;
    bool m_bUnfilled = false;
    // Removed while the views still show it (see BeginRemovals).
    bool m_bRemoved = false;
};

class TReportListModel : public QAbstractItemModel {
public:
    // What a BeginUpdate/EndUpdate bracket tells the views.
    enum TUpdateBatch {
        // One model reset for the whole bracket.
        ubReset,
        // Rows added inside are announced once at its end, followed by one
        // change of every row when a row the views knew changed inside; rows
        // removed inside are announced at once.
        ubAnnounceAdded,
    };
    // Report rows with columns, or icons (caption only, large images).
    enum TViewStyle { vsReport, vsIcon };

    explicit TReportListModel(QStringList AColumns, QObject* AParent = nullptr);
    ~TReportListModel() override;

    void SetUpdateBatch(TUpdateBatch ABatch) { m_Batch = ABatch; }
    // Rows may be dragged and dropped onto (the library's and the drive's lists).
    void SetDragDrop(bool AOn) { m_bDragDrop = AOn; }
    // With ACount > 0, an item's sub-items come as one block of ACount, the
    // unset ones ABlank, and sub-items beyond the block are ignored. With 0
    // (the default) they grow as set, unset ones empty, and those beyond the
    // columns are kept but shown in no column.
    void SetSubItemBlock(int32_t ACount, const QString& ABlank);
    // Small images for rows, large ones for icons.
    void SetImageList(TImageListFn ASmall) { m_Small = std::move(ASmall); }
    void SetImageLists(TImageListFn ASmall, TImageListFn ALarge);
    void SetViewStyle(TViewStyle AStyle);
    TViewStyle ViewStyle() const { return m_Style; }
    // The column captions; index 0 is the caption column.
    void SetColumnCaption(int32_t AColumn, const QString& ACaption);
    // Fills a row added with AFillLater when its texts or images are first
    // asked for: a list of tens of thousands of rows shows without making
    // every row's texts first. What the filler sets tells no view (it runs
    // while a view asks).
    void SetRowFiller(std::function<void(int32_t)> AFiller) { m_Filler = std::move(AFiller); }
    // Deletes the data of each item that goes (owning lists); none by default.
    void SetDataDeleter(std::function<void(void*)> ADeleter) { m_DeleteData = std::move(ADeleter); }

    // A new last row. A data pointer names one row of the list at a time.
    TReportListItem* Add(void* AData = nullptr, bool AFillLater = false);
    void SetData(TReportListItem* AItem, void* AData);
    void Delete(TReportListItem* AItem);
    void DeleteRow(int32_t ARow);
    // Every row goes in one reset (inside a ubReset bracket: in its reset).
    void Clear();
    int32_t Count() const { return static_cast<int32_t>(m_Items.size() - m_nGapLength); }
    TReportListItem* Item(int32_t ARow) const;
    // The row's item, filled first (see SetRowFiller); null for no row.
    TReportListItem* FilledItem(int32_t ARow) const { return Filled(ARow); }
    // The row, or -1 where there is none here. An item is read (a deleted
    // one may not be passed); a data pointer is only compared.
    int32_t RowOf(const TReportListItem* AItem) const;
    int32_t RowOfData(const void* AData) const;

    // Sub-item i is column i + 1. Each tells the views only of a change and
    // answers whether there was one; an unfilled row is filled first.
    bool SetCaption(int32_t ARow, const QString& AText);
    bool SetSubItem(int32_t ARow, int32_t ASub, const QString& AText);
    bool SetImage(int32_t ARow, int32_t AImage);
    bool SetSubItemImage(int32_t ARow, int32_t ASub, int32_t AImage);
    bool SetCaption(const TReportListItem* AItem, const QString& AText) {
        return SetCaption(RowOf(AItem), AText);
    }
    bool SetSubItem(const TReportListItem* AItem, int32_t ASub, const QString& AText) {
        return SetSubItem(RowOf(AItem), ASub, AText);
    }
    bool SetImage(const TReportListItem* AItem, int32_t AImage) {
        return SetImage(RowOf(AItem), AImage);
    }
    bool SetSubItemImage(const TReportListItem* AItem, int32_t ASub, int32_t AImage) {
        return SetSubItemImage(RowOf(AItem), ASub, AImage);
    }
    // A row's texts and images, filled first.
    QString Caption(int32_t ARow) const;
    QString SubItem(int32_t ARow, int32_t ASub) const;
    int32_t Image(int32_t ARow) const;
    int32_t SubItemImage(int32_t ARow, int32_t ASub) const;
    // A column's text as it stands: the caption for column 0, else the sub-item.
    static QString Text(const TReportListItem& AItem, int32_t AColumn);

    // A stable sort; ALess compares two rows by their positions before the
    // sort. The views keep their selection and current row.
    void SortRows(const std::function<bool(int32_t, int32_t)>& ALess);
    void Sort(const std::function<bool(const TReportListItem&, const TReportListItem&)>& ALess);
    // Brackets nest; see TUpdateBatch.
    void BeginUpdate();
    void EndUpdate();
    // Rows removed between BeginRemovals and EndRemovals (brackets nest)
    // leave the rows at once but reach the views only at the end, as one
    // change: the removal of each run of neighbouring rows the views show,
    // or past a few runs one layout change, in which a view's current row
    // on a removed row becomes none. Until then the views see the rows they
    // were last told of, the removed ones as they were, and rows added
    // meanwhile follow at the end; any other change of the rows, or an
    // update bracket, first hands the views the removals. So a command on
    // many rows moves a view's current row and lays out its rows once,
    // whatever the number of rows.
    void BeginRemovals();
    void EndRemovals();
    // The row the views show at AShownRow (a row of a view's selection), or
    // -1 where that row has been removed or there is none.
    int32_t RowOfShown(int32_t AShownRow) const;

    // QAbstractItemModel
    QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = {}) const override;
    QModelIndex parent(const QModelIndex&) const override { return {}; }
    int rowCount(const QModelIndex& AParent = {}) const override;
    int columnCount(const QModelIndex& AParent = {}) const override;
    QVariant data(const QModelIndex& AIndex, int ARole) const override;
    QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;
    Qt::ItemFlags flags(const QModelIndex& AIndex) const override;

private:
    // The row's item, filled first; null for no row.
    TReportListItem* Filled(int32_t ARow) const;
    void Changed(int32_t ARow, int32_t AColumn, const QList<int>& ARoles = {});
    void RemoveAt(int32_t ARow);
    // A removal inside a BeginRemovals bracket.
    void HoldRemoval(int32_t ARow);
    // While removals wait, the removed rows' slots of m_Items form one gap,
    // moved to each removal: removing neighbouring rows one by one moves no
    // other row. Slot is a row's place in m_Items.
    void MoveGapTo(int32_t ARow);
    void CloseGap();
    size_t Slot(int32_t ARow) const {
        const auto n = static_cast<size_t>(ARow);
        return n < m_nGapStart ? n : n + m_nGapLength;
    }
    // Tells the views of the removals and additions waiting since the
    // first removal of a BeginRemovals bracket.
    void ShowRemovals();
    // One pass over the removed rows the views still show; false when none.
    bool ShowRemovedRows();
    // The item the views show at a row, removed or not.
    TReportListItem* ShownItem(int32_t AShownRow) const;
    void Reindex() const;
    void ForgetData(TReportListItem* AItem);
    bool Quiet() const { return m_nUpdateDepth > 0 || m_nFilling > 0 || m_bHolding; }
    bool InReset() const { return m_Batch == ubReset && m_nUpdateDepth > 0; }
    bool Announced(int32_t ARow) const { return ARow < rowCount(); }

    QStringList m_Columns;
    std::vector<std::unique_ptr<TReportListItem>> m_Items;
    size_t m_nGapStart = 0;
    size_t m_nGapLength = 0;
    std::unordered_map<const void*, TReportListItem*> m_ItemsByData;
    // Rows below this hold their own row number; an item at or above it
    // holds a number no smaller (removals only lower rows), so an item that
    // holds a number below it is where it says.
    mutable int32_t m_nIndexed = 0;
    TImageListFn m_Small;
    TImageListFn m_Large;
    std::function<void(int32_t)> m_Filler;
    std::function<void(void*)> m_DeleteData;
    TUpdateBatch m_Batch = ubReset;
    TViewStyle m_Style = vsReport;
    bool m_bDragDrop = false;
    int32_t m_nSubItemBlock = 0;
    QString m_sBlankSubItem;
    int32_t m_nUpdateDepth = 0;
    // The first row added inside a ubAnnounceAdded bracket, not yet announced.
    int32_t m_nPendingFirst = -1;
    // A row the views knew changed inside the update bracket.
    bool m_bChangedInUpdate = false;
    mutable int32_t m_nFilling = 0;
    // A BeginRemovals bracket: its depth; whether removals wait for its end
    // (m_Shown then holds the rows as the views know them, m_Removed the
    // removed items, alive while the views may ask for them); whether a row
    // changed meanwhile.
    int32_t m_nRemovalDepth = 0;
    bool m_bHolding = false;
    // The views are being told of the held removals (ShowRemovals).
    bool m_bShowingRemovals = false;
    std::vector<TReportListItem*> m_Shown;
    std::vector<std::unique_ptr<TReportListItem>> m_Removed;
    // The last rows, added while removals wait: the views know none of them.
    int32_t m_nAddedWhileHolding = 0;
    bool m_bChangedWhileHolding = false;
};

// A list whose rows own their data of type TData.
template <typename TData>
class TReportListModelT : public TReportListModel {
public:
    explicit TReportListModelT(QStringList AColumns, QObject* AParent = nullptr)
        : TReportListModel(std::move(AColumns), AParent) {
        SetDataDeleter([](void* p) { delete static_cast<TData*>(p); });
    }

    int32_t AddRow(std::unique_ptr<TData> AData, bool AFillLater = false) {
        Add(AData.release(), AFillLater);
        return Count() - 1;
    }
    TData* Data(int32_t ARow) const {
        const TReportListItem* p = Item(ARow);
        return p != nullptr ? static_cast<TData*>(p->Data()) : nullptr;
    }
    using TReportListModel::RowOf;
    int32_t RowOf(const TData* AData) const { return RowOfData(AData); }
    // Stable; ACompare answers <0, 0 or >0 for two rows by their positions
    // before the sort.
    void Sort(const std::function<int(int32_t, int32_t)>& ACompare, bool AAscending) {
        SortRows([&](int32_t a, int32_t b) {
            const int c = ACompare(a, b);
            return AAscending ? c < 0 : c > 0;
        });
    }
};
