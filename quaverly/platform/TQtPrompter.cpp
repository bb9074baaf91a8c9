/*
 * Shows a modal message box described by Win32-style flags and turns the pressed button into an ID
 * code. The low four bits pick the buttons, the next four the icon, and MB_DEFBUTTON2 moves the
 * default button. Once m_bRefusing is set, Refusal answers in place of the user, both before a box
 * is built and after an open one closes.
 */
#include "quaverly/platform/TQtPrompter.h"

#include <QMessageBox>
#include <QString>
#include <QTimer>

#include "platform/CodePage.h"
#include "quaverly/platform/QtGbk.h"

namespace {

// The answer of a box closed without a choice.
int32_t Refusal(uint32_t AFlags) {
    // For MB_YESNO | MB_ICONQUESTION, 0x24, the mask leaves 4, which is MB_YESNO, so the answer is
    // IDNO.
    switch (AFlags & 0x0F) {
        case MB_OKCANCEL:
        case MB_YESNOCANCEL:
            return IDCANCEL;
        case MB_YESNO:
            return IDNO;
        default:
            return IDOK;
    }
}

}  // namespace

int32_t TQtPrompter::MessageBox(const std::string& AText, const std::string& ACaption,
                                uint32_t AFlags) {
    if (m_bRefusing) return Refusal(AFlags);
    QMessageBox box(m_pParent);
    box.setWindowTitle(FromGbk(ACaption));
    box.setText(FromGbk(AText));
    switch (AFlags & 0xF0) {
        case MB_ICONERROR:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    switch (AFlags & 0x0F) {
        case MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case MB_YESNOCANCEL:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
        case MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
    }
    // Otherwise Qt makes the first button (Yes, OK) the one Enter presses.
    if (AFlags & MB_DEFBUTTON2) {
        const QMessageBox::StandardButton second =
            (AFlags & 0x0F) == MB_OKCANCEL ? QMessageBox::Cancel : QMessageBox::No;
        // A box with only OK has no second button: button() gives null and the default stays as it
        // was.
        if (box.button(second) != nullptr) box.setDefaultButton(second);
    }
    // Runs inside the box's own loop: the box is up and waits.
    if (OnShown)
        QTimer::singleShot(0, &box, [this, &AText, &ACaption] { OnShown(AText, ACaption); });
    const int nButton = box.exec();
    // Read again because exec runs a nested event loop, in which RefuseFromNow may be called while
    // the box is open; the user's choice is then dropped, even a Yes.
    if (m_bRefusing) return Refusal(AFlags);
    switch (nButton) {
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        case QMessageBox::Cancel:
            return IDCANCEL;
        case QMessageBox::Ok:
            return IDOK;
        default:
            return IDCANCEL;  // closed with Escape or the window's button
    }
}
