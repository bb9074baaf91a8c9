#pragma once
// Small readers shared by the nested records of both protocols.

#include <cstdint>

#include "CMessage.h"

// Attaches a reader to a nest's value; an empty nest reads as holding
// nothing (pEmpty: 8 zero bytes owned by the caller).
inline void AttachNest(CMessage& sub, uint32_t uiLength, uint8_t* pValue, uint8_t* pEmpty) {
    if (uiLength == 0)
        sub.init(8, pEmpty);
    else
        sub.init(uiLength, pValue);
}

// Reads a text of at most uiMax bytes into szText (uiMax + 1 bytes) and
// terminates it; false when absent or longer.
inline bool ReadNestText(CMessage& sub, uint32_t uiTag, char* szText, uint32_t uiMax) {
    uint32_t uiSize = uiMax;
    if (sub.GetStrValueByTag(uiTag, &uiSize, szText) != 0) return false;
    szText[uiSize] = '\0';
    return true;
}

// The length of a held text, at most uiMax.
inline uint32_t TextLength(const char* szText, uint32_t uiMax) {
    uint32_t n = 0;
    while (n < uiMax && szText[n] != '\0') ++n;
    return n;
}
