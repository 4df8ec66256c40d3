/*
 * Computes SHA-256 digests and makes and checks Ed25519 signatures with libsodium, passing binary
 * values in and out as hex text. Both digest functions feed a Sha256 object, from one buffer or
 * from a file in pieces. from_hex is the strict gate for keys, seeds and signatures, and the seed
 * made by generate_key_pair is what sign_bytes expands into the signing key again.
 */
#include "core/update/digest.h"

#include <fstream>

#include "common/text.h"

namespace velmora::update {

namespace {

// The static makes sodium_init run once, on first use, even when several threads arrive together.
void init_sodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

}  // namespace

Sha256::Sha256() {
    init_sodium();
    crypto_hash_sha256_init(&state_);
}

void Sha256::add(const void* data, size_t size) {
    crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
}

// Finishing uses up the state: for another digest a new object is needed.
std::string Sha256::hex() {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, out);
    return to_hex(out, sizeof out);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.add(bytes.data(), bytes.size());
    return h.hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return err("Datei nicht lesbar: " + file.string());
    Sha256 h;
    // A short last read fails but still delivers bytes, so gcount is asked as well. A file of
    // 70,000 bytes is added as 65,536 and then 4,464.
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) h.add(buf, static_cast<size_t>(in.gcount()));
    // The loop ends the same way at the end of the file and on a read error; only the latter sets
    // bad.
    if (in.bad()) return err("Datei nicht lesbar: " + file.string());
    return h.hex();
}

std::string to_hex(const unsigned char* bytes, size_t size) {
    // sodium_bin2hex also writes a closing zero byte, which needs room and is cut off afterwards.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.resize(size * 2);
    return out;
}

Result<std::string> from_hex(std::string_view hex, size_t size) {
    init_sodium();
    std::string out(size, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // No separators are allowed, and the end pointer must reach the end of the text, so a stray
    // character in the middle is refused rather than ending the value early.
    if (hex.size() != size * 2 ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), size, hex.data(), hex.size(), nullptr,
                       &len, &end) != 0 ||
        len != size || end != hex.data() + hex.size())
        return err("ungültiger Hex-Wert (erwartet " + std::to_string(size * 2) + " Hex-Ziffern)");
    return out;
}

Status verify_signature(std::string_view bytes, std::string_view signature_hex,
                        std::string_view public_key_hex) {
    init_sodium();
    // Trimmed first because from_hex accepts no white space; a line break after the 64 digits of a
    // key does no harm.
    auto key = from_hex(trim(public_key_hex), crypto_sign_PUBLICKEYBYTES);
    if (!key) return err("öffentlicher Schlüssel ungültig: " + key.error());
    auto sig = from_hex(trim(signature_hex), crypto_sign_BYTES);
    if (!sig) return err("Signatur unlesbar: " + sig.error());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0)
        return err("Signatur passt nicht");
    return ok_status();
}

Result<std::string> sign_bytes(std::string_view bytes, std::string_view seed_hex) {
    init_sodium();
    auto seed = from_hex(trim(seed_hex), crypto_sign_SEEDBYTES);
    if (!seed) return err("geheimer Schlüssel ungültig: " + seed.error());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed->data()));
    // The pair has been derived, so the decoded seed is wiped; sodium_memzero is not optimised
    // away as a plain memset could be.
    sodium_memzero(seed->data(), seed->size());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         sk);
    sodium_memzero(sk, sizeof sk);
    return to_hex(sig, sizeof sig);
}

KeyPairHex generate_key_pair() {
    init_sodium();
    unsigned char seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    // Both hex strings have to be made before the seed is wiped.
    KeyPairHex pair{to_hex(seed, sizeof seed), to_hex(pk, sizeof pk)};
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    return pair;
}

}  // namespace velmora::update
