/*
 * Lets the user type initials, looks them up in an index and hands back one chosen entry, which
 * the main window then shows. ShowPYFastSearch opens the form with a first letter; setting that
 * text runs pyIndexEditChange, which searches, merges repeated names and refills the model that
 * the list draws. An entry is a bare object pointer with a kind, and the kind decides what the
 * pointer is cast to in NameOf, in the picture lookup and in ApplyPYFastSearchResult. A null
 * object with kind -1 stands for no choice, and applying it does nothing.
 */
#include "quaverly/shell/TPYFastSearchForm.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <unordered_map>

#include "platform/CodePage.h"
#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/navigation/TNotifyTreeView.h"
#include "quaverly/platform/ShellRoutines.h"
#include "quaverly/shell/TAppCommands.h"
#include "quaverly/library/TLibraryView.h"
#include "quaverly/library/TLibraryPage.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "quaverly/platform/QtGbk.h"

namespace {

const int32_t kNoKind = -1;

}  // namespace

// A valid parent is a row of this flat table, so it must answer 0; otherwise a tree view would
// find the whole list again below a row.
int TPYSearchListModel::rowCount(const QModelIndex& AParent) const {
    return AParent.isValid() ? 0 : static_cast<int>(m_Rows.size());
}

int TPYSearchListModel::columnCount(const QModelIndex& AParent) const {
    return AParent.isValid() ? 0 : 2;
}

QVariant TPYSearchListModel::data(const QModelIndex& AIndex, int ARole) const {
    if (!AIndex.isValid() || AIndex.row() >= static_cast<int>(m_Rows.size())) return {};
    const TRow& row = m_Rows[AIndex.row()];
    if (AIndex.column() == 1 && ARole == Qt::DisplayRole) return row.Name;
    if (AIndex.column() == 0 && ARole == Qt::DecorationRole) {
        // The picture is looked up at the first drawing and kept in the mutable Image, so rows out
        // of sight cost no lookup. An answer of -1 means no picture and is not asked for again.
        if (row.Image == -2) row.Image = ImageOf ? ImageOf(row) : -1;
        if (Images != nullptr && row.Image >= 0 && row.Image < Images->size()) return Images->at(row.Image);
    }
    return {};
}

// The reset makes the list drop its selection together with the old rows. SelectedRow therefore
// gives -1 after a new search, and no old row number can reach SelectedEntry.
void TPYSearchListModel::SetRows(std::vector<TRow> ARows) {
    beginResetModel();
    m_Rows = std::move(ARows);
    endResetModel();
}

// AIndex is borrowed and must outlive the form. The widgets and the model are children of the form
// and go with it.
TPYFastSearchForm::TPYFastSearchForm(const TPYFastSearchManager* AIndex, QWidget* AParent)
    : QDialog(AParent), m_pIndex(AIndex) {
    setObjectName("PYFastSearchForm");
    setWindowTitle(QStringLiteral("拼音快速搜索"));
    resize(300, 360);
    auto* pLayout = new QVBoxLayout(this);
    pyIndexEdit = new QLineEdit(this);
    pyIndexEdit->setObjectName("pyIndexEdit");
    pyIndexEdit->setToolTip(QStringLiteral("依次输入您要查找项目的拼首字母"));
    pyIndexEdit->setPlaceholderText(QStringLiteral("依次输入您要查找项目的拼首字母"));
    // Initials are typed as letters: no input method.
    pyIndexEdit->setAttribute(Qt::WA_InputMethodEnabled, false);
    lvPYSearch = new QTreeView(this);
    lvPYSearch->setObjectName("lvPYSearch");
    lvPYSearch->setRootIsDecorated(false);
    lvPYSearch->setHeaderHidden(true);
    lvPYSearch->setUniformRowHeights(true);
    lvPYSearch->setSelectionMode(QAbstractItemView::SingleSelection);
    lvPYSearch->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvPYSearch->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Model = new TPYSearchListModel(this);
    lvPYSearch->setModel(Model);
    // Has to follow setModel: the header has no section 0 until the model gives it columns.
    lvPYSearch->header()->setSectionResizeMode(0, QHeaderView::Fixed);
    lvPYSearch->header()->resizeSection(0, 24);
    lvPYSearch->header()->setStretchLastSection(true);
    pLayout->addWidget(pyIndexEdit);
    pLayout->addWidget(lvPYSearch, 1);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // The form sees the keys of these two controls before they do, so Enter, Escape and the arrows
    // work from either one.
    pyIndexEdit->installEventFilter(this);
    lvPYSearch->installEventFilter(this);
    connect(pyIndexEdit, &QLineEdit::textChanged, this, &TPYFastSearchForm::pyIndexEditChange);
    connect(lvPYSearch, &QTreeView::doubleClicked, this, &QDialog::accept);
}

