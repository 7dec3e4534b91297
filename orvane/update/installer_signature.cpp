/*
 * Decodes a base64 key and signature, reads the whole file and has OpenSSL check the Ed25519
 * signature over it. Each step that fails returns its own message, and only a full match reaches
 * the empty text at the end. The key is checked before the signature, so a bad key in the build is
 * not blamed on the download.
 */
#include "orvane/update/installer_signature.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace orvane {
namespace {

// Strict base64 (padding required, no blanks inside): a signature or a key
// that does not decode exactly is not one.
bool decode_base64(const std::string &text, std::vector<unsigned char> &out) {
    std::string clean = text;
    while (!clean.empty() && (clean.back() == '\n' || clean.back() == '\r' || clean.back() == ' '))
        clean.pop_back();
    // Four characters stand for three bytes, so any other length cannot be padded base64.
    if (clean.empty() || clean.size() % 4 != 0) return false;
    out.assign(clean.size() / 4 * 3, 0);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes. A 32-byte key has 44 characters and one '=',
    // so 33 bytes come back and one is cut; a 64-byte signature has 88 and two, so 66 become 64.
    std::size_t padding = 0;
    if (clean.back() == '=') ++padding;
    if (clean[clean.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return true;
}

} // namespace

std::string verify_installer_signature(const std::string &file_path, const std::string &signature_base64,
                                       const std::string &public_key_base64) {
    if (signature_base64.empty()) return "The update has no signature.";
    std::vector<unsigned char> key, signature;
    if (!decode_base64(public_key_base64, key) || key.size() != 32)
        return "The update key of this build is not an Ed25519 key.";
    if (!decode_base64(signature_base64, signature) || signature.size() != 64)
        return "The update's signature is not valid.";
    std::ifstream in(file_path, std::ios::binary);
    if (!in) return "The downloaded update cannot be read.";
    // Held in memory as a whole because OpenSSL checks Ed25519 in a single call, not piece by
    // piece.
    const std::vector<unsigned char> content((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
    if (in.bad()) return "The downloaded update cannot be read.";

    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null: Ed25519 does its own hashing, and OpenSSL refuses a separate
    // one.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return "The update's signature cannot be checked.";
    // Only 1 means a match; 0 and negative results both count as failure.
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size()) != 1)
        return "The update's signature does not match the downloaded file.";
    return {};
}

} // namespace orvane
