// The one-byte compression tag in front of every message from the service, and the two packings it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace spacetimedb {

// The largest message the client takes, unpacked or not; a larger one ends the connection.
inline constexpr std::size_t message_limit = 128u * 1024 * 1024;

// The message inside one frame: tag 0 is the body as it stands, 1 a brotli stream, 2 a gzip member.
// An unpacked body larger than `limit` bytes is refused, so a small frame cannot inflate without bound.
// `storage` holds the unpacked bytes when the body had to be unpacked; the result views into it or
// into `frame`.
std::expected<std::span<const std::uint8_t>, std::string> unpack_frame(std::span<const std::uint8_t> frame,
                                                                        std::size_t limit,
                                                                        std::vector<std::uint8_t>& storage);

}  // namespace spacetimedb
