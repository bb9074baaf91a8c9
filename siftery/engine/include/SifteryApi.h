#pragma once
// Siftery's exported C interface and the records that cross it. Shared by the
// library and the program; the program binds the functions by name through
// dlopen(RTLD_NOW | RTLD_LOCAL) and dlsym.
//
// Every record keeps its byte size and field offsets: the caller passes the
// size beside the record and the library compares it exactly. Texts are
// NUL-terminated GBK bytes in fixed arrays; integers are little-endian.
// No function throws; failures are result codes.
//
// Fetchery exports many of the same function names and record names with
// other layouts, so the records, codes and function types live in namespace
// `siftery`. A file that also includes Fetchery's header defines
// SIFTERY_API_NO_PROTOTYPES and binds through the function types only.

#include <cstddef>
#include <cstdint>

#if defined(SIFTERY_BUILDING_LIBRARY)
#define SIFTERY_API __attribute__((visibility("default")))
#else
#define SIFTERY_API
#endif

namespace siftery {

// Result codes of the exports and of the answer events.
enum {
    SG_OK = 0,
    SG_FAIL = -1,
    SG_NOT_RUNNING = 101,
    SG_TASK_TABLE_FULL = 201,
    SG_NO_SUCH_TASK = 202,            // commands on the process thread, profile reads
    SG_TASK_STOPPED_ON_REQUEST = 301,
    SG_TASK_STATE = 302,              // unknown task (other synchronous calls), already running, not running
    GUIFETCH_OUTPUTQUEUE_FAIL = 1002, // GuiResponse fetched nothing
};

// Event codes (SGEventCode). 1..13 are commands, 101..119 reach the program,
// 201..204 socket completions, 301 the tick, 401 a page request.
enum SGEventCode : uint32_t {
    ET_CREATE_TASK_REQ = 1,
    ET_DELETE_TASK_REQ = 2,
    ET_START_TASK_REQ = 3,
    ET_STOP_TASK_REQ = 4,
    ET_UPDATE_TASK_REQ = 5,
    ET_CREATE_ROOT_NODE_REQ = 6,
    ET_DOACTION_NODE_REQ = 7,
    ET_CREATE_AND_START_REQ = 8,
    ET_STOP_AND_DELETE_REQ = 9,
    ET_MANUAL_CREATE_CHILD_REQ = 10,
    ET_WALK_ALL_NODE_CHILD_REQ = 11,
    ET_MANUAL_DESTROY_NODE_REQ = 12,
    ET_MANUAL_DESTROY_ALL_CHILD_REQ = 13,
    ET_CREATE_TASK_RSP = 101,
    ET_DELETE_TASK_RSP = 102,
    ET_START_TASK_RSP = 103,
    ET_STOP_TASK_RSP = 104,
    ET_UPDATE_TASK_RSP = 105,
    ET_LOG_OUTPUT = 106,
    ET_HEARTBEAT = 108,
    ET_RUNTIME_NODE_CREATED = 109,
    ET_RUNTIME_NODE_ACTIONED = 110,
    ET_CREATE_AND_START_RSP = 111,
    ET_STOP_AND_DELETE_RSP = 112,
    ET_SERVICE_STOP = 113,
    ET_MANUAL_CREATE_CHILD_ACTIONED = 114,
    ET_SITE_CFG_FILE_UPGRADED = 115,
    ET_MANUAL_DESTROY_NODE_RSP = 116,
    ET_REGEX_EXCEPTION_ALARM = 117,
    ET_CHECK_HEALTH_RSP = 118,
    // A song list's children were let go to make room in the site's store:
    // the node (block as in 110) is new again, and fetches them afresh when
    // it is opened again.
    ET_RUNTIME_NODE_RELEASED = 119,
    ET_TCP_CONNECT = 201,
    ET_TCP_ACCEPT = 202,
    ET_TCP_MESSAGE_SEND = 203,
    ET_TCP_MESSAGE_RECV = 204,
    ET_SCHEDULE_TIMEUP = 301,
    ET_GETPAGE = 401,
};

enum { SG_TASKTYPE_PARSING = 1, SG_TASKTYPE_CHECKHEALTH = 2 };
enum { SG_TASK_UNINIT = -1, SG_TASK_STOPPED = 0, SG_TASK_RUNNING = 1 };
enum { SG_ACCESS_CODE_LEN = 20 };

// ---------------------------------------------------------------------------
// Service configuration, 216 bytes. The library copies it and applies its
// defaults to the copy only.
struct stSifteryProviderCfg_t {
    char LogFileName[200];       // empty -> "debug.log"
    uint32_t LogLevel;           // 1 errors, 2 errors and status, else everything
    uint32_t EventPoolSize;      // 0 -> 2000
    uint32_t HeartBeatInterval;  // 1: event 108 on every tick
    uint32_t SriFileExpireTime;  // seconds; 0 makes every runtime store expired
};
static_assert(sizeof(stSifteryProviderCfg_t) == 216, "stSifteryProviderCfg_t");
static_assert(offsetof(stSifteryProviderCfg_t, LogLevel) == 200, "LogLevel");
static_assert(offsetof(stSifteryProviderCfg_t, EventPoolSize) == 204, "EventPoolSize");
static_assert(offsetof(stSifteryProviderCfg_t, HeartBeatInterval) == 208, "HeartBeatInterval");
static_assert(offsetof(stSifteryProviderCfg_t, SriFileExpireTime) == 212, "SriFileExpireTime");

// ---------------------------------------------------------------------------
// Task record, 844 bytes: four profiles in a row.

struct stTaskBasicProfile_t {
    int32_t nTaskID;  // 1..300, written by the engine
    uint32_t uiTaskSeq;
    uint32_t uiGUITaskID;  // the program's own number, never 0
    char sParserGlobalName[257];
    char sParserFileName[257];
    uint8_t ucPadding[2];
    uint32_t uiConnTimeOut;    // seconds; 0 -> 90
    int32_t SearchTaskStatus;  // 0..2
    int32_t eTaskType;         // SG_TASKTYPE_*
    int32_t eStartupType;
};
static_assert(sizeof(stTaskBasicProfile_t) == 544, "stTaskBasicProfile_t");
static_assert(offsetof(stTaskBasicProfile_t, sParserGlobalName) == 12, "sParserGlobalName");
static_assert(offsetof(stTaskBasicProfile_t, sParserFileName) == 269, "sParserFileName");
static_assert(offsetof(stTaskBasicProfile_t, uiConnTimeOut) == 528, "uiConnTimeOut");
static_assert(offsetof(stTaskBasicProfile_t, SearchTaskStatus) == 532, "SearchTaskStatus");
static_assert(offsetof(stTaskBasicProfile_t, eTaskType) == 536, "eTaskType");
static_assert(offsetof(stTaskBasicProfile_t, eStartupType) == 540, "eStartupType");

struct stDirectSubtaskProfile_t {
    int32_t nMaxConnPerGroup;  // 0 or > 1000 -> 20
    int32_t nRetryTimes;
};
static_assert(sizeof(stDirectSubtaskProfile_t) == 8, "stDirectSubtaskProfile_t");

struct stTaskProgressInfo_t {
    int32_t nTaskStatus;  // SG_TASK_*
    uint32_t uiSendSpeed;
    uint32_t uiRecvHeadSpeed;
    uint32_t uiReserved;
    uint32_t uiRecvBodySpeed;
};
static_assert(sizeof(stTaskProgressInfo_t) == 20, "stTaskProgressInfo_t");

struct stProxyProfile_t {
    int32_t nProxyType;  // 0 direct, 1 HTTP proxy
    int32_t nAuthType;   // 0 none, 1 user name and password
    char sProxyUserName[65];
    char sProxyPassword[65];
    char sProxyServer[130];
    int32_t nProxyPort;
};
static_assert(sizeof(stProxyProfile_t) == 272, "stProxyProfile_t");
static_assert(offsetof(stProxyProfile_t, sProxyUserName) == 8, "sProxyUserName");
static_assert(offsetof(stProxyProfile_t, sProxyPassword) == 73, "sProxyPassword");
static_assert(offsetof(stProxyProfile_t, sProxyServer) == 138, "sProxyServer");
static_assert(offsetof(stProxyProfile_t, nProxyPort) == 268, "nProxyPort");

struct stTaskInfo_t {
    stTaskBasicProfile_t stTaskBasicProfile;
    stDirectSubtaskProfile_t stDirectSubtaskProfile;
    stTaskProgressInfo_t stTaskProgressInfo;
    stProxyProfile_t stProxyProfile;
};
static_assert(sizeof(stTaskInfo_t) == 844, "stTaskInfo_t");
static_assert(offsetof(stTaskInfo_t, stDirectSubtaskProfile) == 544, "stDirectSubtaskProfile");
static_assert(offsetof(stTaskInfo_t, stTaskProgressInfo) == 552, "stTaskProgressInfo");
static_assert(offsetof(stTaskInfo_t, stProxyProfile) == 572, "stProxyProfile");

// ---------------------------------------------------------------------------
// Node-event information, 868 bytes (events 109, 110, 114, 118).
struct stNodeEventInfo_t {
    char HealthInfo[256];  // "OK", "FAIL" or "DEGRADE", then ";" and the URL
    uint8_t ucZero[4];
    int32_t NodeType;
    uint8_t ParentAccessCode[SG_ACCESS_CODE_LEN];
    uint8_t AccessCode[SG_ACCESS_CODE_LEN];
    uint8_t MetaInfoAccessCode[SG_ACCESS_CODE_LEN];
    char NodeName[257];
    char Identify[257];
    uint8_t ucPadding[2];
    int32_t MetaInfoRuleIndex;
    uint8_t DPAccessCode[SG_ACCESS_CODE_LEN];
    uint32_t UserValue;
};
static_assert(sizeof(stNodeEventInfo_t) == 868, "stNodeEventInfo_t");
static_assert(offsetof(stNodeEventInfo_t, NodeType) == 260, "NodeType");
static_assert(offsetof(stNodeEventInfo_t, ParentAccessCode) == 264, "ParentAccessCode");
static_assert(offsetof(stNodeEventInfo_t, AccessCode) == 284, "AccessCode");
static_assert(offsetof(stNodeEventInfo_t, MetaInfoAccessCode) == 304, "MetaInfoAccessCode");
static_assert(offsetof(stNodeEventInfo_t, NodeName) == 324, "NodeName");
static_assert(offsetof(stNodeEventInfo_t, Identify) == 581, "Identify");
static_assert(offsetof(stNodeEventInfo_t, MetaInfoRuleIndex) == 840, "MetaInfoRuleIndex");
static_assert(offsetof(stNodeEventInfo_t, DPAccessCode) == 844, "DPAccessCode");
static_assert(offsetof(stNodeEventInfo_t, UserValue) == 864, "UserValue");

// Event record filled by GuiResponse, 888 bytes.
struct stEventOutput_t {
    int32_t nReturnCode;  // the event's result, or 101, 1002, -1 from GuiResponse itself
    int32_t nTaskID;
    uint32_t uiTaskSeq;
    uint32_t uiGUITaskID;
    uint32_t EventType;
    stNodeEventInfo_t stNodeEventInfo;  // written only when the event carries it
};
static_assert(sizeof(stEventOutput_t) == 888, "stEventOutput_t");
static_assert(offsetof(stEventOutput_t, EventType) == 16, "EventType");
static_assert(offsetof(stEventOutput_t, stNodeEventInfo) == 20, "stNodeEventInfo");

// A runtime node's persistent record (GuiTaskGetNodeInfo and
// GuiTaskGetChildNodeInfo copy it out whole). Texts are GBK, NUL-terminated
// in their field, zero after the text.
enum : uint32_t {
    SG_NODE_NAME_MAX_LEN = 256,
    SG_NODE_TEXT_MAX_LEN = 1024,
    SG_NODE_INFO_NUM = 10,
};

struct stNodeRuntimeInfo_t {
    uint32_t CurStatus;
    uint32_t uiChildNum;
    uint32_t ExpandResultCode;
    uint8_t AccessCode[SG_ACCESS_CODE_LEN];
    uint8_t ParentAccessCode[SG_ACCESS_CODE_LEN];
    uint8_t NodeCfgAccessCode[SG_ACCESS_CODE_LEN];
    char szName[SG_NODE_NAME_MAX_LEN + 1];
    char GuideURL[SG_NODE_TEXT_MAX_LEN + 1];
    uint8_t Reserved[2];
    uint32_t uiInfoNum;
    char InfoValue[SG_NODE_INFO_NUM][SG_NODE_TEXT_MAX_LEN + 1];
    char szHealthState[1026];
    int32_t iMetaInfoRuleIndex;
};
static_assert(sizeof(stNodeRuntimeInfo_t) == 12640, "stNodeRuntimeInfo_t");
static_assert(offsetof(stNodeRuntimeInfo_t, AccessCode) == 12, "AccessCode");
static_assert(offsetof(stNodeRuntimeInfo_t, ParentAccessCode) == 32, "ParentAccessCode");
static_assert(offsetof(stNodeRuntimeInfo_t, NodeCfgAccessCode) == 52, "NodeCfgAccessCode");
static_assert(offsetof(stNodeRuntimeInfo_t, szName) == 72, "szName");
static_assert(offsetof(stNodeRuntimeInfo_t, GuideURL) == 329, "GuideURL");
static_assert(offsetof(stNodeRuntimeInfo_t, uiInfoNum) == 1356, "uiInfoNum");
static_assert(offsetof(stNodeRuntimeInfo_t, InfoValue) == 1360, "InfoValue");
static_assert(offsetof(stNodeRuntimeInfo_t, szHealthState) == 11610, "szHealthState");
static_assert(offsetof(stNodeRuntimeInfo_t, iMetaInfoRuleIndex) == 12636, "iMetaInfoRuleIndex");

// The program's replacement of the metadata rules of the node kinds with one
// MetaInfoTypeID (GuiTaskSetDynamicNodeCfgInfo).
enum { SG_MAX_META_INFO_RULE_NUM = 10 };
struct stDynamicNodeConfigInfo_t {
    char szMetaInfoTypeID[260];                            // NUL-terminated, at most 256 characters
    uint32_t uiMetaInfoRuleNum;                            // 0..10
    char szMetaInfoRules[SG_MAX_META_INFO_RULE_NUM][513];  // each NUL-terminated, at most 512
};
static_assert(sizeof(stDynamicNodeConfigInfo_t) == 5396, "stDynamicNodeConfigInfo_t");
static_assert(offsetof(stDynamicNodeConfigInfo_t, uiMetaInfoRuleNum) == 260, "uiMetaInfoRuleNum");
static_assert(offsetof(stDynamicNodeConfigInfo_t, szMetaInfoRules) == 264, "szMetaInfoRules");

enum : uint32_t {
    SG_NODE_RUNTIME_INFO_SIZE = 12640,
    SG_DYNAMIC_NODE_CONFIG_INFO_SIZE = 5396,
};

// ---------------------------------------------------------------------------
// Function types of the exports, for binding tables.
using FnGuiInitService = void();
using FnGuiStartService = int32_t(const stSifteryProviderCfg_t* pCfg, uint32_t uiCfgSize);
using FnGuiStopService = int32_t();
using FnGuiCleanupService = void();
using FnGuiNewTask = int32_t(const stTaskInfo_t* pTaskInfo, uint32_t uiTaskInfoSize);
using FnGuiTaskCommand = int32_t(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID);
using FnGuiDeleteTask = int32_t(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                int32_t DeleteType);
template <typename T>
using FnGuiGetProfile = int32_t(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                T* pOut, uint32_t uiSize);
using FnGuiResponse = void(stEventOutput_t* pOut, uint32_t uiEventOutputSize, int32_t wait);
using FnVerify = int32_t(uint32_t uiSize);
using FnGuiTaskNodeCommand = int32_t(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                     const uint8_t* pAccessCode);
using FnGuiTaskManualCreateNode = int32_t(int32_t nTaskID, uint32_t uiTaskSeq,
                                          uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                          const char* pszChildNodeCfgID, const char* pInputVar,
                                          uint32_t uiInputVarLength);
using FnGuiTaskGetNodeInfo = int32_t(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                     const uint8_t* pAccessCode, stNodeRuntimeInfo_t* pOut,
                                     uint32_t uiSize);
using FnGuiTaskGetChildNodeInfo = int32_t(int32_t nTaskID, uint32_t uiTaskSeq,
                                          uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                          uint32_t uiChildIndex, stNodeRuntimeInfo_t* pOut,
                                          uint32_t uiSize);
using FnGuiTaskGetNodeInfoVarByName = int32_t(int32_t nTaskID, uint32_t uiTaskSeq,
                                              uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                              const char* pszVarName, char* pBuffer,
                                              uint32_t uiBufferLength, uint32_t* puiOutLength);
using FnGuiTaskSetDynamicNodeCfgInfo = int32_t(int32_t nTaskID, uint32_t uiTaskSeq,
                                               uint32_t uiGUITaskID,
                                               const stDynamicNodeConfigInfo_t* pCfgInfo);
using FnGuiURLCheckHealth = int32_t(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                    const uint8_t* pAccessCode, const char* pszURL,
                                    uint32_t uiUserValue);
using FnCalculateSHA = int32_t(const void* pData, uint32_t uiLength, uint8_t* pDigest);
using FnSetLogLevel = void(int32_t nLevel);
using FnGuiSGGetSiteIdentifyFromPsrFile = int32_t(const char* pszPsrFileName,
                                                 char* pszSiteIdentify, uint32_t uiBufferLength);
using FnDecodeIniLine = int32_t(const char* pData, int32_t nLength, char* pszOut, int32_t nOutSize);

}  // namespace siftery

