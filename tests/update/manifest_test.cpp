/*
 * Follows a manifest through its two stages: deserialize_manifest turns text into a Manifest and
 * refuses any wrong shape listed here, then validate_manifest judges the values and reports the
 * first broken rule as a message. serialize_manifest goes the other way and must give identical
 * bytes for equal content. Small builders produce a good document or a good Manifest, and most
 * cases change one detail of it, so a failure points to one rule. The messages are compared
 * exactly, which also pins the order in which the rules run.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "platform/sha256.h"

namespace {

using launcher::deserialize_manifest;
using launcher::File;
using launcher::Manifest;
using launcher::serialize_manifest;
using launcher::validate_manifest;

// SHA-256 of the three bytes "abc". The strings below are built from this one and from h1 during
// start-up, so both must stay defined above them.
const std::string abc_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Has the form of a digest, 64 lower-case hex digits, without being computed from any content; the
// validation tests accept it, as they pass no file data.
const std::string h1 = std::string(64, '1');

// The canonical form of a one-file build whose executable holds "abc".
const std::string canonical_abc =
    R"({"format":1,"build":"0.1.0","protocol":7,"files":[{"path":"Quillmere.exe","size":3,"sha256":")" + abc_hash +
    R"(","chunks":[")" + abc_hash + R"("]}]})";

TEST(ManifestCanonicalForm, IsTheSameCompactBytesWhateverTheSpacingKeyOrderOrForm) {
    const std::string pretty = "\r\n {\n  \"files\" : [ {\"chunks\": [\"" + abc_hash + "\"],\n \"sha256\":\"" + abc_hash +
                               "\", \"size\": 3, \"path\": \"Quillmere.exe\"} ],\n  \"protocol\" : 7,\t\"build\": \"0.1.0\",\n" +
                               "  \"format\" : 1 }\n\t \r\n";
    // The array form has no keys, so position decides: format, build, protocol, files, and within
    // a file path, size, sha256, chunks.
    const std::string arrays = R"([1,"0.1.0",7,[["Quillmere.exe",3,")" + abc_hash + R"(",[")" + abc_hash + R"("]]]])";
    const std::string escaped = R"({"format":1,"build":"\u0030.1.0","protocol":7,"files":[{"path":"Quillmere\u002eexe","size":3,"sha256":")" +
                                abc_hash + R"(","chunks":[")" + abc_hash + R"("]}]})";
    for (const std::string& document : {canonical_abc, pretty, arrays, escaped}) {
        auto manifest = deserialize_manifest(document);
        ASSERT_TRUE(manifest) << document << "\n" << manifest.error();
        EXPECT_EQ(serialize_manifest(*manifest), canonical_abc);
    }
    EXPECT_EQ(canonical_abc.size(), 239u);
    // The first twelve digits of this hash are the suffix in the build name 0.1.0-0848cc37c17c
    // used by the other tests. Changing a single canonical byte, such as the key order, would
    // change them.
    EXPECT_EQ(platform::sha256_hex(canonical_abc).substr(0, 12), "0848cc37c17c");
}

// Joins raw JSON text without checking it, which lets callers build broken documents. A top_fields
// that isn't empty must end with a comma, because the files key follows directly.
std::string manifest_with(const std::string& top_fields, const std::string& file_json) {
    return "{" + top_fields + R"("files":[)" + file_json + "]}";
}

const std::string good_top = R"("format":1,"build":"b","protocol":0,)";
const std::string good_file = R"({"path":"Quillmere.exe","size":0,"sha256":")" + h1 + R"(","chunks":[]})";

TEST(ManifestReading, RefusesEverythingButTheExactShape) {
    struct Case {
        const char* why;
        std::string document;
    };
    const Case refused[] = {
        {"extra top-level key", manifest_with(good_top + R"("extra":1,)", good_file)},
        {"extra file key", manifest_with(good_top, R"({"path":"Quillmere.exe","size":0,"sha256":")" + h1 + R"(","chunks":[],"mode":1})")},
        {"missing top-level key", manifest_with(R"("format":1,"build":"b",)", good_file)},
        {"missing file key", manifest_with(good_top, R"({"path":"Quillmere.exe","size":0,"sha256":")" + h1 + R"("})")},
        {"repeated key", manifest_with(good_top + R"("format":1,)", good_file)},
        {"repeated key through an escape", manifest_with(good_top + R"("\u0066ormat":1,)", good_file)},
        {"repeated file key", manifest_with(good_top, R"({"path":"a","path":"Quillmere.exe","size":0,"sha256":")" + h1 + R"(","chunks":[]})")},
        {"key in another case", manifest_with(R"("Format":1,"build":"b","protocol":0,)", good_file)},
        {"format as fraction", manifest_with(R"("format":1.0,"build":"b","protocol":0,)", good_file)},
        {"format with exponent", manifest_with(R"("format":1e0,"build":"b","protocol":0,)", good_file)},
        {"negative", manifest_with(R"("format":-1,"build":"b","protocol":0,)", good_file)},
        {"negative zero", manifest_with(R"("format":-0,"build":"b","protocol":0,)", good_file)},
        {"past 32 bits", manifest_with(R"("format":1,"build":"b","protocol":4294967296,)", good_file)},
        {"size past 64 bits", manifest_with(good_top, R"({"path":"Quillmere.exe","size":18446744073709551616,"sha256":")" + h1 + R"(","chunks":[]})")},
        {"null", manifest_with(R"("format":1,"build":null,"protocol":0,)", good_file)},
        {"null chunks", manifest_with(good_top, R"({"path":"Quillmere.exe","size":0,"sha256":")" + h1 + R"(","chunks":null})")},
        {"number as string", manifest_with(R"("format":"1","build":"b","protocol":0,)", good_file)},
        {"boolean", manifest_with(R"("format":true,"build":"b","protocol":0,)", good_file)},
        {"build as number", manifest_with(R"("format":1,"build":5,"protocol":0,)", good_file)},
        {"files as object", "{" + good_top + R"("files":{}})"},
        {"chunk as number", manifest_with(good_top, R"({"path":"Quillmere.exe","size":0,"sha256":")" + h1 + R"(","chunks":[1]})")},
        {"nested chunk list", manifest_with(good_top, R"({"path":"Quillmere.exe","size":0,"sha256":")" + h1 + R"(","chunks":[[]]})")},
        {"three-value array", R"([1,"b",0])"},
        {"five-value array", R"([1,"b",0,[],5])"},
        {"three-value file array", R"([1,"b",0,[["Quillmere.exe",0,"x"]]])"},
        {"byte-order mark", "\xEF\xBB\xBF" + manifest_with(good_top, good_file)},
        {"text after the value", manifest_with(good_top, good_file) + "x"},
        {"second value", manifest_with(good_top, good_file) + " {}"},
        {"form feed after the value", manifest_with(good_top, good_file) + "\f"},
        {"NUL and junk after the value", manifest_with(good_top, good_file) + std::string("\0junk", 5)},
        {"NUL alone after the value", manifest_with(good_top, good_file) + std::string(1, '\0')},
        {"NUL between the value and whitespace", manifest_with(good_top, good_file) + std::string(" \0 ", 3)},
        {"comment", manifest_with(good_top, good_file) + "/* c */"},
        {"empty document", ""},
        {"bare string", R"("manifest")"},
        {"leading zero", manifest_with(R"("format":01,"build":"b","protocol":0,)", good_file)},
        {"lone surrogate", manifest_with(R"("format":1,"build":"\ud800","protocol":0,)", good_file)},
        {"unterminated", manifest_with(good_top, good_file).substr(0, 30)},
    };
    // Proves that the unaltered document is accepted; without this, the refusals below could all
    // come from a mistake in the shared text.
    ASSERT_TRUE(deserialize_manifest(manifest_with(good_top, good_file)));
    for (const Case& c : refused) EXPECT_FALSE(deserialize_manifest(c.document)) << c.why;
}

