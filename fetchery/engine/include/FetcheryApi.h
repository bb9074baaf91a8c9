#pragma once
// Fetchery's exported C interface and the records that cross it. Shared by the
// library and the program; the program binds the functions by name through
// dlopen(RTLD_NOW | RTLD_LOCAL) and dlsym.
//
// Every record keeps its byte size and field offsets: the caller passes the
// size beside the record and the library compares it exactly. Texts are
// NUL-terminated GBK bytes in fixed arrays; integers are little-endian.
// No function throws; failures are result codes.

#include <cstddef>
#include <cstdint>

#if defined(FETCHERY_BUILDING_LIBRARY)
#define FETCHERY_API __attribute__((visibility("default")))
#else
#define FETCHERY_API
#endif

// ---------------------------------------------------------------------------
// Result codes of the exports and of the answer events.
enum {
    FETCHERY_OK = 0,
    FETCHERY_FAIL = -1,
    FETCHERY_NOT_RUNNING = 101,
    FETCHERY_TASK_TABLE_FULL = 201,
    FETCHERY_NO_SUCH_TASK = 202,
    FETCHERY_TASK_STATE = 306,  // delete of an unknown task; start/stop of a (not) running task
    FETCHERY_ALREADY_DOWNLOADED = 1001,
    GUIFETCH_OUTPUTQUEUE = 1002,  // GuiResponse: no event could be fetched
};

// Event codes seen by the program in stEventOutputInfo_t::uiEventCode.
enum {
    ET_CREATE_AND_START_OK = 6,
    ET_CREATE_TASK_RSP = 101,
    ET_DELETE_TASK_RSP = 102,
    ET_START_TASK_RSP = 103,
    ET_STOP_TASK_RSP = 104,
    ET_UPDATE_TASK_RSP = 105,
    ET_TIMER_NOTIFY = 108,
    ET_UPGRADE_INFO_COME = 109,
    ET_FILEINFO_COME = 110,
    ET_CREATE_AND_START_RSP = 111,
    ET_STOP_AND_DELETE_RSP = 112,
    ET_SERVICE_STOP = 113,
    ET_FILESIZE_CHANGED = 114,
    ET_KRS_SVR_CONNECTED = 1000,
    ET_KRS_SVR_DISCONNECTED = 1001,
    ET_KRS_MSG_RESPONSE = 1002,
    ET_KRS_MSG_SENDFAILED = 1003,
    ET_KRS_MSG_TIMEOUT = 1004,
};

enum { MAX_INFO_LEN = 256 };

enum { DG_FILE_INIT = 0, DG_FILE_DOWNLOAD = 1, DG_FILE_FINISH = 2 };
enum { DG_TASKTYPE_URL = 1, DG_TASKTYPE_TRANSFER = 2 };

// ---------------------------------------------------------------------------
// Service configuration, 820 bytes. The library copies it and applies its
// defaults to the copy only.

// The metadata server's part of the configuration, 148 bytes.
struct stKRSServerTalkCfg_t {
    uint32_t RecvUdpPort;  // 0 -> 17777
    char ServerIP[132];    // empty switches the metadata-server client off
    uint32_t ServerPort;
    uint32_t ServerTimeout;     // one-second ticks
    int32_t ServerResendTimes;  // outside 0..10 -> 0
};
static_assert(sizeof(stKRSServerTalkCfg_t) == 148, "stKRSServerTalkCfg_t");

