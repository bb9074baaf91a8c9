#pragma once
// Up to five finished pieces of one target-file connection, on their way to
// the write-data thread. Destroying the buffer destroys the pieces it holds.

#include <cstdint>
#include <cstring>

class CDGPieceData;

class CDGPieceDataBufferBase {
public:
    explicit CDGPieceDataBufferBase(const uint8_t* pURLKey) {
        if (pURLKey != nullptr) std::memcpy(m_URLKey, pURLKey, sizeof(m_URLKey));
    }
    virtual ~CDGPieceDataBufferBase() = default;
    const uint8_t* GetURLKey() const { return m_URLKey; }

protected:
    uint8_t m_URLKey[20] = {};  // the connection that filled it
};

class CDGPieceDataBuffer : public CDGPieceDataBufferBase {
public:
    enum { MAX_PIECES = 5 };
    explicit CDGPieceDataBuffer(const uint8_t* pURLKey) : CDGPieceDataBufferBase(pURLKey) {}
    ~CDGPieceDataBuffer() override;

    // Takes ownership of the piece. 0, or -1 when five are held.
    int Push(CDGPieceData* pPiece);
    // The piece in slot i, or null.
    CDGPieceData* GetItem(uint32_t i) const;
    // Gives the pieces up without destroying them (the caller takes them).
    void ReleaseAll() { m_uiCount = 0; }
    uint32_t GetCount() const { return m_uiCount; }
    bool IsEmpty() const { return m_uiCount == 0; }
    bool IsFull() const { return m_uiCount >= MAX_PIECES; }
    // Bytes held: what the buffer costs while it waits in the write queue.
    uint32_t GetDataBytes() const;

private:
    uint32_t m_uiCount = 0;
    CDGPieceData* m_pItems[MAX_PIECES] = {};
};