TEST(ManifestReading, TakesLimitsOfTheIntegerWidthsAndBothFormsMixed) {
    // The first file is an array and the second an object, in one list. The huge size comes with
    // no chunks and still reads, because matching the two is left to validate_manifest.
    auto widest = deserialize_manifest(
        R"({"format":4294967295,"build":"b","protocol":4294967295,"files":[["Quillmere.exe",18446744073709551615,")" + h1 +
        R"(",[]],{"path":"x","size":0,"sha256":")" + h1 + R"(","chunks":[]}]})");
    ASSERT_TRUE(widest) << widest.error();
    EXPECT_EQ(widest->format, 4294967295u);
    EXPECT_EQ(widest->protocol, 4294967295u);
    // Stops the test before the indexing below could go past the end.
    ASSERT_EQ(widest->files.size(), 2u);
    EXPECT_EQ(widest->files[0].size, 18446744073709551615u);
    EXPECT_EQ(widest->files[1].path, "x");
}

TEST(ManifestReading, DeepNestingIsRefusedAtOnce) {
    // A reader that recursed once per bracket could use up the stack here and crash instead of
    // returning an error.
    std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_FALSE(deserialize_manifest(deep));
    // Here the nesting starts inside chunks, after valid fields, so the depth must also be handled
    // where a list is expected.
    std::string deep_chunks = manifest_with(good_top, R"({"path":"Quillmere.exe","size":0,"sha256":")" + h1 + R"(","chunks":)" +
                                                          std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_FALSE(deserialize_manifest(deep_chunks));
}

// A valid manifest to start each validation case from.
File file(std::string path, std::uint64_t size = 0) {
    // Takes the number of chunk hashes from the size, so 1048577 bytes get two. A test that
    // changes size or chunks afterwards breaks this match on purpose.
    std::vector<std::string> chunks(launcher::chunk_count(size), h1);
    return File{std::move(path), size, h1, std::move(chunks)};
}

Manifest valid(std::vector<File> extra = {}) {
    // The executable is at index 0 and counts 3 bytes towards the total size; extra files follow
    // from index 1. Tests below rely on both.
    Manifest m{1, "0.1.0", 3, {file("Quillmere.exe", 3)}};
    for (File& f : extra) m.files.push_back(std::move(f));
    return m;
}

// Folds success and failure into one string, so a test can compare the exact message and tell
// which rule refused the manifest.
std::string result_of(const Manifest& m) {
    auto result = validate_manifest(m);
    return result ? "ok" : result.error();
}

TEST(ManifestValidation, ManifestLevelRules) {
    const std::string invalid = "Invalid update manifest";
    // Each change is applied to a new valid manifest, so no case inherits the damage of an earlier
    // one.
    auto with = [](auto change) {
        Manifest m = valid();
        change(m);
        return result_of(m);
    };
    EXPECT_EQ(result_of(valid()), "ok");
    EXPECT_EQ(with([](Manifest& m) { m.format = 2; }), invalid);
    EXPECT_EQ(with([](Manifest& m) { m.format = 0; }), invalid);
    EXPECT_EQ(with([](Manifest& m) { m.files.clear(); }), invalid);
    EXPECT_EQ(with([](Manifest& m) { m.build = std::string(100, 'b'); }), "ok");
    EXPECT_EQ(with([](Manifest& m) { m.build = std::string(101, 'b'); }), invalid);
    for (const char* unsafe : {"", ".", "..", "a/b", "a\\b", "con", "Nul.txt", "b.", "b ", "\xC3\xA9"})
        EXPECT_EQ(with([&](Manifest& m) { m.build = unsafe; }), invalid) << unsafe;
    // The manifest-level rule comes first even when a file is broken too.
    EXPECT_EQ(with([](Manifest& m) {
                  // Both faults are present, and the expected message is the manifest-level one.
                  m.format = 2;
                  m.files[0].sha256 = "x";
              }),
              invalid);
}

TEST(ManifestValidation, FileCountLimit) {
    Manifest m = valid();
    while (m.files.size() < 20000) m.files.push_back(file("f" + std::to_string(m.files.size())));
    // The list started with the executable, so it holds that and f1 to f19999, exactly 20000
    // files. The names differ and the added sizes are zero, so no other rule interferes.
    EXPECT_EQ(result_of(m), "ok");
    m.files.push_back(file("one-more"));
    EXPECT_EQ(result_of(m), "Invalid update manifest");
}

TEST(ManifestValidation, FileRules) {
    const std::string bad = "Invalid update file";
    auto with = [](File f) { return result_of(valid({std::move(f)})); };
    // 100 + 1 + 119 characters give 220, the longest path accepted; one more is refused.
    std::string path220 = std::string(100, 'd') + "/" + std::string(119, 'f');
    ASSERT_EQ(path220.size(), 220u);
    EXPECT_EQ(with(file(path220)), "ok");
    EXPECT_EQ(with(file(path220 + "x")), bad);
    // Every part between slashes must pass on its own, so a device name or trailing dot is refused
    // in a subfolder too, and a leading, trailing or doubled slash fails because it leaves an
    // empty part.
    for (const char* path : {"../evil", "a/../b", "/x", "x/", "a//b", "a\\b", "C:x", "CON.txt", "data/com1.log", "a:b",
                             "\xC3\xA9.txt", "", ".", "dir/ ", "a/b.", "a$b"})
        EXPECT_EQ(with(file(path)), bad) << path;
    for (const char* path : {"bin/release.json", " leading space", ".config", "data/COM10", "a..b", "LPT0"})
        EXPECT_EQ(with(file(path)), "ok") << path;

    File upper = file("x");
    // Hashes must be in lower case, even though upper-case digits would mean the same value.
    upper.sha256 = std::string(64, 'A');
    EXPECT_EQ(with(upper), bad);
    File short_hash = file("x");
    short_hash.sha256 = std::string(63, '1');
    EXPECT_EQ(with(short_hash), bad);
    // Five bytes need one chunk, so chunks[0] exists and can be spoiled with a letter that is no
    // hex digit.
    File bad_chunk = file("x", 5);
    bad_chunk.chunks[0] = std::string(64, 'g');
    EXPECT_EQ(with(bad_chunk), bad);

    File empty_with_chunk = file("x");
    empty_with_chunk.chunks.push_back(h1);
    EXPECT_EQ(with(empty_with_chunk), bad);
    // A chunk covers 1 MiB, 1048576 bytes, and a single byte more starts a second one. The cases
    // around this show that a list one too long or one too short is refused.
    EXPECT_EQ(launcher::chunk_count(1048576), 1u);
    EXPECT_EQ(launcher::chunk_count(1048577), 2u);
    File one_mib_two_chunks = file("x", 1048576);
    one_mib_two_chunks.chunks.push_back(h1);
    EXPECT_EQ(with(one_mib_two_chunks), bad);
    File just_over_one_chunk = file("x", 1048577);
    just_over_one_chunk.chunks.pop_back();
    EXPECT_EQ(with(just_over_one_chunk), bad);
    EXPECT_EQ(with(file("x", 1048577)), "ok");
    // A size close to 2^64 needs as many chunks as it says; rounding up must not wrap around to none.
    File huge = file("x");
    // Set after file() returns, because building a matching list would take 2^44 hashes. Adding
    // 1048575 to this size before dividing would wrap to 1048574 and give 0 chunks, which the
    // empty list would then match.
    huge.size = 18446744073709551615u;
    EXPECT_EQ(with(huge), bad);
}

TEST(ManifestValidation, PathsThatDifferOnlyInLetterCaseAreRefusedAtTheSecond) {
    Manifest m = valid({file("Data/x.bin"), file("data/X.bin")});
    EXPECT_EQ(result_of(m), "Invalid update file");
    // The first is fine on its own.
    m.files.pop_back();
    EXPECT_EQ(result_of(m), "ok");
    // valid() already holds Quillmere.exe, so this is a second spelling of the same path.
    EXPECT_EQ(result_of(valid({file("quillmere.EXE")})), "Invalid update file");
}

TEST(ManifestValidation, ConflictingPaths) {
    const std::string conflict = "Conflicting update paths";
    struct Case {
        std::vector<std::string> paths;
        std::string expected;
    };
    // Refused are release.json as the first part of a path, a part ending in .partial, and a file
    // that another path uses as a folder, in either order. Letter case is ignored. The match must
    // end at a slash: x/y is no folder of x/yz.
    const Case cases[] = {
        {{"release.json"}, conflict},
        {{"Release.JSON"}, conflict},
        {{"logs.partial"}, conflict},
        {{"deep/in/here.PARTIAL"}, conflict},
        {{"a", "a/b"}, conflict},
        {{"A", "a/b"}, conflict},
        {{"x/y/z", "x/y"}, conflict},
        {{"x/y", "x/yz"}, "ok"},
        {{"bin/release.json"}, "ok"},
        {{"release.json.bak"}, "ok"},
        // Folders by the names the updater writes would break every install at that write.
        {{"release.json/readme.txt"}, conflict},
        {{"data.exe", "data.partial/b"}, conflict},
    };
    for (const Case& c : cases) {
        std::vector<File> files;
        for (const std::string& p : c.paths) files.push_back(file(p));
        std::string label = c.paths[0] + (c.paths.size() > 1 ? " + " + c.paths[1] : "");
        EXPECT_EQ(result_of(valid(files)), c.expected) << label;
    }
}

TEST(ManifestValidation, TheGameExecutableAndTheTotalSize) {
    const std::string incomplete = "Incomplete or oversized client update";
    // Built without valid(), which would add the executable and hide its absence. It must be at
    // the top level, in any letter case.
    Manifest no_exe{1, "b", 0, {file("other.bin")}};
    EXPECT_EQ(result_of(no_exe), incomplete);
    Manifest nested_exe{1, "b", 0, {file("bin/Quillmere.exe")}};
    EXPECT_EQ(result_of(nested_exe), incomplete);
    Manifest upper_exe{1, "b", 0, {file("QUILLMERE.EXE")}};
    EXPECT_EQ(result_of(upper_exe), "ok");

    // Exactly 8 GiB in two files is accepted; one byte more is not.
    Manifest full = valid({file("big1", 4294967296), file("big2", 4294967296 - 3)});
    EXPECT_EQ(result_of(full), "ok");
    // Index 2 is big2, after the executable and big1. Building it anew with file() keeps its chunk
    // count right, so the total is the one rule left to break.
    full.files[2] = file("big2", 4294967296 - 2);
    EXPECT_EQ(result_of(full), incomplete);
}

}  // namespace
