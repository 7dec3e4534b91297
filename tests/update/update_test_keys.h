/*
 * Makes a throwaway Ed25519 key with OpenSSL and hands out its public half and its signatures as
 * base64 text; the constructor creates the key, so valid() has to hold before the other calls mean
 * anything.
 */
#pragma once

#include <QByteArray>
#include <memory>
#include <openssl/evp.h>

namespace orvane::test {

// An Ed25519 key made at test time, to sign installers as a distributor would.
class SigningKey {
public:
    SigningKey()
        : _key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
    bool valid() const { return _key != nullptr; }

    QByteArray public_key_base64() const {
        // A raw Ed25519 public key is 32 bytes, which gives 44 base64 characters.
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(_key.get(), raw, &length) != 1) return {};
        return QByteArray(reinterpret_cast<const char *>(raw), int(length)).toBase64();
    }
    QByteArray sign_base64(const QByteArray &message) const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        // Ed25519 does its own hashing, so the digest is null and the whole message goes through
        // one EVP_DigestSign call.
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), signature, &length,
                           reinterpret_cast<const unsigned char *>(message.constData()),
                           std::size_t(message.size())) != 1)
            return {};
        return QByteArray(reinterpret_cast<const char *>(signature), int(length)).toBase64();
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> _key;
};

} // namespace orvane::test
