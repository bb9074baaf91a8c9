#pragma once
// The navigation page's controls: the guide tree (tvNavigate) beside the
// list of the selected guide node's children (lvNavigate, a view over
// TReportListModel), and the page's two image lists (TreeImageList,
// LargeTreeImageList). The view adapter fills them; the form forwards the
// controls' events to it.

#include <QIcon>
#include <QWidget>
#include <cstdint>

class QTreeView;
class QTreeWidget;
class TReportListModel;

class TNavigatePage : public QWidget {
    Q_OBJECT
public:
    explicit TNavigatePage(QWidget* AParent = nullptr);

    // Image AIndex of the small (16 px) or large (32 px) list; a null icon
    // for an index the lists do not hold.
    static QIcon TreeImage(int32_t AIndex);
    static QIcon LargeTreeImage(int32_t AIndex);
    // Lays the list out for the model's view style: report rows with their
    // columns, or guide nodes as large icons with their whole captions (the
    // header and the song columns hidden). Runs at every model reset.
    void ApplyViewStyle();

    QTreeWidget* tvNavigate;
    QTreeView* lvNavigate;
    TReportListModel* ListModel;
};
