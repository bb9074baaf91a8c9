#include "log/CLogger.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <ace/FILE_Addr.h>
#include <ace/FILE_Connector.h>
#include <ace/FILE_IO.h>
#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/Time_Value.h>

#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {

// The queue counts 4 bytes per record, so at most 4,096 records wait.
constexpr size_t kQueueWaterMark = 16384;
constexpr size_t kRecordQueueBytes = 4;
constexpr size_t kFormatBufferSize = 4096;
// Lines wait in the output buffer up to this size (or until the queue is empty).
constexpr size_t kOutBufferBytes = 64 * 1024;
// Records kept for reuse instead of going back to the heap.
constexpr size_t kFreeRecordsKept = 256;

std::atomic<CLogger*> g_pInstance{nullptr};
std::mutex g_instanceLock;

uint32_t CurrentThreadID() {
    thread_local uint32_t t_uiID = static_cast<uint32_t>(::gettid());
    return t_uiID;
}

const char* LevelWord(int nLevel) {
    switch (nLevel) {
        case LOG_LEVEL_ERR:
            return "Err";
        case LOG_LEVEL_STA:
            return "Sta";
        default:
            return "Msg";
    }
}

}  // namespace

std::atomic<CLogger::LineHook> CLogger::s_pfnLineHook{nullptr};

CLogger* CLogger::Instance() {
    CLogger* p = g_pInstance.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    std::lock_guard<std::mutex> guard(g_instanceLock);
    p = g_pInstance.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = new CLogger();
        g_pInstance.store(p, std::memory_order_release);
    }
    return p;
}

void CLogger::ReleaseInstance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    CLogger* p = g_pInstance.exchange(nullptr, std::memory_order_acq_rel);
    delete p;
}

CLogger::CLogger() {
    // The program's folder, not the executable's: an installed program's is read-only.
    m_strLogPath = kitholm::ProgramFolder() + "debug.log";
    m_strOpenPath = m_strLogPath;
    m_strOut.reserve(kOutBufferBytes + sizeof(stLogRecord_t::szText) + 64);
    msg_queue()->high_water_mark(kQueueWaterMark);
    msg_queue()->low_water_mark(kQueueWaterMark);
}

CLogger::~CLogger() {
    Close();
    for (stLogRecord_t* p : m_freeRecords) delete p;
}

void CLogger::GetModuleDirectory(const char* szPath, char* szOut, size_t nOutSize) {
    if (szOut == nullptr || nOutSize == 0) return;
    szOut[0] = '\0';
    if (szPath == nullptr) return;
    size_t nLen = std::strlen(szPath);
    size_t nSep = kitholm::FindLastPathSeparator(std::string_view(szPath, nLen));
    size_t nKeep = nSep == std::string_view::npos ? nLen : nSep + 1;
    if (nKeep > nOutSize - 1) nKeep = nOutSize - 1;
    std::memcpy(szOut, szPath, nKeep);
    szOut[nKeep] = '\0';
}

void CLogger::SetLogFile(const char* szPath, int nLevel) {
    if (szPath != nullptr) {
        ACE_Guard<ACE_Thread_Mutex> guard(m_stateLock);
        m_strLogPath = szPath;
    }
    SetLogLevel(nLevel);

    ACE_Guard<ACE_Thread_Mutex> mode(m_modeLock);
    // After Stop a new worker would end at once and strand whatever was queued
    // meanwhile, so lines simply stay synchronous.
    if (m_bAsync || m_bStopped) return;
    {
        std::lock_guard<std::mutex> started(m_startLock);
        m_bWorkerStarted = false;
    }
    if (activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1) != 0) return;
    m_bAsync = true;
    // A new thread reads the environment as it starts (ACE's record of the
    // thread, the time zone); a setenv beside those reads can move the
    // environment under them. Callers set variables after this returns.
    std::unique_lock<std::mutex> started(m_startLock);
    m_startCond.wait(started, [this] { return m_bWorkerStarted; });
}

void CLogger::SetLogLevel(int nLevel) {
    int32_t nMask = 7;
    if (nLevel == 1) {
        nMask = 1;
    } else if (nLevel == 2) {
        nMask = 3;
    }
    m_nLevelMask.store(nMask);
}

bool CLogger::NeedLog(int nLevel) const {
    return (nLevel & m_nLevelMask.load()) != 0;
}

int32_t CLogger::GetLevelMask() const {
    return m_nLevelMask.load();
}

