/*
 * Builds the options dialog in code, moves settings in and out of its controls, and checks the
 * input before it closes. General settings and the rule group travel in a TOptionsValues, loaded
 * by SetValues and read back by Values. Prompts and the player go through the TAppCfg given to
 * Execute: FormShow reads it and a validated OK writes it. Callers fill the values before Execute
 * and read them only after it returns true, because a cancelled run leaves the user's edits in the
 * controls.
 */
#include "quaverly/shell/TOptionsFrm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstdlib>

#include "platform/CodePage.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/platform/ShellRoutines.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/platform/QtGbk.h"

namespace {

// Returns the widget with its concrete type, so a control can be created, named and stored in its
// member in one expression.
template <typename T>
T* Named(T* AWidget, const char* AName) {
    AWidget->setObjectName(AName);
    return AWidget;
}

// QSpinBox clamps both typed and programmatic values to this range, so a stored setting outside it
// comes back from Values changed to the nearest bound.
QSpinBox* Spinner(QWidget* AParent, const char* AName, int AMin, int AMax) {
    auto* p = Named(new QSpinBox(AParent), AName);
    p->setRange(AMin, AMax);
    return p;
}

// Enforced only when the user adds a rule; SetValues loads a longer group without cutting it.
const int kMaxGroupRules = 10;

}  // namespace

// The member pointers have no value until the Build methods run, so nothing may touch a control
// before then. APrompter is kept by reference and must outlive the dialog.
TOptionsFrm::TOptionsFrm(TPrompter& APrompter, QWidget* AParent) : QDialog(AParent), m_Prompter(APrompter) {
    setObjectName("OptionsFrm");
    setWindowTitle(QStringLiteral("选项配置框"));
    // These two are only read by FormShow, so replacing them after construction still affects the
    // next Execute.
    PlayerFolders = DesktopApplicationFolders();
    // getenv returns null when the variable is unset; the search path then stays empty.
    if (const char* pPath = std::getenv("PATH")) PlayerSearchPath = pPath;

    auto* pMain = new QVBoxLayout(this);
    // The tab widget must exist before the page builders run, since each uses it as parent and
    // adds its page to it. Tabs appear in the order of these calls.
    RzPageControlOption = Named(new QTabWidget(this), "RzPageControlOption");
    pMain->addWidget(RzPageControlOption);
    BuildGeneralPage();
    BuildRulesPage();
    BuildPromptsPage();
    BuildPlayerPage();
    BuildButtons(pMain);
    // Comes last because it connects buttons and check boxes from several pages; an earlier call
    // would pass pointers that are not yet set.
    ConnectHandlers();
}

void TOptionsFrm::BuildGeneralPage() {
    auto* pGeneral = new QWidget(RzPageControlOption);
    auto* pGeneralLayout = new QVBoxLayout(pGeneral);
    pGeneralLayout->addWidget(BuildStoreGroup(pGeneral));
    pGeneralLayout->addWidget(BuildLimitsGroup(pGeneral));
    pGeneralLayout->addWidget(BuildProxyGroup(pGeneral));
    pGeneralLayout->addStretch(1);
    RzPageControlOption->addTab(pGeneral, QStringLiteral("常规属性"));
}

