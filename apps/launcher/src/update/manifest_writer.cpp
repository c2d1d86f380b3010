/*
 * Builds the JSON text of a manifest by appending to a single string, with a fixed key order and
 * no white space, so equal manifests give identical bytes. Text values go through append_string
 * for quoting and escaping, while numbers are written directly. Nothing is validated here.
 */
#include "update/manifest.h"

namespace launcher {

namespace {

// A validated manifest holds no character that needs escaping; the escapes keep the output JSON for
// any manifest all the same.
void append_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    // Unsigned, because where `char` is signed the bytes of non-ASCII UTF-8 would be negative and
    // match `c < 0x20`. They are copied unchanged instead.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}  // namespace

std::string serialize_manifest(const Manifest& manifest) {
    std::string out = "{\"format\":" + std::to_string(manifest.format) + ",\"build\":";
    append_string(out, manifest.build);
    out += ",\"protocol\":" + std::to_string(manifest.protocol) + ",\"files\":[";
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const File& file = manifest.files[i];
        if (i > 0) out.push_back(',');
        out += "{\"path\":";
        append_string(out, file.path);
        out += ",\"size\":" + std::to_string(file.size) + ",\"sha256\":";
        append_string(out, file.sha256);
        out += ",\"chunks\":[";
        for (std::size_t j = 0; j < file.chunks.size(); ++j) {
            if (j > 0) out.push_back(',');
            append_string(out, file.chunks[j]);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace launcher
