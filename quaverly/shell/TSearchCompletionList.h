#pragma once
// The search box's completion list: the box's items shown under it while
// typing goes on in the box. The list never takes the keyboard or the mouse
// grab (a window that takes no focus), so every key stays in the box and a
// click elsewhere lands where it is aimed. While it shows, Down and Up move
// in it, Enter or a click takes an entry, Escape closes it; the box's owner
// hands its keys to HandleKey first.
//
// User-interface thread only.

#include <QListView>

class QComboBox;
class QKeyEvent;

class TSearchCompletionList : public QListView {
    Q_OBJECT
public:
    // Shows ABox's items (its model); ABox outlives the list.
    explicit TSearchCompletionList(QComboBox* ABox);

    // Opens (or moves) the list under the box, ARow current (-1: none).
    void ShowBelowBox(int ARow);
    // A key pressed in the box: true when the list took it. Enter takes the
    // current entry into the box (when there is one), closes the list and
    // is left to the box's owner (a search of the box's text).
    bool HandleKey(const QKeyEvent* AKey);
    // Puts the entry into the box, caret after it, and closes the list.
    void Take(const QModelIndex& AIndex);

private:
    QComboBox* m_pBox;
};
