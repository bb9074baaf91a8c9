#pragma once
// One open store file (the unified file, the backup library): positioned
// reads and writes that either complete or raise, so no caller goes on after
// a short transfer. Paths are GBK.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

class EMIStoreIOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TMIStoreFile {
public:
    TMIStoreFile() = default;
    ~TMIStoreFile() { Close(); }
    TMIStoreFile(const TMIStoreFile&) = delete;
    TMIStoreFile& operator=(const TMIStoreFile&) = delete;

    // open(2) flags; raises when the file cannot be opened.
    void Open(const std::string& APath, int AFlags);
    // A temporary made afresh for writing (kitholm::CreateFreshFile); raises
    // when it cannot be made.
    void OpenFresh(const std::string& APath);
    void Close();
    bool IsOpen() const { return m_Fd >= 0; }

    int64_t Size();
    void ReadAt(int64_t AOffset, void* AData, size_t ALength);
    void WriteAt(int64_t AOffset, const void* AData, size_t ALength);
    // The whole file.
    std::string ReadAll();
    void Truncate(int64_t ASize);
    // Data on the medium before the call returns.
    void Sync();

private:
    [[noreturn]] void Fail(const char* AWhat);
    int m_Fd = -1;
    std::string m_Path;
};
