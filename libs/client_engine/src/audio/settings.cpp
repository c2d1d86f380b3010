/*
 * Reads the game's sound settings from a small JSON file. load_settings fetches the text,
 * deserialize_settings feeds it to a SettingsReader, and the reader checks the shape while the
 * parser runs, so no JSON tree is built. Scalars are matched to a field by the key before them or
 * by their array position, and result gives the settings or the error. A failure at either step
 * makes load_settings return the defaults.
 */
#include "audio/settings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace audio {
namespace {

using json = nlohmann::json;

// The game writes a few bytes; anything far larger is not its settings file.
constexpr std::size_t settings_file_limit = 1 << 20;

// Walks the SAX events of one document and accepts only the two shapes of the settings record.
class SettingsReader final : public json::json_sax_t {
 public:
  std::expected<Settings, std::string> result() const {
    // Errors come first, because both fields may be set when the parser still finds text after the
    // closing bracket.
    if (!error_.empty()) return std::unexpected(error_);
    if (!finished_ || !volume_ || !muted_) return std::unexpected(std::string(expected_text()));
    return Settings{*volume_, *muted_};
  }

  bool null() override { return scalar(Kind::other, 0); }
  bool boolean(bool value) override { return scalar(Kind::boolean, value); }
  bool number_integer(number_integer_t value) override { return scalar(Kind::integer, value); }
  bool number_unsigned(number_unsigned_t value) override {
    // The cap keeps the cast within range: a huge number becomes 65536, still above 255 and so
    // still refused for volume.
    return scalar(Kind::integer, static_cast<std::int64_t>(std::min<number_unsigned_t>(value, 1u << 16)));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other, 0); }
  bool string(string_t&) override { return scalar(Kind::other, 0); }
  bool binary(binary_t&) override { return scalar(Kind::other, 0); }

  bool start_object(std::size_t) override { return open(Shape::object); }
  bool start_array(std::size_t) override { return open(Shape::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    Field field = name == "volume" ? Field::volume : name == "muted" ? Field::muted : Field::skip;
    // Only these two keys are checked for repeats; a skipped key may occur many times.
    if ((field == Field::volume && volume_key_seen_) || (field == Field::muted && muted_key_seen_))
      return fail("duplicate field `" + name + "`");
    if (field == Field::volume) volume_key_seen_ = true;
    if (field == Field::muted) muted_key_seen_ = true;
    next_ = field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (error_.empty()) error_ = error.what();
    return false;
  }

 private:
  enum class Shape { none, object, array };
  enum class Field { none, volume, muted, skip };
  enum class Kind { boolean, integer, other };

  std::string_view expected_text() const {
    return top_ == Shape::array ? "struct Settings with 2 elements" : "struct Settings";
  }

  bool fail(std::string text) {
    // Returning false from a handler makes the parser stop, so this text stays the outcome.
    error_ = std::move(text);
    return false;
  }

  // The field that the next value fills: the key just read, or the array position.
  Field take_field() {
    // Emptying next_ ties one value to one key.
    if (top_ == Shape::object) return std::exchange(next_, Field::none);
    switch (index_++) {
      case 0: return Field::volume;
      case 1: return Field::muted;
      default: return Field::none;
    }
  }

  bool scalar(Kind kind, std::int64_t value) {
    if (skipping_ > 0) return true;
    // A bare value such as 40 at the top level has no shape yet and ends here.
    if (top_ == Shape::none) return fail("invalid type: expected struct Settings");
    switch (take_field()) {
      case Field::skip:
        return true;
      case Field::volume:
        if (kind != Kind::integer || value < 0 || value > 255) return fail("invalid value for `volume`: expected u8");
        volume_ = static_cast<std::uint8_t>(value);
        return true;
      case Field::muted:
        if (kind != Kind::boolean) return fail("invalid type for `muted`: expected a boolean");
        muted_ = value != 0;
        return true;
      // Reached by a third array element, as in [40, false, 1].
      case Field::none:
        break;
    }
    return fail(std::string("invalid length: expected ") + std::string(expected_text()));
  }

  // Opens the top-level object or array, or steps into a skipped value. Other nesting is refused:
  // a container as the value of volume or muted, or inside the array form.
  bool open(Shape shape) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (top_ == Shape::none) {
      top_ = shape;
      return true;
    }
    if (top_ == Shape::object && next_ == Field::skip) {
      next_ = Field::none;
      // Counts the open brackets of the skipped value: for [1, {"a": 2}] it goes 1, 2, 1, 0, and
      // events are ignored until it is back at 0.
      skipping_ = 1;
      return true;
    }
    return fail("invalid type: expected a number or a boolean");
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // Outside a skipped value only the top-level bracket can close, since open refuses other
    // nesting. [40] leaves index_ at 1 and fails on its length; {"volume": 40} fails for lack of
    // muted.
    finished_ = true;
    if (top_ == Shape::array && index_ != 2) return fail(std::string("invalid length: expected ") + std::string(expected_text()));
    if (!volume_) return fail("missing field `volume`");
    if (!muted_) return fail("missing field `muted`");
    return true;
  }

  Shape top_ = Shape::none;
  Field next_ = Field::none;
  std::size_t index_ = 0;
  int skipping_ = 0;
  bool volume_key_seen_ = false;
  bool muted_key_seen_ = false;
  bool finished_ = false;
  std::optional<std::uint8_t> volume_;
  std::optional<bool> muted_;
  std::string error_;
};

}  // namespace

std::filesystem::path audio_settings_path() {
  const char* base = std::getenv("LOCALAPPDATA");
  return std::filesystem::path(base ? base : ".local") / "QuillmereGame/audio.json";
}

std::expected<Settings, std::string> deserialize_settings(std::string_view document) {
  // The JSON library would skip a byte-order mark; the settings format has none.
  if (document.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value"));
  SettingsReader reader;
  // The return value is not needed, since the reader keeps the error; true makes text after the
  // document a parse error.
  json::sax_parse(document, &reader, json::input_format_t::json, true);
  return reader.result();
}

Settings load_settings(const std::filesystem::path& path) {
  std::expected<std::string, std::string> document = platform::read_file(path, settings_file_limit);
  if (!document) return {};
  std::expected<Settings, std::string> settings = deserialize_settings(*document);
  if (!settings) return {};
  // A stored 255 is valid for the reader and becomes 100 here.
  return Settings{std::min<std::uint8_t>(settings->volume, 100), settings->muted};
}

}  // namespace audio
