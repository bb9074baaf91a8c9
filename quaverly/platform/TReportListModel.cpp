#include "quaverly/platform/TReportListModel.h"

#include <algorithm>
#include <numeric>

TReportListModel::TReportListModel(QStringList AColumns, QObject* AParent)
    : QAbstractItemModel(AParent), m_Columns(std::move(AColumns)) {}

TReportListModel::~TReportListModel() {
    if (!m_DeleteData) return;
    for (const auto& p : m_Items)
        if (p != nullptr) m_DeleteData(p->m_pData);
}

void TReportListModel::SetSubItemBlock(int32_t ACount, const QString& ABlank) {
    m_nSubItemBlock = std::max<int32_t>(ACount, 0);
    m_sBlankSubItem = ABlank;
}

void TReportListModel::SetImageLists(TImageListFn ASmall, TImageListFn ALarge) {
    m_Small = std::move(ASmall);
    m_Large = std::move(ALarge);
}

void TReportListModel::SetViewStyle(TViewStyle AStyle) {
    if (m_Style == AStyle) return;
    ShowRemovals();
    const bool bReset = !InReset();
    if (bReset) beginResetModel();
    m_Style = AStyle;
    if (bReset) endResetModel();
}

void TReportListModel::SetColumnCaption(int32_t AColumn, const QString& ACaption) {
    if (AColumn < 0 || AColumn >= m_Columns.size() || m_Columns[AColumn] == ACaption) return;
    m_Columns[AColumn] = ACaption;
    emit headerDataChanged(Qt::Horizontal, AColumn, AColumn);
}

// ---- rows ----------------------------------------------------------------------

TReportListItem* TReportListModel::Add(void* AData, bool AFillLater) {
    const int32_t nRow = Count();
    auto p = std::make_unique<TReportListItem>();
    p->m_nRow = nRow;
    p->m_bUnfilled = AFillLater;
    TReportListItem* pItem = p.get();
    const bool bAnnounce = m_nUpdateDepth == 0 && !m_bHolding;
    if (bAnnounce)
        beginInsertRows({}, nRow, nRow);
    else if (m_bHolding)
        ++m_nAddedWhileHolding;
    else if (m_Batch == ubAnnounceAdded && m_nPendingFirst < 0)
        m_nPendingFirst = nRow;
    m_Items.push_back(std::move(p));
    if (m_nIndexed == nRow) m_nIndexed = nRow + 1;
    SetData(pItem, AData);
    if (bAnnounce) endInsertRows();
    return pItem;
}

void TReportListModel::SetData(TReportListItem* AItem, void* AData) {
    if (AItem == nullptr || AItem->m_pData == AData) return;
    void* pOld = AItem->m_pData;
    ForgetData(AItem);
    AItem->m_pData = AData;
    if (AData != nullptr) m_ItemsByData[AData] = AItem;
    if (m_DeleteData && pOld != nullptr) m_DeleteData(pOld);
}

void TReportListModel::ForgetData(TReportListItem* AItem) {
    auto it = m_ItemsByData.find(AItem->m_pData);
    if (it != m_ItemsByData.end() && it->second == AItem) m_ItemsByData.erase(it);
}

void TReportListModel::Delete(TReportListItem* AItem) {
    const int32_t nRow = RowOf(AItem);
    if (nRow >= 0) RemoveAt(nRow);
}

void TReportListModel::DeleteRow(int32_t ARow) {
    if (ARow >= 0 && ARow < Count()) RemoveAt(ARow);
}

void TReportListModel::RemoveAt(int32_t ARow) {
    // While the views hear of held removals they count the rows they were
    // told of: a removal then (a view's slot removing a row) waits its turn
    // like any held one, and is told in the same announcement.
    if ((m_nRemovalDepth > 0 && m_nUpdateDepth == 0) || m_bShowingRemovals) {
        HoldRemoval(ARow);
        return;
    }
    // The item and its data outlive the views' hold on the row.
    std::unique_ptr<TReportListItem> p = std::move(m_Items[static_cast<size_t>(ARow)]);
    ForgetData(p.get());
    if (InReset() || (m_nUpdateDepth > 0 && !Announced(ARow))) {
        // Inside a reset, or never announced: the views never see it.
        m_Items.erase(m_Items.begin() + ARow);
        if (m_nPendingFirst >= Count()) m_nPendingFirst = -1;
    } else {
        beginRemoveRows({}, ARow, ARow);
        m_Items.erase(m_Items.begin() + ARow);
        if (m_nPendingFirst > 0) --m_nPendingFirst;
        endRemoveRows();
    }
    m_nIndexed = std::min(m_nIndexed, ARow);
    if (m_DeleteData && p->m_pData != nullptr) m_DeleteData(p->m_pData);
}

