#include "quaverly/platform/TQtPrompter.h"

#include <QMessageBox>
#include <QString>

#include "platform/CodePage.h"
#include "quaverly/platform/QtGbk.h"

namespace {

}  // namespace

int32_t TQtPrompter::MessageBox(const std::string& AText, const std::string& ACaption,
                                uint32_t AFlags) {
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
    switch (box.exec()) {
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
