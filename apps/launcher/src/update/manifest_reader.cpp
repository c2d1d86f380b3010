#include <limits>
#include <nlohmann/json.hpp>

#include "update/manifest.h"

namespace launcher {

namespace {

enum class Field { format, build, protocol, files, path, size, sha256, chunks, manifest, file, chunk };

// Where the reader stands: inside which container, and what it has filled there so far.
enum class Frame { manifest_object, manifest_array, files, file_object, file_array, chunks };

struct Level {
    Frame frame;
    unsigned seen = 0;   // object: one bit per key; array form: the number of values read
    Field pending{};     // object: the field that the key just read names
};

constexpr Field manifest_order[] = {Field::format, Field::build, Field::protocol, Field::files};
constexpr Field file_order[] = {Field::path, Field::size, Field::sha256, Field::chunks};
constexpr const char* manifest_keys[] = {"format", "build", "protocol", "files"};
constexpr const char* file_keys[] = {"path", "size", "sha256", "chunks"};

// A SAX handler that accepts only the manifest's shape: every event that does not fit stops the parse
// at once, which also keeps a hostile document from nesting deeply.
class ManifestReader {
public:
    using json = nlohmann::json;

    Manifest manifest;
    std::string problem;
    bool complete = false;

    bool null() { return refuse("null"); }
    bool boolean(bool) { return refuse("a boolean"); }
    bool number_integer(json::number_integer_t) { return refuse("a signed number"); }
    bool number_float(json::number_float_t, const json::string_t&) { return refuse("a fraction or exponent"); }
    bool binary(json::binary_t&) { return refuse("binary data"); }

    bool number_unsigned(json::number_unsigned_t value) {
        auto field = next_field();
        if (!field) return false;
        switch (*field) {
        case Field::format:
        case Field::protocol:
            if (value > std::numeric_limits<std::uint32_t>::max()) return refuse("a number out of range");
            (*field == Field::format ? manifest.format : manifest.protocol) = static_cast<std::uint32_t>(value);
            return true;
        case Field::size: manifest.files.back().size = value; return true;
        default: return refuse("a number");
        }
    }

    bool string(json::string_t& value) {
        auto field = next_field();
        if (!field) return false;
        switch (*field) {
        case Field::build: manifest.build = std::move(value); return true;
        case Field::path: manifest.files.back().path = std::move(value); return true;
        case Field::sha256: manifest.files.back().sha256 = std::move(value); return true;
        case Field::chunk: manifest.files.back().chunks.push_back(std::move(value)); return true;
        default: return refuse("a string");
        }
    }

    bool start_object(std::size_t) {
        auto field = next_field();
        if (!field) return false;
        if (*field == Field::manifest) return enter(Frame::manifest_object);
        if (*field == Field::file) {
            manifest.files.emplace_back();
            return enter(Frame::file_object);
        }
        return refuse("an object");
    }

    bool start_array(std::size_t) {
        auto field = next_field();
        if (!field) return false;
        switch (*field) {
        case Field::manifest: return enter(Frame::manifest_array);
        case Field::file: manifest.files.emplace_back(); return enter(Frame::file_array);
        case Field::files: return enter(Frame::files);
        case Field::chunks: return enter(Frame::chunks);
        default: return refuse("an array");
        }
    }

    bool key(json::string_t& name) {
        Level& level = levels_.back();
        bool in_manifest = level.frame == Frame::manifest_object;
        const Field* order = in_manifest ? manifest_order : file_order;
        const char* const* names = in_manifest ? manifest_keys : file_keys;
        for (unsigned i = 0; i < 4; ++i) {
            if (name != names[i]) continue;
            if (level.seen & (1u << i)) return refuse("a repeated key");
            level.seen |= 1u << i;
            level.pending = order[i];
            return true;
        }
        return refuse("an unknown key");
    }

    bool end_object() { return leave(0b1111); }
    bool end_array() {
        Frame frame = levels_.back().frame;
        return leave(frame == Frame::files || frame == Frame::chunks ? levels_.back().seen : 4);
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
        if (problem.empty()) problem = error.what();
        return false;
    }

private:
    std::vector<Level> levels_;

    bool refuse(const char* what) {
        problem = std::string("unexpected ") + what;
        return false;
    }

    bool enter(Frame frame) {
        levels_.push_back(Level{frame});
        return true;
    }

    // Closes the current container; `wanted` is what its `seen` must be for it to be whole.
    bool leave(unsigned wanted) {
        if (levels_.back().seen != wanted) return refuse("end: a value is missing");
        levels_.pop_back();
        if (levels_.empty()) complete = true;
        return true;
    }

    // The field that the next value fills, or nothing (and the parse stops) when no value fits here.
    std::optional<Field> next_field() {
        if (levels_.empty()) {
            if (!complete) return Field::manifest;
            refuse("a second value");
            return std::nullopt;
        }
        Level& level = levels_.back();
        switch (level.frame) {
        case Frame::manifest_object:
        case Frame::file_object: return level.pending;
        case Frame::manifest_array:
        case Frame::file_array:
            if (level.seen == 4) {
                refuse("a fifth value");
                return std::nullopt;
            }
            return (level.frame == Frame::manifest_array ? manifest_order : file_order)[level.seen++];
        case Frame::files: ++level.seen; return Field::file;
        case Frame::chunks: ++level.seen; return Field::chunk;
        }
        return std::nullopt;
    }
};

}  // namespace

std::expected<Manifest, std::string> deserialize_manifest(std::string_view document) {
    // The JSON library skips a byte-order mark by itself; a manifest is exactly one value, nothing before.
    if (document.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before the value"));
    // The JSON library also takes a NUL byte for the end of its input. A NUL is neither whitespace nor
    // allowed inside a JSON string, so a document holding one is never a manifest.
    if (document.find('\0') != std::string_view::npos) return std::unexpected(std::string("a NUL byte"));
    ManifestReader reader;
    bool parsed = nlohmann::json::sax_parse(document, &reader, nlohmann::json::input_format_t::json, true);
    if (!parsed || !reader.complete)
        return std::unexpected(reader.problem.empty() ? std::string("not a manifest") : reader.problem);
    return std::move(reader.manifest);
}

}  // namespace launcher
