#include "platform/data_protection.h"

#include "platform/files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/random.h"

namespace platform {

namespace {

// Blob layout: magic with format version, random nonce, ciphertext, authentication tag. The header is
// authenticated too, so a blob of another version cannot be passed off as this one.
constexpr std::array<unsigned char, 4> header = {'Q', 'L', 'P', 1};
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using Key = std::array<unsigned char, key_size>;

std::unexpected<std::string> system_error(std::string_view what) {
    return std::unexpected(std::string(what) + ": " + error_text(errno));
}

struct CipherContext {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

// A private folder: created 0700 when missing; an existing one must be a folder of ours, and is made
// private if it is not yet.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_error("key folder");
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return system_error("key folder");
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::unexpected("key folder is not the user's own");
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return system_error("key folder");
    return {};
}

// What lies at the key's path: nothing (the first protection makes a key), a usable key, or a file that
// must not be used, with what is wrong with it.
struct StoredKey {
    std::optional<Key> key;
    std::string unsafe;
};

// Only a private regular file of this user, of a key's size, is a key.
std::string unsafe_kind(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    if (info.st_uid != ::geteuid()) return "belongs to another user";
    if ((info.st_mode & 077) != 0) return "is open to other users";
    if (info.st_size != static_cast<off_t>(key_size)) return "is not a key (wrong size)";
    return {};
}

std::expected<StoredKey, std::string> read_key(const std::filesystem::path& key_file) {
    // Never through a link, and never waiting on a pipe put in the key's place.
    File file(::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.is_open()) {
        const int error = errno;
        if (error == ENOENT) return StoredKey{};
        if (::lstat(key_file.c_str(), &info) == 0) {
            if (std::string why = unsafe_kind(info); !why.empty()) return StoredKey{std::nullopt, why};
        }
        errno = error;
        return system_error("key file");
    }
    if (::fstat(file.native(), &info) != 0) return system_error("key file");
    if (std::string why = unsafe_kind(info); !why.empty()) return StoredKey{std::nullopt, why};
    Key key{};
    std::size_t filled = 0;
    while (filled < key.size()) {
        ssize_t got = ::read(file.native(), key.data() + filled, key.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::unexpected("key file could not be read");
        filled += static_cast<std::size_t>(got);
    }
    return StoredKey{key, {}};
}

// A key that others could have read or put there protects nothing: it is taken away (a link itself, not
// what it points to), and what it protected is lost. The next protection makes a new key.
std::expected<void, std::string> discard_unsafe_key(const std::filesystem::path& key_file, const std::string& why) {
    std::cerr << "Login key " << key_file.string() << " " << why
              << ": replaced by a new key; remembered logins sign in again" << std::endl;
    std::error_code error;
    std::filesystem::remove_all(key_file, error);
    if (error) return std::unexpected("key file: " + error.message());
    return {};
}

// A usable key, or none (an unsafe one discarded).
std::expected<std::optional<Key>, std::string> usable_key(const std::filesystem::path& key_file) {
    auto stored = read_key(key_file);
    if (!stored) return std::unexpected(stored.error());
    if (!stored->unsafe.empty()) {
        if (auto discarded = discard_unsafe_key(key_file, stored->unsafe); !discarded)
            return std::unexpected(discarded.error());
    }
    return stored->key;
}

// Makes a new key under a temporary name and links it into place, so that two processes starting at once
// agree on one key: whoever links second reads the first one's key.
std::expected<Key, std::string> create_key(const std::filesystem::path& key_file) {
    auto fresh = random_bytes(key_size);
    if (!fresh) return std::unexpected(fresh.error());
    std::filesystem::path temporary = key_file;
    temporary += "." + std::to_string(::getpid()) + ".new";
    ::unlink(temporary.c_str());
    File file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) return system_error("key file");
    bool written = ::write(file.native(), fresh->data(), fresh->size()) == static_cast<ssize_t>(fresh->size()) &&
                   ::fsync(file.native()) == 0;
    int linked = written ? ::link(temporary.c_str(), key_file.c_str()) : -1;
    int link_error = errno;
    ::unlink(temporary.c_str());
    if (!written) return std::unexpected("key file could not be written");
    if (linked != 0 && link_error != EEXIST) {
        errno = link_error;
        return system_error("key file");
    }
    auto key = read_key(key_file);
    if (!key) return std::unexpected(key.error());
    if (!key->key) return std::unexpected("key file vanished or is not a key");
    return *key->key;
}

std::expected<Key, std::string> load_or_create_key(const std::filesystem::path& key_file) {
    if (auto folder = ensure_private_folder(key_file.parent_path()); !folder) return std::unexpected(folder.error());
    auto key = usable_key(key_file);
    if (!key) return std::unexpected(key.error());
    if (*key) return **key;
    return create_key(key_file);
}

std::expected<ProtectedBytes, std::string> seal(std::span<const unsigned char> plain, const Key& key) {
    auto nonce = random_bytes(nonce_size);
    if (!nonce) return std::unexpected(nonce.error());
    if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) return std::unexpected("data too large");
    ProtectedBytes blob(header.size() + nonce_size + plain.size() + tag_size);
    std::memcpy(blob.data(), header.data(), header.size());
    std::memcpy(blob.data() + header.size(), nonce->data(), nonce_size);
    unsigned char* out = blob.data() + header.size() + nonce_size;

