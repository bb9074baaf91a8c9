#pragma once
// CRC-32C (Castagnoli, as iSCSI and ext4 use it): a checksum of stored bytes
// that catches any burst of up to 32 changed bits. It runs on the processor's
// CRC instruction where there is one (gigabytes a second), on a table
// elsewhere; both give the same value. Stateless and thread-safe.

#include <cstddef>
#include <cstdint>

namespace kitholm {

// The checksum of ALength bytes. Passing the checksum of the bytes before
// them as ACrc gives the checksum of both runs together; "123456789" gives
// 0xE3069283.
uint32_t CRC32C(const void* AData, size_t ALength, uint32_t ACrc = 0);
// The same on the table alone, whatever the processor has.
uint32_t CRC32CByTable(const void* AData, size_t ALength, uint32_t ACrc = 0);

}  // namespace kitholm
