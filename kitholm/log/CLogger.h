#pragma once
// The engine's log writer. One instance per engine library (each library links
// its own copy of this static library and hides its symbols).
//
// Until SetLogFile, every line is written at once in the caller's thread to
// "debug.log" in the program's folder (kitholm::ProgramFolder); after it,
// lines are queued and written by one worker thread. Line format:
// "(%d)%s:(%s) %s.\n" (thread id, hh:mm:ss, level word, text). The file is
// emptied whenever it is opened and rotated after 300,000 lines to
// "<log path>%03u.log"; of the files rotated, the newest kKeptRotatedFiles
// are kept.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Task.h>
#include <ace/Thread_Mutex.h>

class ACE_FILE_IO;
class ACE_FILE_Connector;

// Level bits.
enum { LOG_LEVEL_ERR = 1, LOG_LEVEL_STA = 2, LOG_LEVEL_MSG = 4 };

class CLogger : public ACE_Task<ACE_MT_SYNCH> {
public:
    // One queued line. The text holds 4,100 bytes with its NUL.
    struct stLogRecord_t {
        uint32_t uiThreadID;
        char szText[4100];
        int32_t nLevel;
    };

    static constexpr uint32_t kLinesPerFile = 300000;
    // Rotated files kept; older ones this process rotated are removed.
    static constexpr size_t kKeptRotatedFiles = 5;

    // The single writer, created on first use (thread-safe). Never destroyed by the engines.
    static CLogger* Instance();
    // Destroys the single instance: stops the worker and closes the file. Tests only.
    static void ReleaseInstance();

    // Names the log file (GBK text; a bare name is relative to the current
    // folder), sets the level and starts the worker thread (not again after
    // Stop: lines then stay synchronous; again after EndWorker), returning
    // once the worker runs. The open file is left alone: the
    // next line notices the new path and reopens.
    void SetLogFile(const char* szPath, int nLevel);
    // 1 -> mask 1, 2 -> mask 3, anything else -> mask 7.
    void SetLogLevel(int nLevel);
    bool NeedLog(int nLevel) const;
    // Writes a ready text (cut to the record's 4,099 bytes). Any thread; in
    // asynchronous mode it may wait while 4,096 lines are queued.
    void Log2File(int nLevel, const char* szText);
    // Log2File for a caller that must not hang (a program's thread): waits at
    // most uiWaitMs for room on a full queue, then drops the line (false).
    bool Log2FileBounded(int nLevel, const char* szText, uint32_t uiWaitMs);
    // printf-style, cut at 4,096 bytes; the source file and line are accepted
    // and not written. Any thread.
    void LogMessage(int nLevel, const char* szFile, int nLine, const char* szFormat, ...)
        __attribute__((format(printf, 5, 6)));

    // Sets the stop flag, queues the stop line and waits for the worker; lines
    // still queued are written before it returns. Only the first call acts;
    // afterwards lines are written synchronously again. Not on the worker.
    void Stop();
    // Stop for a service's clean-up: the worker ends the same way, lines are
    // synchronous until the next SetLogFile, which starts a new worker. Not
    // on the worker.
    void EndWorker();
    // Stop, then close the file.
    void Close();

    int svc() override;

    int32_t GetLevelMask() const;
    const std::string& GetLogPath() const { return m_strLogPath; }

    // Copies `szPath` into `szOut` cut after its last '\' or '/' (kept); a path
    // without separator is copied unchanged (cut to `nOutSize` - 1 bytes).
    static void GetModuleDirectory(const char* szPath, char* szOut, size_t nOutSize);

private:
    friend class CLoggerTestAccess;

    CLogger();
    ~CLogger() override;

    // pTimeout: absolute time limit for room on the queue, null to wait as long as needed.
    int PutRecord(stLogRecord_t* pRecord, ACE_Time_Value* pTimeout = nullptr);
    stLogRecord_t* GetRecord();
    // Records are reused: a line costs no trip to the heap.
    stLogRecord_t* TakeFreeRecord();
    void GiveFreeRecord(stLogRecord_t* pRecord);
    // Formats the line into the output buffer; it reaches the file with
    // bFlush, or once the buffer is full. Write lock taken inside.
    void WriteRecord(const char* szText, uint32_t uiThreadID, int nLevel, bool bFlush = true);
    // Writes the output buffer in one go. Write lock held.
    void FlushOut();
    // Opens and empties m_strOpenPath. Write lock held.
    bool OpenFile();
    void CloseFile();
    // Hands the text to the worker, or returns false when lines are synchronous.
    // False in synchronous mode; *pbQueued tells whether an asynchronous line got on the queue.
    bool QueueText(int nLevel, const char* szText, ACE_Time_Value* pTimeout = nullptr,
                   bool* pbQueued = nullptr);
    // Writes whatever is still queued, in order (after the worker has ended).
    void DrainQueue();
    // Ends the worker (mode lock held); bFinal keeps it from being started again.
    void StopWorker(bool bFinal);

    // Run by the worker on every queued line before it is written (tests
    // make a line fail with it). None by default.
    using LineHook = void (*)(const char* szText);
    static std::atomic<LineHook> s_pfnLineHook;

    std::string m_strLogPath;
    std::string m_strOpenPath;
    ACE_FILE_IO* m_pFile = nullptr;
    ACE_FILE_Connector* m_pConnector = nullptr;
    std::atomic<int32_t> m_nLevelMask{7};
    std::atomic<bool> m_bStop{false};
    uint32_t m_uiLineCount = 0;
    std::string m_strOut;  // formatted lines not yet written
    time_t m_tTimeText = 0;
    char m_szTimeText[16] = {};
    std::vector<stLogRecord_t*> m_freeRecords;
    ACE_Thread_Mutex m_poolLock;
    uint32_t m_uiRotateCount = 0;
    uint32_t m_uiLinesPerFile = kLinesPerFile;
    // The files this process rotated, oldest first.
    std::deque<std::string> m_rotatedPaths;
    ACE_Thread_Mutex m_writeLock;  // serialises WriteRecord: file, counters, line buffer
    ACE_Thread_Mutex m_stateLock;  // guards the log path while it is replaced
    // Callers queue under it; Stop holds it until the queue is written out,
    // so no line is queued once the worker may have ended and no synchronous
    // line overtakes a queued one.
    ACE_Thread_Mutex m_modeLock;
    bool m_bAsync = false;
    bool m_bStopped = false;  // Stop has run (m_bStop tells the worker to end)
    // Set by a new worker once it runs; SetLogFile waits for it.
    std::mutex m_startLock;
    std::condition_variable m_startCond;
    bool m_bWorkerStarted = false;
};

#define KH_LOG(level, ...) \
    (CLogger::Instance()->NeedLog(level) ? CLogger::Instance()->LogMessage((level), __FILE__, __LINE__, __VA_ARGS__) : (void)0)
