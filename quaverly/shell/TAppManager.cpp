/*
 * Builds, runs and takes down the parts of the application in four stages. Initialize binds the
 * engine libraries, reads the settings and creates the managers; Start starts the engines and
 * loads the data; Stop ends activity in a fixed order; Finalize frees the parts and writes the
 * settings back. Many parts hold plain pointers to one another, so creation and release order
 * matters, and links are cleared before their target goes. Flags and null checks record how far
 * start-up came, so Stop, Finalize and the destructor can follow a failed start. The classes up
 * front are observers and posted messages that carry events back to the manager.
 */
#include "quaverly/shell/TAppManager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <unordered_map>

#include "quaverly/category/TCategoryManager.h"
#include "quaverly/category/TDownloadOperateInterface.h"
#include "quaverly/category/TDownloadingTaskAgent.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TAsyncMsgProcessThread.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/krs/TKRSBinding.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/removable/USBDrives.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/siteclient/TGUISGProcessThread.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TKeyWordDict.h"
#include "quaverly/navigation/TPYFastSearchManager.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/platform/HeapPages.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/svrfile/TServerFileDownloadManager.h"
#include "quaverly/svrfile/TSvrFileDownloadItem.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;

// The first message of a started program: the first device scan and, once,
// the what's-new window.
class TAppManagerAsyncMsg : public TAsyncMsg {
public:
    explicit TAppManagerAsyncMsg(TAppManager& AOwner, TAppMainForm* AForm) : m_Owner(AOwner), m_pForm(AForm) {}
    // Start posts this message as its last step, after the state has become running. The settings
    // are fetched here and checked for null instead of being stored with the message. ShowWhatsNew
    // is cleared even when there is no window to show the text.
    void Process() override {
        if (m_pForm != nullptr) m_pForm->HideNavigateDriveColumn();
        // Passes no completion handler, so this first scan has nothing to report to the user,
        // whatever it finds.
        if (m_Owner.RSManager() != nullptr)
            m_Owner.RSManager()->NotifyDeviceChangedAsync(false, nullptr);
        TAppCfg* pCfg = m_Owner.AppCfg();
        if (pCfg == nullptr || !pCfg->ShowWhatsNew) return;
        if (m_pForm != nullptr) m_pForm->ShowWhatsNewWindow(m_Owner.ProgramFolder() + "whatsnew.txt");
        pCfg->ShowWhatsNew = false;
    }

private:
    TAppManager& m_Owner;
    TAppMainForm* m_pForm;
};

// Carries one removable-storage notification to the message queue. It keeps its own copy of the
// handler, so assigning another one to the manager after posting does not change what this message
// calls.
class TAppRSNotifyAsyncMsg : public TAsyncMsg {
public:
    TAppRSNotifyAsyncMsg(std::function<void(bool)> ANotify, bool ATellUser)
        : m_Notify(std::move(ANotify)), m_bTellUser(ATellUser) {}
    void Process() override {
        if (m_Notify) m_Notify(m_bTellUser);
    }

private:
    std::function<void(bool)> m_Notify;
    bool m_bTellUser;
};

// The configuration's music settings, as the metadata store asks for them.
class TAppCfgMusicSettings : public TMIMusicSettings {
public:
    // Keeps a reference, not a copy, so changed settings are seen at the next question. The
    // TAppCfg must therefore stay alive as long as the metadata store may ask; Finalize frees the
    // store first and the settings near its end.
    explicit TAppCfgMusicSettings(const TAppCfg& ACfg) : m_Cfg(ACfg) {}
    std::string GetAttachedFilePath(int32_t ADigit) const override {
        // With ten folders the digits 0 to 9 are valid; -1 or 10 gives an empty path instead of
        // reading outside the array.
        if (ADigit < 0 || ADigit >= TAppCfg::kAttachedFolderCount) return std::string();
        return m_Cfg.SysMIAttachedFilePath[static_cast<size_t>(ADigit)];
    }
    int32_t GetMusicFileNameRule() const override { return m_Cfg.MusicFileNameRule; }
    int32_t GetMusicStoreDirRule() const override { return m_Cfg.MusicStoreDirRule; }

private:
    const TAppCfg& m_Cfg;
};

// The application's observer of the metadata store: songs into the pinyin
// index, destroyed song files out of the play list, load progress onto the
// splash.
class TAppManagerMIMangerContext : public TMetaInfoManagerContext {
public:
    TAppManagerMIMangerContext(TMetaInfoManager* AStore, TAppManager& AOwner)
        : TMetaInfoManagerContext(AStore), m_Owner(AOwner) {}
    // Called for each item the store registers, which during OpenMetaInfoStore means the whole
    // load. Start sets the running state only at its end, so until then pending messages are
    // processed here, between items.
    void AfterMetaInfoRegister(TMetaInfo* AItem) override {
        std::string sName;
        if (IsNamedSong(AItem, sName)) AddToIndex(AItem, std::move(sName));
        LookAtHeap();
        // Start-up is still loading: keep the splash responsive.
        if (m_Owner.State() != TAppManager::kStateRunning && m_Owner.ProcessPendingMessages)
            m_Owner.ProcessPendingMessages();
    }
    void OnDestroyMIInstance(TMetaInfo* AItem) override { RemoveFromIndex(AItem); }
    void AfterMetaInfoUpdated(TMetaInfo* AItem) override {
        std::string sName;
        const bool bNamed = IsNamedSong(AItem, sName);
        auto it = m_Indexed.find(AItem);
        // Nothing to do when an unindexed item still has no name, or an indexed one keeps its
        // name. Otherwise the old entry goes and a new one is added if there is a name: "A"
        // renamed to "B" is removed as "A" and added as "B", while a name that became empty is
        // only removed.
        if (it == m_Indexed.end() ? !bNamed : bNamed && it->second == sName) return;
        RemoveFromIndex(AItem);
        if (bNamed) AddToIndex(AItem, std::move(sName));
    }
    void OnDestroyAttachedFile(TMetaInfo* AItem, TMIAttachedFile* AFile) override {
        m_Owner.OnPlayerFileDestroyed(AItem, AFile);
    }
    void OnLoadProgress(TMetaInfoDefine* /*ADefine*/, int32_t ACount, uint16_t APercent) override {
        LookAtHeap();
        // Progress is passed on from a count of 100 upward; at 99 the handler is not called, so a
        // short listing does not move the display.
        if (ACount >= 100 && m_Owner.OnMetaInfoLoadProgress) m_Owner.OnMetaInfoLoadProgress(APercent);
    }

private:
    // The index is told the name a song was added with when it goes, as it
    // asks: a server's answer may have renamed the song since.
    void AddToIndex(TMetaInfo* AItem, std::string AName) {
        // Without an index the item is not recorded in m_Indexed either, which keeps the map equal
        // to what the index was really given.
        TPYFastSearchManager* pIndex = m_Owner.PYFastSearchManager();
        if (pIndex == nullptr) return;
        pIndex->AddSearchItem(AName, kPYLibrarySong, AItem);
        // The name is moved only after the index has been called with it; moving it earlier would
        // hand the index an unspecified string.
        m_Indexed[AItem] = std::move(AName);
    }
    void RemoveFromIndex(TMetaInfo* AItem) {
        auto it = m_Indexed.find(AItem);
        if (it == m_Indexed.end()) return;
        // The map entry is erased even when the index no longer exists, because the item's address
        // may soon be invalid or used again for another item.
        if (TPYFastSearchManager* pIndex = m_Owner.PYFastSearchManager())
            pIndex->RemoveSearchItem(it->second, kPYLibrarySong, AItem);
        m_Indexed.erase(it);
    }
    static bool IsNamedSong(TMetaInfo* AItem, std::string& AName) {
        // Items of another definition return before AName is written. A music item without a song
        // name leaves AName empty and counts as unnamed, so it stays out of the index.
        if (AItem == nullptr || AItem->Define == nullptr || AItem->Define->DefineID != "MI_Music") return false;
        AName = AItem->GetPropValue("SongName");
        return !AName.empty();
    }
    // Every 256 songs registered or 20-key steps of the listing before: the
    // heap stays ahead of the load without a look at every song.
    void LookAtHeap() {
        // The counter is raised before the test, so the first advice comes at the 256th call, not
        // the first, and the next at the 512th. Registrations and progress calls share the
        // counter. Its wrap at 32 bits keeps the rhythm, since 256 divides that range.
        if (++m_nHeapLook % 256 == 0) AdviseHeapGrowth();
    }
    TAppManager& m_Owner;
    uint32_t m_nHeapLook = 0;
    // Each indexed song and the name it was added with.
    std::unordered_map<TMetaInfo*, std::string> m_Indexed;
};

