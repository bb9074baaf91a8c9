/*
 * Holds the rows of a flat list and shows them to Qt views: column 0 is a row's caption and column
 * n its sub-item n - 1. A pending row gets its content from the filler when a setter or sub-item
 * reader first touches it. Between BeginUpdate and EndUpdate one model reset replaces the signals
 * for added and removed rows. The setters, sub-item readers and RemoveRowAt take ARow unchecked,
 * so callers must pass an existing row.
 */
#include "quaverly/library/TLibraryListModel.h"

#include <algorithm>
#include <numeric>

TLibraryListModelBase::TLibraryListModelBase(QStringList AColumns, QObject* AParent)
    : QAbstractItemModel(AParent), m_Columns(std::move(AColumns)) {}

void TLibraryListModelBase::SetColumnCaption(int32_t AColumn, const QString& ACaption) {
    if (AColumn < 0 || AColumn >= m_Columns.size() || m_Columns[AColumn] == ACaption) return;
    m_Columns[AColumn] = ACaption;
    emit headerDataChanged(Qt::Horizontal, AColumn, AColumn);
}

void TLibraryListModelBase::Fill(int32_t ARow) const {
    const TRow& r = m_Rows[ARow];
    if (!r.Pending) return;
    auto* self = const_cast<TLibraryListModelBase*>(this);
    // Cleared before the filler runs: a setter the filler calls on this row enters Fill again and
    // would otherwise recurse without end.
    self->m_Rows[ARow].Pending = false;
    if (!m_Filler) return;
    ++m_nFilling;
    m_Filler(ARow);
    --m_nFilling;
}

bool TLibraryListModelBase::SetCaption(int32_t ARow, const QString& AText) {
    // Fills a pending row first; otherwise the filler would run later and could overwrite the text
    // set here.
    Fill(ARow);
    TRow& r = m_Rows[ARow];
    if (r.Caption == AText) return false;
    r.Caption = AText;
    if (!Quiet()) emit dataChanged(index(ARow, 0), index(ARow, 0));
    return true;
}

bool TLibraryListModelBase::SetSubItem(int32_t ARow, int32_t ASub, const QString& AText) {
    Fill(ARow);
    TRow& r = m_Rows[ARow];
    if (ASub < 0) return false;
    if (static_cast<size_t>(ASub) >= r.SubItems.size()) {
        // An empty text for a missing sub-item changes nothing, since SubItem reads it as empty
        // anyway. With one sub-item stored, a text for ASub 2 grows the list to 3 and leaves
        // sub-item 1 empty.
        if (AText.isEmpty()) return false;
        r.SubItems.resize(ASub + 1);
    }
    if (r.SubItems[ASub] == AText) return false;
    r.SubItems[ASub] = AText;
    // A sub-item beyond the columns is kept but shown in no column.
    if (!Quiet() && ASub + 1 < m_Columns.size())
        emit dataChanged(index(ARow, ASub + 1), index(ARow, ASub + 1));
    return true;
}

void TLibraryListModelBase::SetImage(int32_t ARow, int32_t AImage) {
    Fill(ARow);
    TRow& r = m_Rows[ARow];
    if (r.Image == AImage) return;
    r.Image = AImage;
    if (!Quiet()) emit dataChanged(index(ARow, 0), index(ARow, 0), {Qt::DecorationRole});
}

void TLibraryListModelBase::SetSubItemImage(int32_t ARow, int32_t ASub, int32_t AImage) {
    Fill(ARow);
    TRow& r = m_Rows[ARow];
    if (ASub < 0) return;
    if (static_cast<size_t>(ASub) >= r.SubImages.size()) {
        // A missing slot already reads as -1, no image, so a negative image needs no room; slots
        // skipped while growing get -1 too.
        if (AImage < 0) return;
        r.SubImages.resize(ASub + 1, -1);
    }
    if (r.SubImages[ASub] == AImage) return;
    r.SubImages[ASub] = AImage;
    if (!Quiet() && ASub + 1 < m_Columns.size())
        emit dataChanged(index(ARow, ASub + 1), index(ARow, ASub + 1), {Qt::DecorationRole});
}

QString TLibraryListModelBase::SubItem(int32_t ARow, int32_t ASub) const {
    Fill(ARow);
    const TRow& r = m_Rows[ARow];
    return ASub >= 0 && static_cast<size_t>(ASub) < r.SubItems.size() ? r.SubItems[ASub]
                                                                      : QString();
}

int32_t TLibraryListModelBase::SubItemImage(int32_t ARow, int32_t ASub) const {
    Fill(ARow);
    const TRow& r = m_Rows[ARow];
    return ASub >= 0 && static_cast<size_t>(ASub) < r.SubImages.size() ? r.SubImages[ASub] : -1;
}

