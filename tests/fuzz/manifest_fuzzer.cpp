// The download server's manifest: the strict reader, the checks every downloaded manifest must pass,
// and the one canonical written form (hashed into the version name, so it must be stable).
#include "check.h"
#include "update/is_safe_component.h"
#include "update/manifest.h"

#include <cctype>
#include <cstddef>
#include <cstdint>

namespace {

// Files are compared by position, so the same files in another order count as different. The size
// test comes first because the loop indexes both lists with one counter.
bool same(const launcher::Manifest& a, const launcher::Manifest& b) {
    if (a.format != b.format || a.build != b.build || a.protocol != b.protocol || a.files.size() != b.files.size())
        return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const launcher::File& x = a.files[i];
        const launcher::File& y = b.files[i];
        if (x.path != y.path || x.size != y.size || x.sha256 != y.sha256 || x.chunks != y.chunks) return false;
    }
    return true;
}

// Cuts the path at each slash and tests the pieces: "data/a.bin" gives "data", then "a.bin". A
// leading, doubled or trailing slash gives an empty piece, which is tested too.
bool components_are_safe(std::string_view path) {
    for (;;) {
        auto slash = path.find('/');
        if (!launcher::is_safe_component(path.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = launcher::deserialize_manifest(fuzz::text(data, size));
    if (!manifest) return 0;

    const std::string canonical = launcher::serialize_manifest(*manifest);
    auto again = launcher::deserialize_manifest(canonical);
    fuzz::check(again.has_value(), "the canonical form reads back");
    // The fixed-point check below can't replace this one: a field the writer dropped would be
    // missing from both texts, which would still match.
    fuzz::check(same(*manifest, *again), "the canonical form reads back to the same manifest");
    fuzz::check(launcher::serialize_manifest(*again) == canonical, "the canonical form is a fixed point");

    auto valid = launcher::validate_manifest(*manifest);
    // Only the verdicts are compared, not the messages.
    fuzz::check(valid.has_value() == launcher::validate_manifest(*again).has_value(),
                "the canonical form passes the checks exactly when the original does");
    if (!valid) {
        fuzz::check(!valid.error().empty(), "a refused manifest carries a message");
        return 0;
    }
    bool has_program = false;
    for (const launcher::File& file : manifest->files) {
        fuzz::check(file.chunks.size() == launcher::chunk_count(file.size), "a valid file has one hash per chunk");
        fuzz::check(components_are_safe(file.path), "a valid file's path has only safe components");
        // The whole path is compared in lower case, so "Quillmere.EXE" counts but
        // "bin/quillmere.exe" does not. The cast to unsigned char is needed because std::tolower
        // is undefined for negative values other than EOF.
        std::string lower = file.path;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        has_program = has_program || lower == "quillmere.exe";
    }
    fuzz::check(has_program, "a valid manifest carries the game program");
    return 0;
}