void TReportListModel::HoldRemoval(int32_t ARow) {
    if (!m_bHolding) {
        // The first removal of the bracket: the views keep the rows they know.
        m_Shown.reserve(m_Items.size());
        for (const auto& q : m_Items) m_Shown.push_back(q.get());
        m_bHolding = true;
    }
    const bool bKnown = ARow < Count() - m_nAddedWhileHolding;
    // The row leaves through the gap, which a removal next to the last one
    // reaches without moving the rows after it.
    MoveGapTo(ARow);
    std::unique_ptr<TReportListItem> p = std::move(m_Items[m_nGapStart + m_nGapLength]);
    ++m_nGapLength;
    ForgetData(p.get());
    m_nIndexed = std::min(m_nIndexed, ARow);
    if (m_DeleteData && p->m_pData != nullptr) m_DeleteData(p->m_pData);
    p->m_pData = nullptr;
    if (bKnown) {
        // Shown as it was until the views hear of its going.
        p->m_bRemoved = true;
        m_Removed.push_back(std::move(p));
    } else {
        --m_nAddedWhileHolding;
    }
}

void TReportListModel::MoveGapTo(int32_t ARow) {
    const auto nRow = static_cast<size_t>(ARow);
    const auto first = m_Items.begin();
    if (m_nGapLength == 0) {
        m_nGapStart = nRow;
    } else if (nRow < m_nGapStart) {
        std::move_backward(first + ARow, first + static_cast<ptrdiff_t>(m_nGapStart),
                           first + static_cast<ptrdiff_t>(m_nGapStart + m_nGapLength));
        m_nGapStart = nRow;
    } else if (nRow > m_nGapStart) {
        std::move(first + static_cast<ptrdiff_t>(m_nGapStart + m_nGapLength),
                  first + static_cast<ptrdiff_t>(nRow + m_nGapLength),
                  first + static_cast<ptrdiff_t>(m_nGapStart));
        m_nGapStart = nRow;
    }
}

void TReportListModel::CloseGap() {
    const auto first = m_Items.begin() + static_cast<ptrdiff_t>(m_nGapStart);
    m_Items.erase(first, first + static_cast<ptrdiff_t>(m_nGapLength));
    m_nGapStart = m_nGapLength = 0;
}

void TReportListModel::Clear() {
    ShowRemovals();
    std::vector<std::unique_ptr<TReportListItem>> gone;
    const bool bReset = !InReset();
    if (bReset) beginResetModel();
    gone.swap(m_Items);
    m_ItemsByData.clear();
    m_nIndexed = 0;
    m_nPendingFirst = -1;
    if (bReset) endResetModel();
    if (m_DeleteData)
        for (const auto& p : gone) m_DeleteData(p->m_pData);
}

TReportListItem* TReportListModel::Item(int32_t ARow) const {
    return ARow >= 0 && ARow < Count() ? m_Items[Slot(ARow)].get() : nullptr;
}

void TReportListModel::Reindex() const {
    for (int32_t i = m_nIndexed; i < Count(); ++i) m_Items[Slot(i)]->m_nRow = i;
    m_nIndexed = Count();
}

int32_t TReportListModel::RowOf(const TReportListItem* AItem) const {
    if (AItem == nullptr) return -1;
    // Paid for by the removals that moved the rows since the last time.
    if (AItem->m_nRow >= m_nIndexed) Reindex();
    const int32_t nRow = AItem->m_nRow;
    // An item of another list holds a number that means nothing here.
    return nRow >= 0 && nRow < Count() && m_Items[Slot(nRow)].get() == AItem ? nRow : -1;
}

int32_t TReportListModel::RowOfData(const void* AData) const {
    if (AData == nullptr) return -1;
    auto it = m_ItemsByData.find(AData);
    return it == m_ItemsByData.end() ? -1 : RowOf(it->second);
}

// ---- texts and images ------------------------------------------------------------