struct stServiceProviderCfg_t {
    char LogFileName[200];   // empty -> "DGEngineDebug.log"
    uint32_t LogLevel;       // 1 errors, 2 errors and status, else everything
    char SeedFilePath[260];  // empty -> "./Seed"
    uint32_t EventPoolSize;  // 0 -> 1000
    uint32_t DGMsgPoolSize;  // 0 -> 250 (the package pool gets three times as many)
    uint32_t RecvUdpPort;    // 0 -> 16666
    char ServerIP[132];      // empty switches the DG server client off
    uint32_t ServerPort;
    uint32_t ServerTimeout;
    int32_t ServerResendTimes;  // outside 0..10 -> 0
    uint32_t ClientVersion;
    char ClientId[20];
    uint32_t ClientType;
    uint32_t InstallTime;
    int32_t HeartBeatInternal;    // 1: event 108 before every tick
    int32_t LastModePieceCopies;  // 0 -> 3
    int32_t LastModeMaxConns;     // 0 -> 1000
    uint32_t MinFileSizeReport;
    uint32_t MaxURLLengthReport;  // 0 -> 398
    stKRSServerTalkCfg_t KRSServerTalkCfg;
};
static_assert(sizeof(stServiceProviderCfg_t) == 820, "stServiceProviderCfg_t");
static_assert(offsetof(stServiceProviderCfg_t, LogLevel) == 200, "LogLevel");
static_assert(offsetof(stServiceProviderCfg_t, SeedFilePath) == 204, "SeedFilePath");
static_assert(offsetof(stServiceProviderCfg_t, EventPoolSize) == 464, "EventPoolSize");
static_assert(offsetof(stServiceProviderCfg_t, DGMsgPoolSize) == 468, "DGMsgPoolSize");
static_assert(offsetof(stServiceProviderCfg_t, RecvUdpPort) == 472, "RecvUdpPort");
static_assert(offsetof(stServiceProviderCfg_t, ServerIP) == 476, "ServerIP");
static_assert(offsetof(stServiceProviderCfg_t, ServerPort) == 608, "ServerPort");
static_assert(offsetof(stServiceProviderCfg_t, ServerTimeout) == 612, "ServerTimeout");
static_assert(offsetof(stServiceProviderCfg_t, ServerResendTimes) == 616, "ServerResendTimes");
static_assert(offsetof(stServiceProviderCfg_t, ClientVersion) == 620, "ClientVersion");
static_assert(offsetof(stServiceProviderCfg_t, ClientId) == 624, "ClientId");
static_assert(offsetof(stServiceProviderCfg_t, ClientType) == 644, "ClientType");
static_assert(offsetof(stServiceProviderCfg_t, InstallTime) == 648, "InstallTime");
static_assert(offsetof(stServiceProviderCfg_t, HeartBeatInternal) == 652, "HeartBeatInternal");
static_assert(offsetof(stServiceProviderCfg_t, LastModePieceCopies) == 656, "LastModePieceCopies");
static_assert(offsetof(stServiceProviderCfg_t, LastModeMaxConns) == 660, "LastModeMaxConns");
static_assert(offsetof(stServiceProviderCfg_t, MinFileSizeReport) == 664, "MinFileSizeReport");
static_assert(offsetof(stServiceProviderCfg_t, MaxURLLengthReport) == 668, "MaxURLLengthReport");
static_assert(offsetof(stServiceProviderCfg_t, KRSServerTalkCfg) == 672, "KRSServerTalkCfg");
static_assert(offsetof(stServiceProviderCfg_t, KRSServerTalkCfg.ServerIP) == 676, "KRS ServerIP");
static_assert(offsetof(stServiceProviderCfg_t, KRSServerTalkCfg.ServerPort) == 808,
              "KRS ServerPort");
static_assert(offsetof(stServiceProviderCfg_t, KRSServerTalkCfg.ServerTimeout) == 812,
              "KRS Timeout");
static_assert(offsetof(stServiceProviderCfg_t, KRSServerTalkCfg.ServerResendTimes) == 816,
              "KRS ServerResendTimes");

// ---------------------------------------------------------------------------
// Task-information record, 109,192 bytes: five profiles in a row.