// Shows the program upgrade's download progress in the status bar's second
// panel, and gives the panel its text back when the download stops.
class TUpgradeSUBDGTaskContext : public TDGTaskSubscriberContext {
public:
    TUpgradeSUBDGTaskContext(TGUIDGTaskManager* AManager, TAppMainForm* AForm)
        : TDGTaskSubscriberContext(AManager), m_pForm(AForm) {}
    // Saves the text of panel 1, counted from 0, before the first progress text overwrites it;
    // OnDGTaskStopped puts this copy back.
    void OnDGTaskStarted() override {
        if (m_pForm != nullptr) m_pForm->GetStatusPanelText(1, m_sReplaced);
    }
    void OnDGFileExists(const std::string& /*AFileName*/) override {}
    void OnDGTaskStopped() override {
        std::string sNow;
        // The text read here is not used; the call only tells whether the panel can be reached
        // before the saved text is written to it.
        if (m_pForm != nullptr && m_pForm->GetStatusPanelText(1, sNow)) m_pForm->SetStatusPanelText(1, m_sReplaced);
    }
    void OnDGTaskProgress() override {
        std::string sNow;
        TGUIDGTask* pTask = GetDGTask();
        // Without a window, a current task or a readable panel the step is skipped. At 42 percent
        // the text ends in "%42", with the sign before the number.
        if (m_pForm == nullptr || pTask == nullptr || !m_pForm->GetStatusPanelText(1, sNow)) return;
        m_pForm->SetStatusPanelText(1, Gbk("正在下载升级程序,已完成%") +
                                           std::to_string(pTask->TaskInfo().stProgressInfo.uiPercentDone));
    }
    void OnDGFileInfoReady() override {}
    bool CanStopDGTask() override { return true; }

private:
    TAppMainForm* m_pForm;
    std::string m_sReplaced;
};

}  // namespace

// The main form may be null, and the code below then runs without a window; that is why uses of it
// are guarded. Nothing is loaded or started here, that is left to Initialize and Start.
TAppManager::TAppManager(int32_t AChannel, std::string AFileFilter, std::string AProgramFolder,
                         TPrompter& APrompter, TSyncDispatcher& ADispatcher, TAppMainForm* AMainForm)
    : m_nChannel(AChannel),
      m_sFileFilter(std::move(AFileFilter)),
      m_sProgramFolder(std::move(AProgramFolder)),
      m_Prompter(APrompter),
      m_Dispatcher(ADispatcher),
      m_pMainForm(AMainForm) {
    // Paths are built by plain joining, so the folder must end in a slash: "/a/b" becomes "/a/b/".
    // An empty folder stays empty, which makes the joined paths relative instead of pointing at
    // the root.
    if (!m_sProgramFolder.empty() && m_sProgramFolder.back() != '/') m_sProgramFolder += '/';
    // A replaceable source of the time in whole seconds; OnUSBArrival measures the gap between
    // arrivals with it.
    Clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
    const int nVersion = 211;
    char buf[32];
    // 211 gives 211 / 100 = 2, (211 - 200) / 10 = 1 and 211 % 10 = 1, so the text is "2.1.1". The
    // middle term subtracts a fixed 200, so the formula fits numbers from 200 to 299; another
    // major number needs that term changed too.
    std::snprintf(buf, sizeof buf, "%d.%d.%d", nVersion / 100, (nVersion - 200) / 10, nVersion % 10);
    m_sVersionText = buf;
    m_sWindowTitle = "Quaverly" + m_sVersionText;
    // Done last, so the form receives the manager with its fields and title already set.
    if (m_pMainForm != nullptr) m_pMainForm->AttachManager(this);
}

// Releases what Finalize may not have released, and passes over pointers that are already null. It
// neither stops the engine services nor writes the settings; those steps belong to Stop and
// Finalize. The form is detached first so that it no longer holds a manager that is being taken
// apart.
TAppManager::~TAppManager() {
    if (m_pMainForm != nullptr) m_pMainForm->AttachManager(nullptr);
    // Threads must not outlive what they point at, even after a failed start.
    m_pSGProcessThread.reset();
    m_pSvrFileManager.reset();
    if (m_pAsyncMsgThread) m_pAsyncMsgThread->Stop();
    // The site-task manager keeps a plain pointer to the browser manager, so that pointer is
    // cleared before the browser manager is destroyed.
    if (m_pGUISGTaskManager) m_pGUISGTaskManager->SetBrowserManager(nullptr);
    m_pBrowserManager.reset();
    // Same rule for the upgrade context: the download task manager must let go of it before the
    // context is freed.
    if (m_pMITaskManager && m_pMITaskManager->DGTaskManager()) m_pMITaskManager->DGTaskManager()->SetUpgradeContext(nullptr);
    m_pUpgradeContext.reset();
    m_pMITaskManager.reset();
    m_pMIManagerContext.reset();
    m_pMetaInfoManager.reset();
    m_nState = kStateCreated;
}

std::unique_ptr<TAppCfg> TAppManager::CreateAppCfg() {
    return std::make_unique<TAppCfg>(m_nChannel, m_sProgramFolder, &m_Prompter, SerialSource);
}

// The default for a form without a navigation view. OpenNavigation answers the null by making a
// plain TBrowserManagerContext.
std::unique_ptr<TBrowserManagerContext> TAppMainForm::CreateNavigateView(TAppManager& /*AManager*/) {
    return nullptr;
}

// Logs the failure and then shows the box. A null AText means the user has already been told, so
// only the log line is written. It does not throw or change the state; the caller decides how to
// leave.
void TAppManager::Fail(const char* AText, const char* ALogLine) {
    WriteLog(kError, ALogLine);
    if (AText != nullptr) m_Prompter.MessageBox(Gbk(AText), Gbk("系统"), MB_OK);
}

