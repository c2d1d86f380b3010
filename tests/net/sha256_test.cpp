/*
 * Checks SHA-256 hashing in its one-shot, piecewise, raw and file forms against the same table of
 * known digests, so that all forms must agree with each other as well.
 */
#include "platform/sha256.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

// Known answers from FIPS 180-2 and the empty input.
struct KnownAnswer {
    std::string input;
    std::string digest;
};

// Other tests pick entries by index (1 is "abc", 3 is the million letters), so the order matters.
// The third input has 56 bytes: with one marker byte and 8 length bytes it needs 65, so its
// padding spills into a second 64-byte block.
const KnownAnswer known[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OneShotMatchesKnownAnswers) {
    for (const KnownAnswer& k : known) EXPECT_EQ(platform::sha256_hex(k.input), k.digest) << k.input.size();
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWholeAndFinishStartsAfresh) {
    platform::Sha256 hasher;
    const std::string& input = known[3].input;
    // 4093 is not a multiple of the 64-byte block, so pieces end at shifting places within a
    // block. There are 244 full pieces and a last one of 1308 bytes, which substr shortens by
    // itself.
    for (std::size_t at = 0; at < input.size(); at += 4093) hasher.update(std::string_view(input).substr(at, 4093));
    EXPECT_EQ(hasher.finish_hex(), known[3].digest);
    hasher.update("abc");
    EXPECT_EQ(hasher.finish_hex(), known[1].digest);
}

TEST(Sha256, RawDigestAndHexAgree) {
    auto digest = platform::sha256("abc");
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
    EXPECT_EQ(platform::to_hex(digest), known[1].digest);
}

TEST(Sha256, FileDigestStreamsAndHonoursItsLimit) {
    auto path = std::filesystem::temp_directory_path() / ("sha256-test-" + std::to_string(::getpid()));
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before it is hashed.
    std::ofstream(path, std::ios::binary) << known[3].input;
    auto whole = platform::sha256_file(path);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size, 1000000u);
    EXPECT_EQ(whole->sha256, known[3].digest);
    EXPECT_TRUE(platform::sha256_file(path, 1000000));
    // The limit is inclusive: 1,000,000 passes for a file of that size, while 999,999 is an error.
    EXPECT_FALSE(platform::sha256_file(path, 999999));
    std::filesystem::remove(path);
    EXPECT_FALSE(platform::sha256_file(path));
}

}  // namespace