// Object carries no type of its own, so an entry must hold the kind that fits its object. A null
// object or an unknown kind gives an empty name.
std::string TPYFastSearchForm::NameOf(const TPYSearchItemResult& AEntry) {
    if (AEntry.Object == nullptr) return {};
    switch (AEntry.Kind) {
        case kPYGuideNode:
        case kPYSongNode: return static_cast<const TNotifyTreeNode*>(AEntry.Object)->Caption();
        case kPYLibraryCategory: return static_cast<const TCategory*>(AEntry.Object)->Name;
        case kPYLibrarySong: return static_cast<const TMetaInfo*>(AEntry.Object)->GetPropValue("SongName");
        default: return {};
    }
}

// An empty answer tells RemoveDuplicates to keep the entry as it is. Song nodes and categories get
// one, so they stay even when their names repeat.
std::string TPYFastSearchForm::MergeNameOf(const TPYSearchItemResult& AEntry) {
    return AEntry.Kind == kPYGuideNode || AEntry.Kind == kPYLibrarySong ? NameOf(AEntry) : std::string();
}

// Keeps the order of first appearance; seen maps a name to its place in rows. For guide X,
// category X, song X, guide X the result is song X, category X: the song takes over row 0 and the
// last guide is dropped.
void TPYFastSearchForm::RemoveDuplicates(TPYSearchItemResultList& AResults) {
    std::unordered_map<std::string, int32_t> seen;
    seen.reserve(static_cast<size_t>(AResults.GetCount()));
    TPYSearchItemResultList kept;
    std::vector<TPYSearchItemResult> rows;
    rows.reserve(static_cast<size_t>(AResults.GetCount()));
    for (int32_t i = 0; i < AResults.GetCount(); ++i) {
        const TPYSearchItemResult entry = *AResults.GetItem(i);
        const std::string sName = MergeNameOf(entry);
        if (sName.empty()) {
            rows.push_back(entry);
            continue;
        }
        auto found = seen.find(sName);
        if (found == seen.end()) {
            seen.emplace(sName, static_cast<int32_t>(rows.size()));
            rows.push_back(entry);
            continue;
        }
        TPYSearchItemResult& earlier = rows[static_cast<size_t>(found->second)];
        if (earlier.Kind == kPYGuideNode && entry.Kind == kPYLibrarySong) earlier = entry;
    }
    AResults.Clear();
    for (const TPYSearchItemResult& entry : rows) AResults.Add(entry.Object, entry.Kind);
}

void TPYFastSearchForm::pyIndexEditChange() {
    const QString sText = pyIndexEdit->text().trimmed();
    if (sText.isEmpty()) {
        reject();
        return;
    }
    // Cleared before the search, so that without an index the list becomes empty instead of
    // keeping the last answer. The index is asked in upper case and in GBK.
    Results.Clear();
    if (m_pIndex != nullptr) m_pIndex->Search(kitholm::Utf8ToGbk(sText.toUpper().toStdString()), Results);
    RemoveDuplicates(Results);
    std::vector<TPYSearchListModel::TRow> rows;
    rows.reserve(static_cast<size_t>(Results.GetCount()));
    for (int32_t i = 0; i < Results.GetCount(); ++i) {
        TPYSearchListModel::TRow row;
        row.Entry = *Results.GetItem(i);
        row.Name = FromGbk(NameOf(row.Entry));
        rows.push_back(std::move(row));
    }
    Model->SetRows(std::move(rows));
}

