#pragma once
// CMessage: the one TLV codec of the engine. Items are a 4-byte tag and a
// 4-byte value length, both big-endian, followed by the value bytes; a nest
// item's value is itself a run of items.
//
// An object is either built (items appended at the write position) or read
// (items searched by tag) until the next init, SetBuffer or Reset. It has no
// lock: one thread uses it at a time. Every read of the buffer is bounded by
// the capacity, so attaching untrusted bytes is safe.

#include <cstdint>

class CMessage {
public:
    CMessage();
    ~CMessage();
    CMessage(const CMessage&) = delete;
    CMessage& operator=(const CMessage&) = delete;

    // Length 0 fails. With a buffer: attaches it, not owned, for reading
    // (capacity = data length = length). Without: keeps or allocates an owned,
    // zeroed buffer of at least the length for writing (data length 0).
    int init(uint32_t uiLength, void* pBuffer);
    // Attaches a caller buffer, not owned, for writing (data length 0).
    int SetBuffer(uint32_t uiLength, void* pBuffer);
    // Empties the message and zeroes the whole buffer, which stays attached.
    int Reset();
    // Sets the data length, for bytes a caller wrote into the buffer itself.
    // Clamped to the capacity.
    void SetLength(uint32_t uiLength);

    int32_t GetLength() const { return m_nDataLength; }
    uint8_t* GetBuffer() const { return m_pBuffer; }
    int32_t GetBufferLength() const { return m_nCapacity; }
    uint32_t GetCount() const { return m_uiCount; }

    // Writers: 0, or -1 with nothing written when the item does not fit.
    int SetTagValue(uint32_t uiTag, uint32_t uiLength, const void* pValue);
    int SetTagUIntValue(uint32_t uiTag, uint32_t uiValue);
    int SetTagIntValue(uint32_t uiTag, int32_t nValue);
    // Opens a nest item; later SetNestTagValue calls append its children until
    // a top-level item is written or another nest is opened.
    int SetNestTag(uint32_t uiTag);
    int SetNestTagValue(uint32_t uiTag, uint32_t uiLength, const void* pValue);
    int SetNestTagUIntValue(uint32_t uiTag, uint32_t uiValue);
    // Completes an item whose head (tag and length in host order) and value a
    // caller wrote at GetWritePointer().
    int FinishTagValue();
    uint8_t* GetWritePointer() const;
    // Bytes left between the write position and the capacity.
    uint32_t GetRemaining() const;

    // Readers. The value pointer points into the buffer (no copy). The
    // next-by-same-tag forms continue after the current item; once one fails,
    // further next calls fail until a first-by-tag call.
    int GetByTag(uint32_t uiTag, uint32_t* puiLength, uint8_t** ppValue);
    int GetNextBySameTag(uint32_t uiTag, uint32_t* puiLength, uint8_t** ppValue);
    // In: the buffer size; out: the value length. No terminator is added.
    int GetStrValueByTag(uint32_t uiTag, uint32_t* puiSize, void* pBuffer);
    int GetStrValueNextBySameTag(uint32_t uiTag, uint32_t* puiSize, void* pBuffer);
    int GetUIntValueByTag(uint32_t uiTag, uint32_t* puiValue);
    int GetUIntValueNextBySameTag(uint32_t uiTag, uint32_t* puiValue);
    int GetIntValueByTag(uint32_t uiTag, int32_t* pnValue);
    int GetIntValueNextBySameTag(uint32_t uiTag, int32_t* pnValue);
    int GetCharValueByTag(uint32_t uiTag, char* pcValue);
    int GetCharValueNextBySameTag(uint32_t uiTag, char* pcValue);
    int GetCharValueByTag(uint32_t uiTag, unsigned char* pucValue);
    int GetCharValueNextBySameTag(uint32_t uiTag, unsigned char* pucValue);
    int GetFloatValueByTag(uint32_t uiTag, float* pfValue);
    int GetFloatValueNextBySameTag(uint32_t uiTag, float* pfValue);
    int GetDoubleValueByTag(uint32_t uiTag, double* pdValue);
    int GetDoubleValueNextBySameTag(uint32_t uiTag, double* pdValue);

private:
    void ClearState();
    void FreeOwned();
    bool Fits(uint32_t uiLength) const;
    void WriteItem(uint32_t uiTag, uint32_t uiLength, const void* pValue);
    int Find(uint32_t uiTag, bool bNext, uint32_t* puiLength, uint8_t** ppValue);
    int GetFixed(uint32_t uiTag, bool bNext, uint32_t uiSize, uint8_t* pOut);
    int GetCopy(uint32_t uiTag, bool bNext, uint32_t* puiSize, void* pBuffer);

    uint32_t m_uiCount = 0;
    // Current item: offset of its head (-1 none), its tag and length as they
    // lie in the buffer (big-endian), and its value.
    int32_t m_nCurOffset = -1;
    uint32_t m_uiCurTagBE = 0;
    uint32_t m_uiCurLengthBE = 0;
    uint8_t* m_pCurValue = nullptr;
    int32_t m_nReadOffset = 0;
    int32_t m_nWriteOffset = 0;
    int32_t m_nCapacity = 0;
    int32_t m_nDataLength = 0;
    bool m_bOwnBuffer = false;
    uint8_t* m_pBuffer = nullptr;
    // Open nest: offset of its head (-1 none), its tag and length big-endian.
    int32_t m_nNestOffset = -1;
    uint32_t m_uiNestTagBE = 0;
    uint32_t m_uiNestLengthBE = 0;
};