// Calls nest: only the step from depth 0 to 1 opens the reset, and each call needs its own
// EndUpdate.
void TLibraryListModelBase::BeginUpdate() {
    // A bulk change resets the view once instead of a signal per row.
    if (m_nUpdateDepth++ == 0) beginResetModel();
}

void TLibraryListModelBase::EndUpdate() {
    // A call without a matching BeginUpdate is ignored; at depth 2 the first call only lowers the
    // depth and the second closes the reset.
    if (m_nUpdateDepth == 0 || --m_nUpdateDepth > 0) return;
    endResetModel();
}

int32_t TLibraryListModelBase::AppendRow(void* AData, bool APending) {
    const int32_t nRow = Count();
    TRow r;
    r.Data = AData;
    r.Pending = APending;
    // Inside a reset the row signals must be left out; the views reread everything at
    // endResetModel.
    if (m_nUpdateDepth > 0) {
        m_Rows.push_back(std::move(r));
        return nRow;
    }
    beginInsertRows({}, nRow, nRow);
    m_Rows.push_back(std::move(r));
    endInsertRows();
    return nRow;
}

void TLibraryListModelBase::RemoveRowAt(int32_t ARow) {
    if (m_nUpdateDepth > 0) {
        m_Rows.erase(m_Rows.begin() + ARow);
        return;
    }
    beginRemoveRows({}, ARow, ARow);
    m_Rows.erase(m_Rows.begin() + ARow);
    endRemoveRows();
}

void TLibraryListModelBase::RemoveAll() {
    if (m_nUpdateDepth > 0) {
        m_Rows.clear();
        return;
    }
    beginResetModel();
    m_Rows.clear();
    endResetModel();
}

int32_t TLibraryListModelBase::FindData(const void* AData) const {
    for (int32_t i = 0; i < Count(); ++i)
        if (m_Rows[i].Data == AData) return i;
    return -1;
}

// ALess gets row numbers as they were before the sort, since the rows stay in place until the
// order is settled. Equal rows keep their order.
void TLibraryListModelBase::SortBy(const std::function<bool(int32_t, int32_t)>& ALess) {
    std::vector<int32_t> order(m_Rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), ALess);
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int32_t> newPos(order.size());
    std::vector<TRow> rows;
    rows.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        // order maps new to old, newPos the reverse. With order 2, 0, 1 the old row 2 moves to 0,
        // and newPos becomes 1, 2, 0.
        newPos[order[i]] = static_cast<int32_t>(i);
        rows.push_back(std::move(m_Rows[order[i]]));
    }
    m_Rows = std::move(rows);
    // Read after layoutAboutToBeChanged, since views and proxies may create persistent indexes in
    // response to it. Mapping them through newPos keeps the selection and current item on the same
    // rows.
    const QModelIndexList oldList = persistentIndexList();
    QModelIndexList newList;
    newList.reserve(oldList.size());
    for (const QModelIndex& idx : oldList) newList.append(index(newPos[idx.row()], idx.column()));
    changePersistentIndexList(oldList, newList);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

QModelIndex TLibraryListModelBase::index(int ARow, int AColumn, const QModelIndex& AParent) const {
    if (AParent.isValid() || ARow < 0 || ARow >= Count() || AColumn < 0 ||
        AColumn >= m_Columns.size())
        return {};
    return createIndex(ARow, AColumn);
}

int TLibraryListModelBase::rowCount(const QModelIndex& AParent) const {
    return AParent.isValid() ? 0 : Count();
}

int TLibraryListModelBase::columnCount(const QModelIndex& AParent) const {
    return AParent.isValid() ? 0 : static_cast<int>(m_Columns.size());
}

QVariant TLibraryListModelBase::data(const QModelIndex& AIndex, int ARole) const {
    if (!AIndex.isValid() || AIndex.row() >= Count()) return {};
    const int nCol = AIndex.column();
    if (ARole == Qt::DisplayRole)
        return nCol == 0 ? Caption(AIndex.row()) : SubItem(AIndex.row(), nCol - 1);
    if (ARole == Qt::DecorationRole) {
        const int32_t nImage =
            nCol == 0 ? Image(AIndex.row()) : SubItemImage(AIndex.row(), nCol - 1);
        if (nImage < 0 || !m_ImageList) return {};
        return m_ImageList(nImage);
    }
    return {};
}

QVariant TLibraryListModelBase::headerData(int ASection, Qt::Orientation AOrientation,
                                           int ARole) const {
    if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole || ASection < 0 ||
        ASection >= m_Columns.size())
        return {};
    return m_Columns[ASection];
}

Qt::ItemFlags TLibraryListModelBase::flags(const QModelIndex& AIndex) const {
    // The empty area around the rows has no valid index; this lets a drop land there as well.
    if (!AIndex.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}
