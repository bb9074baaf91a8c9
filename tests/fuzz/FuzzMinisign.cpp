// Reads arbitrary bytes as the upgrade check's two outside texts: a minisign
// public key up to the first NUL, then a signature file; both are parsed and
// a small fixed package is checked with them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzScratchDir.h"
#include "quaverly/download/UpgradeSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string package = [] {
        std::string path = fuzzscratch::Dir() + "/pkg.bin";
        fuzzscratch::WriteFile(path, "package", 7);
        return path;
    }();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string key = input.substr(0, nul);
    const std::string sig = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    TMinisignPublicKey parsedKey;
    ParseMinisignPublicKey(key, parsedKey);
    TMinisignSignature parsedSig;
    if (ParseMinisignSignature(sig, parsedSig) &&
        parsedSig.TrustedComment.find('\n') != std::string::npos)
        __builtin_trap();
    // Forging a signature by chance would be a finding of its own.
    if (VerifyMinisignFile(package, sig, key)) __builtin_trap();
    return 0;
}
