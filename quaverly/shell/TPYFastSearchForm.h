#pragma once
// The pinyin quick-search popup ("拼音快速搜索"): the user types the
// initials of a name and picks a song, a category or a navigation node from
// the pinyin index; the main window then shows it. User-interface thread only.

#include <QAbstractTableModel>
#include <QDialog>
#include <QIcon>
#include <functional>
#include <string>
#include <vector>

#include "quaverly/navigation/TPYFastSearchManager.h"

class QLineEdit;
class QTreeView;
class TQuaverlyDownloadMainFrm;

// The popup's rows: an image and the name in the second column.
class TPYSearchListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct TRow {
        TPYSearchItemResult Entry;
        QString Name;
        mutable int32_t Image = -2;  // -2: not yet looked up
    };
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& AParent = {}) const override;
    int columnCount(const QModelIndex& AParent = {}) const override;
    QVariant data(const QModelIndex& AIndex, int ARole) const override;
    void SetRows(std::vector<TRow> ARows);
    const std::vector<TRow>& Rows() const { return m_Rows; }

    // The row's image number (looked up when first drawn) and the pictures.
    std::function<int32_t(const TRow&)> ImageOf;
    const QList<QIcon>* Images = nullptr;

private:
    std::vector<TRow> m_Rows;
};

class TPYFastSearchForm : public QDialog {
    Q_OBJECT
public:
    // AIndex may be null (nothing is ever found).
    TPYFastSearchForm(const TPYFastSearchManager* AIndex, QWidget* AParent = nullptr);

    // Closes with cancel when the text is blank; otherwise searches again.
    void pyIndexEditChange();
    // The selected row's entry; kind -1 when none is selected.
    TPYSearchItemResult SelectedEntry() const;
    // The name of an index entry (GBK): a node's caption, a category's or a
    // song's name; empty for song nodes, which are never merged.
    static std::string NameOf(const TPYSearchItemResult& AEntry);
    static std::string MergeNameOf(const TPYSearchItemResult& AEntry);
    // The index's answer without repeated names: a guide node and a song of
    // one name are one entry, the song.
    static void RemoveDuplicates(TPYSearchItemResultList& AResults);

    QLineEdit* pyIndexEdit;
    QTreeView* lvPYSearch;
    TPYSearchListModel* Model;
    TPYSearchItemResultList Results;

protected:
    void showEvent(QShowEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void SelectRow(int ARow);
    int SelectedRow() const;

    const TPYFastSearchManager* m_pIndex;
};

// Opens the popup over the main window's bottom-right corner with the first
// letter typed; the chosen entry, kind -1 when nothing was chosen.
TPYSearchItemResult ShowPYFastSearch(TQuaverlyDownloadMainFrm& AMainForm, char AFirstLetter);
// Shows the chosen node, category or song on its page.
void ApplyPYFastSearchResult(TQuaverlyDownloadMainFrm& AMainForm, void* AObject, int32_t AKind);