// Returns 0 on success and -1 on failure. After a failure the parts already made stay in place, to
// be released by Finalize or the destructor, and the state is not advanced. The creation steps
// depend on one another: the task manager takes the message thread and the host made before it,
// and the browser manager takes the store and the task manager.
int32_t TAppManager::Initialize() {
    // Tells a start that was broken off on request from one that failed, since both return -1.
    m_bStartStopped = false;
    // Must come before the first log line, because the log is written through the Fetchery library
    // that is bound here.
    if (!BindEngines()) return -1;
    WriteLog(kInfo, "(GUI) AppManager Come into initialize in <TAppManager.Initialize>!");
    WriteLog(kInfo, "(GUI) Register app message process handler <TAppManager.Initialize>!");
    if (!ReadConfiguration() || !InitializeEngines()) return -1;
    CreateSiteTaskManager();
    CreateMetaInfoStore();
    CreateMITaskManager();
    CreateBrowserManager();
    OpenAdModule();
    // The chain stops at the first false, so a later step can rely on the earlier ones having
    // succeeded.
    if (!CreatePlayerAndSearch() || !CreateLibrary() || !CreateRemovableStorage() ||
        !InitializeMainForm())
        return -1;
    m_nState = kStateInitialized;
    WriteLog(kInfo, "(GUI) AppManager Initialize Success in <TAppManager.Initialize>!");
    return 0;
}

bool TAppManager::BindEngines() {
    // The binding is kept through Finalize, so a second Initialize uses the loaded libraries
    // again.
    if (m_bEnginesBound) return true;
    std::string sError;
    if (!LoadEngineLibraries(LibraryFolder, m_Engines, sError)) {
        // The box is shown directly rather than through Fail, because Fail logs first and the log
        // has no binding until the libraries are loaded.
        m_Prompter.MessageBox(sError, Gbk("系统"), MB_OK | MB_ICONERROR);
        return false;
    }
    m_bEnginesBound = true;
    SetLogBinding(&m_Engines.Fetchery);
    return true;
}

bool TAppManager::ReadConfiguration() {
    m_pAppCfg = CreateAppCfg();
    const char* const kLogLine = "(GUI) Exception raise for AppManager.cfg file not exist<TAppManager.Initialize>!";
    try {
        // The write error is caught before the general one because it also derives from
        // std::exception; in the other order its own text would never be shown. After a failure
        // m_pAppCfg stays set, and Finalize may still call WriteToSysFile, which refuses settings
        // that were never read from the file.
        m_pAppCfg->ReadFromSysFile();
    } catch (const EAppCfgWriteError&) {
        // Read, but it cannot be kept: the box says so, not that it is missing.
        Fail("写入配置文件失败！", kLogLine);
        return false;
    } catch (const std::exception&) {
        Fail("读取配置文件失败！", kLogLine);
        return false;
    }
    return true;
}

bool TAppManager::InitializeEngines() {
    // Siftery keeps its "sgdata" under the working directory and reads its
    // rule-upgrade host from the environment when its service starts; no
    // engine thread runs yet.
    if (::chdir(kitholm::NativePath(m_sProgramFolder).c_str()) != 0)
        WriteLog(kError, "(GUI) AppManager cannot make the program folder the working directory <TAppManager.Initialize>!");
    // An empty host removes the variable, so a value inherited from the environment the program
    // was started in does not reach Siftery.
    if (m_pAppCfg->DownloadHost.empty())
        ::unsetenv("SIFTERY_UPDATE_HOST");
    else
        ::setenv("SIFTERY_UPDATE_HOST", m_pAppCfg->DownloadHost.c_str(), 1);

    // Each flag is set right after its engine's initialization, so ReleaseEngines cleans up
    // exactly the engines that got this far, even when the record check below fails.
    m_Engines.Fetchery.GuiInitService();
    m_bFetcheryInitialized = true;
    m_pKRSBinding = std::make_unique<TKRSBinding>(m_Engines.Fetchery);
    m_Engines.Siftery.GuiInitService();
    m_bSifteryInitialized = true;

    // The check runs before a record is passed to either engine's start call; a different layout
    // on the two sides would make the engine read the wrong bytes.
    if (!VerifyAllStructInfo()) {
        Fail("校验引擎接口信息失败！", "(GUI) VerifyAllStructInfo in Engine Failed in <TAppManager.Initialize>!");
        return false;
    }
    WriteLog(kInfo, "(GUI) VerifyAllStructInfo in Engine Success! in <TAppManager.Initialize>");
    return true;
}

// Creates the message thread and the site-task manager without starting them. The thread starts in
// OpenMITaskManager and the site tasks in StartSiteTasks.
void TAppManager::CreateSiteTaskManager() {
    m_pAsyncMsgThread = std::make_unique<TAsyncMsgProcessThread>(m_Dispatcher);
    WriteLog(kInfo, "(GUI) AppManager Create AsyncMsgProcessThread Success in <TAppManager.Initialize>!");

    m_pGUISGTaskManager = std::make_unique<TGUISGTaskManager>(m_Engines.Siftery, m_Prompter, m_pAppCfg->SysParserPath,
                                                              m_sFileFilter, 0);
    m_pGUISGTaskManager->OnSiteCfgFileUpgraded = [this] { OnSGSiteCfgFileUpgraded(); };
    m_pGUISGTaskManager->OnRegexExceptionAlarm = [] {};
    // Reads the rules at each call, so a change in the settings is seen without telling the
    // site-task manager.
    m_pGUISGTaskManager->PreferredRules = [this] { return m_pAppCfg->MIMusicRules; };
    m_pGUISGTaskManager->SetKRSBinding(m_pKRSBinding.get());
}

void TAppManager::CreateMetaInfoStore() {
    // The host exists before the task manager because the store needs it at construction. Its
    // Manager is filled in at the end of CreateMITaskManager.
    m_pMIHost = std::make_unique<TMITaskMetaInfoHost>(m_Engines.Siftery.CalculateSHA);
    m_pMIHost->Binding = m_pKRSBinding.get();
    m_pMusicSettings = std::make_unique<TAppCfgMusicSettings>(*m_pAppCfg);
    m_pMetaInfoManager =
        std::make_unique<TMetaInfoManager>(m_pAppCfg->SysMetaInfoPath, m_pMIHost.get(), m_pMusicSettings.get());
    WriteLog(kInfo, "(GUI) AppManager Create MetaInfoManager Success in <TAppManager.Initialize>!");
}

