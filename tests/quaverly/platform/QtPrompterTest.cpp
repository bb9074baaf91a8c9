// The Qt prompter shows a modal box with the GBK texts converted, and maps
// the pressed button back to the answer codes; once the program ends it
// answers every box as refused. Runs on the offscreen platform.

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "quaverly/platform/TQtPrompter.h"

namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "quaverly_platform_qt_prompter_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

// Presses the box's button of the given role once it is shown, noting its texts.
void PressWhenShown(QMessageBox::StandardButton AButton, QString& AText, QString& ATitle,
                    int& AButtonCount) {
    QTimer::singleShot(0, [&AText, &ATitle, &AButtonCount, AButton] {
        auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(pBox, nullptr);
        AText = pBox->text();
        ATitle = pBox->windowTitle();
        AButtonCount = static_cast<int>(pBox->buttons().size());
        pBox->button(AButton)->click();
    });
}

TEST(TQtPrompter, ShowsTheConvertedTextsAndAnswersWithThePressedButton) {
    App();
    TQtPrompter prompter;
    struct {
        uint32_t flags;
        QMessageBox::StandardButton press;
        int32_t answer;
        int buttons;
    } cases[] = {
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::No, IDNO, 2},
        {MB_YESNOCANCEL, QMessageBox::Cancel, IDCANCEL, 3},
        {MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Ok, IDOK, 2},
        {MB_OK | MB_ICONERROR, QMessageBox::Ok, IDOK, 1},
    };
    for (const auto& c : cases) {
        QString text, title;
        int buttons = 0;
        PressWhenShown(c.press, text, title, buttons);
        // "确定删除?" and "提示" in GBK.
        EXPECT_EQ(
            prompter.MessageBox("\xC8\xB7\xB6\xA8\xC9\xBE\xB3\xFD?", "\xCC\xE1\xCA\xBE", c.flags),
            c.answer);
        EXPECT_EQ(text, QString::fromUtf8("确定删除?"));
        EXPECT_EQ(title, QString::fromUtf8("提示"));
        EXPECT_EQ(buttons, c.buttons);
    }
}

// Asked for, the second button is the default, which Enter presses: a
// question whose Yes destroys something answers No to a person who only
// presses Enter.
TEST(TQtPrompter, TheSecondButtonIsTheDefaultWhenAskedFor) {
    App();
    TQtPrompter prompter;
    struct {
        uint32_t flags;
        int32_t answer;
    } cases[] = {
        {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON2, IDNO},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
    };
    for (const auto& c : cases) {
        prompter.OnShown = [](const std::string&, const std::string&) {
            auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(pBox, nullptr);
            // What Enter presses; none: the box ends unanswered.
            if (QPushButton* pDefault = pBox->defaultButton())
                pDefault->click();
            else
                pBox->reject();
        };
        EXPECT_EQ(prompter.MessageBox("text", "caption", c.flags), c.answer) << c.flags;
    }
}

// A box open when the program ends is closed without a choice: its answer is
// the refusal its buttons offer, never a Cancel it has not got. Every later
// box gets that answer without being shown.
TEST(TQtPrompter, OnceTheProgramEndsTheOpenBoxAndEveryLaterOneAreRefused) {
    App();
    struct {
        uint32_t flags;
        int32_t answer;
    } cases[] = {
        {MB_YESNO | MB_ICONQUESTION, IDNO},
        {MB_YESNOCANCEL, IDCANCEL},
        {MB_OKCANCEL | MB_ICONQUESTION, IDCANCEL},
        {MB_OK | MB_ICONERROR, IDOK},
    };
    for (const auto& c : cases) {
        TQtPrompter prompter;
        int nShown = 0;
        prompter.OnShown = [&](const std::string& AText, const std::string& ACaption) {
            ++nShown;
            EXPECT_EQ(AText, "text");
            EXPECT_EQ(ACaption, "caption");
            auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(pBox, nullptr);
            ASSERT_TRUE(pBox->isVisible());
            prompter.RefuseFromNow();
            pBox->reject();
        };
        EXPECT_EQ(prompter.MessageBox("text", "caption", c.flags), c.answer);
        EXPECT_EQ(nShown, 1);
        EXPECT_EQ(prompter.MessageBox("text", "caption", c.flags), c.answer);
        EXPECT_EQ(nShown, 1) << "a later box is not shown";
    }
}

}  // namespace
