// A small hostile frame cannot make the client hold much more than the bytes it unpacks to: the memory
// taken while a frame is unpacked, decoded and parsed is counted, as the peak of what is live.
#include "module_bindings/contexts.h"
#include "spacetimedb/compression.h"

#include <malloc.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
// Each thread has its own counters, so allocations on other threads are left out and no lock is
// needed.
thread_local bool counting = false;
// Signed, because a block allocated before counting began may be freed during it and take the sum
// below zero.
thread_local std::int64_t live = 0;
thread_local std::int64_t peak = 0;
}  // namespace

// Replaces the allocator for the whole test program; with counting off it only passes through to
// malloc. A request for 0 bytes asks for 1, since malloc(0) may return null, which would look like
// a failure.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting) {
    // The block's usable size, which can exceed n. The delete below reads the same figure from the
    // pointer, so both sides balance without a stored size.
    live += static_cast<std::int64_t>(malloc_usable_size(p));
    peak = std::max(peak, live);
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (counting && p) live -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace sdb = spacetimedb;

// Packs a body into a frame: one tag byte, then a gzip stream. Adding 16 to the window bits makes
// zlib write the gzip form.
std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& body) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::vector<std::uint8_t> out(deflateBound(&z, body.size()) + 1);
  out[0] = 2;  // the compression tag
  z.next_in = const_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = out.data() + 1;
  z.avail_out = static_cast<uInt>(out.size() - 1);
  deflate(&z, Z_FINISH);
  // avail_out is the space left unused, so this trims the buffer to the tag and the packed bytes.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A TransactionUpdate of one query set and one table entry, whose row sets follow as `row_sets`.
std::vector<std::uint8_t> transaction(std::string_view table, std::uint32_t row_set_count,
                                      const std::vector<std::uint8_t>& row_sets) {
  sdb::Writer w;
  w.write(std::uint8_t{4});
  w.write(std::uint32_t{1});
  w.write(std::uint32_t{1});
  w.write(std::uint32_t{1});
  w.write_string(table);
  w.write(row_set_count);
  auto out = w.bytes();
  out.insert(out.end(), row_sets.begin(), row_sets.end());
  return out;
}

std::vector<std::uint8_t> repeated(std::vector<std::uint8_t> piece, std::size_t times) {
  std::vector<std::uint8_t> out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Lowest byte first: 2'500'000 is 0x002625a0 and gives a0 25 26 00.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// What the client does with one frame on its socket thread: unpack, decode, parse across the catalogue.
void receive(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> storage;
  auto body = sdb::unpack_frame(frame, sdb::message_limit, storage);
  // A rejected frame is no test failure: only the memory taken up to that point matters.
  if (!body) return;
  auto message = sdb::decode_server_message(*body);
  if (!message) return;
  if (auto* tx = std::get_if<sdb::TransactionUpdate>(&*message))
    (void)module_bindings::module_hooks().parse_database_update(std::move(tx->query_sets));
}

}  // namespace

TEST(MemoryBounds, AHostileFrameTakesAFewTimesItsUnpackedSize) {
  constexpr std::size_t n = 2'500'000;
  const std::vector<std::uint8_t> fixed_one_byte_rows = [] {
    std::vector<std::uint8_t> set{0, 0, 1, 0};  // persistent; inserts FixedSize(1)
    // The length is in bytes, and with one byte to a row it is also the number of rows: 20
    // million.
    auto length = le32(20'000'000);
    set.insert(set.end(), length.begin(), length.end());
    set.resize(set.size() + 20'000'000, 0);
    for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0}) set.push_back(b);  // deletes: FixedSize(0), no rows
    return set;
  }();
  const std::vector<std::uint8_t> empty_offsets_rows = [] {
    std::vector<std::uint8_t> set{1, 1};  // event table; RowOffsets
    auto count = le32(2'500'000);
    set.insert(set.end(), count.begin(), count.end());
    // Eight bytes for each offset, so 2.5 million empty rows still take 20 million bytes of body.
    set.resize(set.size() + 8 * 2'500'000, 0);  // every row starts at 0: all of them empty
    for (std::uint8_t b : {0, 0, 0, 0}) set.push_back(b);
    return set;
  }();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> body;
  };
  // The bodies are all of similar size: 2.5 million pieces of 8 bytes make 20 million, and 1.25
  // million of 15 bytes make 18.75 million. What varies is how many objects the client might build
  // from them.
  const std::vector<Case> cases{
      {"many empty event row sets", transaction("my_characters", n, repeated({1, 0, 0, 0, 0, 0, 0, 0}, n))},
      {"many empty persistent row sets",
       transaction("my_characters", n / 2, repeated({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, n / 2))},
      {"one-byte fixed rows", transaction("my_characters", 1, fixed_one_byte_rows)},
      {"empty rows by offsets", transaction("my_characters", 1, empty_offsets_rows)},
      {"many nameless tables",
       [] {
         sdb::Writer w;
         w.write(std::uint8_t{4});
         w.write(std::uint32_t{1});
         w.write(std::uint32_t{1});
         w.write(static_cast<std::uint32_t>(n));
         auto out = w.bytes();
         auto tables = repeated({0, 0, 0, 0, 0, 0, 0, 0}, n);
         out.insert(out.end(), tables.begin(), tables.end());
         return out;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = gzip(c.body);
    // Even the smallest body shrinks at least 187 times to pass, which the long runs of repeated
    // bytes allow.
    EXPECT_LT(frame.size(), 100'000u) << "a small frame";
    // Set to zero for each case, after the body and the frame exist, so that neither is counted.
    live = peak = 0;
    counting = true;
    receive(frame);
    // Switched off before the checks and the printing, which allocate too.
    counting = false;
    // Measured against the unpacked body, not the frame: with 20 million bytes the peak has to
    // stay below 200 million.
    const double ratio = static_cast<double>(peak) / static_cast<double>(c.body.size());
    EXPECT_LT(ratio, 10.0) << peak << " bytes for a body of " << c.body.size();
    std::cout << c.name << ": body " << c.body.size() << " bytes, frame " << frame.size() << " bytes, peak "
              << peak << " bytes (" << ratio << "x)\n";
  }
}