void CLogger::Log2File(int nLevel, const char* szText) {
    if (!NeedLog(nLevel)) return;
    if (szText == nullptr) szText = "";
    if (QueueText(nLevel, szText)) return;
    // Synchronous mode: cut to what a record could carry, as the queued path does.
    char szCut[sizeof(stLogRecord_t::szText)];
    size_t nLen = strnlen(szText, sizeof(szCut) - 1);
    std::memcpy(szCut, szText, nLen);
    szCut[nLen] = '\0';
    WriteRecord(szCut, CurrentThreadID(), nLevel, true);
}

bool CLogger::Log2FileBounded(int nLevel, const char* szText, uint32_t uiWaitMs) {
    if (!NeedLog(nLevel)) return true;
    if (szText == nullptr) szText = "";
    ACE_Time_Value tvLimit = ACE_OS::gettimeofday() + ACE_Time_Value(0, long(uiWaitMs) * 1000);
    bool bQueued = false;
    if (QueueText(nLevel, szText, &tvLimit, &bQueued)) return bQueued;
    Log2File(nLevel, szText);
    return true;
}

void CLogger::LogMessage(int nLevel, const char* /*szFile*/, int /*nLine*/, const char* szFormat,
                         ...) {
    if (!NeedLog(nLevel) || szFormat == nullptr) return;
    char szBuffer[kFormatBufferSize + 1];
    va_list args;
    va_start(args, szFormat);
    int n = std::vsnprintf(szBuffer, sizeof(szBuffer), szFormat, args);
    va_end(args);
    if (n < 0) return;
    Log2File(nLevel, szBuffer);
}

bool CLogger::QueueText(int nLevel, const char* szText, ACE_Time_Value* pTimeout,
                        bool* pbQueued) {
    if (pbQueued != nullptr) *pbQueued = false;
    // Another thread may hold the mode lock while it waits for room itself:
    // a bounded caller waits for the lock no longer than for the room.
    if (pTimeout != nullptr && m_modeLock.acquire(*pTimeout) != 0) return true;
    if (pTimeout == nullptr) m_modeLock.acquire();
    ACE_Guard<ACE_Thread_Mutex> mode(m_modeLock, false, 1);  // owns it from here
    if (!m_bAsync) return false;
    stLogRecord_t* pRecord = TakeFreeRecord();
    if (pRecord == nullptr) return true;  // no memory: the line is lost, as on any failure
    pRecord->uiThreadID = CurrentThreadID();
    pRecord->nLevel = nLevel;
    size_t nLen = strnlen(szText, sizeof(pRecord->szText) - 1);
    std::memcpy(pRecord->szText, szText, nLen);
    pRecord->szText[nLen] = '\0';
    if (PutRecord(pRecord, pTimeout) < 0)
        GiveFreeRecord(pRecord);
    else if (pbQueued != nullptr)
        *pbQueued = true;
    return true;
}

CLogger::stLogRecord_t* CLogger::TakeFreeRecord() {
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_poolLock);
        if (!m_freeRecords.empty()) {
            stLogRecord_t* p = m_freeRecords.back();
            m_freeRecords.pop_back();
            return p;
        }
    }
    return new (std::nothrow) stLogRecord_t;
}

void CLogger::GiveFreeRecord(stLogRecord_t* pRecord) {
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_poolLock);
        if (m_freeRecords.size() < kFreeRecordsKept) {
            m_freeRecords.push_back(pRecord);
            return;
        }
    }
    delete pRecord;
}

int CLogger::PutRecord(stLogRecord_t* pRecord, ACE_Time_Value* pTimeout) {
    // The block only refers to the record; its 4-byte size is what the queue counts.
    ACE_Message_Block* pBlock = new (std::nothrow)
        ACE_Message_Block(reinterpret_cast<const char*>(pRecord), kRecordQueueBytes);
    if (pBlock == nullptr) return -1;
    if (putq(pBlock, pTimeout) < 0) {
        pBlock->release();
        return -1;
    }
    return 0;
}

CLogger::stLogRecord_t* CLogger::GetRecord() {
    ACE_Message_Block* pBlock = nullptr;
    if (getq(pBlock) < 0 || pBlock == nullptr) return nullptr;
    stLogRecord_t* pRecord = reinterpret_cast<stLogRecord_t*>(pBlock->base());
    pBlock->release();
    return pRecord;
}