struct stTaskBasicProfile_t {
    int32_t nTaskID;  // 1..300, written by the engine
    uint32_t uiTaskSeq;
    uint32_t uiGUITaskID;  // the program's own number, never 0
    char sOriginalURL[1025];
    uint8_t ucOriginalURLKey[20];  // SHA-1 of sOriginalURL, written by the engine
    char sFinalURL[1025];
    uint8_t ucFinalURLKey[20];
    char sRefURL[1025];
    uint8_t ucReserved1[20];
    char sTargetFilePath[257];
    char sTargetFileName[199];
    uint8_t ucPadding1;
    uint32_t uiFileSizeGB;
    uint32_t uiFileSizeB;
    uint32_t uiConnectTimeout;  // seconds; 0 -> 90
    int32_t eDownloadStatus;    // DG_FILE_*
    int32_t eTaskType;          // DG_TASKTYPE_*
};
static_assert(sizeof(stTaskBasicProfile_t) == 3624, "stTaskBasicProfile_t");
static_assert(offsetof(stTaskBasicProfile_t, sOriginalURL) == 12, "sOriginalURL");
static_assert(offsetof(stTaskBasicProfile_t, ucOriginalURLKey) == 1037, "ucOriginalURLKey");
static_assert(offsetof(stTaskBasicProfile_t, sFinalURL) == 1057, "sFinalURL");
static_assert(offsetof(stTaskBasicProfile_t, ucFinalURLKey) == 2082, "ucFinalURLKey");
static_assert(offsetof(stTaskBasicProfile_t, sRefURL) == 2102, "sRefURL");
static_assert(offsetof(stTaskBasicProfile_t, sTargetFilePath) == 3147, "sTargetFilePath");
static_assert(offsetof(stTaskBasicProfile_t, sTargetFileName) == 3404, "sTargetFileName");
static_assert(offsetof(stTaskBasicProfile_t, uiFileSizeGB) == 3604, "uiFileSizeGB");
static_assert(offsetof(stTaskBasicProfile_t, uiFileSizeB) == 3608, "uiFileSizeB");
static_assert(offsetof(stTaskBasicProfile_t, uiConnectTimeout) == 3612, "uiConnectTimeout");
static_assert(offsetof(stTaskBasicProfile_t, eDownloadStatus) == 3616, "eDownloadStatus");
static_assert(offsetof(stTaskBasicProfile_t, eTaskType) == 3620, "eTaskType");

struct stURLSubtaskProfile_t {
    uint32_t uiMaxConnections;  // 0 or > 1000 -> 5
    uint32_t uiRetryTimes;
    uint32_t uiReserved;
    uint32_t bStartUrlSubtask;
};
static_assert(sizeof(stURLSubtaskProfile_t) == 16, "stURLSubtaskProfile_t");

struct stTRNURLItem_t {
    char sURL[1025];
    uint8_t ucURLKey[20];
    uint8_t ucPadding[3];
    int32_t nURLStatus;  // -1 never filled, 0 available, 1 black-listed
};
static_assert(sizeof(stTRNURLItem_t) == 1052, "stTRNURLItem_t");
static_assert(offsetof(stTRNURLItem_t, ucURLKey) == 1025, "ucURLKey");
static_assert(offsetof(stTRNURLItem_t, nURLStatus) == 1048, "nURLStatus");

struct stTRNSubtaskProfile_t {
    uint32_t uiFirstURLGroupID;
    uint32_t uiLastURLGroupID;
    uint32_t bGetAllURLListFinish;
    uint32_t uiURLCount;
    stTRNURLItem_t stURLList[100];
    uint32_t uiDGRID;
    uint32_t uiMaxConnGroups;  // 0 or > 1000 -> 5
    uint32_t uiGroupRetryTimes;
    uint32_t uiServerRetryTimes;
    uint32_t uiGroupMaxConnections;  // 0 or > 1000 -> 3
    uint32_t bP2SPMode;
    uint32_t bExtraSourceMode;
};
static_assert(sizeof(stTRNSubtaskProfile_t) == 105244, "stTRNSubtaskProfile_t");
static_assert(offsetof(stTRNSubtaskProfile_t, stURLList) == 16, "stURLList");
static_assert(offsetof(stTRNSubtaskProfile_t, uiDGRID) == 105216, "uiDGRID");
static_assert(offsetof(stTRNSubtaskProfile_t, bExtraSourceMode) == 105240, "bExtraSourceMode");

struct stTaskProgressInfo_t {
    int32_t nTaskStatus;  // -1 not initialised, 0 stopped, 1 running
    uint32_t uiSendRate;
    uint32_t uiRecvControlRate;
    uint32_t uiReservedRate;
    uint32_t uiDownloadRate;
    uint32_t uiPercentDone;
    uint32_t uiBytesDone;
    uint32_t uiURLSubtaskRate;
    uint32_t uiTransferSubtaskRate;
};
static_assert(sizeof(stTaskProgressInfo_t) == 36, "stTaskProgressInfo_t");

