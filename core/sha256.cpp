/*
 * Computes SHA-256 through OpenSSL's EVP calls, with the EVP context kept behind Hasher's Context.
 * A Hasher is created, fed by update in any number of pieces, then finished once into hex;
 * hex_digest runs that order for one buffer. Any OpenSSL failure aborts the process.
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmora::sha256 {

struct Hasher::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

[[noreturn]] void digest_unavailable() {
    std::fprintf(stderr, "velmora: cannot compute SHA-256\n");
    std::abort();
}

}  // namespace

Hasher::Hasher() : context_(std::make_unique<Context>()) {
    // A null context (a failed allocation) and a failed init both abort, so update and finish_hex
    // never see an unset context.
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) digest_unavailable();
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) digest_unavailable();
}

std::string Hasher::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) digest_unavailable();
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xa5 gives "a5", so SHA-256's 32 bytes give 64 digits.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xF];
    }
    return hex;
}

std::string hex_digest(std::string_view bytes) {
    Hasher hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace velmora::sha256
