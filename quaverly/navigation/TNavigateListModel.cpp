/*
 * Serves a vector of separately allocated rows to item views through Qt's model interface, and
 * holds back the news of rows added inside an update bracket. m_nUpdateDepth counts nested
 * brackets and m_nPendingFirst marks the first row not yet announced, so rowCount can be smaller
 * than Count until the last EndUpdate. The setters compare, store and then call Changed, which
 * finds the row with RowOf and signals one cell. Removals of announced rows, resets and sorts are
 * signalled at once, even inside a bracket.
 */
#include "quaverly/navigation/TNavigateListModel.h"

#include <algorithm>

namespace {
// Sub-items 0 to 11 are shown in columns 1 to 12, since column 0 is the caption.
const int32_t kSubItems = 12;
}

TNavigateListModel::TNavigateListModel(QStringList AColumns, QObject* AParent)
    : QAbstractItemModel(AParent), m_Columns(std::move(AColumns)) {}

TNavigateListModel::~TNavigateListModel() = default;

void TNavigateListModel::SetImageLists(std::function<QIcon(int32_t)> ASmall, std::function<QIcon(int32_t)> ALarge) {
    m_Small = std::move(ASmall);
    m_Large = std::move(ALarge);
}

void TNavigateListModel::SetViewStyle(TViewStyle AStyle) {
    // A reset makes views drop their selection and current row, so an unchanged style must not
    // cause one.
    if (m_Style == AStyle) return;
    beginResetModel();
    m_Style = AStyle;
    endResetModel();
}

void TNavigateListModel::SetColumnCaption(int32_t AColumn, const QString& ACaption) {
    if (AColumn < 0 || AColumn >= m_Columns.size() || m_Columns[AColumn] == ACaption) return;
    m_Columns[AColumn] = ACaption;
    emit headerDataChanged(Qt::Horizontal, AColumn, AColumn);
}

TNavListItem* TNavigateListModel::Add() {
    const int32_t nRow = Count();
    // Outside a bracket the insertion must be opened before the vector grows. Inside one, only the
    // first new row is noted: with 5 rows shown and 3 added, m_nPendingFirst stays 5 and rowCount
    // goes on answering 5. The model owns the returned item, which lives until Delete or Clear.
    if (m_nUpdateDepth == 0) beginInsertRows({}, nRow, nRow);
    else if (m_nPendingFirst < 0) m_nPendingFirst = nRow;
    m_Items.push_back(std::make_unique<TNavListItem>());
    if (m_nUpdateDepth == 0) endInsertRows();
    return m_Items.back().get();
}

void TNavigateListModel::Delete(TNavListItem* AItem) {
    const int32_t nRow = RowOf(AItem);
    if (nRow < 0) return;
    if (m_nPendingFirst >= 0 && nRow >= m_nPendingFirst) {
        // Not announced yet: the views never saw it.
        m_Items.erase(m_Items.begin() + nRow);
        // With the last pending row gone nothing is left to announce: 5 rows shown, one added and
        // deleted again gives Count 5 and a mark of 5, so the mark is dropped.
        if (m_nPendingFirst >= Count()) m_nPendingFirst = -1;
        return;
    }
    beginRemoveRows({}, nRow, nRow);
    m_Items.erase(m_Items.begin() + nRow);
    // A shown row before the mark has gone, so the mark moves down with the rows behind it: from 5
    // to 4 when row 2 is deleted. This comes before endRemoveRows because rowCount answers with
    // the mark, and views may ask for it there.
    if (m_nPendingFirst > 0) --m_nPendingFirst;
    endRemoveRows();
}

void TNavigateListModel::Clear() {
    beginResetModel();
    m_Items.clear();
    // Clearing inside a bracket leaves the depth alone, so the next Add starts a new pending range
    // at row 0.
    m_nPendingFirst = -1;
    m_nLastRow = 0;
    endResetModel();
}

TNavListItem* TNavigateListModel::Item(int32_t ARow) const {
    return ARow >= 0 && ARow < Count() ? m_Items[static_cast<size_t>(ARow)].get() : nullptr;
}

int32_t TNavigateListModel::RowOf(const TNavListItem* AItem) const {
    if (AItem == nullptr) return -1;
    const int32_t n = Count();
    for (int32_t i = 0; i < n; ++i) {
        // The search starts at the last hit and wraps round: with m_nLastRow 3 and 5 rows it tries
        // 3, 4, 0, 1, 2. The modulo also brings a remembered row back into range after deletions,
        // and with no rows the loop body, and so the division, is not reached.
        const int32_t nRow = (m_nLastRow + i) % n;
        if (m_Items[static_cast<size_t>(nRow)].get() == AItem) {
            m_nLastRow = nRow;
            return nRow;
        }
    }
    return -1;
}

void TNavigateListModel::Changed(const TNavListItem* AItem, int32_t AColumn) {
    // Inside a bracket single changes are dropped without a search; EndUpdate makes up for them
    // with one signal over the whole table.
    if (m_nUpdateDepth > 0) return;
    const int32_t nRow = RowOf(AItem);
    if (nRow < 0 || (m_nPendingFirst >= 0 && nRow >= m_nPendingFirst)) return;
    const QModelIndex i = index(nRow, AColumn);
    emit dataChanged(i, i);
}

void TNavigateListModel::SetCaption(TNavListItem* AItem, const QString& AText) {
    if (AItem->Caption == AText) return;
    AItem->Caption = AText;
    Changed(AItem, 0);
}

