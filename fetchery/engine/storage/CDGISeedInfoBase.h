#pragma once
// A seed: the header and body of a seed file (".dgi"), with the file kept
// open once read. Every store replaces the whole file at once (a file beside
// it, synced, then renamed), so a crash leaves the old seed or the new one. The body holds the URLs, the file size and the
// keys the DG server knows the file by. Not locked: the owning target-file
// connection (or the piece manager, for a temporary seed) serialises calls.

#include <cstdint>
#include <string>

#include "CDGFileHandle.h"

class CDGISeedHeaderInfo;
class CDGFileConnectionBase;

class CDGISeedInfoBase {
public:
    // The header is not owned (the piece manager's registry owns it).
    CDGISeedInfoBase(CDGISeedHeaderInfo* pHeader, CDGFileConnectionBase* pOwner);
    virtual ~CDGISeedInfoBase();
    CDGISeedInfoBase(const CDGISeedInfoBase&) = delete;
    CDGISeedInfoBase& operator=(const CDGISeedInfoBase&) = delete;

    virtual void ResetSeedInfo();
    virtual void CloseSeedFile();
    virtual int OpenSeedFile();
    virtual bool IsSeedFileOpen() const { return m_File.IsOpen(); }
    // Appends the body to the image that StoreToFile is building.
    virtual int StoreSeedBodyToFile();
    virtual int ReadSeedBodyFromFile();
    virtual int StoreSeedHeaderToFile();
    virtual int ReadSeedHeaderFromFile();
    // The finished percentage, then header and body in one replacement of
    // the file; added information beyond the body is kept.
    virtual int StoreToFile();
    virtual int ReadFromFile();
    virtual void UpdateFinishedPercent() = 0;
    virtual int SetExclusiveDownload();

    // What tells one version of a seed file from the next: every store puts
    // a new file in place. Invalid when the file is not there.
    struct SFileId {
        bool bValid = false;
        uint64_t ullInode = 0;
        int64_t llChangeNs = 0;
        int64_t llSize = 0;
        bool operator==(const SFileId& o) const {
            return bValid == o.bValid && ullInode == o.ullInode && llChangeNs == o.llChangeNs &&
                   llSize == o.llSize;
        }
    };
    static SFileId IdentifyFile(const std::string& sPath);
    // Replaces the header at the start of the seed file at sPath (GBK) with
    // sHead, keeping what follows it, without holding any lock across the
    // sync: 1 and nothing changed when the file is no longer the version
    // `seen` names (another store came first, or the seed is gone), 0 when
    // replaced, -1 on failure.
    static int ReplaceSeedHeader(const std::string& sPath, const std::string& sHead,
                                 const SFileId& seen);

    int WriteAddedInfoToFile(const uint8_t* pData, uint32_t uiLength);
    int ReadAddedInfoFromSeedFile(uint8_t* pBuf, uint32_t uiBufSize, uint32_t* puiLength);

    CDGISeedHeaderInfo* GetSeedHeaderInfo() const { return m_pHeader; }
    CDGFileConnectionBase* OwnerFileConnection() const { return m_pOwner; }
    bool IsExclusiveDownload() const { return m_bExclusive; }

    char m_URL[301] = {};
    char m_FinalURL[301] = {};
    uint8_t m_FinalURLKey[20] = {};
    uint8_t m_DGI[20] = {};
    uint32_t m_FileSize = 0;
    char m_RefURL[301] = {};

protected:
    CDGISeedHeaderInfo* m_pHeader;
    CDGFileConnectionBase* m_pOwner;
    CDGFileHandle m_File;
    bool m_bExclusive = false;
    std::string m_Image;  // the file being stored

private:
    // Writes sHead over the start of the seed file, keeping the file's bytes
    // beyond it (when asked), as one atomic replacement. 0/-1.
    int ReplaceSeedFile(const std::string& sHead, bool bKeepTail = true);
};
