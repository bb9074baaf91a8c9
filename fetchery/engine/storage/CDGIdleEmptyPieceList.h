#pragma once
// Sorted ranges [from, to] of idle piece numbers: never overlapping, never
// touching (touching ranges are merged as they arise). No lock of its own:
// its owner holds the target-file connection's lock.

#include <cstdint>

class CDGBitFieldMap;

struct CDGIdleEmptyPieceItem {
    bool m_bTaken = false;  // a connection works its way through this range from its start
    uint32_t m_uiFromID = 0;
    uint32_t m_uiToID = 0;
    CDGIdleEmptyPieceItem* m_pPrev = nullptr;
    CDGIdleEmptyPieceItem* m_pNext = nullptr;
};

class CDGIdleEmptyPieceList {
public:
    CDGIdleEmptyPieceList() = default;
    ~CDGIdleEmptyPieceList();
    CDGIdleEmptyPieceList(const CDGIdleEmptyPieceList&) = delete;
    CDGIdleEmptyPieceList& operator=(const CDGIdleEmptyPieceList&) = delete;

    // Adds [from, to], merging it into the ranges that hold or touch it. 0/-1.
    int AddIdlePiece(uint32_t uiFrom, uint32_t uiTo);
    // Adds [from, to], which must not overlap an existing range; merges it
    // with touching neighbours. 0/-1.
    int AddIdlePieceItem(uint32_t uiFrom, uint32_t uiTo);
    // Unlinks and destroys *ppItem, sets it to null; returns the next item.
    CDGIdleEmptyPieceItem* DeleteIdlePieceItem(CDGIdleEmptyPieceItem** ppItem);
    // Removes p from *ppItem when it holds it (the range shrinks, splits or goes).
    void TakeIdlePiece(CDGIdleEmptyPieceItem** ppItem, uint32_t p);
    // Removes p from whichever range holds it. true when it was idle.
    bool RemovePiece(uint32_t p);
    CDGIdleEmptyPieceItem* FindIdlePieceItem(uint32_t p) const;
    // The largest range without the taken mark (first of equals), or null.
    CDGIdleEmptyPieceItem* GetLargestFreeItem() const;
    // The largest range (first of equals), or null.
    CDGIdleEmptyPieceItem* GetLargestItem() const;
    bool HasLargeItem() const;
    bool IsEmpty() const { return m_pHead == nullptr; }
    void Clear();
    // One range per run of clear bits of the map. -1 without a map.
    int BuildFromBitFieldMap(const CDGBitFieldMap* pMap);

    CDGIdleEmptyPieceItem* Head() const { return m_pHead; }

private:
    CDGIdleEmptyPieceItem* m_pHead = nullptr;
    CDGIdleEmptyPieceItem* m_pTail = nullptr;
};
