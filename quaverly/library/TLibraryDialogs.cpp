/*
 * Builds three modal dialogs in code; a Show function makes each on the stack, runs it and copies
 * the answer into reference parameters. The category chooser fills its tree through a sink that
 * turns the manager's categories into tree nodes, each carrying its category's path. That path,
 * not a category pointer, preselects a node and goes back to the caller. InitialPath has to be set
 * before exec, because showing the dialog fills the tree.
 */
#include "quaverly/library/TLibraryDialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <vector>

#include "platform/CodePage.h"
#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/platform/QtGbk.h"

namespace {

QLabel* Explain(QWidget* AParent, const QString& AText) {
    auto* p = new QLabel(AText, AParent);
    p->setWordWrap(true);
    return p;
}

// "确定" (Yes) and "取消" (Cancel) below the form's controls.
void AddButtons(QDialog* ADialog, QVBoxLayout* ALayout, QPushButton*& AOK, QPushButton*& ACancel,
                const QString& AOKText, const QString& ACancelText) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    AOK = new QPushButton(AOKText, ADialog);
    AOK->setObjectName("btnOK");
    AOK->setDefault(true);
    ACancel = new QPushButton(ACancelText, ADialog);
    ACancel->setObjectName("btnCancel");
    row->addWidget(AOK);
    row->addWidget(ACancel);
    ALayout->addLayout(row);
    // Cancel is wired here for all three dialogs, but OK is left to the caller, because the
    // category chooser has to check its input before it may accept.
    QObject::connect(ACancel, &QPushButton::clicked, ADialog, &QDialog::reject);
}

const int kPathRole = Qt::UserRole;

// Makes one tree item for each AddNode call. The pointer returned is the item itself, which is why
// AParent can be cast back for a child; a null AParent makes a top-level item. AData is read
// unchecked and must not be null.
class TDialogTreeSink : public TCMTreeSink {
public:
    explicit TDialogTreeSink(QTreeWidget* ATree) : m_pTree(ATree) {}
    void* AddNode(void* AParent, const std::string& ACaption, TCategory* AData) override {
        auto* node = AParent != nullptr
                         ? new QTreeWidgetItem(static_cast<QTreeWidgetItem*>(AParent))
                         : new QTreeWidgetItem(m_pTree);
        node->setText(0, FromGbk(ACaption));
        node->setIcon(0, QIcon::fromTheme("folder"));
        // This QByteArray constructor copies the bytes, so the node's path stays readable even if
        // the category goes away while the dialog is open.
        node->setData(0, kPathRole,
                      QByteArray(AData->Path.data(), static_cast<int>(AData->Path.size())));
        Nodes.push_back(node);
        return node;
    }
    // In creation order, for the search in FillTree. The tree owns the items, so these pointers
    // hold only until it is cleared.
    std::vector<QTreeWidgetItem*> Nodes;

private:
    QTreeWidget* m_pTree;
};

}  // namespace

TBlackListFrm::TBlackListFrm(QWidget* AParent) : QDialog(AParent) {
    setObjectName("BlackListFrm");
    setWindowTitle(QStringLiteral("货不对版选择对话框"));
    auto* layout = new QVBoxLayout(this);
    rbMusicError = new QRadioButton(QStringLiteral(" 歌曲内容不符"), this);
    rbMusicError->setObjectName("rbMusicError");
    layout->addWidget(rbMusicError);
    layout->addWidget(Explain(
        this,
        QStringLiteral("   歌曲的内容和预期的完全不同。估计是搜索引擎搜索的结果不对导致的。")));
    rbSoundError = new QRadioButton(QStringLiteral(" 音质效果不符"), this);
    rbSoundError->setObjectName("rbSoundError");
    layout->addWidget(rbSoundError);
    layout->addWidget(Explain(
        this,
        QStringLiteral("  歌曲的音质不符合预期的要求。可能是翻唱版，演唱会版，电台广播版等")));
    // The two radio buttons share a parent and so exclude each other; with one checked from the
    // start, OK gives 2 unless the user changes it.
    rbSoundError->setChecked(true);
    AddButtons(this, layout, btnOK, btnCancel, QStringLiteral("确定"), QStringLiteral("取消"));
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}

