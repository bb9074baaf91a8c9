/*
 * Builds the wizard in code and keeps its combo box, folder tree and path label in step. SetDevice
 * fills in the drive and the name, and RootTreeAt then points the tree at that drive. Clicking in
 * the tree changes what SelectedFolder returns, which the label repeats. The caller calls
 * SetDevice before showing the dialog and reads SelectedFolder and LibraryName after it closes
 * with OK.
 */
#include "quaverly/removable/TCreateRSMILibDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "platform/CodePage.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/platform/QtGbk.h"

namespace {}  // namespace

TfmCreateRSMILibDialog::TfmCreateRSMILibDialog(TPrompter& APrompter, QWidget* AParent)
    : QDialog(AParent), m_Prompter(APrompter) {
    setObjectName("fmCreateRSMILibDialog");
    setWindowTitle(QStringLiteral("移动音乐库创建向导"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel(QStringLiteral("发现新的USB移动存储设备，是否在上面创建移动乐库？"), this));
    cbCurrentUSBDevice = new QComboBox(this);
    cbCurrentUSBDevice->setObjectName("cbCurrentUSBDevice");
    layout->addWidget(cbCurrentUSBDevice);
    edtRSLibName = new QLineEdit(this);
    edtRSLibName->setObjectName("edtRSLibName");
    // Hidden, so the user cannot type here: LibraryName returns what SetDevice put in, and the
    // check in btnCreateRSMILibClick tests that text.
    edtRSLibName->hide();
    layout->addWidget(edtRSLibName);
    layout->addWidget(new QLabel(QStringLiteral("音乐存储目录:"), this));
    m_pFolders = new QFileSystemModel(this);
    m_pFolders->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    rzstRootPath = new QTreeView(this);
    rzstRootPath->setObjectName("rzstRootPath");
    rzstRootPath->setModel(m_pFolders);
    // Columns 1 to 3 of the file system model hold size, type and date; only the name column
    // stays.
    for (int i = 1; i < 4; ++i) rzstRootPath->hideColumn(i);
    rzstRootPath->setHeaderHidden(true);
    layout->addWidget(rzstRootPath);
    lbRSDeviceMIPath = new QLabel(this);
    lbRSDeviceMIPath->setObjectName("lbRSDeviceMIPath");
    layout->addWidget(lbRSDeviceMIPath);
    cbUSBAutoRemind =
        new QCheckBox(QStringLiteral("当发现新移动存储设备时，下次不再自动提示"), this);
    cbUSBAutoRemind->setObjectName("cbUSBAutoRemind");
    layout->addWidget(cbUSBAutoRemind);
    auto* buttons = new QHBoxLayout;
    btnCreate = new QPushButton(QStringLiteral("创建"), this);
    btnCreate->setObjectName("btnCreateRSMILib");
    btnCancel = new QPushButton(QStringLiteral("放弃"), this);
    buttons->addStretch();
    buttons->addWidget(btnCreate);
    buttons->addWidget(btnCancel);
    layout->addLayout(buttons);
    connect(btnCreate, &QPushButton::clicked, this, [this] { btnCreateRSMILibClick(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbCurrentUSBDevice, &QComboBox::currentIndexChanged, this,
            [this] { RootTreeAt(cbCurrentUSBDevice->currentData().toString()); });
    // The selection model comes with setModel, so this connection has to be made after it.
    connect(rzstRootPath->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { lbRSDeviceMIPath->setText(FromGbk(SelectedFolder())); });
}

void TfmCreateRSMILibDialog::SetDevice(const std::string& ARoot, const std::string& AName) {
    cbCurrentUSBDevice->clear();
    cbCurrentUSBDevice->addItem(FromGbk(ARoot), FromGbk(ARoot));
    cbCurrentUSBDevice->setCurrentIndex(0);
    edtRSLibName->setText(FromGbk(AName));
    RootTreeAt(FromGbk(ARoot));
}

void TfmCreateRSMILibDialog::RootTreeAt(const QString& ARoot) {
    // Clearing the combo box in SetDevice signals a change with no current item, which arrives
    // here as an empty path and must not re-root the tree.
    if (ARoot.isEmpty()) return;
    QModelIndex root = m_pFolders->setRootPath(ARoot);
    rzstRootPath->setRootIndex(root);
    // Without a current index SelectedFolder falls back to the drive's root, so a folder picked on
    // the previous drive cannot be returned.
    rzstRootPath->setCurrentIndex(QModelIndex());
    // Set by hand because the reset above signals nothing when no folder was current.
    lbRSDeviceMIPath->setText(ARoot);
}

std::string TfmCreateRSMILibDialog::SelectedFolder() const {
    QModelIndex index = rzstRootPath->currentIndex();
    if (!index.isValid()) return Gbk(cbCurrentUSBDevice->currentData().toString());
    QString path = m_pFolders->filePath(index);
    // A folder from the tree gets a trailing slash, "/media/a/Music" becoming "/media/a/Music/";
    // the root is returned just as SetDevice received it.
    if (!path.endsWith('/')) path += '/';
    return Gbk(path);
}

std::string TfmCreateRSMILibDialog::LibraryName() const {
    return Gbk(edtRSLibName->text().trimmed());
}

void TfmCreateRSMILibDialog::btnCreateRSMILibClick() {
    // A name of blanks only counts as empty, matching the trimming in LibraryName.
    if (edtRSLibName->text().trimmed().isEmpty()) {
        m_Prompter.MessageBox(Gbk(QStringLiteral("请输入您想创建的移动乐库名称!")),
                              Gbk(QStringLiteral("友情提示")), MB_OK | MB_ICONINFORMATION);
        edtRSLibName->setFocus();
        return;
    }
    if (cbCurrentUSBDevice->currentIndex() < 0) {
        m_Prompter.MessageBox(Gbk(QStringLiteral("请选择您想创建移动乐库的USB驱动器!")),
                              Gbk(QStringLiteral("友情提示")), MB_OK | MB_ICONINFORMATION);
        cbCurrentUSBDevice->setFocus();
        return;
    }
    accept();
}
