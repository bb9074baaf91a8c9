#pragma once
// The program's composition root: owns the settings, the two engine services
// and every manager and thread of the program, and runs start-up and
// shut-down in their fixed order. Every call runs on the user-interface
// thread. Plain C++: the windows it drives are reached through TAppMainForm,
// message boxes through the prompter, hand-overs through the dispatcher.
//
// Managers of later subsystems hang in at the marked steps; each adds its
// step to Initialize/Start/Stop/Finalize in the order the program needs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/shell/InstallationId.h"
#include "quaverly/category/TDownloadViewIntf.h"
#include "quaverly/removable/USBDrives.h"
#include "quaverly/playback/TPlayerPanel.h"
#include "quaverly/removable/TRSViewIntf.h"
#include "quaverly/svrfile/TAdModuleIntf.h"

class TAppCfg;
class TAppManager;
class TAsyncMsgProcessThread;
class TBrowserManager;
class TBrowserManagerContext;
class TCategoryManager;
class TDownloadingTaskAgent;
class TDownloadOperateInterface;
class TDGTaskSubscriberContext;
class TGUISGProcessThread;
class TGUISGTaskManager;
class TKRSBinding;
class TMediaPlatform;
class TOptionsDialogIntf;
class TMetaInfo;
class TMetaInfoManager;
class TMetaInfoManagerContext;
class TMIAttachedFile;
class TMIMusicSettings;
class TMITaskManager;
class TMITaskMetaInfoHost;
class TPlayMgmtModule;
class TPYFastSearchManager;
class TRemovableStorageManager;
class TKeyWordDict;
class TPrompter;
class TServerFileDownloadManager;
class TSyncDispatcher;
struct TSvrFileDownloadItem;

// What the manager needs of the main window (implemented by the Qt form).
class TAppMainForm {
public:
    virtual ~TAppMainForm() = default;
    // Window title and application title (GBK).
    virtual void SetWindowTitle(const std::string& ATitle) = 0;
    virtual void HideWebBrowser() = 0;
    virtual void SetPlayerPanelVisible(bool AVisible) = 0;
    // Shows the what's-new window with the file's lines (nothing without the file).
    virtual void ShowWhatsNewWindow(const std::string& AFile) = 0;
    // Ends the message loop (the entry block then stops and finalises).
    virtual void TerminateApplication() = 0;
    // A status-bar panel's text (GBK); false when the form has no such panel.
    virtual bool GetStatusPanelText(int32_t /*APanel*/, std::string& /*AText*/) { return false; }
    virtual void SetStatusPanelText(int32_t /*APanel*/, const std::string& /*AText*/) {}
    // The ad module over the form's ad picture (region 500); relative
    // picture paths start at AHome. None: the form shows no ads.
    virtual std::unique_ptr<TAdModuleIntf> CreateAdModule(const std::string& /*AHome*/) { return nullptr; }
    // The library view over the management page; none without one.
    virtual std::unique_ptr<TDownloadViewIntf> CreateDownloadView(TAppManager& /*AManager*/) { return nullptr; }
    // The navigation page's view of the browser manager; none: a context
    // that shows nothing.
    virtual std::unique_ptr<TBrowserManagerContext> CreateNavigateView(TAppManager& AManager);
    // The player panel; null when the form has none.
    virtual TPlayerPanel* PlayerDisplay() { return nullptr; }
    // The navigation page ("导航区") is the one showing.
    virtual bool NavigatePageActive() const { return false; }
    // The USB watcher calling the manager's USB events, and the
    // removable-storage view over the manager; none without.
    virtual std::unique_ptr<TUSBWatcher> CreateUSBWatcher(TAppManager& /*AManager*/) { return nullptr; }
    virtual std::unique_ptr<TRSViewIntf> CreateRemovableStorageView(TAppManager& /*AManager*/,
                                                                     TRemovableStorageManager& /*AStorage*/) {
        return nullptr;
    }
    // Clears and hides the navigation list's removable-storage column.
    virtual void HideNavigateDriveColumn() {}
    // The manager, from when it is made until it goes (null then); the
    // window hands its views only the commands they ask for.
    virtual void AttachManager(TAppManager* /*AManager*/) {}
};

