/*
 * Shows a combo box's own items in a focusless pop-up list and writes the chosen one back into the
 * box. ShowBelowBox sizes, places and opens the list; while it is visible, HandleKey moves the
 * current row. A click and Enter both end in Take. The list and the box share one model, so a row
 * number means the same entry in both.
 */
#include "quaverly/shell/TSearchCompletionList.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QSignalBlocker>

namespace {
// Caps the visible height and also serves as the Page Up and Page Down step.
const int kVisibleRows = 8;
}

TSearchCompletionList::TSearchCompletionList(QComboBox* ABox)
    : QListView(ABox->window()), m_pBox(ABox) {
    setObjectName("SearchCompletionList");
    setAccessibleName(QStringLiteral("搜索候选"));
    // A tool tip's window: above the frame, never activated, no grab.
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setModel(ABox->model());
    setModelColumn(ABox->modelColumn());
    connect(this, &QListView::clicked, this, &TSearchCompletionList::Take);
}

void TSearchCompletionList::ShowBelowBox(int ARow) {
    const int nRows = model()->rowCount();
    // Nothing typed, nothing to complete (the list would hold one empty entry).
    if (nRows == 0 || m_pBox->currentText().trimmed().isEmpty()) {
        hide();
        return;
    }
    // The font height is a floor for when the row's size hint is smaller.
    const int nRowHeight = qMax(sizeHintForRow(0), fontMetrics().height());
    // With 20 rows of 18 pixels and a frame of 1, this gives 8 * 18 + 2 = 146.
    const int nHeight = qMin(nRows, kVisibleRows) * nRowHeight + 2 * frameWidth();
    QPoint at = m_pBox->mapToGlobal(QPoint(0, m_pBox->height()));
    // Above the box when the screen ends below it.
    if (const QScreen* pScreen = m_pBox->screen()) {
        const QRect area = pScreen->availableGeometry();
        if (at.y() + nHeight > area.bottom())
            at.setY(m_pBox->mapToGlobal(QPoint(0, 0)).y() - nHeight);
    }
    setGeometry(at.x(), at.y(), m_pBox->width(), nHeight);
    // An invalid index clears the selection left from the previous showing.
    const QModelIndex current = ARow >= 0 ? model()->index(ARow, modelColumn()) : QModelIndex();
    selectionModel()->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect);
    if (current.isValid()) scrollTo(current);
    show();
    raise();
}

bool TSearchCompletionList::HandleKey(const QKeyEvent* AKey) {
    // While hidden, keys keep their usual meaning in the box.
    if (!isVisible()) return false;
    const int nRows = model()->rowCount();
    const int nRow = currentIndex().isValid() ? currentIndex().row() : -1;
    auto moveTo = [&](int ARow) {
        // Clamping stops at the ends instead of wrapping: with 5 rows, Down on row 4 stays on 4.
        const QModelIndex i = model()->index(qBound(0, ARow, nRows - 1), modelColumn());
        selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
        scrollTo(i);
    };
    switch (AKey->key()) {
        case Qt::Key_Down:
            moveTo(nRow < 0 ? 0 : nRow + 1);
            return true;
        case Qt::Key_Up:
            moveTo(nRow < 0 ? nRows - 1 : nRow - 1);
            return true;
        case Qt::Key_PageDown:
            // With no current row this starts from -1, so it lands on row 7, or on the last row of
            // a shorter list.
            moveTo(nRow + kVisibleRows);
            return true;
        case Qt::Key_PageUp:
            moveTo(nRow - kVisibleRows);
            return true;
        case Qt::Key_Escape:
            hide();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A current row that is not selected is not taken, so the typed text stays.
            if (currentIndex().isValid() && selectionModel()->isSelected(currentIndex()))
                Take(currentIndex());
            else
                hide();
            return false;
        default:
            return false;
    }
}

void TSearchCompletionList::Take(const QModelIndex& AIndex) {
    hide();
    if (!AIndex.isValid()) return;
    const QString sText = AIndex.data().toString();
    {
        // An entry of the list completes nothing further.
        const QSignalBlocker block(m_pBox);
        // The index goes first because setting it can rewrite the edit text; setEditText then has
        // the last word.
        m_pBox->setCurrentIndex(AIndex.row());
        m_pBox->setEditText(sText);
    }
    if (QLineEdit* pEdit = m_pBox->lineEdit()) {
        pEdit->deselect();
        pEdit->setCursorPosition(static_cast<int>(sText.size()));
    }
}