int CLogger::svc() {
    // Named, so that a look at a process's threads tells this one, which
    // lives as long as its library, from the workers a service start makes.
    ::pthread_setname_np(::pthread_self(), "kh-log-writer");
    // The first local time would read TZ from the environment later on.
    ::tzset();
    {
        std::lock_guard<std::mutex> started(m_startLock);
        m_bWorkerStarted = true;
    }
    m_startCond.notify_all();
    while (!m_bStop.load()) {
        stLogRecord_t* pRecord = GetRecord();
        if (pRecord == nullptr) {
            if (errno == ESHUTDOWN) break;  // deactivated; its state is not read unlocked
            continue;
        }
        // A line that cannot be written costs only itself: the worker goes on,
        // or every later line would wait on a queue nobody empties.
        char szFailure[256] = "";
        try {
            if (LineHook pfnHook = s_pfnLineHook.load(std::memory_order_relaxed))
                pfnHook(pRecord->szText);
            // Lines go out in one write once nothing more is waiting.
            WriteRecord(pRecord->szText, pRecord->uiThreadID, pRecord->nLevel,
                        msg_queue()->is_empty());
        } catch (const std::exception& e) {
            std::snprintf(szFailure, sizeof(szFailure), "logger async thread: a line was lost: %s",
                          e.what());
        } catch (...) {
            std::snprintf(szFailure, sizeof(szFailure), "%s",
                          "logger async thread: a line was lost: unknown exception");
        }
        GiveFreeRecord(pRecord);
        if (szFailure[0] != '\0') {
            try {
                WriteRecord(szFailure, CurrentThreadID(), LOG_LEVEL_ERR, true);
            } catch (...) {
            }
        }
    }
    return 0;
}

void CLogger::DrainQueue() {
    ACE_Time_Value tvNoWait = ACE_Time_Value::zero;
    ACE_Message_Block* pBlock = nullptr;
    while (msg_queue()->dequeue_head(pBlock, &tvNoWait) >= 0 && pBlock != nullptr) {
        stLogRecord_t* pRecord = reinterpret_cast<stLogRecord_t*>(pBlock->base());
        pBlock->release();
        WriteRecord(pRecord->szText, pRecord->uiThreadID, pRecord->nLevel, false);
        GiveFreeRecord(pRecord);
        pBlock = nullptr;
    }
    ACE_Guard<ACE_Thread_Mutex> guard(m_writeLock);
    FlushOut();
}

void CLogger::Stop() {
    ACE_Guard<ACE_Thread_Mutex> mode(m_modeLock);
    if (m_bStopped) return;
    StopWorker(true);
}

void CLogger::EndWorker() {
    ACE_Guard<ACE_Thread_Mutex> mode(m_modeLock);
    if (m_bStopped) return;
    StopWorker(false);
}

void CLogger::StopWorker(bool bFinal) {
    m_bStopped = bFinal;
    bool bHadWorker = m_bAsync;
    m_bAsync = false;
    if (bHadWorker) {
        // Queued while the worker still runs, so waiting on a full queue ends;
        // it also wakes an idle worker, which then sees the flag.
        stLogRecord_t* pRecord = TakeFreeRecord();
        if (pRecord != nullptr) {
            pRecord->uiThreadID = CurrentThreadID();
            pRecord->nLevel = LOG_LEVEL_STA;
            std::snprintf(pRecord->szText, sizeof(pRecord->szText), "%s",
                          "logger async thread stop.");
            if (PutRecord(pRecord) < 0) {
                GiveFreeRecord(pRecord);
                pRecord = nullptr;
            }
        }
        m_bStop.store(true);
        // The worker may already have written the stop record and be on its
        // way back to the queue, past the flag: a pulse would wake only a
        // worker already waiting, and one that came to the queue after it
        // would wait for ever. A deactivated queue turns every later take
        // away at once; what is left on it is drained below.
        msg_queue()->deactivate();
        wait();
        msg_queue()->activate();  // so that the drain below can dequeue
    }
    m_bStop.store(true);
    // Whatever the worker left behind is written here, in order.
    DrainQueue();
    // Nothing is queued while the mode lock is held, so a next worker starts
    // on an empty queue.
    if (!bFinal) m_bStop.store(false);
}

void CLogger::Close() {
    Stop();
    ACE_Guard<ACE_Thread_Mutex> guard(m_writeLock);
    FlushOut();
    CloseFile();
}

void CLogger::CloseFile() {
    if (m_pFile != nullptr) {
        m_pFile->close();
        delete m_pFile;
        m_pFile = nullptr;
    }
    delete m_pConnector;
    m_pConnector = nullptr;
}