class TAppManager {
public:
    enum { kStateCreated = -1, kStateInitialized = 0, kStateRunning = 1 };

    // AProgramFolder ends in '/'. The prompter and dispatcher outlive the manager.
    TAppManager(int32_t AChannel, std::string AFileFilter, std::string AProgramFolder, TPrompter& APrompter,
                TSyncDispatcher& ADispatcher, TAppMainForm* AMainForm = nullptr);
    virtual ~TAppManager();

    // 0 success, -1 failure (the message box was shown).
    int32_t Initialize();
    int32_t Start();
    void Stop();
    void Finalize();

    bool VerifyAllStructInfo();
    bool ConfirmExit(int32_t AUnfinishedRunningTasks);
    // Asks with the count of running metadata-item tasks whose song is unfinished.
    bool ConfirmExit();
    // The site configuration was upgraded: the user may restart now.
    void OnSGSiteCfgFileUpgraded();
    void OnUSBArrival();
    void OnUSBRemove();
    void NotifyRemovableStorage(bool ATellUser);
    // A server file was put in place (or failed): a new ad package reloads the ads.
    void OnServerFileDownloaded(const TSvrFileDownloadItem& AItem, bool ASucceeded);
    // The event loop has nothing queued: what changed since the last turn is
    // written out (the entry block calls it before the loop waits).
    void OnIdle();
    // The options dialog (TAppManagerOptions.cpp): fills it, runs it and, on
    // OK, applies it to the settings and the running managers.
    void ShowOptions(TOptionsDialogIntf& ADialog);
    // The desktop folder holding the library link (empty: the user's).
    std::string DesktopFolder;

    int32_t State() const { return m_nState; }
    int32_t Channel() const { return m_nChannel; }
    TAppCfg* AppCfg() const { return m_pAppCfg.get(); }
    const TEngineBindings& Engines() const { return m_Engines; }
    TAsyncMsgProcessThread* AsyncMsgProcessor() const { return m_pAsyncMsgThread.get(); }
    // The metadata-server binding every request and listener is made with;
    // null before Initialize and after Finalize.
    TKRSBinding* KRSBinding() const { return m_pKRSBinding.get(); }
    TGUISGTaskManager* GUISGTaskManager() const { return m_pGUISGTaskManager.get(); }
    TMetaInfoManager* MetaInfoManager() const { return m_pMetaInfoManager.get(); }
    TMITaskManager* MITaskManager() const { return m_pMITaskManager.get(); }
    TBrowserManager* BrowserManager() const { return m_pBrowserManager.get(); }
    TPYFastSearchManager* PYFastSearchManager() const { return m_pPYFastSearch.get(); }
    // The search box's word lists ("dic/songlist.dic", "dic/singerlist.dic").
    TKeyWordDict* SongDict() const { return m_pSongDict.get(); }
    TKeyWordDict* SingerDict() const { return m_pSingerDict.get(); }
    TAdModuleIntf* AdModule() const { return m_pAdModule.get(); }
    TDownloadingTaskAgent* DownloadingTaskAgent() const { return m_pDTAgent.get(); }
    TCategoryManager* CategoryManager() const { return m_pCategoryManager.get(); }
    TDownloadOperateInterface* DownloadOperateInterface() const { return m_pDOInterface.get(); }
    TDownloadViewIntf* DownloadView() const { return m_pDownloadView.get(); }
    TRemovableStorageManager* RSManager() const { return m_pRSManager.get(); }
    TPrompter& Prompter() const { return m_Prompter; }
    // Runs from Start to Stop when the configuration names a download host.
    TServerFileDownloadManager* ServerFileManager() const { return m_pSvrFileManager.get(); }
    bool RestartFlag() const { return m_bRestart; }
    // The last Initialize or Start stopped early at EndRequested, not on a failure.
    bool StartStopped() const { return m_bStartStopped; }
    const std::string& VersionText() const { return m_sVersionText; }
    const std::string& WindowTitle() const { return m_sWindowTitle; }
    const std::string& ProgramFolder() const { return m_sProgramFolder; }
    bool IgnoreUSBArrivals = false;
    // The auto-run has expanded everything it was given (the navigation view sets it).
    bool AutoExpandFinished = false;
    // The navigation page's view while the browser manager is open; null otherwise.
    TBrowserManagerContext* BMContext() const { return m_pBMContext.get(); }