int TPYFastSearchForm::SelectedRow() const {
    const QModelIndexList selected = lvPYSearch->selectionModel()->selectedRows();
    return selected.isEmpty() ? -1 : selected.first().row();
}

// The Rows flag is needed: selectedRows(), which SelectedRow reads, reports a row when its columns
// are all selected, not just the first.
void TPYFastSearchForm::SelectRow(int ARow) {
    const QModelIndex index = Model->index(ARow, 0);
    lvPYSearch->selectionModel()->setCurrentIndex(index,
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    lvPYSearch->scrollTo(index);
}

// Read after the dialog has closed, while the model still holds the rows. Enter without a selected
// row also ends here with a null object.
TPYSearchItemResult TPYFastSearchForm::SelectedEntry() const {
    const int nRow = SelectedRow();
    if (nRow < 0) return {nullptr, kNoKind};
    return Model->Rows()[static_cast<size_t>(nRow)].Entry;
}

void TPYFastSearchForm::showEvent(QShowEvent* AEvent) {
    QDialog::showEvent(AEvent);
    pyIndexEdit->setFocus();
    SwitchOffIME(this);
    // After the window's activation, which would select the whole text.
    QTimer::singleShot(0, pyIndexEdit, [this] {
        // With the first letter still selected, the next key would replace it instead of adding to
        // it.
        pyIndexEdit->deselect();
        pyIndexEdit->setCursorPosition(pyIndexEdit->text().size());
    });
}

// The arrows stop at both ends. With 5 rows, Down on row 4 gives min(4, 5) = 4, and Up without a
// selection gives max(0, -2) = 0. With no rows the key goes to the dialog.
void TPYFastSearchForm::keyPressEvent(QKeyEvent* AEvent) {
    const int nRows = Model->rowCount();
    if (nRows > 0 && (AEvent->key() == Qt::Key_Up || AEvent->key() == Qt::Key_Down)) {
        const int nRow = SelectedRow();
        if (AEvent->key() == Qt::Key_Up)
            SelectRow(std::max(0, nRow - 1));
        else
            SelectRow(nRow < 0 ? 0 : std::min(nRows - 1, nRow + 1));
        return;
    }
    // Enter accepts and Escape cancels, as a dialog does.
    QDialog::keyPressEvent(AEvent);
}

bool TPYFastSearchForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
    if (AEvent->type() != QEvent::KeyPress) return QDialog::eventFilter(AWatched, AEvent);
    auto* pKey = static_cast<QKeyEvent*>(AEvent);
    const int nKey = pKey->key();
    if (nKey == Qt::Key_Escape) {
        reject();
        return true;
    }
    if (nKey == Qt::Key_Return || nKey == Qt::Key_Enter) {
        accept();
        return true;
    }
    if (AWatched == pyIndexEdit && (nKey == Qt::Key_Up || nKey == Qt::Key_Down)) {
        const int nRows = Model->rowCount();
        // With nothing to select the key is swallowed and the focus stays in the edit, so typing
        // can go on.
        if (nRows == 0) return true;
        // The first arrow, up or down, selects row 0; the focus then moves to the list, whose own
        // arrows go through keyPressEvent.
        const int nRow = SelectedRow();
        if (nRow < 0)
            SelectRow(0);
        else if (nKey == Qt::Key_Up)
            SelectRow(std::max(0, nRow - 1));
        else
            SelectRow(std::min(nRows - 1, nRow + 1));
        lvPYSearch->setFocus();
        return true;
    }
    if (AWatched == lvPYSearch && (nKey == Qt::Key_Up || nKey == Qt::Key_Down)) {
        keyPressEvent(pKey);
        return true;
    }
    return QDialog::eventFilter(AWatched, AEvent);
}

