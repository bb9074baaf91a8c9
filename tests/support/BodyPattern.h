#pragma once
// Deterministic test bodies: byte i of the pattern with seed s is the same in every process, so a
// server can send a 50 MiB body and a test can check any slice of it without holding either copy.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvtest {

// Writes bytes [nOffset, nOffset + nLen) of the pattern for nSeed into p.
void FillPattern(uint64_t nSeed, uint64_t nOffset, char* p, size_t nLen);

// Returns bytes [nOffset, nOffset + nLen) of the pattern for nSeed.
std::string PatternBytes(uint64_t nSeed, uint64_t nOffset, size_t nLen);

}  // namespace qvtest
