#include "accounts/remembered.h"

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/data_folders.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace accounts {

namespace {

constexpr std::array<std::string_view, 5> field_names = {"issuer", "client_id", "subject", "nonce", "refresh_token"};

std::string* field(SavedLogin& login, std::size_t index) {
    std::array<std::string*, 5> fields = {&login.issuer, &login.client_id, &login.subject, &login.nonce,
                                          &login.refresh_token};
    return fields[index];
}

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
        if (seen_ & (1u << *index)) return fail("duplicate field `" + name + "`");
        next_ = *index;
        return true;
    }

    bool string(string_t& value) override {
        if (shape_ == Shape::array) {
            if (next_ >= field_names.size()) return fail("invalid length, expected struct SavedLogin with 5 elements");
        } else if (shape_ != Shape::object) {
            return fail(failure);
        }
        *field(login, next_) = std::move(value);
        seen_ |= 1u << next_;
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
    unsigned seen_ = 0;
    std::size_t next_ = 0;

    bool fail(std::string text) {
        failure = std::move(text);
        return false;
    }
    bool not_a_string() { return fail("invalid type, expected a string"); }
    bool open(Shape shape) {
        if (shape_ != Shape::none || done_) return fail("invalid type: expected struct SavedLogin");
        shape_ = shape;
        return true;
    }
    bool close() {
        if (shape_ == Shape::array && next_ != field_names.size())
            return fail("invalid length, expected struct SavedLogin with 5 elements");
        if (shape_ == Shape::object && seen_ != 0b11111) return fail("missing field, expected struct SavedLogin");
        done_ = true;
        shape_ = Shape::none;
        return true;
    }
};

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

std::expected<void, std::string> serialize_saved_login(const SavedLogin& login, std::string& out) {
    nlohmann::ordered_json object = {{"issuer", login.issuer},
                                     {"client_id", login.client_id},
                                     {"subject", login.subject},
                                     {"nonce", login.nonce},
                                     {"refresh_token", login.refresh_token}};
    try {
        out += object.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(error.what());
    }
    return {};
}

std::expected<SavedLogin, std::string> deserialize_saved_login(std::string_view json) {
    // The parser would skip a byte-order mark; a record never starts with one.
    if (json.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
    SavedLoginReader reader;
    bool parsed = nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, true);
    if (!parsed || !reader.complete()) return std::unexpected(reader.failure);
    reader.login.persist = false;
    return std::move(reader.login);
}

std::filesystem::path login_file_path(std::string_view client_id, std::string_view built_in_issuer) {
    std::filesystem::path folder =
        platform::local_app_data() / (client_id == editor_client_id ? "QuillmereEditor" : "QuillmereLauncher");
    std::string digest = platform::sha256_hex(std::string(built_in_issuer) + "|" + std::string(client_id));
    return folder / ("login-" + digest.substr(0, 16) + ".bin");
}

std::expected<std::optional<SavedLogin>, std::string> load_saved_login(const std::filesystem::path& path) {
    auto bytes = read_capped(path, saved_login_size_limit);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    if ((*bytes)->size() > saved_login_size_limit) return std::unexpected("Invalid saved login");
    auto plain = dpapi_transform(as_bytes(**bytes), TransformDirection::restore);
    if (!plain) return std::unexpected(plain.error());
    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    auto login = deserialize_saved_login(text);
    if (!login) return std::unexpected("Invalid saved login");
    return std::optional<SavedLogin>(std::move(*login));
}

std::expected<void, std::string> save_login(const SavedLogin& login, std::string_view built_in_issuer) {
    std::filesystem::path path = login_file_path(login.client_id, built_in_issuer);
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
    if (!blob) return std::unexpected(blob.error());

    std::filesystem::path temporary = with_extension(path, "partial");
    auto file = platform::create_or_truncate(temporary);
    if (!file) return std::unexpected("Could not save remembered login");
    std::error_code ignored;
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
    if (!std::filesystem::remove(path, error) && error) return std::unexpected("Could not forget this login");
    return {};
}

std::expected<std::vector<unsigned char>, std::string> dpapi_transform(std::span<const unsigned char> bytes,
                                                                       TransformDirection direction) {
    if (bytes.size() >= (std::uint64_t{1} << 32)) return std::unexpected("Login too large");
    auto result = direction == TransformDirection::protect ? platform::protect_for_user(bytes)
                                                           : platform::restore_for_user(bytes);
    if (!result) return std::unexpected("Windows could not protect or restore this login");
    return std::move(*result);
}

std::expected<platform::LockFile, std::string> open_session_lock(std::string_view built_in_issuer) {
    std::filesystem::path path = with_extension(login_file_path(launcher_client_id, built_in_issuer), "playing");
    if (!platform::prepare_local_app_data() || !platform::create_folders(path.parent_path()))
        return std::unexpected("Could not open session lock");
    auto lock = platform::open_lock_file(path);
    if (!lock) return std::unexpected("A game is already running. Close it to choose another character.");
    return std::move(*lock);
}

}  // namespace accounts
