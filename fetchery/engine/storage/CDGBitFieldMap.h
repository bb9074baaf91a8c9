#pragma once
// A byte-packed array of bits with a running count of the set ones. Bit i is
// bit (i & 7), least significant first, of byte (i >> 3), so the byte image is
// the finished-piece map of a seed block record. Not locked: the owner
// serialises access.

#include <cstdint>

class CDGBitFieldMap {
public:
    // n bits, all clear; n = 0 (or a failed allocation) gives an empty map.
    explicit CDGBitFieldMap(uint32_t uiBitCount = 0);
    virtual ~CDGBitFieldMap();
    CDGBitFieldMap(const CDGBitFieldMap&) = delete;
    CDGBitFieldMap& operator=(const CDGBitFieldMap&) = delete;

    // Drops the buffer and makes the map n bits, all clear. false when the
    // allocation failed (the map is then empty).
    bool Reset(uint32_t uiBitCount);

    // false for an index not below the bit count or without a buffer.
    bool GetBit(uint32_t i) const;
    void SetBit(uint32_t i, bool bValue);
    void Clear();
    // Recounts after the buffer was filled directly (from a file).
    void RecountSetBits();
    // true when a bit of the last byte beyond the bit count is set: such a
    // buffer did not come from a map of this size.
    bool HasStrayBits() const;
    bool HasAnySetBit() const { return m_uiSetCount != 0; }

    uint32_t GetBitCount() const { return m_uiBitCount; }
    uint32_t GetByteCount() const { return m_uiByteCount; }
    uint8_t* GetBuffer() { return m_pBuffer; }
    const uint8_t* GetBuffer() const { return m_pBuffer; }
    uint32_t GetSetCount() const { return m_uiSetCount; }
    uint32_t GetClearCount() const { return m_uiBitCount - m_uiSetCount; }

protected:
    // Points the map at storage the subclass owns.
    void UseStorage(uint8_t* pStorage, uint32_t uiBitCount);
    void Release();

    bool m_bOwnsBuffer = false;
    uint8_t* m_pBuffer = nullptr;
    uint32_t m_uiBitCount = 0;
    uint32_t m_uiByteCount = 0;
    uint32_t m_uiSetCount = 0;
};
