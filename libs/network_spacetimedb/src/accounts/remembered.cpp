/*
 * Keeps a login on disk between runs: turns it into JSON and back, protects the bytes for the
 * current user, and chooses the file they live in. Saving runs serialize_saved_login,
 * dpapi_transform and a swap of a finished temporary file into place; loading runs a capped read,
 * dpapi_transform and deserialize_saved_login. The writer, the reader and the wiping all go by one
 * field order, so a field's index means the same everywhere. Buffers holding the plain JSON are
 * overwritten once the next step has used them. The session lock file sits beside the launcher's
 * login file.
 */
#include "accounts/remembered.h"

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "platform/data_folders.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace accounts {

namespace {

// The position here is the field index used by values(), the bits of seen_ and the array form.
// Reordering the names without reordering values() would put texts under the wrong keys.
constexpr std::array<std::string_view, 5> field_names = {"issuer", "client_id", "subject", "nonce", "refresh_token"};

std::array<const std::string*, 5> values(const SavedLogin& login) {
    return {&login.issuer, &login.client_id, &login.subject, &login.nonce, &login.refresh_token};
}

// Reuses values() so that the field order is written down once. Casting const away is allowed
// because the login passed in is not const itself. The index must be below 5; nothing checks it
// here.
std::string* field(SavedLogin& login, std::size_t index) { return const_cast<std::string*>(values(login)[index]); }

// Reads the record through the parser's event interface: the document form would quietly keep the last
// of two equal keys, and would accept values of other types.
class SavedLoginReader : public nlohmann::json_sax<nlohmann::json> {
public:
    SavedLogin login;
    std::string failure = "invalid type: expected struct SavedLogin";

    bool complete() const { return done_ && seen_ == 0b11111; }

    bool start_object(std::size_t) override { return open(Shape::object); }
    bool start_array(std::size_t) override { return open(Shape::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        auto index = saved_login_field(name);
        if (!index) return fail("unknown field `" + name + "`, expected struct SavedLogin");
        // Bit n stands for field n, so a second "subject" (index 2) finds 0b00100 already set and
        // stops the parse.
        if (seen_ & (1u << *index)) return fail("duplicate field `" + name + "`");
        next_ = *index;
        return true;
    }

    bool string(string_t& value) override {
        if (shape_ == Shape::array) {
            // A sixth element arrives with next_ at 5 and has to stop here, since field() would
            // read past the five pointers.
            if (next_ >= field_names.size()) return fail("invalid length, expected struct SavedLogin with 5 elements");
        } else if (shape_ != Shape::object) {
            // A bare string outside any container keeps the default message, which already says
            // that a record was expected.
            return fail(failure);
        }
        *field(login, next_) = std::move(value);
        seen_ |= 1u << next_;
        // Moves the array form on to its next field. In an object the step has no effect, because
        // key() sets next_ again before each value.
        ++next_;
        return true;
    }

    bool null() override { return not_a_string(); }
    bool boolean(bool) override { return not_a_string(); }
    bool number_integer(number_integer_t) override { return not_a_string(); }
    bool number_unsigned(number_unsigned_t) override { return not_a_string(); }
    bool number_float(number_float_t, const string_t&) override { return not_a_string(); }
    bool binary(binary_t&) override { return not_a_string(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        return fail(error.what());
    }

private:
    enum class Shape { none, object, array };
    Shape shape_ = Shape::none;
    bool done_ = false;
    // One bit for each field that has received its value; 0b11111 means all five are there.
    unsigned seen_ = 0;
    // The field that the next string fills. In an array it also counts the elements read so far.
    std::size_t next_ = 0;

    bool fail(std::string text) {
        failure = std::move(text);
        return false;
    }
    bool not_a_string() { return fail("invalid type, expected a string"); }
    bool open(Shape shape) {
        // The record is flat: a container opened inside another finds shape_ already set and is
        // refused, whichever field it was meant for.
        if (shape_ != Shape::none || done_) return fail("invalid type: expected struct SavedLogin");
        shape_ = shape;
        return true;
    }
    bool close() {
        // Too few elements show only at the end: an array of four strings closes with next_ at 4
        // and fails.
        if (shape_ == Shape::array && next_ != field_names.size())
            return fail("invalid length, expected struct SavedLogin with 5 elements");
        if (shape_ == Shape::object && seen_ != 0b11111) return fail("missing field, expected struct SavedLogin");
        done_ = true;
        shape_ = Shape::none;
        return true;
    }
};

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is not a valid one (overlong
// forms, surrogates and values past U+10FFFF are not).
std::size_t utf8_sequence(std::string_view text) {
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the
    // end of the text is refused without separate length checks. For an empty text the lead would
    // also be 0 and the result 1, so callers pass at least one byte.
    auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return byte(i) >= low && byte(i) <= high;
    };
    unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    // C0 and C1 could only begin overlong forms of ASCII characters, so they fall through to the
    // final 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte's range shuts out what the lead alone cannot: E0 80 80 is overlong and
        // fails the A0 minimum, while ED A0 80 would be the surrogate U+D800 and fails the 9F
        // maximum.
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // Likewise for four bytes: F0 needs at least 90 to be no overlong form, and F4 at most 8F,
        // since F4 90 80 80 would be U+110000.
        unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Writes `text` as a JSON string straight into `out` (no intermediate copy): quotes, backslashes and
// control characters escaped, everything else as it is. False on a text that is not UTF-8.
bool append_json_string(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                    break;
                }
                std::size_t length = utf8_sequence(text.substr(i));
                // The opening quote and the text before the bad byte are already in `out`; the
                // caller has to remove them.
                if (length == 0) return false;
                out.append(text.substr(i, length));
                // Steps over the whole sequence and skips the single step below, which serves the
                // escaped one-byte cases.
                i += length;
                continue;
        }
        ++i;
    }
    out += '"';
    return true;
}

// Wipes and drops what was appended to `out` after `start`.
void wipe_tail(std::string& out, std::size_t start) {
    // The bytes are overwritten before the resize, because shortening a string leaves its old
    // contents in the buffer. OPENSSL_cleanse is used since a plain memset on memory that is not
    // read again may be optimized away.
    OPENSSL_cleanse(out.data() + start, out.size() - start);
    out.resize(start);
}

std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
    return path.replace_extension(extension);
}