    // Replaceable for tests: the clock of the USB debounce (Unix seconds), the
    // disk serial source of the configuration, the folder holding "lib"
    // (empty: the executable's).
    std::function<int64_t()> Clock;
    TDiskSerialSource SerialSource;
    std::string LibraryFolder;
    // Called with the tell-user flag for every removable-storage rescan that
    // is posted (the removable-storage manager subscribes here).
    std::function<void(bool)> OnRemovableStorageNotify;
    // Start-up while the metadata store loads: the splash's progress (percent
    // of a load of 100 items or more) and one turn of pending window messages.
    std::function<void(int32_t)> OnMetaInfoLoadProgress;
    std::function<void()> ProcessPendingMessages;
    // Asked between the units of the start's long steps (the categories' and
    // the store's loads): true when the program is to end, which stops the
    // step and fails Initialize or Start without a box (StartStopped). None:
    // every step runs to its end.
    std::function<bool()> EndRequested;

    // Player controls (TAppManagerPlayer.cpp). What the player is made of is
    // set before Initialize (null: nothing plays); the views and the usage
    // report hand themselves in when they are made (null: none).
    TMediaPlatform* MediaPlatform = nullptr;
    TPlaySelection* NavigateSelection = nullptr;
    TPlaySelection* LibrarySelection = nullptr;
    // Null at Initialize: the browser-manager context's usage reports.
    TPlayReportSink* PlayReport = nullptr;
    // Initialize's player step: the playback module over the store, the
    // current play list and the callbacks. False when it cannot be made.
    bool InitializePlayer(TMetaInfoManager* AStore);
    // The player's part of preparing the main form: lyric display and volume.
    void SetupPlayerPanel();
    TPlayMgmtModule* PlayMgmtModule() const { return m_pPlayMgmtModule.get(); }
    int32_t CurrentPlayListId() const { return m_nCurrentPlayListId; }
    void UpdatePlayButtons();
    void Play();
    void Pause();
    void PlayNext();
    void PlayPrevious();
    // Plays the current play list from AFirstSong (may be empty), through the
    // outside player when one is set and present.
    void PlaySongList(const std::string& AFirstSong);
    void OnPlayProgress(const TMIKey& AKey, const std::string& ASongFile, int32_t ALength, int32_t APosition);
    void OnPlaySongChanged(const TMIKey& AKey, const std::string& ASongFile, const std::string& ATitle,
                           const std::string& AArtist, const std::string& AAlbum, const std::string& AText);
    void ResetPlayDisplay();
    // The store destroys a song's file: it leaves the play list.
    void OnPlayerFileDestroyed(TMetaInfo* AItem, TMIAttachedFile* AFile);
    // The play report sent as a usage report of the browser manager's context.
    std::unique_ptr<TPlayReportSink> MakeADRPlayReportSink();

protected:
    virtual std::unique_ptr<TAppCfg> CreateAppCfg();

private:
    void Fail(const char* AText, const char* ALogLine);
    void SetupMainForm();
    void BindCategoryMenu();
    // Initialize's steps, in their order; false: failed (the box was shown).
    bool BindEngines();
    bool ReadConfiguration();
    bool InitializeEngines();
    void CreateSiteTaskManager();
    void CreateMetaInfoStore();
    void CreateMITaskManager();
    void CreateBrowserManager();
    void OpenAdModule();
    bool CreatePlayerAndSearch();
    bool CreateLibrary();
    bool CreateRemovableStorage();
    bool InitializeMainForm();
    // Start's steps, in their order; false: failed.
    bool StartEngines();
    bool OpenNavigation();
    bool OpenMetaInfoStore();
    bool OpenMITaskManager();
    bool StartServerFiles();
    bool StartSiteTasks();
    // Finalize's steps, in their order.
    void ReleaseDevicesAndBrowsing();
    void ReleaseTasksAndStore();
    void ReleaseEngines();
    void ReleaseLibrary();

