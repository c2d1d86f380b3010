#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace platform {

// Bytes from the operating system's cryptographic random source.
std::expected<std::vector<unsigned char>, std::string> random_bytes(std::size_t count);

}  // namespace platform
