#pragma once
// The URL (and its connection group) that a dirty block is reserved for.

#include <cstdint>

class IDGPieceRequester;

class CDGDownloadResourceInfo {
public:
    CDGDownloadResourceInfo() { Reset(); }
    void Reset();
    // Takes the group and URL of the connection and becomes valid.
    void ReadInfoFromConnection(const IDGPieceRequester* pConnection);
    // true when valid and the connection reads the same URL. URLs longer than
    // the 300 stored characters are compared within the stored length.
    bool IsSameResource(const IDGPieceRequester* pConnection) const;
    bool IsValid() const { return m_bValid; }
    const char* GetURL() const { return m_szURL; }

private:
    int32_t m_nGroupID;
    uint32_t m_uiGroupSeq;
    char m_szURL[301];
    bool m_bValid;
};
