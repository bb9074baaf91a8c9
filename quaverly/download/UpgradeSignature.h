#pragma once
// Checks that a downloaded upgrade package is the publisher's: a detached
// minisign signature (Ed25519 over the file, or over its BLAKE2b-512 digest
// for prehashed signatures) whose trusted comment is signed too, made with
// the key given in the configuration. Thread-safe; the parsers take outside
// text and never read past it.

#include <array>
#include <cstdint>
#include <string>

struct TMinisignPublicKey {
    std::array<uint8_t, 8> KeyId{};
    std::array<uint8_t, 32> Key{};
};

struct TMinisignSignature {
    bool Prehashed = false;
    std::array<uint8_t, 8> KeyId{};
    std::array<uint8_t, 64> Signature{};
    std::string TrustedComment;
    std::array<uint8_t, 64> GlobalSignature{};
};

// The key from its base64 line, alone or after an "untrusted comment:" line.
bool ParseMinisignPublicKey(const std::string& AText, TMinisignPublicKey& AKey);
// The four lines of a signature file.
bool ParseMinisignSignature(const std::string& AText, TMinisignSignature& ASignature);
// Whether the signature file's text is a valid signature of the file by the key.
bool VerifyMinisignFile(const std::string& AGbkFile, const std::string& ASignatureText,
                        const std::string& APublicKeyText);
