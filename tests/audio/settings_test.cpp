/*
 * Pins down which texts deserialize_settings accepts as a volume and a mute flag, and what
 * load_settings makes of a file. A table feeds the reader one document per generated test, while
 * the later tests write real files into a temporary folder. The two layers differ on purpose in
 * range: the reader passes any whole volume from 0 to 255, and loading then caps it at 100. A file
 * that is absent or refused gives volume 40, not muted.
 */
#include "audio/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "scoped_environment.h"
#include "temp_folder.h"

namespace audio {
namespace {

// One row of the table. The name becomes part of a test name, so it must be unique and hold only
// letters, digits and underscores.
struct SettingsCase {
  const char* name;
  const char* document;
  std::optional<Settings> expected;  // none: the reader refuses it
};

// Accepted are an object with both known keys exactly once, in either order, or an array of
// exactly volume then mute. Unknown keys are skipped with their whole value, even when repeated.
// The volume must be written as a plain integer: 70.0 and 7e1 are refused although their values
// are whole, and 300 is refused because it exceeds 255.
const SettingsCase settings_cases[] = {
    {"ObjectInOrder", R"({"volume":70,"muted":false})", Settings{70, false}},
    {"ObjectKeysSwapped", R"({"muted":true,"volume":0})", Settings{0, true}},
    {"VolumeAboveHundredStillReads", R"({"volume":150,"muted":false})", Settings{150, false}},
    {"VolumeAt255", R"({"volume":255,"muted":false})", Settings{255, false}},
    {"UnknownKeySkippedWithNestedValue", R"({"volume":70,"muted":true,"x":[1,{"y":null,"volume":"no"}]})",
     Settings{70, true}},
    {"UnknownKeyTwice", R"({"a":1,"volume":5,"a":2,"muted":false})", Settings{5, false}},
    {"SurroundingWhiteSpace", " \n\t{ \"volume\" : 9 , \"muted\" : false }\r\n ", Settings{9, false}},
    {"EscapedKey", R"({"vol\u0075me":12,"muted":false})", Settings{12, false}},
    {"ArrayForm", "[25,false]", Settings{25, false}},
    {"MissingMute", R"({"volume":70})", std::nullopt},
    {"MissingVolume", R"({"muted":true})", std::nullopt},
    {"VolumeAbove255", R"({"volume":300,"muted":false})", std::nullopt},
    {"NegativeVolume", R"({"volume":-1,"muted":false})", std::nullopt},
    {"VolumeWithFraction", R"({"volume":70.5,"muted":false})", std::nullopt},
    {"VolumeWrittenAsFloat", R"({"volume":70.0,"muted":false})", std::nullopt},
    {"VolumeWithExponent", R"({"volume":7e1,"muted":false})", std::nullopt},
    {"VolumeAsText", R"({"volume":"70","muted":false})", std::nullopt},
    {"MuteAsNumber", R"({"volume":70,"muted":1})", std::nullopt},
    {"MuteNull", R"({"volume":70,"muted":null})", std::nullopt},
    {"VolumeTwice", R"({"volume":70,"volume":20,"muted":false})", std::nullopt},
    {"MutedTwice", R"({"volume":70,"muted":false,"muted":true})", std::nullopt},
    {"KnownKeyHoldingObject", R"({"volume":{"v":1},"muted":false})", std::nullopt},
    {"TrailingText", R"({"volume":70,"muted":false} x)", std::nullopt},
    {"TwoDocuments", R"({"volume":70,"muted":false}{})", std::nullopt},
    {"ArrayTooShort", "[25]", std::nullopt},
    {"ArrayTooLong", "[25,false,0]", std::nullopt},
    {"ArrayWrongOrder", "[false,25]", std::nullopt},
    {"ArrayNested", "[[25],false]", std::nullopt},
    {"TopLevelNumber", "40", std::nullopt},
    {"Empty", "", std::nullopt},
    {"Truncated", R"({"volume":70,"muted":fal)", std::nullopt},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"volume\":70,\"muted\":false}", std::nullopt},
    {"Comment", "{\"volume\":70,/*x*/\"muted\":false}", std::nullopt},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingsCase. Failures then show the document instead of raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.document; }

class DeserializeSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(DeserializeSettings, AcceptsOnlyTheTwoShapes) {
  const SettingsCase& c = GetParam();
  auto settings = deserialize_settings(c.document);
  // Leave early here, because a refused document has no value to compare.
  if (!c.expected) {
    EXPECT_FALSE(settings.has_value()) << "accepted " << c.document;
    return;
  }
  // ASSERT rather than EXPECT: the lines below dereference the result.
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->volume, c.expected->volume);
  EXPECT_EQ(settings->muted, c.expected->muted);
}

INSTANTIATE_TEST_SUITE_P(Table, DeserializeSettings, testing::ValuesIn(settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The defaults replace both values at once. With volume 300 and muted true the document is refused
// as a whole, so the result is 40 and not muted; the valid mute flag is not kept. Volume 150 is
// readable and only capped to 100.
TEST(LoadSettings, CapsTheVolumeAndFallsBackToDefaultsTogether) {
  TempFolder folder;
  struct Case {
    const char* content;
    int volume;
    bool muted;
  } cases[] = {
      {R"({"volume":150,"muted":false})", 100, false},
      {R"({"volume":70,"muted":true,"extra":"x"})", 70, true},
      {"[25,false]", 25, false},
      {R"({"volume":300,"muted":true})", 40, false},
      {R"({"volume":70})", 40, false},
      {"not json", 40, false},
  };
  for (const Case& c : cases) {
    write_text(folder / "audio.json", c.content);
    Settings settings = load_settings(folder / "audio.json");
    EXPECT_EQ(settings.volume, c.volume) << c.content;
    EXPECT_EQ(settings.muted, c.muted) << c.content;
  }
  // An absent file is not an error for the caller; it gives the same defaults as an unreadable
  // one.
  Settings missing = load_settings(folder / "absent.json");
  EXPECT_EQ(missing.volume, 40);
  EXPECT_FALSE(missing.muted);
}

TEST(LoadSettings, PathComesFromLocalAppDataElseTheRelativeLocalFolder) {
  TempFolder folder;
  {
    ScopedEnvironment local_app_data("LOCALAPPDATA", folder.path.string().c_str());
    EXPECT_EQ(audio_settings_path(), folder / "QuillmereGame" / "audio.json");
  }
  // The inner block has ended the first override by now, so the two never overlap. Without the
  // variable the path is relative and depends on the working directory.
  ScopedEnvironment unset("LOCALAPPDATA", nullptr);
  EXPECT_EQ(audio_settings_path(), std::filesystem::path(".local/QuillmereGame/audio.json"));
  write_text(folder / ".local" / "QuillmereGame" / "audio.json", R"({"volume":63,"muted":true})");
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is switched only around the load and
  // restored before the checks.
  std::filesystem::current_path(folder.path);
  Settings settings = load_settings(audio_settings_path());
  std::filesystem::current_path(cwd);
  EXPECT_EQ(settings.volume, 63);
  EXPECT_TRUE(settings.muted);
}

}  // namespace
}  // namespace audio
