#pragma once
// Puts the category files in place on a thread of its own, so that no caller
// waits for the disk: writing a turn's files and the syncs that make them
// durable before they replace the old ones (TCMFileBatch) can take long on a
// busy or slow disk. What is submitted for a name replaces what is still
// pending for it; the thread takes everything pending as one batch, so the
// files land in the order they were submitted and each whole. The thread
// starts with the first submission. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quaverly/category/CategoryFiles.h"

class TCMFileSaver {
public:
    // A name's new bytes, or none to delete the file.
    using TFiles = std::map<std::string, std::optional<std::string>>;

    // AFolder: the folder the files live in (GBK).
    explicit TCMFileSaver(std::string AFolder);
    // Finish without a bound, unless it was called before.
    ~TCMFileSaver();
    TCMFileSaver(const TCMFileSaver&) = delete;
    TCMFileSaver& operator=(const TCMFileSaver&) = delete;

    // Queues the files of one turn and returns at once: the number of the
    // turn that will write them (turns are counted from 1 in the order the
    // thread takes them; files submitted before the thread takes what is
    // pending go together), 0 when nothing was queued (no files, or Finish
    // was called).
    uint64_t SubmitAsync(TFiles AFiles);
    // Waits until everything submitted before is in place (or failed).
    void WaitIdle();
    // Waits at most ABound until turn ATurn is written or has failed
    // (TakeFailed then names its files); false when it is still under way.
    bool WaitForTurn(uint64_t ATurn, std::chrono::milliseconds ABound);
    // Ends the thread once everything submitted is in place, waiting at most
    // ABound: false when it is still writing then (a disk that does not
    // answer). The thread is then left to end by itself, or with the
    // process; nothing can be submitted any more either way.
    bool Finish(std::chrono::milliseconds ABound);
    // The files that could not be written or deleted since the last call.
    std::vector<TCMFileFailure> TakeFailed();
    // Bytes handed to the system so far.
    uint64_t BytesWritten() const;

private:
    // Shared with the thread, which may outlive the saver.
    struct TState {
        explicit TState(std::string AFolder) : Folder(std::move(AFolder)) {}
        const std::string Folder;
        std::mutex Lock;
        std::condition_variable Wake;
        std::condition_variable Idle;
        TFiles Pending;
        uint64_t Taken = 0;  // turns the thread took
        uint64_t Done = 0;   // turns written or failed
        bool Writing = false;
        bool Stop = false;
        bool Ended = false;
        std::vector<TCMFileFailure> Failed;
        uint64_t Bytes = 0;
    };
    static void Run(const std::shared_ptr<TState>& AState);

    const std::shared_ptr<TState> m_pState;
    std::thread m_Thread;
};
