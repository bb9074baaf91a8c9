#pragma once
// A 128-bit map over storage inside the object: one bit per block of a seed.

#include "CDGBitFieldMap.h"

class CDGBitFieldMap128 : public CDGBitFieldMap {
public:
    CDGBitFieldMap128() { init(); }
    // Points the map at the inline storage, 128 bits, all clear.
    void init() { UseStorage(m_ucStorage, 128); }

private:
    uint8_t m_ucStorage[16] = {};
};