struct stProxyProfile_t {
    int32_t nProxyType;  // 0 direct, 1 HTTP, 8 SOCKS4, 9 SOCKS5
    int32_t nAuthType;   // 0 none, 1 user and password, 2 accepted without credentials
    char sProxyUser[65];
    char sProxyPassword[65];
    char sProxyServer[65];
    uint8_t ucReserved[65];
    uint32_t uiProxyPort;
};
static_assert(sizeof(stProxyProfile_t) == 272, "stProxyProfile_t");
static_assert(offsetof(stProxyProfile_t, sProxyPassword) == 73, "sProxyPassword");
static_assert(offsetof(stProxyProfile_t, sProxyServer) == 138, "sProxyServer");
static_assert(offsetof(stProxyProfile_t, uiProxyPort) == 268, "uiProxyPort");

struct stTaskInfo_t {
    stTaskBasicProfile_t stBasicProfile;
    stURLSubtaskProfile_t stURLSubtaskProfile;
    stTRNSubtaskProfile_t stTRNSubtaskProfile;
    stTaskProgressInfo_t stProgressInfo;
    stProxyProfile_t stProxyProfile;
};
static_assert(sizeof(stTaskInfo_t) == 109192, "stTaskInfo_t");
static_assert(offsetof(stTaskInfo_t, stURLSubtaskProfile) == 3624, "stURLSubtaskProfile");
static_assert(offsetof(stTaskInfo_t, stTRNSubtaskProfile) == 3640, "stTRNSubtaskProfile");
static_assert(offsetof(stTaskInfo_t, stProgressInfo) == 108884, "stProgressInfo");
static_assert(offsetof(stTaskInfo_t, stProxyProfile) == 108920, "stProxyProfile");

// ---------------------------------------------------------------------------
// Event record filled by GuiResponse, 280 bytes.
struct stEventOutputInfo_t {
    int32_t nReturnCode;  // the event's value, or 101, 1002, -1 from GuiResponse itself
    int32_t nTaskID;
    uint32_t uiTaskSeq;
    uint32_t uiGUITaskID;  // program task number, or request reference for 1000..1004
    uint32_t uiEventCode;
    char sEventInfo[260];  // only as many bytes as the event carries are written
};
static_assert(sizeof(stEventOutputInfo_t) == 280, "stEventOutputInfo_t");
static_assert(offsetof(stEventOutputInfo_t, uiEventCode) == 16, "uiEventCode");
static_assert(offsetof(stEventOutputInfo_t, sEventInfo) == 20, "sEventInfo");

// Upgrade announcement, 1,488 bytes.
struct stAutoUpgradeInfo_t {
    char sVersion[257];
    char sPackageName[199];
    char sDownloadURL[1025];
    uint8_t ucPadding[3];
    uint32_t eUpgradeMode;  // 0 optional, 1 mandatory
};
static_assert(sizeof(stAutoUpgradeInfo_t) == 1488, "stAutoUpgradeInfo_t");
static_assert(offsetof(stAutoUpgradeInfo_t, sPackageName) == 257, "sPackageName");
static_assert(offsetof(stAutoUpgradeInfo_t, sDownloadURL) == 456, "sDownloadURL");
static_assert(offsetof(stAutoUpgradeInfo_t, eUpgradeMode) == 1484, "eUpgradeMode");

// The parts of one URL, 1,772 bytes.
struct stURLParseInfo_t {
    char sScheme[33];
    char sHostName[65];
    char sUserName[65];
    char sPassword[65];
    char sUrlPath[513];
    char sExtraInfo[513];
    char sFileName[514];
    uint16_t usPort;
    uint8_t ucPadding[2];
};
static_assert(sizeof(stURLParseInfo_t) == 1772, "stURLParseInfo_t");
static_assert(offsetof(stURLParseInfo_t, sHostName) == 33, "sHostName");
static_assert(offsetof(stURLParseInfo_t, sUserName) == 98, "sUserName");
static_assert(offsetof(stURLParseInfo_t, sPassword) == 163, "sPassword");
static_assert(offsetof(stURLParseInfo_t, sUrlPath) == 228, "sUrlPath");
static_assert(offsetof(stURLParseInfo_t, sExtraInfo) == 741, "sExtraInfo");
static_assert(offsetof(stURLParseInfo_t, sFileName) == 1254, "sFileName");
static_assert(offsetof(stURLParseInfo_t, usPort) == 1768, "usPort");