TPYSearchItemResult ShowPYFastSearch(TQuaverlyDownloadMainFrm& AMainForm, char AFirstLetter) {
    TAppCommands* pApp = AMainForm.Commands();
    const TPYFastSearchManager* pIndex = pApp != nullptr ? pApp->PYFastSearchManager() : nullptr;
    TPYFastSearchForm form(pIndex, &AMainForm);
    const QRect main = AMainForm.frameGeometry();
    // Lines up the bottom-right corners. A main window at left 100 and 1000 wide with a form 300
    // wide gives left = 100 + 1000 - 300 = 800.
    form.move(main.left() + main.width() - form.width(), main.top() + main.height() - form.height());
    TLibraryPage* pPage = AMainForm.LibraryPage;
    form.Model->Images = &pPage->SmallImages;
    // Called from the model's data() when a row is first drawn. Picture 8 serves a library song
    // that has no attached file name or whose file icon is not found.
    form.Model->ImageOf = [&AMainForm, pPage](const TPYSearchListModel::TRow& ARow) -> int32_t {
        const TPYSearchItemResult& entry = ARow.Entry;
        if (entry.Kind == kPYGuideNode || entry.Kind == kPYSongNode)
            return AMainForm.NavigateNodeImage ? AMainForm.NavigateNodeImage(entry.Object, entry.Kind) : -1;
        // The library tree's category picture.
        if (entry.Kind == kPYLibraryCategory) return 16;
        auto* pItem = static_cast<TMetaInfo*>(entry.Object);
        TMIAttachedFile* pFile = pItem->GetAttachedFile("SongDownloadURL");
        if (pFile == nullptr || pFile->FileName.empty()) return 8;
        int32_t n = GetFileIconIndex(pFile->GetLocalFileName(), &pPage->SmallImages, &pPage->IconCache, true);
        return n >= 0 ? n : 8;
    };
    // The text change runs the first search at once, so the list is already filled when exec shows
    // the form.
    form.pyIndexEdit->setText(QString(QChar::fromLatin1(AFirstLetter)));
    if (form.exec() != QDialog::Accepted) return {nullptr, kNoKind};
    return form.SelectedEntry();
}

void ApplyPYFastSearchResult(TQuaverlyDownloadMainFrm& AMainForm, void* AObject, int32_t AKind) {
    if (AObject == nullptr) return;
    if (AKind == kPYGuideNode || AKind == kPYSongNode) {
        if (!AMainForm.NavigatePageActive()) AMainForm.ManagerGroup->setCurrentWidget(AMainForm.NavigatePage);
        if (AMainForm.OnLocateNode) AMainForm.OnLocateNode(AObject, AKind);
        return;
    }
    TCategory* pCategory = nullptr;
    if (AKind == kPYLibraryCategory) {
        pCategory = static_cast<TCategory*>(AObject);
    } else if (AKind == kPYLibrarySong) {
        TAppCommands* pApp = AMainForm.Commands();
        TCategoryManager* pManager = pApp != nullptr ? pApp->CategoryManager() : nullptr;
        // A song is shown through the first category found for its key; without one the function
        // returns below and the page stays as it is.
        if (pManager != nullptr) pCategory = pManager->FindFirstCategoryOfMI(static_cast<TMetaInfo*>(AObject)->MIKey);
    }
    if (pCategory == nullptr) return;
    TLibraryView* pView = AMainForm.DownloadView;
    // On the open page the category can be selected directly. Otherwise the path has to be set
    // before the page changes, because the change itself activates the view.
    if (AMainForm.ManagerGroup->currentWidget() == AMainForm.DownloadManagerPage) {
        if (pView != nullptr) pView->SelectCategory(pCategory);
    } else {
        // Entering the page shows the adapter's current path.
        if (pView != nullptr) pView->ShowOnActivate(pCategory->Path);
        AMainForm.ManagerGroup->setCurrentWidget(AMainForm.DownloadManagerPage);
    }
    // Comes last, once the song's category has been chosen, so that the song is looked for in the
    // right list.
    if (AKind == kPYLibrarySong && pView != nullptr) pView->SelectMetaInfo(static_cast<TMetaInfo*>(AObject));
}
