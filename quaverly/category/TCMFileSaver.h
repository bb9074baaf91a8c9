#pragma once
// Puts the category files in place on a thread of its own, so that no caller
// waits for the disk: writing a turn's files and the one sync that makes them
// durable before they replace the old ones (TCMFileBatch) can take long on a
// busy or slow disk. What is submitted for a name replaces what is still
// pending for it; the thread takes everything pending as one batch, so the
// files land in the order they were submitted and each whole. The thread
// starts with the first submission. Any thread.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TCMFileSaver {
public:
    // A name's new bytes, or none to delete the file.
    using TFiles = std::map<std::string, std::optional<std::string>>;

    // AFolder: the folder the files live in (GBK).
    explicit TCMFileSaver(std::string AFolder);
    // Writes what is pending, then ends the thread.
    ~TCMFileSaver();
    TCMFileSaver(const TCMFileSaver&) = delete;
    TCMFileSaver& operator=(const TCMFileSaver&) = delete;

    // Queues the files of one turn and returns at once.
    void SubmitAsync(TFiles AFiles);
    // Waits until everything submitted before is in place (or failed).
    void WaitIdle();
    // The names that could not be written or deleted since the last call.
    std::vector<std::string> TakeFailed();
    // Bytes handed to the system so far.
    uint64_t BytesWritten() const;

private:
    void Run();

    const std::string m_sFolder;
    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::condition_variable m_Idle;
    TFiles m_Pending;
    bool m_bWriting = false;
    bool m_bStop = false;
    std::vector<std::string> m_Failed;
    uint64_t m_nBytes = 0;
    std::thread m_Thread;
};