// One finished seed, 476 bytes.
struct stDGISeedFileHeaderInfo {
    uint8_t URLKey[20];
    char sTargetFilePath[257];
    char sTargetFileName[199];
};
static_assert(sizeof(stDGISeedFileHeaderInfo) == 476, "stDGISeedFileHeaderInfo");
static_assert(offsetof(stDGISeedFileHeaderInfo, sTargetFilePath) == 20, "sTargetFilePath");
static_assert(offsetof(stDGISeedFileHeaderInfo, sTargetFileName) == 277, "sTargetFileName");

// ---------------------------------------------------------------------------
// Exports. All may be called from any thread unless noted; the service calls
// (start, stop, clean-up) come from one thread, and GuiCleanupService only
// while no other thread is inside an export.
extern "C" {

// Service family.
FETCHERY_API int32_t GuiInitService(void);  // does nothing
// 0 when the service runs afterwards; -1 for a wrong size, a null record, a
// service already running, or a failed start (which leaves no thread running).
FETCHERY_API int32_t GuiStartService(const stServiceProviderCfg_t* pServiceProviderCfg,
                                     uint32_t uiCfgSize);
// Stops the threads and returns once they ended; the outcome of every
// metadata-server request still held, then event 113, are queued for the
// program and stay fetchable until GuiCleanupService. Always 0.
FETCHERY_API int32_t GuiStopService(void);
FETCHERY_API int32_t GuiCleanupService(void);

// Task family: 0 when the command was queued (answered later by an event),
// 101 when the service is not running, -1 otherwise (also when the engine's
// queue is full: the call never waits for room).
FETCHERY_API int32_t GuiNewTask(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize);
FETCHERY_API int32_t GuiNewAndStartTask(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize);
FETCHERY_API int32_t GuiStartTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID);
FETCHERY_API int32_t GuiStopTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID);
FETCHERY_API int32_t GuiDeleteTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                   int32_t nDeleteType);
FETCHERY_API int32_t GuiStopAndDeleteTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                          int32_t nDeleteType);

// Profile getters: 0 after the copy, 202 for an unknown task, 101 when not
// running, -1 for a wrong size or no service.
FETCHERY_API int32_t GuiGetTaskBasicProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                            uint32_t uiGUITaskID, stTaskBasicProfile_t* pProfile,
                                            uint32_t uiTaskBasicProfileSize);
FETCHERY_API int32_t GuiGetURLSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                             uint32_t uiGUITaskID, stURLSubtaskProfile_t* pProfile,
                                             uint32_t uiURLSubtaskProfileSize);
FETCHERY_API int32_t GuiGetTRNSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                             uint32_t uiGUITaskID, stTRNSubtaskProfile_t* pProfile,
                                             uint32_t uiTRNSubtaskProfileSize);
FETCHERY_API int32_t GuiGetTaskProgressInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                            uint32_t uiGUITaskID, stTaskProgressInfo_t* pProfile,
                                            uint32_t uiTaskProgressInfoSize);
FETCHERY_API int32_t GuiGetTaskProxyInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                         stProxyProfile_t* pProfile, uint32_t uiTaskProxyInfoSize);

// Fetches the oldest event into the record; the outcome is in nReturnCode.
// A wait flag other than 0 waits until an event arrives (or the service stops).
FETCHERY_API int32_t GuiResponse(stEventOutputInfo_t* pEventOutputInfo, uint32_t uiEventOutputSize,
                                 int32_t nWait);

FETCHERY_API int32_t GuiDeleteTemporaryFile(const uint8_t* pURLKey);
FETCHERY_API int32_t GuiGetUpgradeInfo(stAutoUpgradeInfo_t* pAutoUpgradeInfo,
                                       uint32_t uiAutoUpgradeInfoSize);

// Record checks: 0 when the size is the record's, else -1 (logged).
FETCHERY_API int32_t VerifyServiceProviderCfg(uint32_t uiCfgSize);
FETCHERY_API int32_t VerifyTaskBasicProfile(uint32_t uiTaskBasicProfileSize);
FETCHERY_API int32_t VerifyEventOutputInfo(uint32_t uiEventOutputInfoSize);
FETCHERY_API int32_t VerifyURLSubtaskProfile(uint32_t uiURLSubtaskProfileSize);
FETCHERY_API int32_t VerifyTRNSubtaskProfile(uint32_t uiTRNSubtaskProfileSize);
FETCHERY_API int32_t VerifyTaskProgressInfo(uint32_t uiTaskProgressInfoSize);
FETCHERY_API int32_t VerifyUpgradeInfo(uint32_t uiAutoUpgradeInfoSize);
FETCHERY_API int32_t VerifyParseURLInfo(uint32_t uiParseInfoSize);
FETCHERY_API int32_t VerifyProxyProfileInfo(uint32_t uiProxyInfoSize);
FETCHERY_API int32_t VerifyDGISeedFileHeaderInfo(uint32_t uiDGISeedFileHeaderInfoSize);