    CipherContext c;
    int length = 0;
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx.get(), nullptr, nullptr, key.data(), nonce->data()) == 1 &&
              EVP_EncryptUpdate(c.ctx.get(), nullptr, &length, header.data(), header.size()) == 1 &&
              EVP_EncryptUpdate(c.ctx.get(), out, &length, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx.get(), out + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out + plain.size()) == 1;
    if (!ok) return std::unexpected("encryption failed");
    return blob;
}

std::expected<ProtectedBytes, std::string> open_sealed(std::span<const unsigned char> blob, const Key& key) {
    if (blob.size() < header.size() + nonce_size + tag_size ||
        std::memcmp(blob.data(), header.data(), header.size()) != 0)
        return std::unexpected("not protected data of this format");
    if (blob.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected("data too large");
    const unsigned char* nonce = blob.data() + header.size();
    const unsigned char* cipher = nonce + nonce_size;
    std::size_t cipher_size = blob.size() - header.size() - nonce_size - tag_size;
    std::array<unsigned char, tag_size> tag{};
    std::memcpy(tag.data(), cipher + cipher_size, tag_size);

    ProtectedBytes plain(cipher_size);
    CipherContext c;
    int length = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx.get(), nullptr, &length, header.data(), header.size()) == 1 &&
              EVP_DecryptUpdate(c.ctx.get(), plain.data(), &length, cipher, static_cast<int>(cipher_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx.get(), plain.data() + length, &length) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected("protected data was changed or belongs to another user");
    }
    return plain;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_key_file() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::unexpected("no home folder for this user");
    return std::filesystem::path(found->pw_dir) / ".local" / "share" / "quillmere" / "login-key";
}

std::expected<ProtectedBytes, std::string> protect_with_key_file(std::span<const unsigned char> plain,
                                                                 const std::filesystem::path& key_file) {
    auto key = load_or_create_key(key_file);
    if (!key) return std::unexpected(key.error());
    auto blob = seal(plain, *key);
    OPENSSL_cleanse(key->data(), key->size());
    return blob;
}

std::expected<ProtectedBytes, std::string> restore_with_key_file(std::span<const unsigned char> blob,
                                                                 const std::filesystem::path& key_file) {
    // Restoring never makes a key: without one there is nothing it could have protected.
    auto key = usable_key(key_file);
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected("no key for this user");
    auto plain = open_sealed(blob, **key);
    OPENSSL_cleanse((*key)->data(), (*key)->size());
    return plain;
}

namespace {

// Creates the folders between the home folder and the key's own (".local", ".local/share") as private
// folders when they are missing; existing ones are left as they are.
std::expected<std::filesystem::path, std::string> prepared_user_key_file() {
    auto key_file = user_key_file();
    if (!key_file) return key_file;
    std::filesystem::path share = key_file->parent_path().parent_path();
    for (const auto& folder : {share.parent_path(), share}) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_error("key folder");
    }
    return key_file;
}

}  // namespace

std::expected<ProtectedBytes, std::string> protect_for_user(std::span<const unsigned char> plain) {
    auto key_file = prepared_user_key_file();
    if (!key_file) return std::unexpected(key_file.error());
    return protect_with_key_file(plain, *key_file);
}

std::expected<ProtectedBytes, std::string> restore_for_user(std::span<const unsigned char> blob) {
    auto key_file = user_key_file();
    if (!key_file) return std::unexpected(key_file.error());
    return restore_with_key_file(blob, *key_file);
}

}  // namespace platform
