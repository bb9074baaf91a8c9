#pragma once
// The prompter on Qt: a modal QMessageBox with the texts converted from GBK.

#include <functional>

#include "quaverly/platform/TPrompter.h"

class QWidget;

class TQtPrompter : public TPrompter {
public:
    // The parent window is not owned; null centres the box on the screen.
    explicit TQtPrompter(QWidget* AParent = nullptr) : m_pParent(AParent) {}

    int32_t MessageBox(const std::string& AText, const std::string& ACaption,
                       uint32_t AFlags) override;

    // The program ends: from now on every box is answered as refused (Cancel
    // where it has one, else No, else OK) without being shown, and a box open
    // now is answered so however it closes. User-interface thread.
    void RefuseFromNow() { m_bRefusing = true; }

    // Called once a box is on the screen and waits, with its GBK text and caption.
    std::function<void(const std::string& AText, const std::string& ACaption)> OnShown;

private:
    QWidget* m_pParent;
    bool m_bRefusing = false;
};
