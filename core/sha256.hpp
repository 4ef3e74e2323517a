// SHA-256 over data that arrives in pieces, on OpenSSL's EVP interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::sha256 {

class Hasher {
public:
    // Aborts the process when OpenSSL cannot set up the digest (out of memory).
    Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();

    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits. The hasher is spent afterwards.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string hex_digest(std::string_view bytes);

// 64 hexadecimal digits, any letter case.
bool is_hex_digest(std::string_view text);

}  // namespace velmora::sha256
