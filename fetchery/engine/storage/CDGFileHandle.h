#pragma once
// An open file for reading and writing with a current position: the file
// stream that seeds and target-file connections keep open. Paths are GBK and
// reach the disk through the platform layer. Not locked.

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>
#include <sys/uio.h>

class CDGFileHandle {
public:
    CDGFileHandle() = default;
    ~CDGFileHandle();
    CDGFileHandle(const CDGFileHandle&) = delete;
    CDGFileHandle& operator=(const CDGFileHandle&) = delete;

    // How Open finds the file at its name. No mode writes through a link.
    enum EOpen {
        // The regular file that stands there, contents kept; never created.
        EXISTING_FILE,
        // A new file; fails (EEXIST) where anything stands at the name.
        NEW_FILE,
        // A new file where whatever stood at the name goes first: only for
        // the engine's own temporaries in its own folder.
        FRESH_FILE,
    };
    // Opens for reading and writing. 0, or -1 with errno set.
    int Open(const std::string& sGbkPath, EOpen eMode);
    void Close();
    bool IsOpen() const { return m_nFd >= 0; }
    const std::string& Path() const { return m_sPath; }

    // Moves to an absolute position; the position reached, or -1.
    int64_t Seek(uint64_t uiOffset);
    int64_t Tell() const;
    int64_t Size() const;
    // fstat(2) of the open file. 0/-1.
    int Stat(struct stat* pSt) const;
    // Reads or writes up to n bytes from the current position; the number
    // moved (short on end of file or on an error such as a full disk).
    size_t Read(void* pBuf, size_t n);
    size_t Write(const void* pBuf, size_t n);
    // Reads or writes up to n bytes at an absolute offset; the position stays.
    size_t ReadAt(void* pBuf, size_t n, uint64_t uiOffset);
    size_t WriteAt(const void* pBuf, size_t n, uint64_t uiOffset);
    // Writes the spans one after another from an absolute offset, in one call
    // where the system takes them all; the number of bytes written.
    size_t WriteAtV(const struct iovec* pSpans, int nSpans, uint64_t uiOffset);
    // Sets the length of the file. 0/-1.
    int Truncate(uint64_t uiLength);
    // Brings the written bytes to the disk (fdatasync). 0/-1.
    int SyncData();
    // A second descriptor of the open file, owned by the caller; -1 when closed.
    int DuplicateDescriptor() const;

    // Called with the path before every Write (none by default): tests stand
    // in a slow disk with it. Any thread.
    using WriteHook = void (*)(const std::string& sGbkPath);
    static void SetWriteHook(WriteHook pfnHook);

private:
    int m_nFd = -1;
    std::string m_sPath;
};
