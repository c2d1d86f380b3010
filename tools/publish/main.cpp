// quillmere-publish SOURCE OUTPUT BUILD [PROTOCOL]
// Publishes the folder SOURCE as build BUILD into OUTPUT, ready to be served as a download base.
#include <charconv>
#include <iostream>

#include "publish_folder.h"

// Exit status 2 means the arguments were wrong, 1 that publishing or the manifest check failed,
// and 0 success.
int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: quillmere-publish SOURCE OUTPUT BUILD [PROTOCOL]\n";
        return 2;
    }
    std::uint32_t protocol = 0;
    if (argc == 5) {
        std::string_view text = argv[4];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), protocol);
        // Both tests are needed: from_chars reports overflow or a missing number through error,
        // but stops quietly at the first non-digit. For "12x" it yields 12 with end before the x,
        // so only the end test rejects it.
        if (error != std::errc() || end != text.data() + text.size()) {
            std::cerr << "quillmere-publish: PROTOCOL must be an unsigned number\n";
            return 2;
        }
    }
    auto manifest = publish::publish_folder(argv[1], argv[2], argv[3], protocol);
    if (!manifest) {
        std::cerr << "quillmere-publish: " << manifest.error() << '\n';
        return 1;
    }
    if (auto valid = launcher::validate_manifest(*manifest); !valid) {
        std::cerr << "quillmere-publish: the launcher would refuse this build: " << valid.error() << '\n';
        return 1;
    }
    // Adds up whole file sizes, so content shared by two files counts twice here though its chunks
    // are stored once.
    std::uint64_t bytes = 0;
    for (const auto& file : manifest->files) bytes += file.size;
    std::cout << "published " << argv[3] << ": " << manifest->files.size() << " files, " << bytes << " bytes\n";
    return 0;
}
