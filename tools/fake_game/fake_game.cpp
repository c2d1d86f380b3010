// Fake game client for tests. It checks what it was given as the real game would, reading its standard
// input to the end: exactly the one argument "--launcher-session", nothing inherited beyond the three
// standard streams, and the hand-off record in exactly its compact form
//   {"login":{"issuer":"…","client_id":"…","subject":"…","nonce":"…","refresh_token":"…"},"character_id":N}
// (keys in this order, no whitespace, N an unsigned 64-bit decimal, then the end of the input). It takes
// the session lock that the launcher tests (the login file's ".playing" sibling, named from the
// handed-over login), writes a report of what it saw (arguments, folder, environment, descriptors, input,
// and the problems found), and exits when asked: with 70 when anything was not as it should be, else with
// the exit code asked for. Settings come from the environment:
//   QUILLMERE_FAKE_GAME_REPORT        where to write the report (JSON; written whole, by rename)
//   QUILLMERE_FAKE_GAME_EXIT_WHEN     exit once this file exists
//   QUILLMERE_FAKE_GAME_EXIT_AFTER    exit after this many milliseconds
//   QUILLMERE_FAKE_GAME_EXIT_CODE     the exit code (default 0)
//   QUILLMERE_FAKE_GAME_NO_INPUT      when set, close standard input unread (after the report)
//   QUILLMERE_FAKE_GAME_IGNORE_INPUT  when set, neither read nor close standard input
//   QUILLMERE_FAKE_GAME_LOCK          take this lock file instead of the one named by the login
// It exits at the first exit setting met; without one, as soon as the report is written.
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#ifndef _WIN32
extern char** environ;
#endif

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

#ifdef _WIN32
std::string read_all_input() {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  return bytes;
}

// The game's session lock: the file opened for writing with no sharing, held until the game ends.
bool take_lock(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr) !=
         INVALID_HANDLE_VALUE;
}

// What a standard stream is: "NUL" for the null device (a character device that is no console).
std::string stream_target(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "";
  if (GetFileType(handle) == FILE_TYPE_CHAR && !GetConsoleMode(handle, &mode)) return "NUL";
  return GetFileType(handle) == FILE_TYPE_PIPE ? "pipe" : "other";
}

void close_standard_input() { CloseHandle(GetStdHandle(STD_INPUT_HANDLE)); }
// Windows lists no inherited handles; the launcher hands over the three standard ones by a handle list.
std::vector<int> open_descriptors() { return {0, 1, 2}; }
long process_id() { return static_cast<long>(GetCurrentProcessId()); }
#else
std::string read_all_input() {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

bool take_lock(const std::filesystem::path& path) {
  const int lock_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
}

void close_standard_input() { ::close(STDIN_FILENO); }
long process_id() { return static_cast<long>(getpid()); }
#endif

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

struct Record {
  std::array<std::string, 5> login;  // issuer, client_id, subject, nonce, refresh_token
  std::uint64_t character_id = 0;
};

// Reads the record in exactly the form the launcher writes; the text says what was wrong.
class RecordReader {
 public:
  explicit RecordReader(std::string_view input) : rest_(input) {}

  std::optional<Record> read(std::string& problem) {
    static constexpr const char* keys[] = {"issuer", "client_id", "subject", "nonce", "refresh_token"};
    Record record;
    if (!literal("{\"login\":{", problem)) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i) {
      if (!literal(std::string(i == 0 ? "" : ",") + "\"" + keys[i] + "\":", problem)) return std::nullopt;
      auto text = string(problem);
      if (!text) return std::nullopt;
      record.login[i] = std::move(*text);
    }
    if (!literal("},\"character_id\":", problem)) return std::nullopt;
    auto id = unsigned_number(problem);
    if (!id) return std::nullopt;
    record.character_id = *id;
    if (!literal("}", problem)) return std::nullopt;
    if (!rest_.empty()) {
      problem = "input goes on after the record";
      return std::nullopt;
    }
    return record;
  }

 private:
  std::string_view rest_;

  bool literal(const std::string& expected, std::string& problem) {
    if (!rest_.starts_with(expected)) {
      problem = "expected " + expected + " at \"" + std::string(rest_.substr(0, 24)) + "\"";
      return false;
    }
    rest_.remove_prefix(expected.size());
    return true;
  }

  // One JSON string token, decoded by a strict parser (escapes, control characters, UTF-8).
  std::optional<std::string> string(std::string& problem) {
    std::size_t end = 1;
    while (rest_.starts_with('"') && end < rest_.size() && rest_[end] != '"') end += rest_[end] == '\\' ? 2 : 1;
    if (!rest_.starts_with('"') || end >= rest_.size()) {
      problem = "expected a string";
      return std::nullopt;
    }
    const auto value = nlohmann::json::parse(rest_.substr(0, end + 1), nullptr, false);
    if (!value.is_string()) {
      problem = "invalid string";
      return std::nullopt;
    }
    rest_.remove_prefix(end + 1);
    return value.get<std::string>();
  }

  std::optional<std::uint64_t> unsigned_number(std::string& problem) {
    std::size_t digits = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(rest_.data(), rest_.data() + digits, value);
    if (digits == 0 || (digits > 1 && rest_[0] == '0') || parsed.ec != std::errc()) {
      problem = "character_id is not an unsigned 64-bit decimal";
      return std::nullopt;
    }
    rest_.remove_prefix(digits);
    return value;
  }
};