    int32_t m_nChannel;
    std::string m_sFileFilter;
    std::string m_sProgramFolder;
    TPrompter& m_Prompter;
    TSyncDispatcher& m_Dispatcher;
    TAppMainForm* m_pMainForm;
    int32_t m_nState = kStateCreated;
    std::unique_ptr<TAppCfg> m_pAppCfg;
    TEngineBindings m_Engines;
    bool m_bEnginesBound = false;
    std::unique_ptr<TAsyncMsgProcessThread> m_pAsyncMsgThread;
    // The metadata store with its host and settings, and its observer.
    std::unique_ptr<TMITaskMetaInfoHost> m_pMIHost;
    std::unique_ptr<TMIMusicSettings> m_pMusicSettings;
    std::unique_ptr<TMetaInfoManager> m_pMetaInfoManager;
    std::unique_ptr<TMetaInfoManagerContext> m_pMIManagerContext;
    std::unique_ptr<TMITaskManager> m_pMITaskManager;
    std::unique_ptr<TDGTaskSubscriberContext> m_pUpgradeContext;
    std::unique_ptr<TServerFileDownloadManager> m_pSvrFileManager;
    // Metadata-server requests and listeners; lives while Fetchery is initialised.
    std::unique_ptr<TKRSBinding> m_pKRSBinding;
    std::unique_ptr<TGUISGTaskManager> m_pGUISGTaskManager;
    // Before the browser manager, which removes its nodes from it.
    std::unique_ptr<TPYFastSearchManager> m_pPYFastSearch;
    std::unique_ptr<TKeyWordDict> m_pSongDict;
    std::unique_ptr<TKeyWordDict> m_pSingerDict;
    std::unique_ptr<TBrowserManagerContext> m_pBMContext;
    std::unique_ptr<TBrowserManager> m_pBrowserManager;
    // Created suspended; runs from the site tasks' start to Siftery's stop.
    std::unique_ptr<TGUISGProcessThread> m_pSGProcessThread;
    std::unique_ptr<TAdModuleIntf> m_pAdModule;
    // Every song being downloaded, the library's categories, and both merged
    // for the library view.
    std::unique_ptr<TDownloadingTaskAgent> m_pDTAgent;
    std::unique_ptr<TCategoryManager> m_pCategoryManager;
    std::unique_ptr<TDownloadOperateInterface> m_pDOInterface;
    std::unique_ptr<TDownloadViewIntf> m_pDownloadView;
    // Removable storage: the manager, its view and the USB watcher.
    std::unique_ptr<TRemovableStorageManager> m_pRSManager;
    std::unique_ptr<TRSViewIntf> m_pRSView;
    std::unique_ptr<TUSBWatcher> m_pUSBWatcher;
    int64_t m_nLastUSBArrival = 0;
    bool m_bFetcheryInitialized = false;
    bool m_bFetcheryStarted = false;
    bool m_bSifteryInitialized = false;
    bool m_bSifteryStarted = false;
    bool m_bRestart = false;
    bool m_bStartStopped = false;
    std::string m_sVersionText;
    std::string m_sWindowTitle;
    std::unique_ptr<TPlayMgmtModule> m_pPlayMgmtModule;
    int32_t m_nCurrentPlayListId = -1;
    // 0 when a song starts, 99999999 once its play report went out.
    int32_t m_nPlayReportMark = 0;
    std::unique_ptr<TPlayReportSink> m_pADRPlaySink;
};
