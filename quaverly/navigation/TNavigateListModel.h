#pragma once
// The rows of the navigation page's list for a QTreeView: per row a list
// item (caption, twelve sub-items, row image and sub-item images, and the
// view's data pointer). Items are stable objects, so the view adapter keeps
// them in its refs while rows come and go. A row's text is written only when
// it changes. User-interface thread only.

#include <QAbstractItemModel>
#include <QIcon>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TNavListItem {
public:
    void* Data = nullptr;
    QString Caption;
    std::vector<QString> SubItems;
    int32_t Image = -1;
    std::vector<int32_t> SubImages;
};

class TNavigateListModel : public QAbstractItemModel {
public:
    // Report rows with columns, or icons of guide nodes (caption only).
    enum TViewStyle { vsReport, vsIcon };

    explicit TNavigateListModel(QStringList AColumns, QObject* AParent = nullptr);
    ~TNavigateListModel() override;

    // Small images for rows, large ones for icons; -1 is none.
    void SetImageLists(std::function<QIcon(int32_t)> ASmall, std::function<QIcon(int32_t)> ALarge);
    void SetViewStyle(TViewStyle AStyle);
    TViewStyle ViewStyle() const { return m_Style; }
    void SetColumnCaption(int32_t AColumn, const QString& ACaption);

    TNavListItem* Add();
    void Delete(TNavListItem* AItem);
    // Every row goes in one reset.
    void Clear();
    int32_t Count() const { return static_cast<int32_t>(m_Items.size()); }
    TNavListItem* Item(int32_t ARow) const;
    int32_t RowOf(const TNavListItem* AItem) const;

    // Sub-item i is column i + 1; each tells the view only of a change.
    void SetCaption(TNavListItem* AItem, const QString& AText);
    void SetSubItem(TNavListItem* AItem, int32_t ASub, const QString& AText);
    void SetImage(TNavListItem* AItem, int32_t AImage);
    void SetSubItemImage(TNavListItem* AItem, int32_t ASub, int32_t AImage);
    // Reorders the rows (stable); the views keep their selection and current row.
    void Sort(const std::function<bool(const TNavListItem&, const TNavListItem&)>& ALess);
    // A column's text: the caption for column 0, else the sub-item.
    static QString Text(const TNavListItem& AItem, int32_t AColumn);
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

private:
    void Changed(const TNavListItem* AItem, int32_t AColumn);

    QStringList m_Columns;
    std::vector<std::unique_ptr<TNavListItem>> m_Items;
    std::function<QIcon(int32_t)> m_Small;
    std::function<QIcon(int32_t)> m_Large;
    TViewStyle m_Style = vsReport;
    int32_t m_nUpdateDepth = 0;
    int32_t m_nPendingFirst = -1;
    // The last row found, tried first (rows are mostly looked up in order).
    mutable int32_t m_nLastRow = 0;
};