// Reads at most `limit + 1` bytes: enough to tell a file over the limit from one at it.
std::expected<std::optional<std::string>, std::string> read_capped(const std::filesystem::path& path,
                                                                   std::size_t limit) {
    std::error_code error;
    if (std::filesystem::status(path, error).type() == std::filesystem::file_type::not_found) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (error || !in) return std::unexpected("Could not read remembered login");
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer ends the read with eof and fail set, which is normal here;
    // only bad means a real read error. gcount then gives the true length.
    if (in.bad()) return std::unexpected("Could not read remembered login");
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::span<const unsigned char> as_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::size_t> saved_login_field(std::string_view key) {
    for (std::size_t i = 0; i < field_names.size(); ++i)
        if (field_names[i] == key) return i;
    return std::nullopt;
}

std::size_t saved_login_json_bound(const SavedLogin& login) {
    // For each field the 6 covers a comma, two pairs of quotes and a colon. A 10-byte issuer adds
    // 6 + 6 + 60 = 72. The first field has no comma, so the bound is one byte more than needed.
    std::size_t bound = 2;  // the braces
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        // ,"name":"…" with every byte of the value written as \u00XX at worst
        bound += 6 + field_names[i].size() + 6 * values(login)[i]->size();
    }
    return bound;
}

std::expected<void, std::string> serialize_saved_login(const SavedLogin& login, std::string& out) {
    const std::size_t start = out.size();
    out.reserve(start + saved_login_json_bound(login));
    out += '{';
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        out += field_names[i];
        out += "\":";
        if (!append_json_string(*values(login)[i], out)) {
            // Takes back the fields already written, so on failure `out` holds just what the
            // caller had in it.
            wipe_tail(out, start);
            return std::unexpected("invalid UTF-8 in a text of the login");
        }
    }
    out += '}';
    return {};
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

void wipe(SavedLogin& login) {
    for (std::size_t i = 0; i < field_names.size(); ++i) wipe(*field(login, i));
}

std::expected<SavedLogin, std::string> deserialize_saved_login(std::string_view json) {
    // The parser would skip a byte-order mark; a record never starts with one.
    if (json.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
    SavedLoginReader reader;
    // The last argument makes the parser strict: anything but whitespace after the record fails
    // the parse.
    bool parsed = nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, true);
    if (!parsed || !reader.complete()) return std::unexpected(reader.failure);
    // The flag belongs to the running program, not the file. A caller that wants renewals saved
    // sets it after loading.
    reader.login.persist = false;
    return std::move(reader.login);
}