TReportListItem* TReportListModel::Filled(int32_t ARow) const {
    TReportListItem* p = Item(ARow);
    if (p == nullptr || !p->m_bUnfilled) return p;
    p->m_bUnfilled = false;
    if (m_Filler) {
        ++m_nFilling;
        m_Filler(ARow);
        --m_nFilling;
    }
    return p;
}

void TReportListModel::Changed(int32_t ARow, int32_t AColumn, const QList<int>& ARoles) {
    if (m_bHolding && m_nFilling == 0) m_bChangedWhileHolding = true;
    if (m_nUpdateDepth > 0 && m_nFilling == 0 && Announced(ARow)) m_bChangedInUpdate = true;
    if (Quiet() || !Announced(ARow) || AColumn >= columnCount()) return;
    const QModelIndex i = index(ARow, AColumn);
    emit dataChanged(i, i, ARoles);
}

bool TReportListModel::SetCaption(int32_t ARow, const QString& AText) {
    TReportListItem* p = Filled(ARow);
    if (p == nullptr || p->Caption == AText) return false;
    p->Caption = AText;
    Changed(ARow, 0);
    return true;
}

namespace {

// Puts AValue at ASub of one of an item's sub-item lists, growing it as the
// list asks; false when nothing changed. ABlock > 0: the list comes as one
// block of ABlock, unset ones ABlank. Else it grows as set, and setting ABlank
// beyond its end changes nothing.
template <typename T>
bool PutSub(std::vector<T>& AList, int32_t ASub, const T& AValue, int32_t ABlock, const T& ABlank) {
    const auto nSub = static_cast<size_t>(ASub);
    if (nSub >= AList.size()) {
        if (ABlock > 0)
            AList.resize(static_cast<size_t>(ABlock), ABlank);
        else if (AValue == ABlank)
            return false;
        else
            AList.resize(nSub + 1, ABlank);
    }
    if (AList[nSub] == AValue) return false;
    AList[nSub] = AValue;
    return true;
}

}  // namespace

bool TReportListModel::SetSubItem(int32_t ARow, int32_t ASub, const QString& AText) {
    if (ASub < 0 || (m_nSubItemBlock > 0 && ASub >= m_nSubItemBlock)) return false;
    TReportListItem* p = Filled(ARow);
    const QString& sBlank = m_nSubItemBlock > 0 ? m_sBlankSubItem : QString();
    if (p == nullptr || !PutSub(p->SubItems, ASub, AText, m_nSubItemBlock, sBlank)) return false;
    Changed(ARow, ASub + 1);
    return true;
}

bool TReportListModel::SetImage(int32_t ARow, int32_t AImage) {
    TReportListItem* p = Filled(ARow);
    if (p == nullptr || p->Image == AImage) return false;
    p->Image = AImage;
    Changed(ARow, 0, {Qt::DecorationRole});
    return true;
}

bool TReportListModel::SetSubItemImage(int32_t ARow, int32_t ASub, int32_t AImage) {
    if (ASub < 0 || (m_nSubItemBlock > 0 && ASub >= m_nSubItemBlock)) return false;
    TReportListItem* p = Filled(ARow);
    if (p == nullptr || !PutSub(p->SubImages, ASub, AImage, m_nSubItemBlock, -1)) return false;
    Changed(ARow, ASub + 1, {Qt::DecorationRole});
    return true;
}

QString TReportListModel::Caption(int32_t ARow) const {
    const TReportListItem* p = Filled(ARow);
    return p != nullptr ? p->Caption : QString();
}

QString TReportListModel::SubItem(int32_t ARow, int32_t ASub) const {
    const TReportListItem* p = Filled(ARow);
    return p != nullptr && ASub >= 0 ? Text(*p, ASub + 1) : QString();
}

int32_t TReportListModel::Image(int32_t ARow) const {
    const TReportListItem* p = Filled(ARow);
    return p != nullptr ? p->Image : -1;
}

int32_t TReportListModel::SubItemImage(int32_t ARow, int32_t ASub) const {
    const TReportListItem* p = Filled(ARow);
    if (p == nullptr || ASub < 0 || static_cast<size_t>(ASub) >= p->SubImages.size()) return -1;
    return p->SubImages[static_cast<size_t>(ASub)];
}

