#pragma once
// Protects stored secrets (the proxy password) with a key of the user's own:
// libsodium's secretbox under a random key in "cfg/secret.key" (mode 0600,
// made on first use). The stored form is "enc:v1:" + base64(nonce + box).

#include <string>

class TSecretBox {
public:
    // AKeyFile: the key file's GBK path.
    explicit TSecretBox(std::string AKeyFile);

    static bool IsProtected(const std::string& AStored);
    // The stored form of AClear; empty when no key can be had (nothing is then
    // stored rather than the clear text).
    std::string Protect(const std::string& AClear);
    // The clear text of a protected value; false when it cannot be opened
    // (other key, damaged text).
    bool Unprotect(const std::string& AStored, std::string& AClear);

private:
    // Loads the key, creating it when ACreate; false without one.
    bool LoadKey(bool ACreate);

    std::string m_sKeyFile;
    std::string m_Key;
};
