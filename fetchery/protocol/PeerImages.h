#pragma once
// The byte images of old in-memory objects that the peer messages carry:
// the 2,776-byte resource record and the 40- and 28-byte bit maps. Integers
// are little-endian at fixed offsets; fields that held a pointer or an object
// head are written as 0 and ignored when read. Any thread.

#include <cstdint>

#include "DGRecords.h"

const uint32_t PEER_RESOURCE_IMAGE_SIZE = 2776;
const uint32_t PEER_BITMAP128_IMAGE_SIZE = 40;
const uint32_t PEER_BITMAP32_IMAGE_SIZE = 28;

// Writes the record's image into PEER_RESOURCE_IMAGE_SIZE bytes.
void WriteResourceInfoImage(const CDGResourceInfo& info, uint8_t* pImage);
// Reads an image into the record (the file name is terminated; block hashes
// beyond min(BlockCount, 128) stay zero).
void ReadResourceInfoImage(const uint8_t* pImage, CDGResourceInfo& info);

// Writes an empty-flag-0 map of uiBitCount bits (128 or 32) whose bits are
// taken from pBits (uiBitCount / 8 bytes; null for all clear).
void WriteBitMapImage(uint8_t* pImage, uint32_t uiBitCount, const uint8_t* pBits);
// Copies the bits of a map of uiBitCount bits into pBits and gives the number
// of set bits counted from them. False when the image's bit or byte count is
// not that of the expected map.
bool ReadBitMapImage(const uint8_t* pImage, uint32_t uiBitCount, uint8_t* pBits,
                     uint32_t* puiSetCount);
