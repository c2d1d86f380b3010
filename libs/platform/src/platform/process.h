#pragma once
// Child processes: start a program with an argument vector (never through a shell), in a given working
// folder, with a pipe to its standard input and its standard output and error on the null device.
// The child runs in a session of its own, so a Ctrl+C in the launcher's console never reaches it, and it
// inherits nothing of the launcher's but those three streams.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct ProcessLaunch {
  std::filesystem::path program;  // a relative path is taken from the launcher's folder, not the working one
  std::vector<std::string> arguments;  // after the program name
  std::filesystem::path working_folder;
};

// A started child. Releasing it closes the launcher's handles (the stdin pipe among them) and
// never stops or waits for the child; a child that is still running is collected whenever it ends.
struct ChildProcess {
  std::intptr_t process = -1;     // pid (POSIX) or process handle (Windows)
  std::intptr_t main_thread = -1; // Windows only
  std::intptr_t stdin_pipe = -1;  // write end of the child's standard input; -1 once closed
  bool exited = false;

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
};

// Starts the child. The launcher's environment is passed on unchanged.
std::expected<ChildProcess, std::string> start_process(const ProcessLaunch& launch);

// Writes to the child's standard input as much of the bytes as it takes within `wait`, and returns how
// many that was (0 when it took none in time), so a caller can watch the child while it writes. A child
// that has closed its input gives an error (never a signal).
std::expected<std::size_t, std::string> write_to_stdin(ChildProcess& child, std::span<const std::byte> bytes,
                                                       std::chrono::milliseconds wait);

// Closes the write end, so the child reads the end of its input.
void close_stdin(ChildProcess& child);

// Asks without waiting whether the child has ended: true once it has (its exit status is not kept). A
// child that someone else has already collected gives an error.
std::expected<bool, std::string> has_exited(ChildProcess& child);

// Stops the child at once and collects it.
std::expected<void, std::string> terminate_process(ChildProcess& child);

// Closes every handle still open; the child keeps running.
void close_process(ChildProcess& child);

}  // namespace platform