void TAppManager::CreateMITaskManager() {
    // Takes the installation identifier out of the Fetchery record: at most 16 bytes from offset
    // 624. The length is bounded because an identifier that fills the field has no ending zero;
    // "ABC" followed by a zero gives three characters.
    const uint8_t* pId = m_pAppCfg->FetcheryCfg.data() + 624;
    std::string sClientID(reinterpret_cast<const char*>(pId),
                          ::strnlen(reinterpret_cast<const char*>(pId), 16));
    TMITaskManagerEnv env;
    env.DG.Lib = &m_Engines.Fetchery;
    env.DG.Prompter = &m_Prompter;
    env.DG.ProgramFolder = m_sProgramFolder;
    // The password is read through this pointer when it is asked for, so a later change is seen.
    // In return the settings must outlive the task manager, which the order in Finalize provides.
    TAppCfg* pCfg = m_pAppCfg.get();
    env.DG.ProxyPassword = [pCfg] { return pCfg->MITaskDownloadCfg.ProxyConfig.ProxyPassword; };
    env.DG.UpgradePublicKey = m_pAppCfg->UpgradePublicKey;
    TAppMainForm* pForm = m_pMainForm;
    env.DG.Terminate = [pForm] {
        if (pForm != nullptr) pForm->TerminateApplication();
    };
    env.Dispatcher = &m_Dispatcher;
    TKRSBinding* pBinding = m_pKRSBinding.get();
    env.KRSDispatch = [pBinding](stEventOutputInfo_t& AEvent) {
        pBinding->OnProcessKRSGUIEvent(AEvent);
    };
    auto* pSHA = m_Engines.Siftery.CalculateSHA;
    // Reports success only when the engine exports the function and it returns 0; a missing export
    // counts as failure instead of being called.
    env.CalculateSHA = [pSHA](const std::string& AText, TMIKey& ACode) {
        return pSHA != nullptr &&
               pSHA(AText.data(), static_cast<uint32_t>(AText.size()), ACode.data()) == 0;
    };
    m_pMITaskManager = std::make_unique<TMITaskManager>(
        sClientID, m_pAppCfg->AutoRunAllSuggest ? 10000 : 256, m_pAsyncMsgThread.get(),
        m_pAppCfg->MaxProcessMITasks, m_sProgramFolder, std::move(env));
    m_pMITaskManager->IgnoreKRSCheckHealth = m_pAppCfg->IgnoreKRSCheckHealth;
    m_pMITaskManager->DownloadCfg = m_pAppCfg->MITaskDownloadCfg;
    uint32_t nKRSTimeOut = 0;
    // Copied byte by byte because the record is a plain byte array, which need not be aligned for
    // a 32-bit number.
    std::memcpy(&nKRSTimeOut,
                m_pAppCfg->FetcheryCfg.data() +
                    offsetof(stServiceProviderCfg_t, KRSServerTalkCfg.ServerTimeout),
                sizeof nKRSTimeOut);
    // Keeps the wait between one second and one day: 0 becomes 1, 30 stays 30 and 100000 becomes
    // 86400. The value is unsigned, so a stored -1 is read as a huge number and also ends at
    // 86400.
    m_pMITaskManager->StopQueryWait =
        std::chrono::seconds(std::clamp<uint32_t>(nKRSTimeOut, 1, 24 * 3600));
    // Completes the circle of store, host and task manager. ReleaseTasksAndStore clears this
    // pointer again when the task manager goes.
    m_pMIHost->Manager = m_pMITaskManager.get();
    WriteLog(kInfo, "(GUI) AppManager Create MetaInfoTaskManager Success in <TAppManager.Initialize>!");
}

void TAppManager::CreateBrowserManager() {
    TBrowserManagerEnv bmEnv;
    bmEnv.Prompter = &m_Prompter;
    bmEnv.DecodeIniLine = m_Engines.Siftery.abcd;
    bmEnv.KRSBinding = m_pKRSBinding.get();
    bmEnv.BackupOfflineData = m_pAppCfg->BackupOfflineData;
    bmEnv.AutoRunAllSuggest = m_pAppCfg->AutoRunAllSuggest;
    bmEnv.AutoRunAllMode = m_pAppCfg->AutoRunAllMode;
    bmEnv.AutoRunBreakPointerGuide = m_pAppCfg->AutoRunBreakPointerGuide;
    bmEnv.AutoRunBreakPointerMI = m_pAppCfg->AutoRunBreakPointerMI;
    bmEnv.OffLineMetaInfoScanInterval = m_pAppCfg->OffLineMetaInfoScanInterval;
    // The player is created later, in CreatePlayerAndSearch, so its presence is tested at the time
    // of the call. The one song is set as the current play list before playing is asked for.
    bmEnv.PlaySong = [this](const std::string& AMIKeyText) {
        if (!m_pPlayMgmtModule) return;
        m_pPlayMgmtModule->SetPlayListSongs(m_nCurrentPlayListId, {AMIKeyText});
        PlaySongList(std::string());
    };
    m_pBrowserManager = std::make_unique<TBrowserManager>(m_pMetaInfoManager.get(), m_pMITaskManager.get(), bmEnv);
    // The site-task manager was made earlier without a browser manager. From here on the link must
    // be cleared before the browser manager is freed.
    m_pGUISGTaskManager->SetBrowserManager(m_pBrowserManager.get());
    WriteLog(kInfo, "(GUI) AppManager Create BrowserManager Success in <TAppManager.Initialize>!");
    m_pADRPlaySink = MakeADRPlayReportSink();
    // A report sink assigned beforehand is kept; the built-in one only fills an empty place.
    if (PlayReport == nullptr) PlayReport = m_pADRPlaySink.get();
    m_pSGProcessThread = std::make_unique<TGUISGProcessThread>(m_pGUISGTaskManager.get(), true, m_Dispatcher,
                                                               m_Engines.Siftery.GuiResponse);
}

void TAppManager::OpenAdModule() {
    // Ads that cannot be read leave start-up going.
    if (m_pMainForm != nullptr) m_pAdModule = m_pMainForm->CreateAdModule(m_sProgramFolder);
    std::string sAdError;
    // After a failed Open the module is kept, so an ad package downloaded later can still be
    // loaded through Reload.
    if (m_pAdModule && !m_pAdModule->Open(m_sProgramFolder + "ad", sAdError)) {
        WriteLog(kError, "(GUI) AdMgmtModule Create Failed in <TAppManager.Initialize>!");
        WriteLogFmt(kError, "(GUI) %s <TAppManager.Initialize>", sAdError.c_str());
    }
    WriteLog(kInfo, "(GUI) AdMgmtModule Create Success in <TAppManager.Initialize>!");
}

bool TAppManager::CreatePlayerAndSearch() {
    if (!InitializePlayer(m_pMetaInfoManager.get())) {
        Fail("播放管理器模块创建失败！",
             "(GUI) AppManager Create Play Management Module Failed in <TAppManager.Initialize>!");
        return false;
    }
    // Both word lists load on threads of their own.
    m_pSongDict = std::make_unique<TKeyWordDict>(Gbk("歌曲名称字典"));
    m_pSongDict->LoadFromFileAsync(m_sProgramFolder + "dic/songlist.dic");
    m_pSingerDict = std::make_unique<TKeyWordDict>(Gbk("歌手名称字典"));
    m_pSingerDict->LoadFromFileAsync(m_sProgramFolder + "dic/singerlist.dic");
    m_pPYFastSearch = std::make_unique<TPYFastSearchManager>();
    // The browser manager's two callbacks hold this plain pointer. The index must therefore be
    // freed after the browser manager, as Finalize does by releasing browsing first and the
    // library last.
    TPYFastSearchManager* pIndex = m_pPYFastSearch.get();
    m_pBrowserManager->OnAddSearchItem = [pIndex](const std::string& AText, int32_t AKind, void* AObject) {
        pIndex->AddSearchItem(AText, AKind, AObject);
    };
    m_pBrowserManager->OnRemoveSearchItem = [pIndex](const std::string& AText, int32_t AKind, void* AObject) {
        pIndex->RemoveSearchItem(AText, AKind, AObject);
    };
    return true;
}

