#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// SHA-256, fed piece by piece or all at once. Digests are written as 64 lowercase hexadecimal digits.
namespace platform {

using Sha256Digest = std::array<unsigned char, 32>;

// An incremental hasher. Feed it with `update` as often as needed; `finish` gives the digest of
// everything fed and starts the hasher afresh. Move-only.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(std::span<const std::byte> bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::byte> bytes);

// Lowercase hexadecimal of any byte sequence (two digits per byte).
std::string to_hex(std::span<const unsigned char> bytes);

// The length and SHA-256 of a file, read piece by piece so that a file of any size costs little memory.
// Reading stops with an error text once more than `limit` bytes have come.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
};
std::expected<FileDigest, std::string> sha256_file(const std::filesystem::path& path,
                                                   std::uint64_t limit = UINT64_MAX);

}  // namespace platform
