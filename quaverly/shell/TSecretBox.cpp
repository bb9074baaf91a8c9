/*
 * Seals short secrets as printable text and opens them again with one key, which is read from its
 * file once and then kept in memory. Protect and Unprotect both go through LoadKey first, but only
 * Protect may create the file, since a fresh key could open nothing sealed earlier. Failure shows
 * as an empty string or false, with no fallback to the clear text.
 */
#include "quaverly/shell/TSecretBox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sodium.h>

#include "platform/PlatformFile.h"

namespace {
const char kPrefix[] = "enc:v1:";
const size_t kPrefixLen = sizeof(kPrefix) - 1;

bool ReadAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
}  // namespace

TSecretBox::TSecretBox(std::string AKeyFile) : m_sKeyFile(std::move(AKeyFile)) {}

bool TSecretBox::IsProtected(const std::string& AStored) {
    return AStored.compare(0, kPrefixLen, kPrefix) == 0;
}

bool TSecretBox::LoadKey(bool ACreate) {
    if (!m_Key.empty()) return true;
    if (sodium_init() < 0) return false;
    std::string sPath = kitholm::NativePath(m_sKeyFile);
    unsigned char key[crypto_secretbox_KEYBYTES];
    int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        struct stat st {};
        bool bOk = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_size == static_cast<off_t>(sizeof key) && ReadAll(fd, key, sizeof key);
        ::close(fd);
        // A file of another size or type is refused and left in place, since replacing it could
        // lose the key that stored values need.
        if (!bOk) return false;
        m_Key.assign(reinterpret_cast<char*>(key), sizeof key);
        sodium_memzero(key, sizeof key);
        return true;
    }
    // Only a missing file leads to a new key. A symbolic link, refused by O_NOFOLLOW, or a
    // permission error ends here.
    if (!ACreate || errno != ENOENT) return false;
    crypto_secretbox_keygen(key);
    // Written whole under a temporary name, then linked in: two starts racing
    // for the first key never see a short file, and the loser reads the winner's.
    const std::string sSuffix = ".tmp" + std::to_string(::getpid());
    const std::string sTmp = sPath + sSuffix;
    fd = kitholm::CreateFreshFile(m_sKeyFile + sSuffix, O_WRONLY, 0600);
    if (fd < 0) return false;
    bool bOk = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
    ::close(fd);
    // link fails when the name already exists, where rename would replace a key that may be in
    // use.
    bOk = bOk && ::link(sTmp.c_str(), sPath.c_str()) == 0;
    ::unlink(sTmp.c_str());
    sodium_memzero(key, sizeof key);
    if (!bOk) return errno == EEXIST && LoadKey(false);
    // Reading the file back is what fills m_Key.
    return LoadKey(false);
}

std::string TSecretBox::Protect(const std::string& AClear) {
    if (!LoadKey(true)) return {};
    std::vector<unsigned char> buf(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + AClear.size());
    randombytes_buf(buf.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(buf.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(AClear.data()), AClear.size(), buf.data(),
                          reinterpret_cast<const unsigned char*>(m_Key.data()));
    // Five clear bytes make 24 + 16 + 5 = 45 bytes, so 60 base64 characters. The length asked for
    // is 61 because it counts the closing NUL, which the resize drops.
    std::string sB64(sodium_base64_encoded_len(buf.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(sB64.data(), sB64.size(), buf.data(), buf.size(), sodium_base64_VARIANT_ORIGINAL);
    sB64.resize(std::strlen(sB64.c_str()));
    return kPrefix + sB64;
}

bool TSecretBox::Unprotect(const std::string& AStored, std::string& AClear) {
    AClear.clear();
    if (!IsProtected(AStored) || !LoadKey(false)) return false;
    std::string sB64 = AStored.substr(kPrefixLen);
    // Nothing after the prefix holds no nonce, and leaves no buffer to decode into.
    if (sB64.empty()) return false;
    std::vector<unsigned char> buf(sB64.size());
    size_t nLen = 0;
    // With a null end pointer, text left undecoded counts as an error. The length test keeps the
    // subtraction below from wrapping; exactly 40 bytes is a sealed empty string.
    if (sodium_base642bin(buf.data(), buf.size(), sB64.data(), sB64.size(), nullptr, &nLen, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        nLen < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return false;
    std::string sClear(nLen - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(sClear.data()),
                                   buf.data() + crypto_secretbox_NONCEBYTES, nLen - crypto_secretbox_NONCEBYTES,
                                   buf.data(), reinterpret_cast<const unsigned char*>(m_Key.data())) != 0)
        return false;
    // Reached only after the MAC has matched, so a failed call leaves AClear empty.
    AClear = std::move(sClear);
    return true;
}
