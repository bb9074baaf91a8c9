/*
 * Turns bytes into lower-case hexadecimal text, high digit first, so 0xa5 becomes "a5".
 */
#include "BinToHexString.h"

bool BinToHexString(const uint8_t* pData, uint32_t uiDataLength, char* szText,
                    uint32_t uiTextSize) {
    static const char kDigits[] = "0123456789abcdef";
    if (pData == nullptr || szText == nullptr) return false;
    // Widened to 64 bits so that doubling cannot wrap; 16 bytes need a buffer of at least 33.
    if (uint64_t(uiTextSize) <= uint64_t(uiDataLength) * 2) return false;
    for (uint32_t i = 0; i < uiDataLength; ++i) {
        szText[2 * i] = kDigits[pData[i] >> 4];
        szText[2 * i + 1] = kDigits[pData[i] & 0x0f];
    }
    szText[2 * uiDataLength] = '\0';
    return true;
}
