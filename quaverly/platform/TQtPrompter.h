#pragma once
// The prompter on Qt: a modal QMessageBox with the texts converted from GBK.

#include "quaverly/platform/TPrompter.h"

class QWidget;

class TQtPrompter : public TPrompter {
public:
    // The parent window is not owned; null centres the box on the screen.
    explicit TQtPrompter(QWidget* AParent = nullptr) : m_pParent(AParent) {}

    int32_t MessageBox(const std::string& AText, const std::string& ACaption,
                       uint32_t AFlags) override;

private:
    QWidget* m_pParent;
};