QString TReportListModel::Text(const TReportListItem& AItem, int32_t AColumn) {
    if (AColumn == 0) return AItem.Caption;
    const auto nSub = static_cast<size_t>(AColumn - 1);
    return AColumn > 0 && nSub < AItem.SubItems.size() ? AItem.SubItems[nSub] : QString();
}

// ---- sorting and batching ---------------------------------------------------------

void TReportListModel::SortRows(const std::function<bool(int32_t, int32_t)>& ALess) {
    ShowRemovals();
    std::vector<int32_t> order(m_Items.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), ALess);
    // Inside a reset the views hold nothing to move, and a layout change may
    // not come within a reset.
    const bool bTell = !InReset();
    if (bTell) emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = bTell ? persistentIndexList() : QModelIndexList();
    std::vector<const TReportListItem*> held;
    held.reserve(static_cast<size_t>(before.size()));
    for (const QModelIndex& i : before) held.push_back(Item(i.row()));
    std::vector<std::unique_ptr<TReportListItem>> items;
    items.reserve(order.size());
    for (const int32_t nOld : order) items.push_back(std::move(m_Items[static_cast<size_t>(nOld)]));
    m_Items = std::move(items);
    m_nIndexed = 0;
    Reindex();
    if (!bTell) return;
    QModelIndexList after;
    after.reserve(before.size());
    // Each index follows its item; one on a row the views cannot count yet goes.
    for (qsizetype i = 0; i < before.size(); ++i)
        after.append(index(RowOf(held[static_cast<size_t>(i)]), before[i].column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TReportListModel::Sort(
    const std::function<bool(const TReportListItem&, const TReportListItem&)>& ALess) {
    SortRows([&](int32_t a, int32_t b) { return ALess(*Item(a), *Item(b)); });
}

void TReportListModel::BeginUpdate() {
    ShowRemovals();
    if (m_nUpdateDepth++ > 0) return;
    m_bChangedInUpdate = false;
    if (m_Batch == ubReset) beginResetModel();
}

void TReportListModel::EndUpdate() {
    if (m_nUpdateDepth == 0 || --m_nUpdateDepth > 0) return;
    if (m_Batch == ubReset) {
        endResetModel();
        return;
    }
    if (m_nPendingFirst >= 0 && m_nPendingFirst < Count()) {
        beginInsertRows({}, m_nPendingFirst, Count() - 1);
        // The views count the new rows as soon as they hear of them.
        m_nPendingFirst = -1;
        endInsertRows();
    }
    m_nPendingFirst = -1;
    // A bracket that only added rows (a batch of rows for a list that shows
    // another's) costs the views nothing more.
    if (m_bChangedInUpdate && Count() > 0)
        emit dataChanged(index(0, 0), index(Count() - 1, columnCount() - 1));
    m_bChangedInUpdate = false;
}

void TReportListModel::BeginRemovals() {
    ++m_nRemovalDepth;
}

void TReportListModel::EndRemovals() {
    if (m_nRemovalDepth > 0 && --m_nRemovalDepth == 0) ShowRemovals();
}

namespace {

// Past this many runs of removed rows the views get one layout change: each
// run's removal makes a view lay out every row again.
constexpr size_t kMaxRemovalRuns = 4;

}  // namespace

bool TReportListModel::ShowRemovedRows() {
    std::vector<std::pair<int32_t, int32_t>> runs;
    for (int32_t i = 0; i < static_cast<int32_t>(m_Shown.size()); ++i) {
        if (!m_Shown[static_cast<size_t>(i)]->m_bRemoved) continue;
        if (!runs.empty() && runs.back().second == i - 1)
            runs.back().second = i;
        else
            runs.emplace_back(i, i);
    }
    if (runs.empty()) return false;
    if (runs.size() <= kMaxRemovalRuns) {
        // From the last run up, so that each run's rows are as the views count them.
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            beginRemoveRows({}, it->first, it->second);
            m_Shown.erase(m_Shown.begin() + it->first, m_Shown.begin() + it->second + 1);
            endRemoveRows();
        }
        return true;
    }
    emit layoutAboutToBeChanged({}, QAbstractItemModel::NoLayoutChangeHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<int32_t> newRows(m_Shown.size(), -1);
    int32_t nKept = 0;
    for (size_t i = 0; i < m_Shown.size(); ++i)
        if (!m_Shown[i]->m_bRemoved) newRows[i] = nKept++;
    m_Shown.erase(std::remove_if(m_Shown.begin(), m_Shown.end(),
                                 [](const TReportListItem* p) { return p->m_bRemoved; }),
                  m_Shown.end());
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& i : before) {
        const int32_t nRow = newRows[static_cast<size_t>(i.row())];
        after.append(nRow >= 0 ? index(nRow, i.column()) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::NoLayoutChangeHint);
    return true;
}

void TReportListModel::ShowRemovals() {
    // Called again from a view's slot while the removals are told: the
    // announcement under way tells what that slot changes too.
    if (!m_bHolding || m_bShowingRemovals) return;
    m_bShowingRemovals = true;
    // Again while a view, hearing of the removals, removed more rows; each
    // such removal reopened the gap.
    do {
        CloseGap();
    } while (ShowRemovedRows());
    m_bShowingRemovals = false;
    // What the views show now is the rows before those added meanwhile.
    const auto nShown = static_cast<int32_t>(m_Shown.size());
    if (nShown < Count()) beginInsertRows({}, nShown, Count() - 1);
    m_bHolding = false;
    if (nShown < Count()) endInsertRows();
    std::vector<TReportListItem*>().swap(m_Shown);
    m_Removed.clear();
    m_nAddedWhileHolding = 0;
    if (m_bChangedWhileHolding && Count() > 0)
        emit dataChanged(index(0, 0), index(Count() - 1, columnCount() - 1));
    m_bChangedWhileHolding = false;
}

TReportListItem* TReportListModel::ShownItem(int32_t AShownRow) const {
    if (!m_bHolding) return Item(AShownRow);
    return AShownRow >= 0 && AShownRow < static_cast<int32_t>(m_Shown.size())
               ? m_Shown[static_cast<size_t>(AShownRow)]
               : nullptr;
}

int32_t TReportListModel::RowOfShown(int32_t AShownRow) const {
    const TReportListItem* p = ShownItem(AShownRow);
    if (p == nullptr || p->m_bRemoved) return -1;
    return m_bHolding ? RowOf(p) : AShownRow;
}

// ---- QAbstractItemModel -------------------------------------------------------------

QModelIndex TReportListModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
    if (AParent.isValid() || ARow < 0 || ARow >= rowCount() || AColumn < 0 ||
        AColumn >= columnCount())
        return {};
    return createIndex(ARow, AColumn);
}

int TReportListModel::rowCount(const QModelIndex& AParent) const {
    if (AParent.isValid()) return 0;
    if (m_bHolding) return static_cast<int>(m_Shown.size());
    // Rows added inside an announcing bracket appear at its end.
    return m_nPendingFirst >= 0 ? m_nPendingFirst : Count();
}

int TReportListModel::columnCount(const QModelIndex& AParent) const {
    return AParent.isValid() ? 0 : static_cast<int>(m_Columns.size());
}

QVariant TReportListModel::data(const QModelIndex& AIndex, int ARole) const {
    if (!AIndex.isValid() || (ARole != Qt::DisplayRole && ARole != Qt::DecorationRole)) return {};
    const TReportListItem* p = ShownItem(AIndex.row());
    // A removed row the views still show is shown as it was.
    if (p != nullptr && !p->m_bRemoved) p = Filled(m_bHolding ? RowOf(p) : AIndex.row());
    if (p == nullptr) return {};
    const int nCol = AIndex.column();
    if (ARole == Qt::DisplayRole)
        return nCol == 0 || m_Style == vsReport ? Text(*p, nCol) : QVariant();
    int32_t nImage = -1;
    if (nCol == 0)
        nImage = p->Image;
    else if (m_Style == vsReport && static_cast<size_t>(nCol - 1) < p->SubImages.size())
        nImage = p->SubImages[static_cast<size_t>(nCol - 1)];
    const TImageListFn& images = m_Style == vsIcon ? m_Large : m_Small;
    if (nImage < 0 || !images) return {};
    return images(nImage);
}

QVariant TReportListModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
    if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole || ASection < 0 ||
        ASection >= m_Columns.size())
        return {};
    return m_Columns[ASection];
}

Qt::ItemFlags TReportListModel::flags(const QModelIndex& AIndex) const {
    if (!AIndex.isValid()) return m_bDragDrop ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
    const Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return m_bDragDrop ? f | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled : f;
}
