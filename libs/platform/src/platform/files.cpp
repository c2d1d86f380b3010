#include "platform/files.h"

#include <utility>

// Ownership of an open file is the same everywhere; only opening and closing differ by system.
namespace platform {

File::File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

File::~File() { close(); }

}  // namespace platform
