// Reads rows written by the official TypeScript SDK (tests/peers/bsatn_check/vectors.mjs) from standard
// input and checks each against the launcher's bindings: the decoder reads the row field for field and
// uses every byte, the text form matches the one computed from the SDK's value, and the encoder writes
// the same bytes back. Exits 0 only when every vector passes and every type had vectors.

#include "module_bindings/types.h"

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "hex.h"

namespace {

using Check = std::function<std::string(const std::vector<std::uint8_t>&, const std::string&)>;

template <class T>
std::string check(const std::vector<std::uint8_t>& bytes, const std::string& expected_text) {
  spacetimedb::Reader reader(bytes);
  auto row = module_bindings::decode_row<T>(reader);
  if (!row) return "decode failed: " + to_string(row.error());
  if (reader.remaining() != 0) return std::to_string(reader.remaining()) + " bytes left unread";
  const std::string text = module_bindings::row_debug_text(*row);
  if (text != expected_text) return "text differs:\n  got      " + text + "\n  expected " + expected_text;
  auto encoded = module_bindings::encode_row(*row);
  if (!encoded) return "encode failed";
  if (*encoded != bytes) return "re-encoded bytes differ";
  return {};
}

}  // namespace

int main() {
  std::map<std::string, Check> checks;
  std::map<std::string, std::size_t> seen;
#define NESTED(Type, module, length, fields) checks[#Type] = check<module_bindings::Type>, seen[#Type] = 0;
#define ROW(Type, module, length, fields) checks[#Type] = check<module_bindings::Type>, seen[#Type] = 0;
#include "module_bindings/schema.def"

  std::size_t passed = 0, failed = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab1 = line.find('\t');
    const auto tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) {
      std::cerr << "malformed line: " << line << "\n";
      return 2;
    }
    const std::string type = line.substr(0, tab1);
    const auto found = checks.find(type);
    if (found == checks.end()) {
      std::cerr << "unknown type " << type << "\n";
      return 2;
    }
    const std::string problem = found->second(hex(line.substr(tab1 + 1, tab2 - tab1 - 1)), line.substr(tab2 + 1));
    ++seen[type];
    if (problem.empty()) {
      ++passed;
    } else if (++failed <= 20) {
      std::cerr << type << " " << line.substr(tab1 + 1, tab2 - tab1 - 1) << ": " << problem << "\n";
    }
  }
  for (const auto& [type, count] : seen) {
    if (count == 0) {
      std::cerr << "no vectors for " << type << "\n";
      ++failed;
    }
  }
  std::cout << passed << " vectors passed, " << failed << " failed, " << seen.size() << " types\n";
  return failed == 0 ? 0 : 1;
}