TDeleteDownloadedMIFrm::TDeleteDownloadedMIFrm(QWidget* AParent) : QDialog(AParent) {
    setObjectName("DeleteDownloadedMIFrm");
    setWindowTitle(QStringLiteral("删除歌曲对话框"));
    auto* layout = new QVBoxLayout(this);
    rbDeleteLink = new QRadioButton(QStringLiteral("只从当前分类下删除歌曲链接"), this);
    rbDeleteLink->setObjectName("rbDeleteLink");
    layout->addWidget(rbDeleteLink);
    layout->addWidget(Explain(
        this,
        QStringLiteral(
            "   "
            "只从当前歌曲分类下删除歌曲链接，其他歌曲分类下如果也包含此歌曲，不会受到任何影响。")));
    rbDeleteAll = new QRadioButton(QStringLiteral("从所有分类下彻底删除歌曲"), this);
    rbDeleteAll->setObjectName("rbDeleteAll");
    layout->addWidget(rbDeleteAll);
    layout->addWidget(Explain(
        this, QStringLiteral("  彻底删除歌曲，包括从所有分类下删除歌曲链接，并且删除歌曲文件。")));
    // Starts on the link-only choice, so confirming straight away gives mode 1 and not the full
    // deletion.
    rbDeleteLink->setChecked(true);
    AddButtons(this, layout, btnOK, btnCancel, QStringLiteral("确定"), QStringLiteral("取消"));
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}

TCategoryFrm::TCategoryFrm(TCategoryManager* AManager, TPrompter& APrompter, QWidget* AParent)
    : QDialog(AParent), Manager(AManager), m_Prompter(APrompter) {
    setObjectName("CategoryFrm");
    setWindowTitle(QStringLiteral("分类列表"));
    auto* layout = new QVBoxLayout(this);
    PanelEnterName = new QWidget(this);
    PanelEnterName->setObjectName("PanelEnterName");
    auto* nameRow = new QHBoxLayout(PanelEnterName);
    nameRow->setContentsMargins(0, 0, 0, 0);
    nameRow->addWidget(new QLabel(QStringLiteral("类别名称"), PanelEnterName));
    editName = new QLineEdit(PanelEnterName);
    editName->setObjectName("editName");
    nameRow->addWidget(editName, 1);
    layout->addWidget(PanelEnterName);
    RzLabel2 = new QLabel(this);
    RzLabel2->setObjectName("RzLabel2");
    layout->addWidget(RzLabel2);
    tvCategory = new QTreeWidget(this);
    tvCategory->setObjectName("tvCategory");
    tvCategory->setHeaderHidden(true);
    layout->addWidget(tvCategory, 1);
    AddButtons(this, layout, RzBitBtn1, RzBitBtn2, QStringLiteral("确  定"),
               QStringLiteral("取  消"));
    RzBitBtn1->setObjectName("RzBitBtn1");
    RzBitBtn2->setObjectName("RzBitBtn2");
    connect(RzBitBtn1, &QPushButton::clicked, this, [this] { RzBitBtn1Click(); });
    resize(320, 420);
}

void TCategoryFrm::showEvent(QShowEvent* AEvent) {
    // Fills only while the tree has no items, so showing the dialog again keeps the nodes and the
    // selection. A later change of InitialPath has no effect until FillTree runs again.
    if (tvCategory->topLevelItemCount() == 0) FillTree();
    QDialog::showEvent(AEvent);
}

