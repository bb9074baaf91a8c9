/*
 * Splits the key and signature texts into lines, decodes their base64 into fixed-size fields, then
 * checks two Ed25519 signatures with libsodium. VerifyMinisignFile drives it all: parse both
 * texts, compare key ids, check the signature over the comment, and only then read the file and
 * check the signature over its content. The first step that fails ends it with false.
 */
#include "quaverly/download/UpgradeSignature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <sodium.h>

#include "platform/PlatformFile.h"

namespace {

const char kUntrusted[] = "untrusted comment:";
// The final space belongs to the prefix, so it is not among the comment bytes that get verified.
const char kTrusted[] = "trusted comment: ";

// Accepts LF and CRLF. Empty lines at the end are dropped, so "a\r\n" gives just "a"; empty lines
// elsewhere stay and count against the parsers' line totals.
std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> lines;
    size_t nStart = 0;
    while (nStart <= AText.size()) {
        size_t nEnd = AText.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = AText.size();
        std::string line = AText.substr(nStart, nEnd - nStart);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        nStart = nEnd + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// True only when the line decodes to exactly ALength bytes. No characters are ignored, so a space
// inside the line fails. sodium_init may be called repeatedly.
bool Base64(const std::string& ALine, uint8_t* AOut, size_t ALength) {
    if (sodium_init() < 0) return false;
    size_t nLen = 0;
    if (sodium_base642bin(AOut, ALength, ALine.data(), ALine.size(), nullptr, &nLen, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return nLen == ALength;
}

bool StartsWith(const std::string& AText, const char* APrefix) {
    return AText.compare(0, std::strlen(APrefix), APrefix) == 0;
}

}  // namespace

bool ParseMinisignPublicKey(const std::string& AText, TMinisignPublicKey& AKey) {
    std::vector<std::string> lines = Lines(AText);
    if (lines.size() == 2 && StartsWith(lines[0], kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return false;
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
    uint8_t raw[42];
    if (!Base64(lines[0], raw, sizeof raw) || raw[0] != 'E' || raw[1] != 'd') return false;
    std::memcpy(AKey.KeyId.data(), raw + 2, 8);
    std::memcpy(AKey.Key.data(), raw + 10, 32);
    return true;
}

bool ParseMinisignSignature(const std::string& AText, TMinisignSignature& ASignature) {
    std::vector<std::string> lines = Lines(AText);
    if (lines.size() != 4 || !StartsWith(lines[0], kUntrusted) || !StartsWith(lines[2], kTrusted))
        return false;
    // 2 + 8 + 64 bytes: algorithm, key id, signature.
    uint8_t raw[74];
    if (!Base64(lines[1], raw, sizeof raw) || raw[0] != 'E') return false;
    if (raw[1] == 'd')
        ASignature.Prehashed = false;
    else if (raw[1] == 'D')
        ASignature.Prehashed = true;
    else
        return false;
    std::memcpy(ASignature.KeyId.data(), raw + 2, 8);
    std::memcpy(ASignature.Signature.data(), raw + 10, 64);
    ASignature.TrustedComment = lines[2].substr(std::strlen(kTrusted));
    // The other fields are already filled when this fails, so ASignature counts only after true.
    return Base64(lines[3], ASignature.GlobalSignature.data(), 64);
}

bool VerifyMinisignFile(const std::string& AGbkFile, const std::string& ASignatureText,
                        const std::string& APublicKeyText) {
    TMinisignPublicKey key;
    TMinisignSignature sig;
    if (!ParseMinisignPublicKey(APublicKeyText, key) ||
        !ParseMinisignSignature(ASignatureText, sig))
        return false;
    if (key.KeyId != sig.KeyId) return false;
    // The trusted comment is signed together with the file's signature.
    std::vector<uint8_t> global(sig.Signature.begin(), sig.Signature.end());
    // The order is fixed: 64 signature bytes, then the comment. A 20-byte comment gives 84 bytes.
    global.insert(global.end(), sig.TrustedComment.begin(), sig.TrustedComment.end());
    if (crypto_sign_verify_detached(sig.GlobalSignature.data(), global.data(), global.size(),
                                    key.Key.data()) != 0)
        return false;

    int fd = kitholm::OpenFile(AGbkFile, O_RDONLY);
    if (fd < 0) return false;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<uint8_t> whole;
    uint8_t buf[65536];
    bool bOk = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read error must not leave a shortened file to be verified.
        if (n < 0) {
            bOk = false;
            break;
        }
        if (n == 0) break;
        // A digest is built block by block; the plain form needs the whole file in memory for one
        // call.
        if (sig.Prehashed)
            crypto_generichash_update(&state, buf, static_cast<size_t>(n));
        else
            whole.insert(whole.end(), buf, buf + n);
    }
    ::close(fd);
    if (!bOk) return false;
    if (sig.Prehashed) {
        uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        return crypto_sign_verify_detached(sig.Signature.data(), digest, sizeof digest,
                                           key.Key.data()) == 0;
    }
    return crypto_sign_verify_detached(sig.Signature.data(), whole.data(), whole.size(),
                                       key.Key.data()) == 0;
}
