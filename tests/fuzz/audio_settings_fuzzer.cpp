// The game's sound settings (`audio.json`): the strict reader, both of its forms, and the loader that
// caps the volume and falls back to the defaults.
#include "audio/settings.h"
#include "check.h"
#include "scratch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Compares both fields by hand, so a new setting has to be added here before the checks below
// notice it.
bool same(const audio::Settings& a, const audio::Settings& b) { return a.volume == b.volume && a.muted == b.muted; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document = fuzz::text(data, size);
    // The same text is read twice, directly here and through a file by the loader, and the two
    // results must agree.
    auto settings = audio::deserialize_settings(document);

    const std::filesystem::path path = fuzz::scratch_folder() / "audio.json";
    fuzz::write_file(path, document);
    const audio::Settings loaded = audio::load_settings(path);
    if (!settings) {
        // Whatever the strict reader refuses must leave no half-read values behind in the loader's
        // result.
        fuzz::check(same(loaded, audio::Settings{}), "an unreadable file gives the defaults");
        return 0;
    }
    // The strict reader may return a volume above 100: 130 is loaded as 100, while 40 stays 40.
    fuzz::check(same(loaded, {std::min<std::uint8_t>(settings->volume, 100), settings->muted}),
                "the loader caps the volume at 100 and keeps the mute");

    const std::string volume = std::to_string(settings->volume);
    const std::string muted = settings->muted ? "true" : "false";
    // Written from the uncapped volume, because the reader must return it as it was: 130 unmuted
    // gives {"muted":false,"volume":130} and [130,false].
    for (const std::string& form : {"{\"muted\":" + muted + ",\"volume\":" + volume + "}", "[" + volume + "," + muted + "]"}) {
        auto again = audio::deserialize_settings(form);
        fuzz::check(again && same(*again, *settings), "both written forms read back to the same settings");
    }
    return 0;
}
