/*
 * Wraps one POSIX descriptor in positioned transfers that loop until the full length has moved.
 * Open and OpenFresh first close what was open and record the new path before they try it, so the
 * error text names the file that failed. Failed system calls go through Fail, which raises
 * EMIStoreIOError with the action, the path and the errno text. pread and pwrite carry their own
 * offset, so the calls share no file position.
 */
#include "quaverly/metadata/MIStoreFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/PlatformFile.h"

void TMIStoreFile::Fail(const char* AWhat) {
    throw EMIStoreIOError(std::string(AWhat) + " " + m_Path + ": " + std::strerror(errno));
}

void TMIStoreFile::Open(const std::string& APath, int AFlags) {
    Close();
    m_Path = APath;
    m_Fd = kitholm::OpenFile(APath, AFlags, 0644);
    if (m_Fd < 0) Fail("Cannot open file");
}

void TMIStoreFile::OpenFresh(const std::string& APath) {
    Close();
    m_Path = APath;
    m_Fd = kitholm::CreateFreshFile(APath, O_RDWR);
    if (m_Fd < 0) Fail("Cannot create file");
}

void TMIStoreFile::Close() {
    if (m_Fd >= 0) ::close(m_Fd);
    m_Fd = -1;
}

int64_t TMIStoreFile::Size() {
    struct stat st {};
    if (::fstat(m_Fd, &st) != 0) Fail("Cannot read the size of");
    return st.st_size;
}

void TMIStoreFile::ReadAt(int64_t AOffset, void* AData, size_t ALength) {
    auto* p = static_cast<char*>(AData);
    // A call may move less than asked: when 60 of 100 bytes arrive, the next turn asks for the
    // remaining 40, 60 bytes further on.
    while (ALength > 0) {
        ssize_t n = ::pread(m_Fd, p, ALength, AOffset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("Cannot read");
        if (n == 0) {
            // End of file sets no errno, so Fail would print the text of some earlier error.
            errno = 0;
            throw EMIStoreIOError("Read beyond the end of " + m_Path);
        }
        p += n;
        AOffset += n;
        ALength -= static_cast<size_t>(n);
    }
}

void TMIStoreFile::WriteAt(int64_t AOffset, const void* AData, size_t ALength) {
    const auto* p = static_cast<const char*>(AData);
    while (ALength > 0) {
        ssize_t n = ::pwrite(m_Fd, p, ALength, AOffset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("Cannot write");
        p += n;
        AOffset += n;
        ALength -= static_cast<size_t>(n);
    }
}

std::string TMIStoreFile::ReadAll() {
    int64_t size = Size();
    std::string data(static_cast<size_t>(size), '\0');
    if (size > 0) ReadAt(0, data.data(), data.size());
    return data;
}

void TMIStoreFile::Truncate(int64_t ASize) {
    if (::ftruncate(m_Fd, ASize) != 0) Fail("Cannot truncate");
}

void TMIStoreFile::Sync() {
    if (!kitholm::SyncFileData(m_Fd)) Fail("Cannot sync");
}
