// Fake game client for tests. It reads its standard input to the end, takes the session lock that the
// launcher tests (the login file's ".playing" sibling, named from the handed-over login), writes a
// report, and exits when asked. Settings come from the environment:
//   QUILLMERE_FAKE_GAME_REPORT      where to write the report (JSON; written whole, by rename)
//   QUILLMERE_FAKE_GAME_EXIT_WHEN   exit once this file exists
//   QUILLMERE_FAKE_GAME_EXIT_AFTER  exit after this many milliseconds
//   QUILLMERE_FAKE_GAME_EXIT_CODE   the exit code (default 0)
//   QUILLMERE_FAKE_GAME_NO_INPUT    when set, close standard input unread (after the report)
//   QUILLMERE_FAKE_GAME_LOCK        take this lock file instead of the one named by the login
// It exits at the first exit setting met; without one, as soon as the report is written.
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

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

void close_input() { CloseHandle(GetStdHandle(STD_INPUT_HANDLE)); }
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

void close_input() { ::close(STDIN_FILENO); }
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

// The session lock beside the login file: folder by client id, name from the digest of
// "<issuer>|<client id>".
std::filesystem::path session_lock_for(const std::string& input) {
  const std::string base = environment("LOCALAPPDATA");
  const auto record = nlohmann::json::parse(input, nullptr, false);
  if (base.empty() || !record.is_object() || !record.contains("login")) return {};
  const auto& login = record["login"];
  if (!login.is_object() || !login.value("issuer", nlohmann::json()).is_string() ||
      !login.value("client_id", nlohmann::json()).is_string()) {
    return {};
  }
  const std::string client_id = login["client_id"];
  const std::string digest_input = login["issuer"].get<std::string>() + "|" + client_id;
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
  const bool read_input = environment("QUILLMERE_FAKE_GAME_NO_INPUT").empty();
  const std::string input = read_input ? read_all_input() : "";

  std::filesystem::path lock_path = environment("QUILLMERE_FAKE_GAME_LOCK");
  if (lock_path.empty()) lock_path = session_lock_for(input);
  std::string lock_state = "none";
  if (!lock_path.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(lock_path.parent_path(), ignored);
    lock_state = take_lock(lock_path) ? "held" : "refused";
  }

  nlohmann::json report;
  report["arguments"] = std::vector<std::string>(argv + 1, argv + argc);
  report["working_folder"] = std::filesystem::current_path().string();
  report["input_read"] = read_input;
  report["input_hex"] = hex(reinterpret_cast<const unsigned char*>(input.data()), input.size());
#ifdef _WIN32
  report["stdout"] = stream_target(STD_OUTPUT_HANDLE);
  report["stderr"] = stream_target(STD_ERROR_HANDLE);
#else
  report["stdout"] = link_target("/proc/self/fd/1");
  report["stderr"] = link_target("/proc/self/fd/2");
  report["open_descriptors"] = open_descriptors();
#endif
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
  if (!read_input) close_input();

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
  return std::atoi(environment("QUILLMERE_FAKE_GAME_EXIT_CODE").c_str());
}
