#pragma once
// "移动音乐库创建向导": asks whether a mobile music library is to be created
// on a newly found drive, with its name and music folder.

#include <QDialog>
#include <string>

class QCheckBox;
class QComboBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class TPrompter;

class TfmCreateRSMILibDialog : public QDialog {
    Q_OBJECT
public:
    TfmCreateRSMILibDialog(TPrompter& APrompter, QWidget* AParent = nullptr);

    // The drive (its root, GBK) shown and selected, with its default name.
    void SetDevice(const std::string& ARoot, const std::string& AName);
    // The folder chosen in the tree (GBK); the root when none is.
    std::string SelectedFolder() const;
    std::string LibraryName() const;
    // "创建": checks the name and the drive, then closes with OK.
    void btnCreateRSMILibClick();

    QComboBox* cbCurrentUSBDevice;
    QLineEdit* edtRSLibName;
    QCheckBox* cbUSBAutoRemind;
    QTreeView* rzstRootPath;
    QLabel* lbRSDeviceMIPath;
    QPushButton* btnCreate;
    QPushButton* btnCancel;

private:
    void RootTreeAt(const QString& ARoot);

    TPrompter& m_Prompter;
    QFileSystemModel* m_pFolders;
};
