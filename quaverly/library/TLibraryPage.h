#pragma once
// The controls of the management page ("管理区"): the category tree, the
// downloading list, a category's list with its four move buttons, and the
// lower detail pane with the song's files and the removable-storage page.
// The library view's adapter fills and drives them.

#include <QIcon>
#include <QList>
#include <QTreeView>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QSplitter;
class QTabWidget;

// A view whose drags its owner starts (with a drag object of its own) in
// place of the view's own.
template <class TView>
class TDragSourceView : public TView {
public:
    using TView::TView;
    std::function<void()> OnStartDrag;

protected:
    void startDrag(Qt::DropActions AActions) override {
        if (OnStartDrag)
            OnStartDrag();
        else
            TView::startDrag(AActions);
    }
};

class TLibraryPage : public QWidget {
    Q_OBJECT
public:
    explicit TLibraryPage(QWidget* AParent = nullptr);

    // The main window's small images by number (the state, file, category,
    // lyric and export icons), then the desktop's file icons as they are met.
    QIcon SmallImage(int32_t AIndex) const;
    QList<QIcon> SmallImages;
    std::vector<std::string> IconCache;

    TDragSourceView<QTreeWidget>* tvDownload;
    QSplitter* splDetailRegion;
    QTreeView* lvDownloading;
    QWidget* RzPanelDownloaded;
    TDragSourceView<QTreeView>* lvArrange;
    QPushButton* RzBtnMoveUp;
    QPushButton* RzBtnMoveDown;
    QPushButton* RzBtnMoveTop;
    QPushButton* RzBtnMoveBottom;
    QTabWidget* RzPageCtlDetail;
    QWidget* tabSheetMIDetail;
    QWidget* tabSheetRSManager;
    QTreeView* lvDetail;
    QLabel* lblMetaInfoStatus;
    QLabel* lblMetaInfo;
    QLabel* lblSongName;
    QLabel* lblSingerName;
    QLabel* lblDiskName;
    QLabel* Label5;
    QLabel* lblDownloadDate;
    QLabel* Label6;
    QLabel* lblPlayTimes;
    QTreeWidget* tvRSNavigate;
    QTreeView* lvRSListView;
    // The tree's popup and the lists' popup.
    QMenu* PopupMenuCategory;
    QAction* dxBarButtonAddCategory;
    QAction* dxBarButtonRemoveCategory;
    QAction* dxBarButtonPlayCategory;
    QMenu* PopupMenuList;
    QAction* dxBarButtonMoveTo;

private:
    // The page in parts: the icons, the two lists with the order buttons,
    // the detail and removable-storage tabs, and the popup menus.
    void LoadSmallImages();
    void BuildLists(QSplitter* ARegion);
    void BuildDetailTab();
    void BuildRSTab();
    void BuildMenus();
};
