#pragma once
// Reads the store's record files ahead of the load, on a few threads of its
// own: the load's thread then parses while the next files are opened and
// read. Each file goes into one of a fixed ring of buffers that the readers
// reuse, so the load's thread frees nothing the readers allocated. Only
// bytes are read here; whatever the load decides about a file it decides as
// before, and a file the readers could not read is left to the load's own
// read.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TRecordReadAhead {
public:
    // Starts AThreads readers over APaths (GBK), at most AWindow files ahead
    // of the load. The paths are kept by reference: they outlive this object.
    TRecordReadAhead(const std::vector<std::string>& APaths, int AThreads, size_t AWindow = 256);
    // Stops the readers and waits for them.
    ~TRecordReadAhead();
    TRecordReadAhead(const TRecordReadAhead&) = delete;
    TRecordReadAhead& operator=(const TRecordReadAhead&) = delete;

    // The bytes of file AIndex, taken in order 0, 1, 2, ... each once; false
    // when the reader could not read it. Valid until Done(AIndex). Load's
    // thread only.
    bool Get(size_t AIndex, const char*& AData, size_t& ASize);
    // The load is through with file AIndex: its buffer may take another.
    void Done(size_t AIndex);

private:
    struct TSlot {
        std::unique_ptr<char[]> Data;
        size_t Capacity = 0;
        size_t Size = 0;
        bool Ok = false;
        std::atomic<size_t> Holds{0};  // index + 1 of the file in Data (written by its reader), 0 for none
    };

    void Read(size_t AFirst, size_t AStep);
    bool ReadFile(const std::string& APath, TSlot& ASlot);

    const std::vector<std::string>& m_Paths;
    std::vector<TSlot> m_Slots;
    std::atomic<size_t> m_nDone{0};  // files the load is through with
    std::atomic<bool> m_bStop{false};
    bool m_bFailed = false;  // a reader could not be started
    std::atomic<int> m_nReadersWaiting{0};
    std::atomic<bool> m_bLoadWaiting{false};
    std::mutex m_Lock;
    std::condition_variable m_ReaderWake;
    std::condition_variable m_LoadWake;
    std::vector<std::thread> m_Readers;
};