// The three radio buttons share pStore as parent, which makes them mutually exclusive: checking
// one unchecks the others, both for clicks and for setChecked.
QGroupBox* TOptionsFrm::BuildStoreGroup(QWidget* AGeneral) {
    auto* pStore = new QGroupBox(QStringLiteral("音乐库存储目录"), AGeneral);
    auto* pStoreLayout = new QGridLayout(pStore);
    RzComboBoxDir = Named(new QComboBox(pStore), "RzComboBoxDir");
    RzComboBoxDir->setEditable(true);
    // Pressing Enter in the edit does not add the text to the list. The items therefore stay those
    // SetValues put there, and a new folder shows up only as the current text.
    RzComboBoxDir->setInsertPolicy(QComboBox::NoInsert);
    RzComboBoxDir->setMinimumWidth(300);
    RzBitBtnExplore = Named(new QPushButton(QStringLiteral("浏 览"), pStore), "RzBitBtnExplore");
    RzRadioButtonOnlyMusic = Named(new QRadioButton(QStringLiteral("仅歌曲名"), pStore), "RzRadioButtonOnlyMusic");
    RzRadioButtonMusicSinger =
        Named(new QRadioButton(QStringLiteral("歌曲名[歌手]"), pStore), "RzRadioButtonMusicSinger");
    RzRadioButtonSingerMusic =
        Named(new QRadioButton(QStringLiteral("[歌手]歌曲名"), pStore), "RzRadioButtonSingerMusic");
    ckStoreBySinger = Named(new QCheckBox(QStringLiteral("是否按歌手分目录存储"), pStore), "ckStoreBySinger");
    pStoreLayout->addWidget(RzComboBoxDir, 0, 0, 1, 3);
    pStoreLayout->addWidget(RzBitBtnExplore, 0, 3);
    pStoreLayout->addWidget(new QLabel(QStringLiteral("文件名格式："), pStore), 1, 0);
    pStoreLayout->addWidget(RzRadioButtonOnlyMusic, 1, 1);
    pStoreLayout->addWidget(RzRadioButtonMusicSinger, 1, 2);
    pStoreLayout->addWidget(RzRadioButtonSingerMusic, 1, 3);
    pStoreLayout->addWidget(ckStoreBySinger, 2, 0, 1, 4);
    return pStore;
}

QGroupBox* TOptionsFrm::BuildLimitsGroup(QWidget* AGeneral) {
    auto* pLimits = new QGroupBox(QStringLiteral("下载设置"), AGeneral);
    auto* pLimitsLayout = new QFormLayout(pLimits);
    RzSpinnerCurrencyTask = Spinner(pLimits, "RzSpinnerCurrencyTask", 1, 100);
    RzSpinnerFileDivid = Spinner(pLimits, "RzSpinnerFileDivid", 1, 10);
    // A stored timeout of 30 would be shown, and returned by Values, as 60.
    RzSpinnerConnect = Spinner(pLimits, "RzSpinnerConnect", 60, 600);
    RzSpinnerRetry = Spinner(pLimits, "RzSpinnerRetry", 3, 65535);
    RzCheckBoxLastMode = Named(new QCheckBox(QStringLiteral("是否启用最后模式"), pLimits), "RzCheckBoxLastMode");
    pLimitsLayout->addRow(QStringLiteral("同时下载的任务数："), RzSpinnerCurrencyTask);
    pLimitsLayout->addRow(QStringLiteral("文件分块数："), RzSpinnerFileDivid);
    pLimitsLayout->addRow(QStringLiteral("连接超时（秒）："), RzSpinnerConnect);
    pLimitsLayout->addRow(QStringLiteral("重试次数："), RzSpinnerRetry);
    pLimitsLayout->addRow(RzCheckBoxLastMode);
    return pLimits;
}

QGroupBox* TOptionsFrm::BuildProxyGroup(QWidget* AGeneral) {
    auto* pProxy = new QGroupBox(QStringLiteral("代理设置"), AGeneral);
    auto* pProxyLayout = new QGridLayout(pProxy);
    RzCheckBoxUseProxy = Named(new QCheckBox(QStringLiteral("使用自定义代理设置"), pProxy), "RzCheckBoxUseProxy");
    RzCheckBoxUseIEProxy = Named(new QCheckBox(QStringLiteral("使用IE的代理设置"), pProxy), "RzCheckBoxUseIEProxy");
    RzEditServerIP = Named(new QLineEdit(pProxy), "RzEditServerIP");
    RzEditPort = Named(new QLineEdit(pProxy), "RzEditPort");
    // Nine characters keep any digits-only entry within int: 999999999 is below 2147483647, so the
    // conversion in ValidateInput can't overflow. The limit also cuts text set from code.
    RzEditPort->setMaxLength(9);
    RzEditUserName = Named(new QLineEdit(pProxy), "RzEditUserName");
    RzEditPassword = Named(new QLineEdit(pProxy), "RzEditPassword");
    RzEditPassword->setEchoMode(QLineEdit::Password);
    pProxyLayout->addWidget(RzCheckBoxUseProxy, 0, 0, 1, 2);
    pProxyLayout->addWidget(RzCheckBoxUseIEProxy, 0, 2, 1, 2);
    pProxyLayout->addWidget(new QLabel(QStringLiteral("代理服务器："), pProxy), 1, 0);
    pProxyLayout->addWidget(RzEditServerIP, 1, 1);
    pProxyLayout->addWidget(new QLabel(QStringLiteral("端口："), pProxy), 1, 2);
    pProxyLayout->addWidget(RzEditPort, 1, 3);
    pProxyLayout->addWidget(new QLabel(QStringLiteral("用户名："), pProxy), 2, 0);
    pProxyLayout->addWidget(RzEditUserName, 2, 1);
    pProxyLayout->addWidget(new QLabel(QStringLiteral("密码："), pProxy), 2, 2);
    pProxyLayout->addWidget(RzEditPassword, 2, 3);
    return pProxy;
}

