#pragma once
// A report list's rows for a QTreeView: per row an owned data object, a
// caption, sub-item texts and image numbers, as the library view fills them.
// Thousands of rows cost a vector entry each, not a widget item.
// User-interface thread only.

#include <QAbstractItemModel>
#include <QIcon>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Maps the main window's small image numbers to icons; -1 is no icon.
using TImageListFn = std::function<QIcon(int32_t)>;

class TLibraryListModelBase : public QAbstractItemModel {
public:
    explicit TLibraryListModelBase(QStringList AColumns, QObject* AParent = nullptr);

    // The column captions; index 0 is the caption column.
    void SetColumnCaption(int32_t AColumn, const QString& ACaption);
    void SetImageList(TImageListFn AFn) { m_ImageList = std::move(AFn); }

    int32_t Count() const { return static_cast<int32_t>(m_Rows.size()); }
    // Fills a row added as pending when its texts or images are first asked
    // for: a list of tens of thousands of rows shows without making every
    // row's texts first. What the filler sets tells no view (it runs while a
    // view asks).
    void SetRowFiller(std::function<void(int32_t)> AFiller) { m_Filler = std::move(AFiller); }
    // Sub-item i is column i + 1. Each answers whether the text changed.
    bool SetCaption(int32_t ARow, const QString& AText);
    bool SetSubItem(int32_t ARow, int32_t ASub, const QString& AText);
    void SetImage(int32_t ARow, int32_t AImage);
    void SetSubItemImage(int32_t ARow, int32_t ASub, int32_t AImage);
    const QString& Caption(int32_t ARow) const {
        Fill(ARow);
        return m_Rows[ARow].Caption;
    }
    QString SubItem(int32_t ARow, int32_t ASub) const;
    int32_t Image(int32_t ARow) const {
        Fill(ARow);
        return m_Rows[ARow].Image;
    }
    int32_t SubItemImage(int32_t ARow, int32_t ASub) const;
    // Rows added between BeginUpdate and EndUpdate are announced once.
    void BeginUpdate();
    void EndUpdate();

    // QAbstractItemModel
    QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent = {}) const override;
    QModelIndex parent(const QModelIndex&) const override { return {}; }
    int rowCount(const QModelIndex& AParent = {}) const override;
    int columnCount(const QModelIndex& AParent = {}) const override;
    QVariant data(const QModelIndex& AIndex, int ARole) const override;
    QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;
    Qt::ItemFlags flags(const QModelIndex& AIndex) const override;

protected:
    struct TRow {
        void* Data = nullptr;
        QString Caption;
        std::vector<QString> SubItems;
        int32_t Image = -1;
        std::vector<int32_t> SubImages;
        bool Pending = false;  // not filled yet
    };
    int32_t AppendRow(void* AData, bool APending = false);
    void Fill(int32_t ARow) const;
    void RemoveRowAt(int32_t ARow);
    void RemoveAll();
    int32_t FindData(const void* AData) const;
    // A stable sort by positions before the sort; the views keep their
    // selection and current row.
    void SortBy(const std::function<bool(int32_t, int32_t)>& ALess);

    std::vector<TRow> m_Rows;

private:
    QStringList m_Columns;
    TImageListFn m_ImageList;
    int32_t m_nUpdateDepth = 0;
    std::function<void(int32_t)> m_Filler;
    mutable int32_t m_nFilling = 0;
    bool Quiet() const { return m_nUpdateDepth > 0 || m_nFilling > 0; }
};

// The list with its row data of type TData, owned by the rows.
template <typename TData>
class TLibraryListModelT : public TLibraryListModelBase {
public:
    using TLibraryListModelBase::TLibraryListModelBase;
    ~TLibraryListModelT() override { Clear(); }

    int32_t AddRow(std::unique_ptr<TData> AData, bool APending = false) {
        return AppendRow(AData.release(), APending);
    }
    TData* Data(int32_t ARow) const {
        return ARow >= 0 && ARow < Count() ? static_cast<TData*>(m_Rows[ARow].Data) : nullptr;
    }
    int32_t RowOf(const TData* AData) const { return FindData(AData); }
    void DeleteRow(int32_t ARow) {
        if (ARow < 0 || ARow >= Count()) return;
        std::unique_ptr<TData> p(static_cast<TData*>(m_Rows[ARow].Data));
        RemoveRowAt(ARow);
    }
    void Clear() {
        std::vector<void*> datas;
        datas.reserve(m_Rows.size());
        for (TRow& r : m_Rows) datas.push_back(r.Data);
        RemoveAll();  // the view lets go of the rows before their data goes
        for (void* p : datas) delete static_cast<TData*>(p);
    }
    // Stable; ACompare answers <0, 0 or >0 for two rows by their positions
    // before the sort.
    void Sort(const std::function<int(int32_t, int32_t)>& ACompare, bool AAscending) {
        SortBy([&](int32_t a, int32_t b) {
            const int c = ACompare(a, b);
            return AAscending ? c < 0 : c > 0;
        });
    }
};