// Makes the download agent and the categories that use it. The category configuration must exist
// beforehand: without it the method fails before creating the folder or loading a category.
bool TAppManager::CreateLibrary() {
    m_pDTAgent = std::make_unique<TDownloadingTaskAgent>(m_pMetaInfoManager.get());
    if (!kitholm::FileExists(m_sProgramFolder + "cfg/CMConfig.ini")) {
        Fail("分类配置文件缺失！", "(GUI) Category configuration file did NOT exist. <TAppManager.Initialize>!");
        return false;
    }
    WriteLog(kInfo, "(GUI) Category configuration file did exist. <TAppManager.Initialize>!");
    kitholm::CreateDirectories(m_sProgramFolder + "MetaInfo");
    {
        // The library's categories, read from their files beside the store's.
        THeapLoadScope heapLoad;
        m_pCategoryManager = std::make_unique<TCategoryManager>(
            m_sProgramFolder + "MetaInfo/category/", m_pPYFastSearch.get(), m_pDTAgent.get(),
            m_pMetaInfoManager.get(), m_sProgramFolder + "cfg/CMConfig.ini", nullptr, EndRequested);
    }
    // A load broken off on request is not an error: no box is shown, only the flag and a log line
    // tell of it. Returning false still ends Initialize with -1.
    if (m_pCategoryManager->LoadStopped) {
        m_bStartStopped = true;
        WriteLog(kInfo,
                 "(GUI) The program is to end: the load of the categories stopped early "
                 "<TAppManager.Initialize>");
        return false;
    }
    m_pDOInterface = std::make_unique<TDownloadOperateInterface>(m_pDTAgent.get(), m_pCategoryManager.get());
    if (m_pMainForm != nullptr) m_pDownloadView = m_pMainForm->CreateDownloadView(*this);
    return true;
}

bool TAppManager::CreateRemovableStorage() {
    m_pRSManager = std::make_unique<TRemovableStorageManager>(m_pMIHost.get(), m_Dispatcher);
    if (m_pMainForm != nullptr) {
        m_pUSBWatcher = m_pMainForm->CreateUSBWatcher(*this);
        m_pRSView = m_pMainForm->CreateRemovableStorageView(*this, *m_pRSManager);
    }
    // A handler set beforehand is kept. The default one tests the manager again when it runs,
    // because it is called from a posted message and not at once.
    if (!OnRemovableStorageNotify)
        OnRemovableStorageNotify = [this](bool ATellUser) {
            if (!m_pRSManager) return;
            // The drives are read on the removable-storage worker; the answer comes back here.
            m_pRSManager->NotifyDeviceChangedAsync(true, [this, ATellUser](bool AChanged) {
                // The box appears only when nothing changed and the caller asked for an answer.
                // Plugging in or removing a device passes false, so those events never raise it.
                if (AChanged || !ATellUser) return;
                m_Prompter.MessageBox(
                    Gbk("Quaverly在您的电脑中没有检测到USB移动存储设备，请检查您的电脑设置!"),
                    Gbk("友情提示"), MB_OK);
            });
        };
    // Without a main form no view is made, and the step succeeds.
    if (m_pRSView && !m_pRSView->Open()) {
        Fail("打开移动乐库视图失败！", "(GUI) FRSGUIAdapter.Open failed!<TAppManager.Initialize>");
        return false;
    }
    return true;
}

bool TAppManager::InitializeMainForm() {
    // Turns an exception from the form into the false result that the chain in Initialize expects.
    try {
        SetupMainForm();
        if (m_pMainForm != nullptr) m_pMainForm->HideWebBrowser();
    } catch (const std::exception&) {
        Fail("初始化主界面失败！", "(GUI) AppManager Init Main Form Failed in <TAppManager.Initialize>!");
        return false;
    }
    return true;
}

void TAppManager::SetupMainForm() {
    if (m_pMainForm == nullptr) return;
    m_pMainForm->SetWindowTitle(m_sWindowTitle);
    BindCategoryMenu();
    SetupPlayerPanel();
}

void TAppManager::BindCategoryMenu() {
    if (m_pMainForm == nullptr) return;
    // Choosing another player in the settings hides the program's own player panel.
    m_pMainForm->SetPlayerPanelVisible(!m_pAppCfg->UseOtherPlayer);
    if (m_pDownloadView) m_pDownloadView->BindCategoryMenu();
}

// Gives each engine the record sizes this program was built with; 0 means agreement, and the first
// mismatch ends the chain. The 820 and 216 here equal kFetcheryCfgSize and kSifteryCfgSize, so a
// record that changes size must be changed in both places.
bool TAppManager::VerifyAllStructInfo() {
    const TFetcheryLib& dg = m_Engines.Fetchery;
    const TSifteryLib& sg = m_Engines.Siftery;
    return dg.VerifyServiceProviderCfg(820) == 0 && dg.VerifyTaskBasicProfile(3624) == 0 &&
           dg.VerifyURLSubtaskProfile(16) == 0 && dg.VerifyTRNSubtaskProfile(105244) == 0 &&
           dg.VerifyTaskProgressInfo(36) == 0 && dg.VerifyUpgradeInfo(1488) == 0 &&
           dg.VerifyProxyProfileInfo(272) == 0 && sg.VerifyServiceProviderCfg(216) == 0 &&
           sg.VerifyTaskBasicProfile(544) == 0 && sg.VerifyDirectSubtaskProfile(8) == 0 &&
           sg.VerifyTaskProgressInfo(20) == 0 && sg.VerifyProxyProfileInfo(272) == 0 &&
           sg.VerifyRuntimeNodeInfo(12640) == 0 && sg.VerifyDynamicNodeConfigInfo(5396) == 0;
}

// Needs a successful Initialize, as the managers are used without null checks. Returns 0, or -1 at
// the first failing step. What was started by then keeps running and is left for Stop.
int32_t TAppManager::Start() {
    WriteLog(kInfo, "(GUI) AppManager Come into Start in <TAppManager.Start>!");
    m_bStartStopped = false;
    if (!StartEngines() || !OpenNavigation() || !OpenMetaInfoStore() || !OpenMITaskManager() ||
        !StartServerFiles() || !StartSiteTasks())
        return -1;
    // The counterpart of the choice in OpenNavigation: a tree restored from its file starts here,
    // after the store has loaded, and a new one has already started there.
    if (m_pCategoryManager->LoadedFromFile) m_pCategoryManager->Start();
    m_pMetaInfoManager->ForgetLoadListing();
    m_pDOInterface->Open();
    if (m_pDownloadView) m_pDownloadView->Open();
    if (m_pRSManager && !m_pRSManager->Start())
        WriteLog(kError, "(GUI) GUISGTaskManager Start FRSManager Failed!<TAppManager.Start>");
    // Set before the message is posted, so the state is already running when the message is
    // processed. OnIdle and the USB events also do their work only in this state.
    m_nState = kStateRunning;
    m_pAsyncMsgThread->PostMsg(std::make_unique<TAppManagerAsyncMsg>(*this, m_pMainForm));
    WriteLog(kInfo, "(GUI) AppManager Start up Success in <TAppManager.Start>!");
    return 0;
}