// Left is the list of available rules, right the group being defined. Row order in the right list
// is the priority, with the top row highest, which is why the two order buttons sit beneath it.
void TOptionsFrm::BuildRulesPage() {
    auto* pRules = new QWidget(RzPageControlOption);
    auto* pRulesLayout = new QGridLayout(pRules);
    RzListBoxSysRules = Named(new QListWidget(pRules), "RzListBoxSysRules");
    RzListBoxRuleGrpDef = Named(new QListWidget(pRules), "RzListBoxRuleGrpDef");
    RzButtonAddToGrp = Named(new QPushButton(QStringLiteral("添加  >>"), pRules), "RzButtonAddToGrp");
    RzButtonRemoveFromGrp = Named(new QPushButton(QStringLiteral("<<  剔除"), pRules), "RzButtonRemoveFromGrp");
    RzButtonRuleUpgrade = Named(new QPushButton(QStringLiteral("调高优先级"), pRules), "RzButtonRuleUpgrade");
    RzButtonRuleDegrade = Named(new QPushButton(QStringLiteral("调低优先级"), pRules), "RzButtonRuleDegrade");
    // Created without a parent; addLayout below hands it to the page's grid, which then owns it.
    // The stretches at both ends centre the two buttons vertically.
    auto* pMiddle = new QVBoxLayout();
    pMiddle->addStretch(1);
    pMiddle->addWidget(RzButtonAddToGrp);
    pMiddle->addWidget(RzButtonRemoveFromGrp);
    pMiddle->addStretch(1);
    auto* pOrder = new QHBoxLayout();
    pOrder->addWidget(RzButtonRuleUpgrade);
    pOrder->addWidget(RzButtonRuleDegrade);
    pRulesLayout->addWidget(new QLabel(QStringLiteral("可用优选规则"), pRules), 0, 0);
    pRulesLayout->addWidget(new QLabel(QStringLiteral("优选规则组定义"), pRules), 0, 2);
    pRulesLayout->addWidget(RzListBoxSysRules, 1, 0);
    pRulesLayout->addLayout(pMiddle, 1, 1);
    pRulesLayout->addWidget(RzListBoxRuleGrpDef, 1, 2);
    pRulesLayout->addLayout(pOrder, 2, 2);
    RzPageControlOption->addTab(pRules, QStringLiteral("资源文件优选规则"));
}

void TOptionsFrm::BuildPromptsPage() {
    auto* pPrompts = new QWidget(RzPageControlOption);
    auto* pPromptsLayout = new QVBoxLayout(pPrompts);
    ckAutoRunFirstSuggest =
        Named(new QCheckBox(QStringLiteral("是否启动后自动打开推荐的榜单"), pPrompts), "ckAutoRunFirstSuggest");
    ckAutoRunPauseSuggest =
        Named(new QCheckBox(QStringLiteral("是否启动后自动运行未下载完的任务"), pPrompts), "ckAutoRunPauseSuggest");
    ckDeleteHint = Named(new QCheckBox(QStringLiteral("删除歌曲时是否提示确认"), pPrompts), "ckDeleteHint");
    ckExitHint = Named(new QCheckBox(QStringLiteral("退出程序时是否提示确认"), pPrompts), "ckExitHint");
    ckReDownloadHint = Named(new QCheckBox(QStringLiteral("重新下载歌曲时是否提示确认"), pPrompts), "ckReDownloadHint");
    ckDownloadFailHint =
        Named(new QCheckBox(QStringLiteral("歌曲下载失败时是否提示"), pPrompts), "ckDownloadFailHint");
    // The order of this list is the order of the boxes on the page.
    for (QCheckBox* p : {ckAutoRunFirstSuggest, ckAutoRunPauseSuggest, ckDeleteHint, ckExitHint, ckReDownloadHint,
                         ckDownloadFailHint})
        pPromptsLayout->addWidget(p);
    pPromptsLayout->addStretch(1);
    RzPageControlOption->addTab(pPrompts, QStringLiteral("操作与控制"));
}

