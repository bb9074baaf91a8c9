#pragma once
// A 32-bit map over storage inside the object, for the peer messages.

#include "CDGBitFieldMap.h"

class CDGBitFieldMap32 : public CDGBitFieldMap {
public:
    CDGBitFieldMap32() { init(); }
    // Points the map at the inline storage, 32 bits, all clear.
    void init() { UseStorage(m_ucStorage, 32); }

private:
    uint8_t m_ucStorage[4] = {};
};
