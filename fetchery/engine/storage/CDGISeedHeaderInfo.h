#pragma once
// The header of a seed file (".dgi"): what is downloaded where, its
// registration with the DG server and its finished percentage. The piece
// manager keeps one per seed file; a seed and its target-file connection use
// the registered one. Not locked: the piece manager's and the connection's
// locks serialise access.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CDGFileHandle;

class CDGISeedHeaderInfo {
public:
    enum { CURRENT_VERSION = 210, OLD_VERSION_LIMIT = 100 };
    enum { HEADER_SIZE = 504, OLD_HEADER_SIZE = 500 };
    // The highest number a finished file's name takes beside a taken name.
    enum { MAX_FINISH_NUMBER = 9999 };

    // A new header with the defaults of a new download; the seed folder names
    // the ".dgi" and ".mac" files (GBK).
    explicit CDGISeedHeaderInfo(const std::string& sSeedFolder = std::string());

    // Reads the header at the start of the open seed file. -1 on a short read
    // or on damaged contents (an unterminated text, a percentage above 100).
    int ReadFromFile(CDGFileHandle* pFile);
    // The header's bytes as they begin the file (GetHeaderSize() of them).
    void AppendTo(std::string* pImage) const;
    uint32_t GetHeaderSize() const {
        return m_Version > OLD_VERSION_LIMIT ? HEADER_SIZE : OLD_HEADER_SIZE;
    }
    bool IsFinished() const { return m_FinishedPercent > 99; }
    // false only for a finished header whose target file is gone.
    bool IsTargetFileValid() const;

    // Puts the added information into the image of the whole seed file. 0/-1.
    int WriteAddedInfoToFile(std::string* pImage, const uint8_t* pData, uint32_t uiLength);
    int ReadAddedInfoFromFile(CDGFileHandle* pFile, uint8_t* pBuf, uint32_t uiBufSize,
                              uint32_t* puiLength);

    // Held by whatever puts a seed file in place or removes it, and only for
    // that: a store prepared without the locks checks and renames under it.
    static std::mutex& SeedFileNameLock();

    void DeleteTempTargetFile();
    void DeleteTempSHAFile();
    void DeleteSeedFile();
    void CleanupAllTemporaryFiles();

    // The name the seed and digest files go by in the seed folder (GBK),
    // ".dgi" and ".mac" added: the target file's name, unless another
    // download's seed holds that name (see SetSeedName).
    std::string GetSeedName() const;
    // A name of this seed's own, for a download whose target name another
    // URL key's seed already holds; a seed file found on disk keeps the name
    // it has there. Empty: the target file's name.
    void SetSeedName(const std::string& s) { m_sSeedName = s; }
    bool HasOwnSeedName() const { return !m_sSeedName.empty(); }
    // The target name with a suffix drawn from the URL key (`nDigits` hex
    // digits of it), as SetSeedName takes it.
    std::string MakeOwnSeedName(size_t nDigits) const;
    // The seed's name is one plain name that leaves room for the temporary
    // file beside the seed.
    bool IsSeedNameUsable() const;

    // The name the download was asked to take. A finished file whose name
    // was taken by then went by the first free numbered name of it (the
    // target name then), and its seed kept the asked name as its own.
    std::string GetRequestedName() const;

    // File names (GBK). The temporary target file goes by the asked name.
    std::string GetSeedFileName() const;
    std::string GetTempSHAFileName() const;
    std::string GetTempTargetFileName() const;
    std::string GetFinalTargetFileName() const;
    const std::string& GetSeedFolder() const { return m_sSeedFolder; }
    void SetSeedFolder(const std::string& s) { m_sSeedFolder = s; }

    void SetTargetFilePath(const char* sz);
    void SetTargetFileName(const char* sz);

    uint32_t m_Version = CURRENT_VERSION;
    uint32_t m_AddedInfoOffset = 0;
    uint32_t m_SeedType = 0;
    char m_TargetFilePath[257] = {};
    char m_TargetFileName[199] = {};
    uint32_t m_SyncStatus = 1;
    uint8_t m_URLKey[20] = {};
    uint32_t m_DGRID = 0;
    // Written by the write-data thread under its connection's lock, read also
    // by the piece manager looking over every seed: whole values only.
    std::atomic<uint32_t> m_FinishedPercent{0};
    uint32_t m_NeedRegisterURLMapping = 0;

    // In memory only.
    bool m_bReported = false;
    uint32_t m_uiDownloadedBytes = 0;

private:
    std::string m_sSeedFolder;
    std::string m_sSeedName;
};