void TNavigateListModel::SetSubItem(TNavListItem* AItem, int32_t ASub, const QString& AText) {
    if (ASub < 0 || ASub >= kSubItems) return;
    // The first write fills the whole block with blanks, so a later index below kSubItems is
    // within the vector.
    if (AItem->SubItems.size() < kSubItems) AItem->SubItems.resize(kSubItems, QStringLiteral(" "));
    if (AItem->SubItems[static_cast<size_t>(ASub)] == AText) return;
    AItem->SubItems[static_cast<size_t>(ASub)] = AText;
    Changed(AItem, ASub + 1);
}

void TNavigateListModel::SetImage(TNavListItem* AItem, int32_t AImage) {
    if (AItem->Image == AImage) return;
    AItem->Image = AImage;
    Changed(AItem, 0);
}

void TNavigateListModel::SetSubItemImage(TNavListItem* AItem, int32_t ASub, int32_t AImage) {
    if (ASub < 0 || ASub >= kSubItems) return;
    // Until a sub-item image is first set the vector stays empty, which data treats like -1, no
    // image.
    if (AItem->SubImages.size() < kSubItems) AItem->SubImages.resize(kSubItems, -1);
    if (AItem->SubImages[static_cast<size_t>(ASub)] == AImage) return;
    AItem->SubImages[static_cast<size_t>(ASub)] = AImage;
    Changed(AItem, ASub + 1);
}

QString TNavigateListModel::Text(const TNavListItem& AItem, int32_t AColumn) {
    if (AColumn == 0) return AItem.Caption;
    // A column below 0 wraps to a huge unsigned number here, fails the size test and gives an
    // empty text.
    const size_t nSub = static_cast<size_t>(AColumn - 1);
    return nSub < AItem.SubItems.size() ? AItem.SubItems[nSub] : QString();
}

void TNavigateListModel::Sort(const std::function<bool(const TNavListItem&, const TNavListItem&)>& ALess) {
    // Views save their selection and current row as persistent indexes on this signal, so it has
    // to come before the list of those indexes is read.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<const TNavListItem*> items;
    // Remember the items rather than their row numbers: sorting moves the unique_ptrs but leaves
    // the items at their addresses, so each can be found again afterwards.
    for (const QModelIndex& i : before) items.push_back(Item(i.row()));
    std::stable_sort(m_Items.begin(), m_Items.end(),
                     [&](const std::unique_ptr<TNavListItem>& a, const std::unique_ptr<TNavListItem>& b) {
                         return ALess(*a, *b);
                     });
    QModelIndexList after;
    // Each old index gets the new row of the same item and keeps its column. An item that moved
    // from row 4 to row 0 turns (4, 2) into (0, 2).
    for (int i = 0; i < before.size(); ++i) after.push_back(index(RowOf(items[static_cast<size_t>(i)]), before[i].column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TNavigateListModel::BeginUpdate() {
    ++m_nUpdateDepth;
}

void TNavigateListModel::EndUpdate() {
    // An EndUpdate without a BeginUpdate is ignored, and of nested brackets only the outermost
    // goes on to announce anything.
    if (m_nUpdateDepth == 0 || --m_nUpdateDepth > 0) return;
    if (m_nPendingFirst >= 0 && m_nPendingFirst < Count()) {
        // rowCount must still give the old count when the insertion opens. With the mark at 5 and
        // Count 8, rows 5 to 7 are announced.
        beginInsertRows({}, m_nPendingFirst, Count() - 1);
        // The views count the new rows as soon as they hear of them.
        m_nPendingFirst = -1;
        endInsertRows();
    }
    m_nPendingFirst = -1;
    // Covers changes to older rows that Changed kept quiet about during the bracket.
    if (Count() > 0) emit dataChanged(index(0, 0), index(Count() - 1, columnCount() - 1));
}

QModelIndex TNavigateListModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
    if (AParent.isValid() || ARow < 0 || ARow >= rowCount() || AColumn < 0 || AColumn >= columnCount()) return {};
    return createIndex(ARow, AColumn);
}

int TNavigateListModel::rowCount(const QModelIndex& AParent) const {
    if (AParent.isValid()) return 0;
    // Rows added inside an update bracket appear at its end.
    return m_nPendingFirst >= 0 ? m_nPendingFirst : Count();
}

int TNavigateListModel::columnCount(const QModelIndex& AParent) const {
    return AParent.isValid() ? 0 : static_cast<int>(m_Columns.size());
}

QVariant TNavigateListModel::data(const QModelIndex& AIndex, int ARole) const {
    const TNavListItem* p = Item(AIndex.row());
    if (p == nullptr) return {};
    const int nCol = AIndex.column();
    if (ARole == Qt::DisplayRole) {
        if (nCol == 0) return p->Caption;
        // Icons show the caption alone, so the other columns answer with nothing although the
        // sub-items are kept.
        if (m_Style == vsIcon) return {};
        const size_t nSub = static_cast<size_t>(nCol - 1);
        return nSub < p->SubItems.size() ? p->SubItems[nSub] : QString();
    }
    if (ARole == Qt::DecorationRole) {
        int32_t nImage = -1;
        if (nCol == 0) nImage = p->Image;
        else if (m_Style == vsReport && static_cast<size_t>(nCol - 1) < p->SubImages.size())
            nImage = p->SubImages[static_cast<size_t>(nCol - 1)];
        if (nImage < 0) return {};
        const auto& images = m_Style == vsIcon ? m_Large : m_Small;
        // An image function that was not set is empty, and calling it would throw.
        if (images) return images(nImage);
    }
    return {};
}

QVariant TNavigateListModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
    if (AOrientation == Qt::Horizontal && ARole == Qt::DisplayRole && ASection >= 0 && ASection < m_Columns.size())
        return m_Columns[ASection];
    return {};
}

Qt::ItemFlags TNavigateListModel::flags(const QModelIndex& AIndex) const {
    return AIndex.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