void TCategoryFrm::FillTree() {
    tvCategory->clear();
    // Without a manager the tree stays empty, and RzBitBtn1Click then has no node to accept.
    if (Manager == nullptr) return;
    TDialogTreeSink sink(tvCategory);
    Manager->FillTreeView(sink);
    tvCategory->expandAll();
    for (QTreeWidgetItem* node : sink.Nodes) {
        const QByteArray b = node->data(0, kPathRole).toByteArray();
        // Compares whole paths byte for byte. The first match wins, and a path that is not in the
        // tree selects nothing here.
        if (std::string(b.constData(), static_cast<size_t>(b.size())) == InitialPath) {
            tvCategory->setCurrentItem(node);
            break;
        }
    }
}

std::string TCategoryFrm::SelectedPath() const {
    const QTreeWidgetItem* node = tvCategory->currentItem();
    if (node == nullptr) return {};
    const QByteArray b = node->data(0, kPathRole).toByteArray();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

void TCategoryFrm::RzBitBtn1Click() {
    // Name first, node second: a refused click shows one message and returns before accept, which
    // keeps the dialog open. Trimming serves this test only; the text itself stays as typed.
    if (editName->text().trimmed().isEmpty()) {
        m_Prompter.MessageBox(kitholm::Utf8ToGbk("请先填写新建分类的名字!"),
                              kitholm::Utf8ToGbk("分类列表"), MB_OK | MB_ICONWARNING);
        return;
    }
    if (tvCategory->currentItem() == nullptr) {
        m_Prompter.MessageBox(kitholm::Utf8ToGbk("请先选择父类别!"), kitholm::Utf8ToGbk("分类列表"),
                              MB_OK | MB_ICONWARNING);
        return;
    }
    accept();
}

void ShowBlackListDialog(QWidget* AMainWindow, int32_t& AAnswer) {
    // window() returns the widget itself only for a top-level window, so a null or embedded widget
    // shows no dialog and leaves AAnswer as it was.
    if (AMainWindow == nullptr || AMainWindow->window() != AMainWindow) return;
    TBlackListFrm frm(AMainWindow);
    if (frm.exec() != QDialog::Accepted) return;
    if (frm.rbMusicError->isChecked())
        AAnswer = 1;
    else if (frm.rbSoundError->isChecked())
        AAnswer = 2;
}

void ShowDeleteDownloadedMIDialog(QWidget* AMainWindow, int32_t& AMode) {
    TDeleteDownloadedMIFrm frm(AMainWindow);
    // Cleared before exec, so a cancel returns 0 whatever the caller passed in.
    AMode = 0;
    if (frm.exec() != QDialog::Accepted) return;
    AMode = frm.rbDeleteLink->isChecked() ? 1 : frm.rbDeleteAll->isChecked() ? 2 : 0;
}

void ShowCreateCategoryDialog(QWidget* AMainWindow, TCategoryManager* AManager,
                              TPrompter& APrompter, bool& ACancelled, std::string& APath,
                              std::string& AName) {
    TCategoryFrm frm(AManager, APrompter, AMainWindow);
    frm.PanelEnterName->setVisible(true);
    frm.RzLabel2->setText(QStringLiteral("选择需要创建子分类的类别"));
    frm.InitialPath = APath;
    // Set before exec so that the early return reports a cancel; APath and AName then keep the
    // caller's values.
    ACancelled = true;
    if (frm.exec() != QDialog::Accepted) return;
    ACancelled = false;
    AName = kitholm::Utf16ToGbk(frm.editName->text().toStdU16String());
    APath = frm.SelectedPath();
}

void ShowChooseCategoryDialog(QWidget* AMainWindow, TCategoryManager* AManager,
                              TPrompter& APrompter, bool& ACancelled, std::string& APath) {
    TCategoryFrm frm(AManager, APrompter, AMainWindow);
    frm.PanelEnterName->setVisible(false);
    // The name row is hidden here, but RzBitBtn1Click still refuses an empty name; the placeholder
    // gets past that check and is not handed back.
    frm.editName->setText(QStringLiteral("-"));
    frm.RzLabel2->setText(QStringLiteral("选择目标分类"));
    frm.InitialPath = APath;
    ACancelled = true;
    if (frm.exec() != QDialog::Accepted) return;
    ACancelled = false;
    APath = frm.SelectedPath();
}