std::filesystem::path login_file_path(std::string_view client_id, std::string_view built_in_issuer) {
    std::filesystem::path folder =
        platform::local_app_data() / (client_id == editor_client_id ? "QuillmereEditor" : "QuillmereLauncher");
    // The file name depends on both issuer and client id, so logins for different services do not
    // share a file. The first 16 hex digits, 64 bits of the digest, are enough to tell them apart.
    std::string digest = platform::sha256_hex(std::string(built_in_issuer) + "|" + std::string(client_id));
    return folder / ("login-" + digest.substr(0, 16) + ".bin");
}

std::expected<std::optional<SavedLogin>, std::string> load_saved_login(const std::filesystem::path& path) {
    auto bytes = read_capped(path, saved_login_size_limit);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    // A file of 65536 bytes passes; one of 65537 or more arrives as 65537 bytes and is refused
    // before any attempt to restore it.
    if ((*bytes)->size() > saved_login_size_limit) return std::unexpected("Invalid saved login");
    auto plain = dpapi_transform(as_bytes(**bytes), TransformDirection::restore);
    if (!plain) return std::unexpected(plain.error());
    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    auto login = deserialize_saved_login(text);
    // Wiped before the result is looked at, so a failed parse clears the plain text too. `text`
    // points into this buffer and must not be used afterwards.
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!login) return std::unexpected("Invalid saved login");
    return std::optional<SavedLogin>(std::move(*login));
}

std::expected<void, std::string> save_login(const SavedLogin& login, std::string_view built_in_issuer) {
    std::filesystem::path path = login_file_path(login.client_id, built_in_issuer);
    // While the editor's "signed-out" marker exists, nothing is written and the call still
    // succeeds, so a late renewal does not bring the login back. symlink_status does not follow
    // links, so a link counts as a marker even when its target is gone.
    if (login.client_id == editor_client_id) {
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(with_extension(path, "signed-out"), error)))
            return {};
    }
    if (!platform::prepare_local_app_data() || !platform::create_folders(path.parent_path()))
        return std::unexpected("Could not save login");
    std::string json;
    if (!serialize_saved_login(login, json)) return std::unexpected("Could not save login");
    auto blob = dpapi_transform(as_bytes(json), TransformDirection::protect);
    wipe(json);
    if (!blob) return std::unexpected(blob.error());

    // The new record is written beside the old one and swapped in when complete, so a failure on
    // the way leaves the last good login in place.
    std::filesystem::path temporary = with_extension(path, "partial");
    auto file = platform::create_or_truncate(temporary);
    if (!file) return std::unexpected("Could not save remembered login");
    std::error_code ignored;
    // Access is narrowed to the owner while the file is still empty. A failure here does not stop
    // the save.
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ignored);
    if (!platform::write_all(*file, std::as_bytes(std::span(blob->data(), blob->size()))))
        return std::unexpected("Could not save remembered login");
    file->close();
    if (!platform::replace_file(temporary, path)) return std::unexpected("Could not save remembered login");
    return {};
}

std::expected<void, std::string> forget_launcher_login(std::string_view built_in_issuer) {
    std::filesystem::path path = login_file_path(launcher_client_id, built_in_issuer);
    std::error_code error;
    // remove returns false without an error when there was no file, and that counts as forgotten.
    if (!std::filesystem::remove(path, error) && error) return std::unexpected("Could not forget this login");
    return {};
}

std::expected<std::vector<unsigned char>, std::string> dpapi_transform(std::span<const unsigned char> bytes,
                                                                       TransformDirection direction) {
    // DPAPI takes its lengths as 32-bit numbers, so a larger size would be cut short. The 64-bit
    // constant keeps the shift valid where size_t has 32 bits.
    if (bytes.size() >= (std::uint64_t{1} << 32)) return std::unexpected("Login too large");
    auto result = direction == TransformDirection::protect ? platform::protect_for_user(bytes)
                                                           : platform::restore_for_user(bytes);
    if (!result) return std::unexpected("Windows could not protect or restore this login");
    return std::move(*result);
}

SessionLock open_session_lock(std::string_view built_in_issuer) {
    std::filesystem::path path = with_extension(login_file_path(launcher_client_id, built_in_issuer), "playing");
    if (!platform::prepare_local_app_data() || !platform::create_folders(path.parent_path()))
        return std::unexpected("Could not open session lock");
    auto lock = platform::open_lock_file(path);
    if (!lock) return std::unexpected("Could not open session lock " + path.string() + ": " + lock.error());
    // An empty optional passes through as it is: the lock is held elsewhere, which is not an
    // error.
    return lock;
}

}  // namespace accounts