// Metadata-server family. A handle is made by krs_CreateMsgInstance with the
// program's 32-bit reference, initialised once for one command (_Init), filled,
// sent, read after its answer event and destroyed by the program. After
// krs_SendMsg returns 0 exactly one of the events 1002 (answer in the
// response), 1003 (not sent) or 1004 (no usable answer) follows, carrying the
// reference in uiGUITaskID; until then the program leaves the handle alone.
// Every other function returns 0, or -1 for a null handle, a handle of
// another command, a bad index or name, a full list or a short buffer (the
// handle and the outputs then stay as they were). Texts are NUL-terminated
// GBK and cut to their limits; metadata keys are 20 raw bytes.
FETCHERY_API int32_t krs_SvrIsConnected(void);  // 1 when running and the server is not lost
FETCHERY_API void* krs_CreateMsgInstance(uint32_t uiGUIReqID);
FETCHERY_API int32_t krs_DestroyMsgInstance(void* pHandle);  // result without meaning
// 0 when queued; -1 for a null handle or a service not running.
FETCHERY_API int32_t krs_SendMsg(void* pHandle);
FETCHERY_API int32_t krs_RegisterMIInfo_Init(void* pHandle, const uint8_t* pMetaInfoKey,
                                             uint32_t uiMetaInfoType);
FETCHERY_API int32_t krs_RegisterMIInfo_AddProp(void* pHandle, const char* pszPropName,
                                                const char* pszPropValue);
FETCHERY_API int32_t krs_RegisterMIInfo_AddDPInfo(void* pHandle, const char* pszAttachFileName,
                                                  uint32_t uiFileSize, const char* pszFileType,
                                                  const char* pszFileURL);
FETCHERY_API int32_t krs_RegisterMIInfo_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
FETCHERY_API int32_t krs_QueryMIPropInfo_Init(void* pHandle, const uint8_t* pMetaInfoKey);
FETCHERY_API int32_t krs_QueryMIPropInfo_AddProp(void* pHandle, const char* pszPropName);
FETCHERY_API int32_t krs_QueryMIPropInfo_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
// *puiSize: the buffer's size in, the value's length out.
FETCHERY_API int32_t krs_QueryMIPropInfo_Rsp_GetPropValue(void* pHandle, const char* pszPropName,
                                                          char* pBuffer, uint32_t* puiSize);
FETCHERY_API int32_t krs_QueryMIDPInfo_Init(void* pHandle, const uint8_t* pMetaInfoKey,
                                            const char* pszAttachFileName, uint32_t uiStartIndex);
FETCHERY_API int32_t krs_QueryMIDPInfo_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
FETCHERY_API int32_t krs_QueryMIDPInfo_Rsp_GetDPInfoCount(void* pHandle, uint32_t* puiCount,
                                                          uint32_t* puiNextDPInfoIndex);
FETCHERY_API int32_t krs_QueryMIDPInfo_Rsp_GetDPInfo(void* pHandle, uint32_t uiIndex,
                                                     uint32_t* puiFileSize, char* pFileType,
                                                     uint32_t uiFileTypeSize, char* pFileURL,
                                                     uint32_t uiFileURLSize);
FETCHERY_API int32_t krs_QuerySubGuideCat_Init(void* pHandle, const char* pszSourceSiteName,
                                               const char* pszCategoryName,
                                               uint32_t uiStartOrderIndex, uint32_t uiStartPage);
FETCHERY_API int32_t krs_QuerySubGuideCat_SetLastUpdateTime(void* pHandle, uint32_t uiTime);
FETCHERY_API int32_t krs_QuerySubGuideCat_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
FETCHERY_API int32_t krs_QuerySubGuideCat_Rsp_GetLastUpdateTime(void* pHandle, uint32_t* puiTime);
FETCHERY_API int32_t krs_QuerySubGuideCat_Rsp_GetSubCatCount(void* pHandle, uint32_t* puiCount);
FETCHERY_API int32_t krs_QuerySubGuideCat_Rsp_GetNextOrderIndex(void* pHandle,
                                                               uint32_t* puiNextOrderIndex,
                                                               uint32_t* puiNextPage);