void TOptionsFrm::BuildPlayerPage() {
    auto* pPlayer = new QWidget(RzPageControlOption);
    auto* pPlayerLayout = new QGridLayout(pPlayer);
    RzCheckBoxPlay = Named(new QCheckBox(QStringLiteral("使用外部播放器"), pPlayer), "RzCheckBoxPlay");
    RzComboBoxPlayer = Named(new QComboBox(pPlayer), "RzComboBoxPlayer");
    // Editable because the text may be either a found player's name or a path typed or browsed to;
    // the OK handler tells them apart by looking for a matching name.
    RzComboBoxPlayer->setEditable(true);
    RzComboBoxPlayer->setInsertPolicy(QComboBox::NoInsert);
    RzComboBoxPlayer->setToolTip(QStringLiteral("外部播放器路径"));
    RzComboBoxPlayer->setMinimumWidth(300);
    RzBitBtnSelectPlayer = Named(new QPushButton(QStringLiteral("浏 览"), pPlayer), "RzBitBtnSelectPlayer");
    pPlayerLayout->addWidget(RzCheckBoxPlay, 0, 0, 1, 2);
    pPlayerLayout->addWidget(RzComboBoxPlayer, 1, 0);
    pPlayerLayout->addWidget(RzBitBtnSelectPlayer, 1, 1);
    pPlayerLayout->setRowStretch(2, 1);
    RzPageControlOption->addTab(pPlayer, QStringLiteral("播放选择"));
}

void TOptionsFrm::BuildButtons(QVBoxLayout* AMain) {
    auto* pButtons = new QHBoxLayout();
    RzBitBtnOk = Named(new QPushButton(QStringLiteral("确 定"), this), "RzBitBtnOk");
    RzBitBtnCancel = Named(new QPushButton(QStringLiteral("取 消"), this), "RzBitBtnCancel");
    // Enter in the dialog triggers OK unless another auto-default button has the focus.
    RzBitBtnOk->setDefault(true);
    pButtons->addStretch(1);
    pButtons->addWidget(RzBitBtnOk);
    pButtons->addWidget(RzBitBtnCancel);
    AMain->addLayout(pButtons);
}