bool TAppManager::StartEngines() {
    // Copied into the engines' own record types, which are aligned.
    stServiceProviderCfg_t dgCfg;
    // A record type that grows or shrinks stops the build here instead of letting the copy below
    // run past either side.
    static_assert(sizeof dgCfg == TAppCfg::kFetcheryCfgSize, "Fetchery record");
    std::memcpy(&dgCfg, m_pAppCfg->FetcheryCfg.data(), sizeof dgCfg);
    if (m_Engines.Fetchery.GuiStartService(&dgCfg, TAppCfg::kFetcheryCfgSize) != 0) {
        Fail("启动下载引擎失败！", "(GUI) AppManager Start up Fetchery Failed!<TAppManager.Start>");
        return false;
    }
    // Set only after success, so Stop does not stop a service that never ran. If Siftery then
    // fails to start, this flag still makes Stop end Fetchery.
    m_bFetcheryStarted = true;
    siftery::stSifteryProviderCfg_t sgCfg;
    static_assert(sizeof sgCfg == TAppCfg::kSifteryCfgSize, "Siftery record");
    std::memcpy(&sgCfg, m_pAppCfg->SifteryCfg.data(), sizeof sgCfg);
    if (m_Engines.Siftery.GuiStartService(&sgCfg, TAppCfg::kSifteryCfgSize) != 0) {
        Fail("启动搜索引擎失败！", "(GUI) AppManager Start up Siftery Failed!<TAppManager.Start>");
        return false;
    }
    m_bSifteryStarted = true;
    return true;
}

bool TAppManager::OpenNavigation() {
    // The navigation page's view adapter; without a window, a context that shows nothing.
    if (m_pMainForm != nullptr) m_pBMContext = m_pMainForm->CreateNavigateView(*this);
    if (!m_pBMContext)
        m_pBMContext = std::make_unique<TBrowserManagerContext>(m_pBrowserManager.get());
    const std::string sNavigateFile = m_sProgramFolder + "cfg/navigate_quaverly.dat";
    if (!m_pBrowserManager->Open(m_pBMContext.get(), sNavigateFile,
                                 m_sProgramFolder + "data/offline_quaverly.dat",
                                 m_sProgramFolder + "data/quaverly", m_sProgramFolder + "sgdata")) {
        // The user who cancelled the offline-library question has had a box.
        const char* pText = m_pBrowserManager->OpenCancelled()    ? nullptr
                            : !kitholm::FileExists(sNavigateFile) ? "导航配置文件缺失！"
                                                                  : "读取导航配置文件失败！";
        // A null text makes Fail write only the log line. Otherwise the text tells a missing
        // navigation file from one that is there but could not be opened.
        Fail(pText, "(GUI) BrowserManager open failed!<TAppManager.Start>");
        return false;
    }
    // Opened before the store loads, and the categories of a first start follow it at once,
    // because both must be ready when the first songs are registered.
    m_pDTAgent->Open();
    // A first start files every song the store loads; a restored tree
    // starts after the loading, which then files nothing again.
    if (!m_pCategoryManager->LoadedFromFile) m_pCategoryManager->Start();
    return true;
}

bool TAppManager::OpenMetaInfoStore() {
    auto pStoreObserver = std::make_unique<TAppManagerMIMangerContext>(m_pMetaInfoManager.get(), *this);
    // Attached before the store opens, so songs registered during the load reach the pinyin index;
    // attached later, it would miss them.
    pStoreObserver->AttachToManager();
    m_pMIManagerContext = std::move(pStoreObserver);
    bool bOpened = false;
    // Has to be set before Open, which is where the long load runs and can be broken off.
    m_pMetaInfoManager->StopLoadRequested = EndRequested;
    {
        THeapLoadScope heapLoad;
        bOpened = m_pMetaInfoManager->Open();
    }
    if (!bOpened && m_pMetaInfoManager->LoadStopped) {
        // What the part of the store filed must not replace the last run's files.
        m_pCategoryManager->KeepFilesAsTheyAre();
        m_bStartStopped = true;
        WriteLog(kInfo,
                 "(GUI) The program is to end: the load of the meta info stopped early "
                 "<TAppManager.Start>");
        return false;
    }
    if (!bOpened) {
        Fail("载入歌曲信息失败！",
             "(GUI) MetaInfoManager load meta info failed!<TAppManager.Start>");
        return false;
    }
    return true;
}

bool TAppManager::OpenMITaskManager() {
    // The message thread runs before the task manager opens, so messages posted during Open have a
    // running thread behind them.
    m_pAsyncMsgThread->Start();
    m_pMITaskManager->LoadDPSelectRules(m_pAppCfg->MIMusicRules);
    if (!m_pMITaskManager->Open()) {
        Fail("载入下载任务失败！", "(GUI) MetaInfoTaskManager Open failed!<TAppManager.Start>");
        return false;
    }
    // The download task manager gets only a plain pointer. Stop, ReleaseTasksAndStore and the
    // destructor each clear it before freeing the context.
    m_pUpgradeContext = std::make_unique<TUpgradeSUBDGTaskContext>(m_pMITaskManager->DGTaskManager(), m_pMainForm);
    m_pMITaskManager->DGTaskManager()->SetUpgradeContext(m_pUpgradeContext.get());
    return true;
}

bool TAppManager::StartServerFiles() {
    // Having no host is a valid setting: the step counts as done and m_pSvrFileManager stays null,
    // which later code tests for.
    if (m_pAppCfg->DownloadHost.empty()) {
        WriteLog(kInfo, "(GUI) No download host: server files are not updated <TAppManager.Start>");
        return true;
    }
    try {
        const std::string sFolder = m_sProgramFolder + "svrfileman/";
        kitholm::CreateDirectories(sFolder);
        m_pSvrFileManager = std::make_unique<TServerFileDownloadManager>(
            m_pMITaskManager->DGTaskManager(),
            "http://" + m_pAppCfg->DownloadHost + "/svrfileman/svrdescfile_quaverly.ini", sFolder,
            m_sProgramFolder, m_Dispatcher);
        // Set before Start, so a file that finishes early is not missed.
        m_pSvrFileManager->OnSvrFileProcessed = [this](const TSvrFileDownloadItem& AItem,
                                                       bool ASucceeded) {
            OnServerFileDownloaded(AItem, ASucceeded);
        };
        m_pSvrFileManager->Start();
    } catch (const std::exception&) {
        Fail("创建服务器文件下载管理器失败！",
             "(GUI) ServerFileDownloadManager Create Failed!<TAppManager.Start>");
        return false;
    }
    return true;
}

bool TAppManager::StartSiteTasks() {
    // The order is fixed: stored tasks are loaded, the search task is added, then the tasks are
    // started together. The thread that serves them is started last, once there is something to
    // serve.
    if (m_pGUISGTaskManager->LoadFromFile() != 0) {
        // The site-task manager has said why in its own box.
        WriteLog(kError, "(GUI) GUISGTaskManager load from file Failed!<TAppManager.Start>");
        return false;
    }
    if (m_pGUISGTaskManager->CreateKestrumSearchTask() != 0) {
        Fail("创建搜索引擎任务失败！",
             "(GUI) GUISGTaskManager create Kestrum search task Failed!<TAppManager.Start>");
        return false;
    }
    if (m_pGUISGTaskManager->StartAllTask() != 0) {
        Fail("启动搜索引擎任务失败！",
             "(GUI) GUISGTaskManager Start All Task Failed!<TAppManager.Start>");
        return false;
    }
    m_pSGProcessThread->Start();
    return true;
}