#if !defined(SIFTERY_API_NO_PROTOTYPES)
// Exports. All may be called from any thread unless noted; the service calls
// (start, stop, clean-up) come from one thread, and GuiCleanupService only
// while no other thread is inside an export.
extern "C" {

// Service family.
SIFTERY_API siftery::FnGuiInitService GuiInitService;  // does nothing
// 0 when the service runs afterwards; -1 for a wrong size, a null record, a
// service already running (left untouched) or a failed start.
SIFTERY_API siftery::FnGuiStartService GuiStartService;
// Queues event 113 for the program, then stops the threads. Always 0.
SIFTERY_API siftery::FnGuiStopService GuiStopService;
SIFTERY_API siftery::FnGuiCleanupService GuiCleanupService;

// Task commands: 0 when queued (answered later by an event), 101 when the
// service is not running, -1 otherwise (also when the engine's queue is
// full: the call never waits for room). The delete calls also give 302 for
// an unknown task.
SIFTERY_API siftery::FnGuiNewTask GuiNewTask;
SIFTERY_API siftery::FnGuiNewTask GuiNewAndStartTask;
SIFTERY_API siftery::FnGuiTaskCommand GuiStartTask;
SIFTERY_API siftery::FnGuiTaskCommand GuiStopTask;
SIFTERY_API siftery::FnGuiDeleteTask GuiDeleteTask;
SIFTERY_API siftery::FnGuiDeleteTask GuiStopAndDeleteTask;

// Profile reads: 0 after the copy, 101 not running, 202 unknown task, -1 otherwise.
SIFTERY_API siftery::FnGuiGetProfile<siftery::stTaskBasicProfile_t> GuiGetTaskBasicProfile;
SIFTERY_API siftery::FnGuiGetProfile<siftery::stDirectSubtaskProfile_t> GuiGetDirectSubtaskProfile;
SIFTERY_API siftery::FnGuiGetProfile<siftery::stTaskProgressInfo_t> GuiGetTaskProgressInfo;
SIFTERY_API siftery::FnGuiGetProfile<siftery::stProxyProfile_t> GuiGetTaskProxyInfo;

// Fetches the oldest event into the record; the outcome is in nReturnCode.
// A wait flag other than 0 waits until an event arrives (at the latest 113).
SIFTERY_API siftery::FnGuiResponse GuiResponse;

// Record checks: 0 when the size is the record's, else -1 (logged).
SIFTERY_API siftery::FnVerify VerifyServiceProviderCfg;
SIFTERY_API siftery::FnVerify VerifyTaskBasicProfile;
SIFTERY_API siftery::FnVerify VerifyDirectSubtaskProfile;
SIFTERY_API siftery::FnVerify VerifyTaskProgressInfo;
SIFTERY_API siftery::FnVerify VerifyProxyProfileInfo;
SIFTERY_API siftery::FnVerify VerifyRuntimeNodeInfo;
SIFTERY_API siftery::FnVerify VerifyDynamicNodeConfigInfo;

// Site lock and node functions; they reach the task's parsing connector.
SIFTERY_API siftery::FnGuiTaskCommand GuiTaskLockSiteInfo;
SIFTERY_API siftery::FnGuiTaskCommand GuiTaskUnLockSiteInfo;
SIFTERY_API siftery::FnGuiTaskCommand GuiTaskCreateRootNode;
SIFTERY_API siftery::FnGuiTaskNodeCommand GuiTaskDoActionNode;
SIFTERY_API siftery::FnGuiTaskNodeCommand GuiTaskWalkAllNodeChild;
SIFTERY_API siftery::FnGuiTaskManualCreateNode GuiTaskManualCreateNode;
SIFTERY_API siftery::FnGuiTaskNodeCommand GuiTaskManualDestroyNode;
SIFTERY_API siftery::FnGuiTaskNodeCommand GuiTaskManualDestroyAllChildNode;
SIFTERY_API siftery::FnGuiTaskNodeCommand GuiTaskIsRootNode;  // 1 root, 0 otherwise
SIFTERY_API siftery::FnGuiTaskGetNodeInfo GuiTaskGetNodeInfo;
SIFTERY_API siftery::FnGuiTaskGetChildNodeInfo GuiTaskGetChildNodeInfo;
SIFTERY_API siftery::FnGuiTaskGetNodeInfoVarByName GuiTaskGetNodeInfoVarByName;
SIFTERY_API siftery::FnGuiTaskSetDynamicNodeCfgInfo GuiTaskSetDynamicNodeCfgInfo;

// Queues a health check of the URL; answered by event 118. 0, 101 or -1.
SIFTERY_API siftery::FnGuiURLCheckHealth GuiURLCheckHealth;

// SHA-1 of the bytes: 0, or 1 when an argument is missing.
SIFTERY_API siftery::FnCalculateSHA CalculateSHA;
SIFTERY_API siftery::FnSetLogLevel SetLogLevel;

// The SiteIdentify of a rule file's [System] section: 0 with at most
// length - 1 characters and a terminator in the buffer, -1 otherwise.
SIFTERY_API siftery::FnGuiSGGetSiteIdentifyFromPsrFile GuiSGGetSiteIdentifyFromPsrFile;
// Unscrambles one line of a scrambled INI file: 0, or -1 when the out buffer
// is too small (it then holds what fitted, terminated).
SIFTERY_API siftery::FnDecodeIniLine abcd;

}  // extern "C"
#endif