// The check boxes are connected through clicked, which setChecked does not emit. Loading values
// therefore runs no handler and shows no prompt, but SetValues and FormShow must set the dependent
// enabled states themselves. It also keeps the two proxy handlers from triggering each other.
void TOptionsFrm::ConnectHandlers() {
    connect(RzBitBtnOk, &QPushButton::clicked, this, &TOptionsFrm::RzBitBtnOkClick);
    // Cancel goes straight to reject, so neither validation nor any write to the settings takes
    // place.
    connect(RzBitBtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(RzBitBtnExplore, &QPushButton::clicked, this, &TOptionsFrm::RzBitBtnExploreClick);
    connect(RzCheckBoxUseProxy, &QCheckBox::clicked, this, &TOptionsFrm::RzCheckBoxUseProxyClick);
    connect(RzCheckBoxUseIEProxy, &QCheckBox::clicked, this, &TOptionsFrm::RzCheckBoxUseIEProxyClick);
    connect(RzButtonAddToGrp, &QPushButton::clicked, this, &TOptionsFrm::RzButtonAddToGrpClick);
    connect(RzButtonRemoveFromGrp, &QPushButton::clicked, this, &TOptionsFrm::RzButtonRemoveFromGrpClick);
    connect(RzButtonRuleUpgrade, &QPushButton::clicked, this, &TOptionsFrm::RzButtonRuleUpgradeClick);
    connect(RzButtonRuleDegrade, &QPushButton::clicked, this, &TOptionsFrm::RzButtonRuleDegradeClick);
    connect(RzBitBtnSelectPlayer, &QPushButton::clicked, this, &TOptionsFrm::RzBitBtnSelectPlayerClick);
    connect(RzCheckBoxPlay, &QCheckBox::clicked, this, &TOptionsFrm::RzCheckBoxPlayClick);
    connect(ckStoreBySinger, &QCheckBox::clicked, this, &TOptionsFrm::ckStoreBySingerClick);
}

// Lists are cleared before filling, so the dialog can be loaded repeatedly without duplicate
// entries.
void TOptionsFrm::SetValues(const TOptionsValues& AValues) {
    RzComboBoxDir->clear();
    for (const std::string& sFolder : AValues.Folders) RzComboBoxDir->addItem(FromGbk(sFolder));
    // Must follow the loop: adding the first item to an empty combo box selects it and overwrites
    // the edit text, which would hide the configured folder.
    RzComboBoxDir->setEditText(FromGbk(AValues.Folder));
    // Indexed by the rule number, so the order must match the 0, 1, 2 meaning of MusicFileNameRule
    // and the mapping in Values. A number outside that range leaves the current choice alone.
    QRadioButton* rules[] = {RzRadioButtonSingerMusic, RzRadioButtonMusicSinger, RzRadioButtonOnlyMusic};
    if (AValues.MusicFileNameRule >= 0 && AValues.MusicFileNameRule <= 2) rules[AValues.MusicFileNameRule]->setChecked(true);
    ckStoreBySinger->setChecked(AValues.StoreBySinger);
    // Title-only names are offered only with a folder per singer; ckStoreBySingerClick keeps the
    // same rule while the dialog is open.
    RzRadioButtonOnlyMusic->setEnabled(AValues.StoreBySinger);
    RzSpinnerCurrencyTask->setValue(AValues.MaxProcessMITasks);
    RzSpinnerFileDivid->setValue(AValues.SplitMaxBlockNum);
    RzSpinnerConnect->setValue(AValues.ConnectTimeOut);
    RzSpinnerRetry->setValue(AValues.RetryTimes);
    RzCheckBoxUseProxy->setChecked(AValues.UserProxy);
    RzCheckBoxUseIEProxy->setChecked(AValues.UserIEProxy);
    RzCheckBoxLastMode->setChecked(AValues.FinalMode);
    // With the custom proxy off, the four edits keep whatever they held, as AValues carries no
    // proxy texts in that case.
    if (RzCheckBoxUseProxy->isChecked()) {
        RzEditServerIP->setText(FromGbk(AValues.ProxyServerIP));
        RzEditPort->setText(FromGbk(AValues.ProxyPort));
        RzEditUserName->setText(FromGbk(AValues.ProxyUserName));
        RzEditPassword->setText(FromGbk(AValues.ProxyPassword));
    }
    RzListBoxSysRules->clear();
    for (const TMIRuleGUIDefine& rule : MIRuleGroup()) RzListBoxSysRules->addItem(FromGbk(rule.RuleName));
    RzListBoxRuleGrpDef->clear();
    for (const std::string& sRule : AValues.RuleNames) RzListBoxRuleGrpDef->addItem(FromGbk(sRule));
}

// Reads the controls as they are and checks nothing; the values have passed ValidateInput only if
// Execute returned true.
TOptionsValues TOptionsFrm::Values() const {
    TOptionsValues values;
    for (int i = 0; i < RzComboBoxDir->count(); ++i) values.Folders.push_back(Gbk(RzComboBoxDir->itemText(i)));
    values.Folder = Gbk(RzComboBoxDir->currentText());
    // Reverses the table in SetValues. With none of the buttons checked the result is 0.
    values.MusicFileNameRule = RzRadioButtonOnlyMusic->isChecked()     ? 2
                               : RzRadioButtonMusicSinger->isChecked() ? 1
                                                                       : 0;
    values.StoreBySinger = ckStoreBySinger->isChecked();
    values.MaxProcessMITasks = RzSpinnerCurrencyTask->value();
    values.SplitMaxBlockNum = RzSpinnerFileDivid->value();
    values.ConnectTimeOut = RzSpinnerConnect->value();
    values.RetryTimes = RzSpinnerRetry->value();
    values.UserProxy = RzCheckBoxUseProxy->isChecked();
    values.UserIEProxy = RzCheckBoxUseIEProxy->isChecked();
    // Address and port are trimmed, just as ValidateInput trims them before checking. User name
    // and password are taken literally, since spaces in them may count.
    values.ProxyServerIP = Gbk(RzEditServerIP->text().trimmed());
    values.ProxyPort = Gbk(RzEditPort->text().trimmed());
    values.ProxyUserName = Gbk(RzEditUserName->text());
    values.ProxyPassword = Gbk(RzEditPassword->text());
    values.FinalMode = RzCheckBoxLastMode->isChecked();
    // Top to bottom, which gives the rules highest priority first.
    for (int i = 0; i < RzListBoxRuleGrpDef->count(); ++i)
        values.RuleNames.push_back(Gbk(RzListBoxRuleGrpDef->item(i)->text()));
    return values;
}

// Blocks until the dialog closes. FormShow has to run first, as it sets the settings pointer that
// the OK handler writes through.
bool TOptionsFrm::Execute(TAppCfg& ACfg) {
    FormShow(ACfg);
    bool bOk = exec() == QDialog::Accepted;
    // The caller's settings are borrowed for this run only; clearing the pointer keeps a later OK
    // click from writing to an object that may be gone.
    m_pCfg = nullptr;
    return bOk;
}

void TOptionsFrm::FormShow(TAppCfg& ACfg) {
    m_pCfg = &ACfg;
    if (ACfg.AutoRunAllSuggest) {
        ckAutoRunFirstSuggest->setEnabled(false);
        ckAutoRunPauseSuggest->setEnabled(false);
        ckDownloadFailHint->setChecked(false);
    }
    // A disabled box still takes its stored value, so OK writes that value back unchanged.
    ckAutoRunFirstSuggest->setChecked(ACfg.AutoRunFirstSuggest);
    ckAutoRunPauseSuggest->setChecked(ACfg.AutoRunPauseSuggest);
    ckDeleteHint->setChecked(ACfg.DeleteHint);
    ckExitHint->setChecked(ACfg.ExitHint);
    ckReDownloadHint->setChecked(ACfg.ReDownloadHint);
    ckDownloadFailHint->setChecked(ACfg.DownloadFailHint);

    // The list is kept after filling the combo box because RzBitBtnOkClick needs the same entries
    // to turn a chosen name back into its path.
    KnownPlayers = FindOutsidePlayers(PlayerFolders, PlayerSearchPath);
    RzComboBoxPlayer->clear();
    for (const TOutsidePlayer& player : KnownPlayers) RzComboBoxPlayer->addItem(FromGbk(player.Name));
    RzCheckBoxPlay->setChecked(ACfg.UseOtherPlayer);
    // Set here because the setChecked above does not run RzCheckBoxPlayClick.
    RzComboBoxPlayer->setEnabled(ACfg.UseOtherPlayer);
    RzBitBtnSelectPlayer->setEnabled(ACfg.UseOtherPlayer);
    if (ACfg.UseOtherPlayer) {
        // Shows the player's name when the stored path belongs to a found player, otherwise the
        // path itself, so a player chosen by hand stays visible.
        std::string sShown = ACfg.OtherPlayerPath;
        for (const TOutsidePlayer& player : KnownPlayers)
            if (player.Path == ACfg.OtherPlayerPath) {
                sShown = player.Name;
                break;
            }
        RzComboBoxPlayer->setEditText(FromGbk(sShown));
    } else {
        // Filling the list has already put the first player's name in the edit; without this line
        // it would look chosen although no outside player is in use.
        RzComboBoxPlayer->setEditText(QString());
    }
}

// Always returns false, so ValidateInput can show the message and fail in one return statement.
// AText is UTF-8 and is converted because the prompter takes GBK; AFocus may be null.
bool TOptionsFrm::Refuse(const char* AText, QWidget* AFocus) {
    setEnabled(false);
    m_Prompter.MessageBox(kitholm::Utf8ToGbk(AText), kitholm::Utf8ToGbk("友情提示"), MB_OK | MB_ICONINFORMATION);
    // Has to come before setFocus, because a disabled widget can't take the focus.
    setEnabled(true);
    if (AFocus != nullptr) AFocus->setFocus();
    return false;
}

// Stops at the first failing check, so the user gets one message at a time. It changes no
// settings, and the proxy and player fields are checked only while their boxes are on.
bool TOptionsFrm::ValidateInput() {
    if (RzComboBoxDir->currentText().trimmed().isEmpty())
        return Refuse("音乐库存储目录不能为空，请指定一个目录!", RzComboBoxDir);
    if (RzCheckBoxUseProxy->isChecked()) {
        if (RzEditServerIP->text().trimmed().isEmpty()) return Refuse("代理服务器的IP地址不可为空", RzEditServerIP);
        // toInt clears the flag for empty or non-numeric text, so "80a" is refused, while " 8080 "
        // passes after trimming.
        bool bNumber = false;
        int nPort = RzEditPort->text().trimmed().toInt(&bNumber);
        // A port outside 1 to 65535 names no port at all.
        if (!bNumber || nPort < 1 || nPort > 65535)
            return Refuse("代理服务器的端口地址必须为小于65535的整数", RzEditPort);
    }
    if (RzCheckBoxPlay->isChecked() && RzComboBoxPlayer->currentText().isEmpty())
        return Refuse("请选择外部播放器!", nullptr);
    return true;
}

// A refused input returns before anything is written, so the settings are never half updated and
// the dialog stays open.
void TOptionsFrm::RzBitBtnOkClick() {
    if (!ValidateInput()) return;
    // The pointer is null outside Execute; the click then still validates and accepts but writes
    // no settings.
    if (m_pCfg != nullptr) {
        TAppCfg& cfg = *m_pCfg;
        cfg.AutoRunFirstSuggest = ckAutoRunFirstSuggest->isChecked();
        cfg.AutoRunPauseSuggest = ckAutoRunPauseSuggest->isChecked();
        cfg.DeleteHint = ckDeleteHint->isChecked();
        cfg.ExitHint = ckExitHint->isChecked();
        cfg.ReDownloadHint = ckReDownloadHint->isChecked();
        cfg.DownloadFailHint = ckDownloadFailHint->isChecked();
        cfg.UseOtherPlayer = RzCheckBoxPlay->isChecked();
        // Text equal to a found player's name is replaced by that player's path, the first match
        // winning. Anything else is stored as typed, which is how a browsed path gets through.
        std::string sPlayer = Gbk(RzComboBoxPlayer->currentText());
        for (const TOutsidePlayer& player : KnownPlayers)
            if (player.Name == sPlayer) {
                sPlayer = player.Path;
                break;
            }
        cfg.OtherPlayerPath = sPlayer;
    }
    // Comes after the writes, so the settings are already updated when exec returns in Execute.
    accept();
}

// The chosen folder goes into the edit text only, so it reaches the caller as Folder and is not
// added to Folders.
void TOptionsFrm::RzBitBtnExploreClick() {
    std::string sFolder = Gbk(RzComboBoxDir->currentText());
    if (BrowseForFolder(kitholm::Utf8ToGbk("选择Quaverly乐库存储目录"), std::string(), sFolder))
        RzComboBoxDir->setEditText(FromGbk(sFolder));
    // Brings the dialog back to the front after the folder browser, whether or not a folder was
    // chosen.
    raise();
    activateWindow();
}

// Turning one proxy source on turns the other off, but both may be off. The proxy edits keep their
// text, so switching back loses nothing.
void TOptionsFrm::RzCheckBoxUseProxyClick() {
    if (RzCheckBoxUseProxy->isChecked()) RzCheckBoxUseIEProxy->setChecked(false);
}

void TOptionsFrm::RzCheckBoxUseIEProxyClick() {
    if (RzCheckBoxUseIEProxy->isChecked()) RzCheckBoxUseProxy->setChecked(false);
}

void TOptionsFrm::RzButtonAddToGrpClick() {
    QListWidgetItem* pRule = RzListBoxSysRules->currentItem();
    // A list can have a current item that is not selected; requiring both means the button acts
    // only on a row the user sees highlighted.
    if (pRule == nullptr || !pRule->isSelected()) return;
    // Tested before the duplicate check, so with ten rules in the group even one already there
    // brings up the message.
    if (RzListBoxRuleGrpDef->count() >= kMaxGroupRules) {
        m_Prompter.MessageBox(kitholm::Utf8ToGbk("您要定义的优选规则条数超出系统预定义的范围，请先在优选规则组中删除一条记录后再添加新的规则"),
                              kitholm::Utf8ToGbk("提示"), MB_OK);
        return;
    }
    // A rule may stand in the group only once; adding it again is silently ignored.
    if (!RzListBoxRuleGrpDef->findItems(pRule->text(), Qt::MatchExactly).isEmpty()) return;
    RzListBoxRuleGrpDef->addItem(pRule->text());
}

void TOptionsFrm::RzButtonRemoveFromGrpClick() {
    QListWidgetItem* pRule = RzListBoxRuleGrpDef->currentItem();
    // takeItem removes the row and gives up ownership of the item, so it has to be deleted here.
    if (pRule != nullptr && pRule->isSelected()) delete RzListBoxRuleGrpDef->takeItem(RzListBoxRuleGrpDef->row(pRule));
}

// ADelta is -1 for up and 1 for down. Moving the first row up or the last row down does nothing.
void TOptionsFrm::MoveGroupRule(int ADelta) {
    QListWidgetItem* pRule = RzListBoxRuleGrpDef->currentItem();
    if (pRule == nullptr || !pRule->isSelected()) return;
    int nRow = RzListBoxRuleGrpDef->row(pRule);
    int nTo = nRow + ADelta;
    if (nTo < 0 || nTo >= RzListBoxRuleGrpDef->count()) return;
    // The item is taken out before it is inserted, so nTo is its final row in both directions. In
    // A, B, C, moving B down takes row 1, leaving A, C, and inserting at 2 gives A, C, B.
    RzListBoxRuleGrpDef->insertItem(nTo, RzListBoxRuleGrpDef->takeItem(nRow));
    // Selects the moved rule again, so repeated clicks keep moving the same one.
    RzListBoxRuleGrpDef->setCurrentRow(nTo);
}

void TOptionsFrm::RzButtonRuleUpgradeClick() {
    MoveGroupRule(-1);
}

void TOptionsFrm::RzButtonRuleDegradeClick() {
    MoveGroupRule(1);
}

void TOptionsFrm::RzBitBtnSelectPlayerClick() {
    QString sFile = QFileDialog::getOpenFileName(this, QStringLiteral("选择外部播放器"), QStringLiteral("/usr/bin"),
                                                 QStringLiteral("Player (*)"));
    // An empty result means the file dialog was cancelled; the earlier entry is then kept.
    if (!sFile.isEmpty()) RzComboBoxPlayer->setEditText(sFile);
}

// Only switches the controls; the player text stays, so turning the box off and on again loses no
// choice.
void TOptionsFrm::RzCheckBoxPlayClick() {
    bool bOn = RzCheckBoxPlay->isChecked();
    RzComboBoxPlayer->setEnabled(bOn);
    RzBitBtnSelectPlayer->setEnabled(bOn);
}

void TOptionsFrm::ckStoreBySingerClick() {
    if (ckStoreBySinger->isChecked()) {
        RzRadioButtonOnlyMusic->setEnabled(true);
        return;
    }
    RzRadioButtonOnlyMusic->setEnabled(false);
    // Disabling a radio button does not uncheck it, so a title-only choice has to be replaced
    // explicitly below. Any other format already contains the singer and stays.
    if (!RzRadioButtonOnlyMusic->isChecked()) return;
    m_Prompter.MessageBox(kitholm::Utf8ToGbk("为了防止在一个目录下出现同名歌曲，需要指定文件名格式同时包含歌手名和歌曲名"),
                          kitholm::Utf8ToGbk("提示"), MB_OK);
    // Moves to rule 1, title with singer, once the user has closed the message.
    RzRadioButtonMusicSinger->setChecked(true);
}