// Can follow a failed Start, since the steps test their pointers and flags. Users of the data are
// stopped before the engines and the store behind them. If an engine refuses to stop, the method
// returns at once: its started flag and m_nState stay as they were and the remaining steps are not
// run.
void TAppManager::Stop() {
    WriteLog(kInfo, "(GUI) AppManager Come into Stop in <TAppManager.Stop>!");
    PrepareHeapForClose();
    if (m_pRSManager) m_pRSManager->Stop();
    if (m_pPlayMgmtModule) m_pPlayMgmtModule->StopPlay();
    if (m_pBrowserManager && m_pBrowserManager->Opened()) {
        // The offline tree is reached through the browser manager, so it is saved while that is
        // still open.
        if (m_pAppCfg->BackupOfflineData)
            m_pBrowserManager->OffLineBrowser()->SaveGlobalTreeToFile(m_sProgramFolder + "data/offline_quaverly.dat",
                                                                       m_sProgramFolder + "data/quaverly");
        m_pBrowserManager->Close();
        WriteLog(kInfo, "(GUI) AppManager Close BrowserManager Success in <TAppManager.Stop>!");
    }
    if (m_pSvrFileManager) {
        m_pSvrFileManager->Stop();
        m_pSvrFileManager.reset();
        WriteLog(kInfo, "(GUI) AppManager Stop ServerFileDownloadManager Success in <TAppManager.Stop>!");
    }
    if (m_pUpgradeContext) {
        m_pMITaskManager->DGTaskManager()->SetUpgradeContext(nullptr);
        m_pUpgradeContext.reset();
    }
    if (m_pDownloadView) m_pDownloadView->Close();
    if (m_pDOInterface) m_pDOInterface->Close();
    if (m_pDTAgent) m_pDTAgent->Close();
    if (m_pCategoryManager) m_pCategoryManager->Stop();
    // Ends the thread that takes Fetchery's events before the service itself is stopped; the task
    // manager is closed only after that.
    if (m_pMITaskManager) m_pMITaskManager->TerminateDGEventThread();
    if (m_bFetcheryStarted) {
        if (m_Engines.Fetchery.GuiStopService() != 0) {
            Fail("停止下载引擎失败！", "(GUI) AppManager Stop Fetchery Failed in <TAppManager.Stop>!");
            return;
        }
        m_bFetcheryStarted = false;
        WriteLog(kInfo, "(GUI) AppManager Stop Fetchery Success in <TAppManager.Stop>!");
    }
    if (m_pMITaskManager) {
        m_pMITaskManager->Close();
        WriteLog(kInfo, "(GUI) AppManager Stop MITaskManager Success in <TAppManager.Stop>!");
    }
    if (m_pAsyncMsgThread) {
        m_pAsyncMsgThread->Stop();
        WriteLog(kInfo, "(GUI) AppManager Stop AsyncMsgProcessor Success in <TAppManager.Stop>!");
    }
    // The observer goes before the store stops, so closing the store does not take songs out of
    // the index one at a time.
    m_pMIManagerContext.reset();
    if (m_pMetaInfoManager) m_pMetaInfoManager->StopStore(m_pAppCfg != nullptr && m_pAppCfg->BackupOfflineData);
    if (m_bSifteryStarted) {
        // Asked to end first: Siftery's stopping event then releases its wait.
        if (m_pSGProcessThread) m_pSGProcessThread->Terminate();
        if (m_Engines.Siftery.GuiStopService() != 0) {
            Fail("停止搜索引擎失败！", "(GUI) AppManager Stop Siftery Failed in <TAppManager.Stop>!");
            return;
        }
        m_bSifteryStarted = false;
        WriteLog(kInfo, "(GUI) AppManager Stop Siftery Success in <TAppManager.Stop>!");
        if (m_pSGProcessThread) {
            // The wait must follow GuiStopService. Waiting first could last for ever, as the
            // thread may be sitting in a wait that only the stopping engine releases.
            m_pSGProcessThread->WaitFor();
            m_pSGProcessThread.reset();
            WriteLog(kInfo, "(GUI) AppManager Stop SGProcessThread Success in <TAppManager.Stop>!");
        }
    }
    // After a failed Start the state never became running and is left alone.
    if (m_nState == kStateRunning) m_nState = kStateInitialized;
    WriteLog(kInfo, "(GUI) AppManager Stop Success in <TAppManager.Stop>!");
}

// Frees the parts in an order that respects their pointers: browsing, then tasks and store, then
// the engines, then the library. The settings come last because the other parts read them.
void TAppManager::Finalize() {
    WriteLog(kInfo, "(GUI) AppManager Come into Finalize in <TAppManager.Finalize>!");
    ReleaseDevicesAndBrowsing();
    ReleaseTasksAndStore();
    ReleaseEngines();
    ReleaseLibrary();
    if (m_pAppCfg) {
        bool bWritten = true;
        try {
            // A failed write must not keep the program from ending, so the exception stops here
            // and only changes the log line that follows.
            m_pAppCfg->WriteToSysFile();
        } catch (const std::exception&) {
            // Its cause is logged where the write failed.
            bWritten = false;
        }
        m_pAppCfg.reset();
        if (bWritten)
            WriteLog(kInfo,
                     "(GUI) AppManager Write back configuration to file Success in <TAppManager.Finalize>!");
        else
            WriteLog(kError,
                     "(GUI) AppManager Write back configuration to file Failed in <TAppManager.Finalize>!");
    }
    m_nState = kStateCreated;
    WriteLog(kInfo, "(GUI) Deregister app message process handler <TAppManager.Finalize>!");
    WriteLog(kInfo, "(GUI) AppManager Finalize Success in <TAppManager.Initialize>!");
}

void TAppManager::ReleaseDevicesAndBrowsing() {
    if (m_pRSManager) {
        // The view was created with a reference to the storage manager, so it is freed before it.
        m_pRSView.reset();
        m_pUSBWatcher.reset();
        m_pRSManager.reset();
        WriteLog(kInfo, "(GUI) AppManager Release FRSManager Success in <TAppManager.Finalize>!");
    }
    if (m_pAdModule) {
        m_pAdModule.reset();
        WriteLog(kInfo, "(GUI) AppManager Release FAdModule Success in <TAppManager.Finalize>!");
    }
    if (m_pBrowserManager) {
        if (m_pGUISGTaskManager) m_pGUISGTaskManager->SetBrowserManager(nullptr);
        // The manager first: its browsers may still name the context.
        m_pBrowserManager.reset();
        m_pBMContext.reset();
        WriteLog(kInfo, "(GUI) AppManager Release FBMContext Success in <TAppManager.Finalize>!");
        WriteLog(kInfo, "(GUI) AppManager Release BrowserManager Success in <TAppManager.Finalize>!");
    }
    // Stop frees this thread only after Siftery has stopped. When Siftery never started or refused
    // to stop, the thread is still here and is ended now.
    if (m_pSGProcessThread) {
        m_pSGProcessThread->Terminate();
        m_pSGProcessThread->WaitFor();
        m_pSGProcessThread.reset();
        WriteLog(kInfo, "(GUI) AppManager Release GUISGProcessThread in <TAppManager.Finalize>!");
    }
}

