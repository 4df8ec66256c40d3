/*
 * Turns a plain text into one storable string and back. The stored form is the marker followed by
 * Base64 of nonce, ciphertext and tag in that order, so protect and unprotect must agree on these
 * offsets. Five plain bytes become 24 + 5 + 16 = 45 bytes, thus 60 Base64 characters after the
 * marker.
 */
#include "platform/secrets.h"

#include <sodium.h>

#include <vector>

#include "common/text.h"
#include "platform/secret_key.h"

namespace velmora::secrets {

namespace {

constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;  // standard alphabet, padded

std::string to_base64(const std::vector<unsigned char>& bytes) {
    // The encoded length counts a terminating NUL, which has to fit while encoding.
    std::string out(sodium_base64_encoded_len(bytes.size(), kBase64), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kBase64);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Strict: the whole text must be padded standard Base64.
bool from_base64(std::string_view text, std::vector<unsigned char>& out) {
    // Three bytes for every four characters plus spare room: 60 characters reserve 48 bytes, of
    // which len tells how many are used.
    out.resize(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at a foreign character without failing, so the
    // comparison with the text's end is what rejects trailing characters.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, kBase64) !=
            0 ||
        end != text.data() + text.size())
        return false;
    out.resize(len);
    return true;
}

}  // namespace

bool is_protected(std::string_view stored) { return stored.starts_with(kMarker); }

Result<std::string> protect(std::string_view plain, bool create_key) {
    auto key = load_key(create_key);
    if (!key) return err(key.error());
    std::vector<unsigned char> sealed(kNonceBytes + plain.size() + kTagBytes);
    // A nonce must not repeat under one key; a fresh one for each call also makes equal values
    // seal to different texts.
    randombytes_buf(sealed.data(), kNonceBytes);
    unsigned long long sealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + kNonceBytes, &sealed_len, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), nullptr, 0, nullptr, sealed.data(), key->bytes.data());
    sealed.resize(kNonceBytes + sealed_len);
    return std::string(kMarker) + to_base64(sealed);
}

// Decided by length alone, without loading the key: an empty text leaves just nonce and tag, 40
// bytes.
bool seals_empty_value(std::string_view stored) {
    std::vector<unsigned char> sealed;
    return is_protected(stored) && from_base64(stored.substr(kMarker.size()), sealed) &&
           sealed.size() == kNonceBytes + kTagBytes;
}

Result<std::string> unprotect(std::string_view stored) {
    if (!is_protected(stored)) return std::string(stored);
    std::vector<unsigned char> sealed;
    // The minimum size must be checked before the subtraction below, which would wrap around for
    // shorter data.
    if (!from_base64(stored.substr(kMarker.size()), sealed) || sealed.size() < kNonceBytes + kTagBytes)
        return err("geschützter Wert ist beschädigt");
    // A newly made key could not open a value sealed earlier, so none is created here.
    auto key = load_key(/*create=*/false);
    if (!key) return err(key.error());
    std::string plain(sealed.size() - kNonceBytes - kTagBytes, '\0');
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, sealed.data() + kNonceBytes,
            sealed.size() - kNonceBytes, nullptr, 0, sealed.data(), key->bytes.data()) != 0)
        return err("geschützter Wert lässt sich mit dem Schlüssel dieses Benutzers nicht öffnen");
    plain.resize(plain_len);
    if (!is_valid_utf8(plain)) {
        sodium_memzero(plain.data(), plain.size());
        return err("geschützter Wert ist kein UTF-8-Text");
    }
    return plain;
}

}  // namespace velmora::secrets
