#pragma once
// The library view's three small dialogs: the wrong-item report, the
// delete-song choice and the category chooser (which also names a new
// category). Each is made, shown modally over the main window, read and freed.

#include <QDialog>
#include <cstdint>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QWidget;
class TCategoryManager;
class TPrompter;

class TBlackListFrm : public QDialog {
    Q_OBJECT
public:
    explicit TBlackListFrm(QWidget* AParent = nullptr);
    QRadioButton* rbMusicError;
    QRadioButton* rbSoundError;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

class TDeleteDownloadedMIFrm : public QDialog {
    Q_OBJECT
public:
    explicit TDeleteDownloadedMIFrm(QWidget* AParent = nullptr);
    QRadioButton* rbDeleteLink;
    QRadioButton* rbDeleteAll;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};

class TCategoryFrm : public QDialog {
    Q_OBJECT
public:
    TCategoryFrm(TCategoryManager* AManager, TPrompter& APrompter, QWidget* AParent = nullptr);
    // Fills the tree and preselects InitialPath (FormShow).
    void FillTree();
    // The OK button: refused (with its message) without a name or a node.
    void RzBitBtn1Click();
    // The path of the selected node's category (GBK); empty without one.
    std::string SelectedPath() const;

    TCategoryManager* Manager;
    std::string InitialPath;
    QWidget* PanelEnterName;
    QLineEdit* editName;
    QLabel* RzLabel2;
    QTreeWidget* tvCategory;
    QPushButton* RzBitBtn1;
    QPushButton* RzBitBtn2;

protected:
    void showEvent(QShowEvent* AEvent) override;

private:
    TPrompter& m_Prompter;
};

// AAnswer: 1 content mismatch, 2 quality mismatch; left as set on cancel.
void ShowBlackListDialog(QWidget* AMainWindow, int32_t& AAnswer);
// AMode: 1 links only, 2 everything, 0 cancelled.
void ShowDeleteDownloadedMIDialog(QWidget* AMainWindow, int32_t& AMode);
// APath preselects the parent and returns the chosen one; AName is the name
// as entered (GBK).
void ShowCreateCategoryDialog(QWidget* AMainWindow, TCategoryManager* AManager,
                              TPrompter& APrompter, bool& ACancelled, std::string& APath,
                              std::string& AName);
void ShowChooseCategoryDialog(QWidget* AMainWindow, TCategoryManager* AManager,
                              TPrompter& APrompter, bool& ACancelled, std::string& APath);