void CLogger::FlushOut() {
    if (m_strOut.empty()) return;
    if (m_pFile != nullptr) {
        // A log file deleted under the open descriptor is made again.
        struct stat st;
        if (::fstat(m_pFile->get_handle(), &st) == 0 && st.st_nlink == 0) {
            CloseFile();
            if (OpenFile()) {
                for (char c : m_strOut) m_uiLineCount += c == '\n';
            }
        }
    }
    if (m_pFile != nullptr &&
        m_pFile->send_n(m_strOut.data(), m_strOut.size()) != static_cast<ssize_t>(m_strOut.size()))
        CloseFile();
    m_strOut.clear();
}

bool CLogger::OpenFile() {
    m_pFile = new (std::nothrow) ACE_FILE_IO;
    m_pConnector = new (std::nothrow) ACE_FILE_Connector;
    std::string strNative = kitholm::NativePath(m_strOpenPath);
    // ACE_FILE_Addr would silently cut a longer name.
    bool bOpened = m_pFile != nullptr && m_pConnector != nullptr && !strNative.empty() &&
                   strNative.size() < MAXPATHLEN &&
                   m_pConnector->connect(*m_pFile, ACE_FILE_Addr(strNative.c_str()), nullptr,
                                         ACE_Addr::sap_any, 0, O_RDWR | O_CREAT | O_CLOEXEC,
                                         0644) == 0;
    if (!bOpened || m_pFile->truncate(0) != 0) {
        CloseFile();
        return false;
    }
    m_uiLineCount = 0;
    return true;
}

void CLogger::WriteRecord(const char* szText, uint32_t uiThreadID, int nLevel, bool bFlush) {
    if (!NeedLog(nLevel)) return;
    ACE_Guard<ACE_Thread_Mutex> guard(m_writeLock);

    time_t tNow = ::time(nullptr);
    bool bNewSecond = tNow != m_tTimeText;
    if (bNewSecond) {
        struct tm tmNow;
        ::localtime_r(&tNow, &tmNow);
        std::snprintf(m_szTimeText, sizeof(m_szTimeText), "%02d:%02d:%02d", tmNow.tm_hour,
                      tmNow.tm_min, tmNow.tm_sec);
        m_tTimeText = tNow;
    }

    {
        ACE_Guard<ACE_Thread_Mutex> state(m_stateLock);
        if (m_strLogPath != m_strOpenPath) {
            FlushOut();
            CloseFile();
            m_strOpenPath = m_strLogPath;
        }
    }
    // A log file moved away by hand is noticed within a second.
    if (m_pConnector != nullptr && bNewSecond && !kitholm::FileExists(m_strOpenPath)) {
        FlushOut();
        CloseFile();
    }
    if (m_pConnector == nullptr) {
        m_strOut.clear();
        if (!OpenFile()) return;
    }

    // Text is at most 4,099 bytes; the frame adds at most 32.
    char szLine[sizeof(stLogRecord_t::szText) + 64];
    int n = std::snprintf(szLine, sizeof(szLine), "(%d)%s:(%s) %s.\n",
                          static_cast<int32_t>(uiThreadID), m_szTimeText, LevelWord(nLevel),
                          szText);
    if (n < 0) return;
    size_t nLen =
        static_cast<size_t>(n) < sizeof(szLine) ? static_cast<size_t>(n) : sizeof(szLine) - 1;
    m_strOut.append(szLine, nLen);

    if (++m_uiLineCount >= m_uiLinesPerFile) {
        FlushOut();
        CloseFile();
        ++m_uiRotateCount;
        char szSuffix[16];
        std::snprintf(szSuffix, sizeof(szSuffix), "%03u.log", m_uiRotateCount);
        // A failed move only means the next line reopens and empties the same file.
        std::string strRotated = m_strOpenPath + szSuffix;
        if (kitholm::MoveFileReplace(m_strOpenPath, strRotated)) {
            // Lines that others can provoke must not fill the disk: only the
            // newest files this process rotated are kept.
            m_rotatedPaths.push_back(std::move(strRotated));
            while (m_rotatedPaths.size() > kKeptRotatedFiles) {
                kitholm::DeleteFile(m_rotatedPaths.front());
                m_rotatedPaths.pop_front();
            }
        }
        return;
    }
    if (bFlush || m_strOut.size() >= kOutBufferBytes) FlushOut();
}
