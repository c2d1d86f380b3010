/*
 * Does file work directly on POSIX descriptors and reports failures as text made from errno. A
 * careful write takes one File through create_or_truncate, write_all and flush_to_disk, then gives
 * the two paths to replace_file. For many files, start_flush and rename_over leave the waiting to
 * a single flush_file_system. Functions that open a descriptor for their own use wrap it in a File
 * straight away, so their later returns close it.
 */
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// Call this right after the failed call, before anything else can change errno. In a return
// statement the text is built before local File objects close, so their closing cannot disturb it.
std::unexpected<std::string> last_error() { return std::unexpected(error_text(errno)); }

}  // namespace

std::string error_text(int error_number) { return std::system_category().message(error_number); }

void File::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        // Marks the object as empty, so the destructor does nothing after an explicit close.
        // Otherwise it would close a number the system may have handed to another file by then.
        descriptor_ = -1;
    }
}

std::expected<File, std::string> create_or_truncate(const std::filesystem::path& path) {
    // The mode counts only when the file is created, and the umask narrows it; an existing file
    // keeps its permissions. O_CLOEXEC keeps the descriptor out of programs started with exec.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return last_error();
    return File(descriptor);
}

std::expected<void, std::string> write_all(File& file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(file.native(), bytes.data(), bytes.size());
        if (written < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return last_error();
        }
        // If 4 of 10 bytes were taken, the next round writes the remaining 6. An empty span never
        // enters the loop and counts as success.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> write_all(File& file, std::string_view bytes) {
    return write_all(file, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<void, std::string> flush_to_disk(File& file) {
    if (::fsync(file.native()) != 0) return last_error();
    return {};
}

// Offset 0 with length 0 means the whole file to its end. The result is dropped because this is
// only a head start: flush_to_disk still has to wait and report errors.
void start_flush(File& file) { ::sync_file_range(file.native(), 0, 0, SYNC_FILE_RANGE_WRITE); }

std::expected<void, std::string> make_executable(File& file) {
    if (::fchmod(file.native(), 0755) != 0) return last_error();
    return {};
}

std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::expected<void, std::string> flush_file_system(const std::filesystem::path& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return last_error();
    File handle(descriptor);
    // syncfs accepts any descriptor on the file system, so `path` may be a file or a folder and
    // reading access is enough.
    if (::syncfs(descriptor) != 0) return last_error();
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto renamed = rename_over(from, to); !renamed) return renamed;
    std::filesystem::path folder = to.parent_path();
    // A bare name such as "a.txt" has an empty parent, which open would reject; its folder is the
    // current one. From here on an error no longer means that the old target is still in place.
    if (folder.empty()) folder = ".";
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return last_error();
    File handle(descriptor);
    // Some file systems cannot flush a folder; the rename has happened all the same.
    if (::fsync(descriptor) != 0 && errno != EINVAL) return last_error();
    return {};
}

std::expected<void, std::string> read_file(const std::filesystem::path& path, std::size_t limit, std::string& content) {
    content.clear();
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return last_error();
    File file(descriptor);
    // Read straight into the result, sized by the file's length; what a growing file adds comes after.
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // One byte beyond the limit is enough to prove a file too long: with limit 10, a 25-byte
        // file is read for 11 bytes and refused below, while a 10-byte file is read whole.
        std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(status.st_size, limit + std::uint64_t{1}));
        // Carries errno out of the lambda, whose return value can only be the final length.
        int error = 0;
        content.resize_and_overwrite(expected, [&](char* data, std::size_t size) {
            std::size_t got = 0;
            while (got < size) {
                ssize_t piece = ::read(descriptor, data + got, size - got);
                if (piece < 0 && errno == EINTR) continue;
                if (piece <= 0) {
                    if (piece < 0) error = errno;
                    break;
                }
                got += static_cast<std::size_t>(piece);
            }
            // A file that shrank gives fewer bytes than expected; the string is cut to what really
            // arrived.
            return got;
        });
        if (error != 0) return std::unexpected(error_text(error));
        if (content.size() > limit) return std::unexpected(error_text(EFBIG));
    }
    char buffer[65536];
    // Finds the end of the file, or picks up what was added meanwhile. Files that report no size,
    // such as those in /proc, are read entirely here.
    for (;;) {
        ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) return {};
        // Checked before appending, so this loop never grows `content` past the limit. After a
        // failure `content` may hold part of the file.
        if (content.size() + static_cast<std::size_t>(got) > limit) return std::unexpected(error_text(EFBIG));
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    std::string content;
    if (auto read = read_file(path, limit, content); !read) return std::unexpected(read.error());
    return content;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return std::unexpected(error.message());
    return {};
}

}  // namespace platform