// The session lock beside the login file: folder by client id, name from the digest of
// "<issuer>|<client id>".
std::filesystem::path session_lock_for(const Record& record) {
  const std::string base = environment("LOCALAPPDATA");
  if (base.empty()) return {};
  const std::string& client_id = record.login[1];
  const std::string digest_input = record.login[0] + "|" + client_id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(digest_input.data()), digest_input.size(), digest);
  const char* folder = client_id == "quillmere-editor" ? "QuillmereEditor" : "QuillmereLauncher";
  return std::filesystem::path(base) / folder / ("login-" + hex(digest, 8) + ".playing");
}

#ifndef _WIN32
std::vector<int> open_descriptors() {
  std::vector<int> found;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return found;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(folder)) found.push_back(fd);
  }
  closedir(folder);
  return found;
}

std::string link_target(const char* path) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(path, error);
  return error ? "" : target.string();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Before this program opens anything of its own.
  const std::vector<int> inherited = open_descriptors();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  nlohmann::json problems = nlohmann::json::array();
  if (inherited != std::vector<int>{0, 1, 2}) problems.push_back("descriptors beyond the standard three");
  if (arguments != std::vector<std::string>{"--launcher-session"}) problems.push_back("arguments");

  const bool close_input = !environment("QUILLMERE_FAKE_GAME_NO_INPUT").empty();
  const bool read_input = !close_input && environment("QUILLMERE_FAKE_GAME_IGNORE_INPUT").empty();
  const std::string input = read_input ? read_all_input() : "";
  std::optional<Record> record;
  if (read_input) {
    std::string problem;
    record = RecordReader(input).read(problem);
    if (!record) problems.push_back("input: " + problem);
  }

  std::filesystem::path lock_path = environment("QUILLMERE_FAKE_GAME_LOCK");
  if (lock_path.empty() && record) lock_path = session_lock_for(*record);
  std::string lock_state = "none";
  if (!lock_path.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(lock_path.parent_path(), ignored);
    lock_state = take_lock(lock_path) ? "held" : "refused";
  }

  nlohmann::json report;
  report["arguments"] = arguments;
  report["working_folder"] = std::filesystem::current_path().string();
  report["input_read"] = read_input;
  report["input_hex"] = hex(reinterpret_cast<const unsigned char*>(input.data()), input.size());
#ifdef _WIN32
  report["stdout"] = stream_target(STD_OUTPUT_HANDLE);
  report["stderr"] = stream_target(STD_ERROR_HANDLE);
#else
  report["stdout"] = link_target("/proc/self/fd/1");
  report["stderr"] = link_target("/proc/self/fd/2");
  report["open_descriptors"] = inherited;
#endif
  nlohmann::json variables = nlohmann::json::object();
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    variables[std::string(text.substr(0, equals))] = equals == text.npos ? "" : std::string(text.substr(equals + 1));
  }
  report["environment"] = variables;
  if (record) report["character_id"] = record->character_id;
  report["problems"] = problems;
  report["lock_path"] = lock_path.string();
  report["lock"] = lock_state;
  report["pid"] = process_id();

  const std::filesystem::path report_path = environment("QUILLMERE_FAKE_GAME_REPORT");
  if (!report_path.empty()) {
    const auto partial = std::filesystem::path(report_path.string() + ".partial");
    std::ofstream(partial, std::ios::binary) << report.dump();
    std::filesystem::rename(partial, report_path);
  }
  // A game that never reads its input closes it once the report is out, so a test can find it.
  if (close_input) close_standard_input();

  const std::string exit_when = environment("QUILLMERE_FAKE_GAME_EXIT_WHEN");
  const std::string exit_after = environment("QUILLMERE_FAKE_GAME_EXIT_AFTER");
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(exit_after.empty() ? 0 : std::atol(exit_after.c_str()));
  // A test that ends early removes its scratch folder: a game left waiting in it gives up, and none
  // outlives ten minutes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    if (!exit_when.empty() && std::filesystem::exists(exit_when)) break;
    if (!exit_when.empty() && !std::filesystem::exists(std::filesystem::path(exit_when).parent_path())) break;
    if (std::chrono::steady_clock::now() >= give_up) break;
    if (!exit_after.empty() && std::chrono::steady_clock::now() >= deadline) break;
    if (exit_when.empty() && exit_after.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!problems.empty()) return 70;
  return std::atoi(environment("QUILLMERE_FAKE_GAME_EXIT_CODE").c_str());
}