FETCHERY_API int32_t krs_QuerySubGuideCat_Rsp_GetSubCatChildType(void* pHandle, uint32_t uiIndex,
                                                                uint32_t* puiChildType);
FETCHERY_API int32_t krs_QuerySubGuideCat_Rsp_GetSubCatOrderIndex(void* pHandle, uint32_t uiIndex,
                                                                 uint32_t* puiOrderIndex);
FETCHERY_API int32_t krs_QuerySubGuideCat_Rsp_GetSubCatName(void* pHandle, uint32_t uiIndex,
                                                           char* pBuffer, uint32_t uiSize);
FETCHERY_API int32_t krs_ModifySubGuideCat_Init(void* pHandle, const char* pszSourceSiteName,
                                                const char* pszCategoryName);
FETCHERY_API int32_t krs_ModifySubGuideCat_AddActionItem(void* pHandle, uint32_t uiActionType,
                                                         uint32_t uiOrderIndex,
                                                         const char* pszCategoryName);
FETCHERY_API int32_t krs_ModifySubGuideCat_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
FETCHERY_API int32_t krs_QuerySubMetaInfo_Init(void* pHandle, uint32_t uiCategoryType,
                                               const char* pszSourceIdentify,
                                               const char* pszCategoryName,
                                               uint32_t uiStartOrderIndex, uint32_t uiStartPage);
FETCHERY_API int32_t krs_QuerySubMetaInfo_SetLastUpdateTime(void* pHandle, uint32_t uiTime);
FETCHERY_API int32_t krs_QuerySubMetaInfo_AddProp(void* pHandle, const char* pszPropName);
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetLastUpdateTime(void* pHandle, uint32_t* puiTime);
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetSubMICount(void* pHandle, uint32_t* puiCount);
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex(void* pHandle,
                                                               uint32_t* puiNextOrderIndex,
                                                               uint32_t* puiNextPage);
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetMIKeyInfo(void* pHandle, uint32_t uiIndex,
                                                          uint8_t* pMetaInfoKey);
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetMIOrderIndex(void* pHandle, uint32_t uiIndex,
                                                             uint32_t* puiOrderIndex);
FETCHERY_API int32_t krs_QuerySubMetaInfo_Rsp_GetMIPropValue(void* pHandle, uint32_t uiIndex,
                                                            const char* pszPropName, char* pBuffer,
                                                            uint32_t uiSize);
FETCHERY_API int32_t krs_ModifySubMetaInfo_Init(void* pHandle, uint32_t uiCategoryType,
                                                const char* pszSourceIdentify,
                                                const char* pszCategoryName,
                                                uint32_t uiMetaInfoType);
FETCHERY_API int32_t krs_ModifySubMetaInfo_AddActionItem(void* pHandle, uint32_t uiActionType,
                                                         uint32_t uiOrderIndex,
                                                         const uint8_t* pMetaInfoKey,
                                                         uint32_t* puiItemIndex);
FETCHERY_API int32_t krs_ModifySubMetaInfo_AddActionItemProp(void* pHandle, uint32_t uiItemIndex,
                                                             const char* pszPropName,
                                                             const char* pszPropValue);
FETCHERY_API int32_t krs_ModifySubMetaInfo_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
FETCHERY_API int32_t krs_QuerySubSysCat_Init(void* pHandle, const char* pszCategoryName,
                                             uint32_t uiStartOrderIndex, uint32_t uiStartPage);
FETCHERY_API int32_t krs_QuerySubSysCat_SetLastUpdateTime(void* pHandle, uint32_t uiTime);
FETCHERY_API int32_t krs_QuerySubSysCat_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
FETCHERY_API int32_t krs_QuerySubSysCat_Rsp_GetLastUpdateTime(void* pHandle, uint32_t* puiTime);
FETCHERY_API int32_t krs_QuerySubSysCat_Rsp_GetSubCatCount(void* pHandle, uint32_t* puiCount);
FETCHERY_API int32_t krs_QuerySubSysCat_Rsp_GetNextOrderIndex(void* pHandle,
                                                             uint32_t* puiNextOrderIndex,
                                                             uint32_t* puiNextPage);
