#pragma once
// The options dialog ("选项配置框"): library folder and file naming, download
// limits, proxy, preferred-file rule group, prompts and outside player. The
// application manager fills it and applies what the user confirmed
// (TAppManager::ShowOptions); the prompts and the player are written into the
// settings by the OK button itself. User-interface thread only.

#include <QDialog>
#include <string>
#include <vector>

#include "quaverly/shell/OutsidePlayers.h"
#include "quaverly/shell/TOptionsDialogIntf.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;
class TPrompter;

class TOptionsFrm : public QDialog, public TOptionsDialogIntf {
    Q_OBJECT
public:
    TOptionsFrm(TPrompter& APrompter, QWidget* AParent = nullptr);

    // TOptionsDialogIntf
    void SetValues(const TOptionsValues& AValues) override;
    bool Execute(TAppCfg& ACfg) override;
    TOptionsValues Values() const override;

    // Fills the prompt and player controls from the settings (before showing).
    void FormShow(TAppCfg& ACfg);
    // Validates and writes the prompts and the player; accepts on success.
    void RzBitBtnOkClick();
    bool ValidateInput();
    void RzBitBtnExploreClick();
    void RzCheckBoxUseProxyClick();
    void RzCheckBoxUseIEProxyClick();
    void RzButtonAddToGrpClick();
    void RzButtonRemoveFromGrpClick();
    void RzButtonRuleUpgradeClick();
    void RzButtonRuleDegradeClick();
    void RzBitBtnSelectPlayerClick();
    void RzCheckBoxPlayClick();
    void ckStoreBySingerClick();

    // Where outside players are looked for (desktop entries' folders) and the
    // program search path; replaceable for tests.
    std::vector<std::string> PlayerFolders;
    std::string PlayerSearchPath;
    // The players found when the dialog was shown.
    std::vector<TOutsidePlayer> KnownPlayers;

    QTabWidget* RzPageControlOption;
    QComboBox* RzComboBoxDir;
    QPushButton* RzBitBtnExplore;
    QRadioButton* RzRadioButtonOnlyMusic;
    QRadioButton* RzRadioButtonMusicSinger;
    QRadioButton* RzRadioButtonSingerMusic;
    QCheckBox* ckStoreBySinger;
    QSpinBox* RzSpinnerCurrencyTask;
    QSpinBox* RzSpinnerFileDivid;
    QSpinBox* RzSpinnerConnect;
    QSpinBox* RzSpinnerRetry;
    QCheckBox* RzCheckBoxLastMode;
    QCheckBox* RzCheckBoxUseProxy;
    QCheckBox* RzCheckBoxUseIEProxy;
    QLineEdit* RzEditServerIP;
    QLineEdit* RzEditPort;
    QLineEdit* RzEditUserName;
    QLineEdit* RzEditPassword;
    QListWidget* RzListBoxSysRules;
    QListWidget* RzListBoxRuleGrpDef;
    QPushButton* RzButtonAddToGrp;
    QPushButton* RzButtonRemoveFromGrp;
    QPushButton* RzButtonRuleUpgrade;
    QPushButton* RzButtonRuleDegrade;
    QCheckBox* ckAutoRunFirstSuggest;
    QCheckBox* ckAutoRunPauseSuggest;
    QCheckBox* ckDeleteHint;
    QCheckBox* ckExitHint;
    QCheckBox* ckReDownloadHint;
    QCheckBox* ckDownloadFailHint;
    QCheckBox* RzCheckBoxPlay;
    QComboBox* RzComboBoxPlayer;
    QPushButton* RzBitBtnSelectPlayer;
    QPushButton* RzBitBtnOk;
    QPushButton* RzBitBtnCancel;

private:
    // The dialog's pages and buttons, built in this order by the constructor.
    void BuildGeneralPage();
    QGroupBox* BuildStoreGroup(QWidget* AGeneral);
    QGroupBox* BuildLimitsGroup(QWidget* AGeneral);
    QGroupBox* BuildProxyGroup(QWidget* AGeneral);
    void BuildRulesPage();
    void BuildPromptsPage();
    void BuildPlayerPage();
    void BuildButtons(QVBoxLayout* AMain);
    void ConnectHandlers();
    bool Refuse(const char* AText, QWidget* AFocus);
    void MoveGroupRule(int ADelta);

    TPrompter& m_Prompter;
    TAppCfg* m_pCfg = nullptr;
};
