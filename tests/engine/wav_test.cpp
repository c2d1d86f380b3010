/*
 * Feeds WAV files built in memory to the decoder and checks either the samples and format it
 * returns or the text of its error. Well-formed files come first, then legal oddities such as
 * unknown chunks and a missing final pad byte, then files broken in one chosen place. Decoding
 * works on bytes alone, so no test touches the disk.
 */
#include "engine/wav.h"

#include <gtest/gtest.h>

#include "wav_fixture.h"

namespace {

using namespace wav_fixture;

TEST(Wav, DecodesMonoAndStereoAtTheirRates) {
  auto mono = engine::decode_wav(wav({0, 1000, -1000, 32767, -32768}));
  ASSERT_TRUE(mono.has_value()) << mono.error();
  EXPECT_EQ(mono->sample_rate, 22050);
  EXPECT_EQ(mono->channels, 1);
  EXPECT_EQ(mono->frames(), 5u);
  EXPECT_EQ(mono->samples, (std::vector<std::int16_t>{0, 1000, -1000, 32767, -32768}));

  // Four interleaved samples in two channels are two frames.
  auto stereo = engine::decode_wav(wav({1, -1, 2, -2}, {.channels = 2, .sample_rate = 44100}));
  ASSERT_TRUE(stereo.has_value()) << stereo.error();
  EXPECT_EQ(stereo->sample_rate, 44100);
  EXPECT_EQ(stereo->channels, 2);
  EXPECT_EQ(stereo->frames(), 2u);
  EXPECT_EQ(stereo->samples, (std::vector<std::int16_t>{1, -1, 2, -2}));
}

TEST(Wav, SkipsOtherChunksIncludingOddSizedOnesWithTheirPadByte) {
  // The unknown chunks have 3 and 5 bytes, so each is followed by a pad byte. A decoder that
  // skipped only the stated size would read the next header one byte early and lose its place.
  auto bytes = riff({chunk("LIST", {'a', 'b', 'c'}), fmt_chunk({}), chunk("fact", {1, 2, 3, 4, 5}),
                     data_chunk({7, 8, 9})});
  auto pcm = engine::decode_wav(bytes);
  ASSERT_TRUE(pcm.has_value()) << pcm.error();
  EXPECT_EQ(pcm->samples, (std::vector<std::int16_t>{7, 8, 9}));
}

TEST(Wav, AcceptsAnOddLastChunkWithoutItsPadByte) {
  // The RIFF content ends right after the single body byte. Demanding the pad byte here would
  // refuse a file whose samples are all present.
  auto bytes = riff({fmt_chunk({}), data_chunk({5}), chunk("junk", {1}, /*pad=*/false)});
  auto pcm = engine::decode_wav(bytes);
  ASSERT_TRUE(pcm.has_value()) << pcm.error();
  EXPECT_EQ(pcm->samples, (std::vector<std::int16_t>{5}));
}

// One broken file: name identifies the case in a failure, and error is a part of the expected
// message, not the whole of it.
struct Bad {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* error;
};

// Cuts bytes off the end and leaves the size fields as they were; drop must not exceed the length,
// or the unsigned subtraction wraps.
std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

// A RIFF size that claims more than the chunks hold.
std::vector<std::uint8_t> with_riff_size(std::vector<std::uint8_t> bytes, std::uint32_t size) {
  // The size field sits at bytes 4 to 7, after "RIFF", lowest byte first.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = (size >> (8 * i)) & 0xFF;
  return bytes;
}

TEST(Wav, RejectsBrokenFilesWithAClearMessage) {
  const auto good = wav({1, 2, 3, 4});
  // The good file has 52 bytes and a RIFF size of 44. Cutting two bytes makes that size too large,
  // which is the first truncation. Setting it to 52 - 10 = 42 fits the remaining 50 bytes again,
  // so the decoder gets as far as the data chunk, which claims 8 bytes where 6 are left.
  const Bad cases[] = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"not RIFF", {'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a RIFF/WAVE file"},
      {"not WAVE", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a RIFF/WAVE file"},
      {"file shorter than its RIFF size", truncated(good, 2), "truncated (RIFF size)"},
      {"chunk body beyond the RIFF", with_riff_size(truncated(good, 2), good.size() - 10),
       "truncated (chunk body)"},
      {"half a chunk header", riff({fmt_chunk({}), data_chunk({1}), {'d', 'a', 't'}}),
       "truncated (chunk header)"},
      {"float samples", wav({1}, {.encoding = 3}), "not PCM (format 3)"},
      {"extensible format", wav({1}, {.encoding = 0xFFFE}), "not PCM"},
      {"8-bit", wav({1}, {.bits = 8}), "8 bits per sample, not 16"},
      {"24-bit", wav({1}, {.bits = 24}), "24 bits per sample, not 16"},
      {"no channels", wav({1}, {.channels = 0, .block_align = 2}), "0 channels"},
      {"three channels", wav({1, 2, 3}, {.channels = 3}), "3 channels, not 1 or 2"},
      {"zero sample rate", wav({1}, {.sample_rate = 0}), "sample rate 0 is out of range"},
      {"wrong byte rate", wav({1}, {.byte_rate = 1234}), "byte rate does not match"},
      {"wrong block align", wav({1}, {.block_align = 4}), "block alignment"},
      {"short format chunk", riff({chunk("fmt ", {1, 0, 1, 0}), data_chunk({1})}),
       "shorter than 16 bytes"},
      {"no format chunk", riff({data_chunk({1})}), "no format chunk"},
      {"no data chunk", riff({fmt_chunk({})}), "no data chunk"},
      {"two format chunks", riff({fmt_chunk({}), fmt_chunk({}), data_chunk({1})}),
       "two format chunks"},
      {"odd data size", riff({fmt_chunk({}), chunk("data", {1, 2, 3})}),
       "not a whole number of sample frames"},
      {"stereo data of one sample", riff({fmt_chunk({.channels = 2}), data_chunk({1})}),
       "not a whole number of sample frames"},
  };
  for (const Bad& c : cases) {
    auto result = engine::decode_wav(c.bytes);
    // Asserted rather than expected, since the next line reads the error, which exists only when
    // decoding failed.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos)
        << c.name << ": got \"" << result.error() << "\"";
  }
}

TEST(Wav, ChunkSizesNearTheLimitDoNotWrapAround) {
  auto bytes = riff({fmt_chunk({}), data_chunk({1})});
  // The data chunk claims 0xFFFFFFFF bytes.
  std::size_t size_field = bytes.size() - 2 - 4;
  // Adding such a size to an offset in 32 bits would wrap to a small number and pass a bounds
  // check; the decoder must report truncation instead.
  for (int i = 0; i < 4; ++i) bytes[size_field + i] = 0xFF;
  auto result = engine::decode_wav(bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("truncated"), std::string::npos) << result.error();
}

}  // namespace
