#pragma once

#include <cstdint>

// Writes each byte as two lower-case hexadecimal digits and a terminating
// zero. False, writing nothing, when a pointer is null or the text buffer is
// not larger than twice the data length. Any thread.
bool BinToHexString(const uint8_t* pData, uint32_t uiDataLength, char* szText, uint32_t uiTextSize);