void TAppManager::ReleaseTasksAndStore() {
    // No posted message may run once the task manager it names is gone; no
    // server-file subscriber may outlive the download tasks.
    if (m_pAsyncMsgThread) m_pAsyncMsgThread->Stop();
    m_pSvrFileManager.reset();
    if (m_pMITaskManager) {
        if (m_pMITaskManager->DGTaskManager() != nullptr) m_pMITaskManager->DGTaskManager()->SetUpgradeContext(nullptr);
        m_pUpgradeContext.reset();
        m_pMITaskManager.reset();
        // The host lives on after the task manager, so its pointer is cleared to keep it from
        // naming a freed object.
        m_pMIHost->Manager = nullptr;
        WriteLog(kInfo, "(GUI) AppManager Release MITaskManager in <TAppManager.Finalize>!");
    }
    if (m_pAsyncMsgThread) {
        m_pAsyncMsgThread.reset();
        WriteLog(kInfo, "(GUI) AppManager Release AsyncMsgProcessor in <TAppManager.Finalize>!");
    }
    m_pMIManagerContext.reset();
    if (m_pMetaInfoManager) {
        m_pMetaInfoManager.reset();
        WriteLog(kInfo, "(GUI) AppManager Release MetaInfoManager in <TAppManager.Finalize>!");
    }
    if (m_pGUISGTaskManager) {
        m_pGUISGTaskManager.reset();
        WriteLog(kInfo, "(GUI) AppManager Release GUISGTaskManager in <TAppManager.Finalize>!");
    }
}

void TAppManager::ReleaseEngines() {
    // Siftery is cleaned up first because its log line still needs Fetchery. Clearing each flag
    // makes a second call do nothing.
    if (m_bSifteryInitialized) {
        m_Engines.Siftery.GuiCleanupService();
        m_bSifteryInitialized = false;
        WriteLog(kInfo, "(GUI) AppManager Release Siftery in <TAppManager.Finalize>!");
    }
    if (m_bFetcheryInitialized) {
        // Logged before the clean-up: the program's log goes through Fetchery.
        WriteLog(kInfo, "(GUI) AppManager Release Fetchery in <TAppManager.Finalize>!");
        // Fetchery has stopped: no instance of a request is in its hands any more.
        if (m_pMIHost) m_pMIHost->Binding = nullptr;
        // The binding was built on the Fetchery library, so it is freed before that library is
        // cleaned up.
        m_pKRSBinding.reset();
        m_Engines.Fetchery.GuiCleanupService();
        m_bFetcheryInitialized = false;
    }
}

void TAppManager::ReleaseLibrary() {
    if (m_pPlayMgmtModule) {
        m_pPlayMgmtModule.reset();
        WriteLog(kInfo, "(GUI) AppManager Release PlayMgmtModule in <TAppManager.Finalize>!");
    }
    // Closed by Stop; the last category files are written here.
    m_pDownloadView.reset();
    // Freed in reverse order of creation: the interface holds the categories and the agent, and
    // the categories hold the agent and the pinyin index.
    m_pDOInterface.reset();
    m_pCategoryManager.reset();
    m_pDTAgent.reset();
    m_pPYFastSearch.reset();
    // Each waits for its loader.
    m_pSongDict.reset();
    m_pSingerDict.reset();
}

bool TAppManager::ConfirmExit() {
    // Without a task manager the count is 0, so leaving needs no question.
    return ConfirmExit(m_pMITaskManager ? m_pMITaskManager->GetUnfinishedRunningTaskCount() : 0);
}

bool TAppManager::ConfirmExit(int32_t AUnfinishedRunningTasks) {
    // The question is asked only when tasks are running, the settings exist and ExitHint is on.
    // With 3 tasks and the hint off, the answer is true at once.
    if (AUnfinishedRunningTasks == 0 || m_pAppCfg == nullptr || !m_pAppCfg->ExitHint) return true;
    std::string sText = Gbk("您是否确认要退出Quaverly，当前仍然有") + std::to_string(AUnfinishedRunningTasks) +
                        Gbk("个任务在运行?");
    return m_Prompter.MessageBox(sText, Gbk("询问"), MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
}

void TAppManager::OnSGSiteCfgFileUpgraded() {
    std::string sText = Gbk("系统配置文件已升级，为了获得更好的使用体验，请单击") + "\"" + Gbk("确定") + "\"" +
                        Gbk("后自动重起应用或单击") + "\"" + Gbk("取消") + "\"" + Gbk("后继续使用原有配置文件!");
    if (m_Prompter.MessageBox(sText, Gbk("系统提示"), MB_OKCANCEL | MB_ICONINFORMATION) != IDOK) return;
    // Set before the form is told to end, so the wish to restart is already recorded when the
    // program closes. Declining the box leaves the flag untouched and the program running.
    m_bRestart = true;
    if (m_pMainForm != nullptr) m_pMainForm->TerminateApplication();
}

// Reduces a run of arrival events to one notification. While arrivals are ignored the method
// returns before the time is stored, so ignored events do not count towards a run.
void TAppManager::OnUSBArrival() {
    WriteLog(kInfo, "(GUI) App detected USB arrival event <TAppManager.OnUSBArrival>");
    if (IgnoreUSBArrivals) {
        WriteLog(kInfo, "(GUI) App ignore this USB arrival event <TAppManager.OnUSBArrival>");
        return;
    }
    int64_t nNow = Clock();
    // The gap is measured from the previous arrival, not from the last notification. With arrivals
    // at 100, 103, 107 and 113 seconds after a long pause, the first notifies, the gaps of 3 and 4
    // do not, and the gap of 6 does.
    bool bNewBurst = nNow - m_nLastUSBArrival > 5;
    // Stored for each counted arrival, even one within a run or before the program is running, so
    // a steady stream of events stays one run.
    m_nLastUSBArrival = nNow;
    if (!bNewBurst) return;
    if (m_nState == kStateRunning)
        NotifyRemovableStorage(false);
    else
        WriteLog(kInfo, "(GUI) AppManager is not running, exit <TAppManager.OnUSBArrival>");
}

// Removals are not grouped as arrivals are: each one asks for a new look at the drives while the
// program is running.
void TAppManager::OnUSBRemove() {
    WriteLog(kInfo, "(GUI) App detected USB removed event <TAppManager.OnUSBRemove>");
    if (m_nState == kStateRunning)
        NotifyRemovableStorage(false);
    else
        WriteLog(kInfo, "(GUI) AppManager is not running, exit <TAppManager.OnUSBRemove>");
}

// Posts the notification instead of calling the handler, so the device event returns quickly.
// Before the message thread or the storage manager exists, and after they are gone, the request is
// dropped silently.
void TAppManager::NotifyRemovableStorage(bool ATellUser) {
    if (!m_pAsyncMsgThread || !m_pRSManager || !OnRemovableStorageNotify) return;
    m_pAsyncMsgThread->PostMsg(std::make_unique<TAppRSNotifyAsyncMsg>(OnRemovableStorageNotify, ATellUser));
}

void TAppManager::OnIdle() {
    // During start-up and shut-down the managers may be half ready, so idle work waits for the
    // running state.
    if (m_nState != kStateRunning) return;
    if (m_pBrowserManager) m_pBrowserManager->ProcessOnIdle();
    // Never waits for the disk: the files are synced on the categories' own thread.
    if (m_pCategoryManager) m_pCategoryManager->FlushAsync();
}

void TAppManager::OnServerFileDownloaded(const TSvrFileDownloadItem& AItem, bool ASucceeded) {
    // Reacts only to a successful download named "AdPackage", in upper or lower case, and only
    // when an ad module exists. Other server files need nothing here. A failed reload is logged
    // and not shown to the user.
    if (!ASucceeded || !m_pAdModule || !SameTextNoCase(AItem.Identify, "AdPackage")) return;
    std::string sError;
    if (!m_pAdModule->Reload(sError))
        WriteLogFmt(kError, "(GUI) Reload ads failed: %s <TAppManager.OnServerFileDownloaded>", sError.c_str());
}