FETCHERY_API int32_t krs_QuerySubSysCat_Rsp_GetSubCatChildType(void* pHandle, uint32_t uiIndex,
                                                              uint32_t* puiChildType);
FETCHERY_API int32_t krs_QuerySubSysCat_Rsp_GetSubCatOrderIndex(void* pHandle, uint32_t uiIndex,
                                                               uint32_t* puiOrderIndex);
FETCHERY_API int32_t krs_QuerySubSysCat_Rsp_GetSubCatName(void* pHandle, uint32_t uiIndex,
                                                         char* pBuffer, uint32_t uiSize);
FETCHERY_API int32_t krs_ADRReport_Init(void* pHandle, const char* pszADRContent);
FETCHERY_API int32_t krs_ADRReport_Rsp_GetErrorCode(void* pHandle, uint32_t* puiErrorCode);
// URL family: no service needed. FuncParseURL fills the caller's record from
// a URL of at most 1,024 characters (not unescaped); FuncBuildURL writes the
// record's URL into the buffer. 0 or -1 (wrong size, null argument, a text
// that does not parse or fit); a failed parse leaves the record untouched.
FETCHERY_API int32_t FuncParseURL(const char* sURL, stURLParseInfo_t* pURLParseInfo,
                                  uint32_t uiParseInfoSize);
FETCHERY_API int32_t FuncBuildURL(const stURLParseInfo_t* pURLParseInfo, uint32_t uiParseInfoSize,
                                  char* sUrlBuf, uint32_t uiUrlBufSize);
// The SHA-1 digest of the bytes into the 20-byte output; 0 on success.
FETCHERY_API int32_t CalculateSHA(const uint8_t* pData, uint32_t uiLength, uint8_t* pDigest);
// The cookie text for the URL from the cookie store: 0 with *puiSize set to
// its length when it is shorter than the buffer's size, else -1 (nothing copied).
FETCHERY_API int32_t tapi_GetCookie(const char* sURL, char* sBuf, uint32_t* puiSize);
// The engine log, which is the program's log too. Log2File never waits long
// for room on a full log queue: the line is dropped instead.
FETCHERY_API int32_t NeedLog2File(int32_t nLevel);
FETCHERY_API int32_t Log2File(int32_t nLevel, const char* sText);
FETCHERY_API void SetLogLevel(int32_t nLevel);  // 1 errors, 2 and status, else everything
// The version the DG server client announces; 0 without a service.
FETCHERY_API uint32_t GetClientVersion(void);
// Application-defined messages for the DG server (at most 2,048 bytes):
// queued for the signed-on client (0, 101 or -1), or built into the caller's
// buffer as a complete message (0 with *puiOutLength, or -1 leaving the
// buffer untouched for a payload that is too long).
FETCHERY_API int32_t GuiAppDefinedMsgReq(const void* pMsg, uint32_t uiLength);
FETCHERY_API int32_t GuiBuildAppDefinedDGMsg(const void* pPayload, uint32_t uiPayloadLength,
                                             uint8_t* pOutBuf, uint32_t uiOutBufSize,
                                             uint32_t* puiOutLength);
// Seed-file family, by 20-byte URL key (GuiDeleteSeedFile by URL text):
// 0, -1 (no such seed, failure, no service) or 101 (service not running).
FETCHERY_API int32_t GuiWriteAddedInfoToSeedFile(const uint8_t* pURLKey, const uint8_t* pData,
                                                 uint32_t uiLength);
FETCHERY_API int32_t GuiReadAddedInfoFromSeedFile(const uint8_t* pURLKey, uint8_t* pBuf,
                                                  uint32_t uiBufSize, uint32_t* puiLength);
// Enumeration of finished seeds, opened, walked and closed on one thread.
FETCHERY_API int32_t GuiOpenFinishedSeedFileEnum(void);
FETCHERY_API int32_t GuiFindFinishedSeedFileInfo(stDGISeedFileHeaderInfo* pInfo, uint8_t* pBuf,
                                                 uint32_t uiBufSize, uint32_t* puiLength);
FETCHERY_API int32_t GuiCloseFinishedSeedFileEnum(void);
FETCHERY_API int32_t GuiDeleteSeedFile(const char* sURL);

}  // extern "C"
