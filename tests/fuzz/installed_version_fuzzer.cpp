// The two files that say what is installed, read from a data folder: `current.json` (the version
// name, used as a folder name) and that version's `release.json` (its manifest, for the build name).
// An input whose first byte is even is `current.json`; an odd one is the `release.json` of a version
// that `current.json` names soundly.
#include "check.h"
#include "installed_build.h"
#include "scratch.h"
#include "update/installed_version.h"
#include "update/is_safe_component.h"
#include "update/manifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::filesystem::path& folder = fuzz::scratch_folder();
    const std::string_view document = fuzz::text(data + 1, size - 1);

    if (data[0] % 2 == 0) {
        fuzz::write_file(folder / "current.json", document);
        auto version = launcher::read_installed_version(folder);
        if (!version) return 0;
        fuzz::check(launcher::is_safe_component(*version), "an installed version name is safe as a folder name");
        // The install pass writes the name back in this form.
        fuzz::write_file(folder / "current.json", "\"" + *version + "\"");
        fuzz::check(launcher::read_installed_version(folder) == version, "a version name written back reads the same");
        return 0;
    }

    fuzz::write_file(folder / "current.json", "\"v\"");
    fuzz::write_file(folder / "versions" / "v" / "release.json", document);
    const std::string build = launcher::read_installed_build(folder);
    auto manifest = launcher::deserialize_manifest(document);
    fuzz::check(build == (manifest ? manifest->build : std::string()),
                "the installed build is the build of a readable release.json, else empty");
    return 0;
}
