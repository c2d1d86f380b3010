#include "platform/process.h"

#include "platform/windows_text.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {
namespace {

std::unexpected<std::string> last_error() { return std::unexpected(windows::last_error_text()); }

void close_handle(std::intptr_t& handle) {
  if (handle != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = -1;
  }
}

// One argument as the C runtime's parser reads it back: quoted when needed, backslashes doubled only
// where they precede a quote.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Handles made for the child: closed when this goes away, whatever happened.
struct ChildHandles {
  HANDLE stdin_read = nullptr;
  HANDLE stdin_write = nullptr;
  HANDLE null_device = INVALID_HANDLE_VALUE;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  std::string attribute_storage;
  ~ChildHandles() {
    if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
    if (stdin_read != nullptr) CloseHandle(stdin_read);
    if (stdin_write != nullptr) CloseHandle(stdin_write);
    if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
  }
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process(std::exchange(other.process, -1)),
      main_thread(std::exchange(other.main_thread, -1)),
      stdin_pipe(std::exchange(other.stdin_pipe, -1)),
      exited(other.exited) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_process(*this);
    process = std::exchange(other.process, -1);
    main_thread = std::exchange(other.main_thread, -1);
    stdin_pipe = std::exchange(other.stdin_pipe, -1);
    exited = other.exited;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_process(*this); }

std::expected<ChildProcess, std::string> start_process(const ProcessLaunch& launch) {
  ChildHandles handles;
  // Only the child's ends are inheritable, and only they are handed over (the handle list below), so
  // no other handle of the launcher (its lock, a listener) reaches the game.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&handles.stdin_read, &handles.stdin_write, &inheritable, 0)) return last_error();
  if (!SetHandleInformation(handles.stdin_write, HANDLE_FLAG_INHERIT, 0)) return last_error();
  // Only the launcher's end waits for nothing: a write takes what fits in the pipe and returns. The
  // game's end stays blocking, so it reads its input as it likes.
  DWORD no_wait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(handles.stdin_write, &no_wait, nullptr, nullptr)) return last_error();
  handles.null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr);
  if (handles.null_device == INVALID_HANDLE_VALUE) return last_error();

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  handles.attribute_storage.resize(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(handles.attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  handles.attributes = attributes;
  HANDLE inherited[] = {handles.stdin_read, handles.null_device};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr))
    return last_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.stdin_read;
  startup.StartupInfo.hStdOutput = handles.null_device;
  startup.StartupInfo.hStdError = handles.null_device;
  startup.lpAttributeList = attributes;

  // A relative program is made absolute from the launcher's own folder, never the child's working one.
  std::error_code no_folder;
  std::wstring program = std::filesystem::absolute(launch.program, no_folder).make_preferred().native();
  if (no_folder) return std::unexpected(windows::error_text(static_cast<unsigned long>(no_folder.value())));
  std::wstring command_line;
  append_argument(command_line, program);
  for (const std::string& argument : launch.arguments) {
    command_line += L' ';
    append_argument(command_line, windows::wide(argument));
  }
  std::wstring folder = std::filesystem::path(launch.working_folder).make_preferred().native();
  // A process group of its own: a Ctrl+C in the launcher's console does not reach the game.
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started))
    return last_error();

  ChildProcess child;
  child.process = reinterpret_cast<std::intptr_t>(started.hProcess);
  child.main_thread = reinterpret_cast<std::intptr_t>(started.hThread);
  child.stdin_pipe = reinterpret_cast<std::intptr_t>(std::exchange(handles.stdin_write, nullptr));
  return child;
}

std::expected<std::size_t, std::string> write_to_stdin(ChildProcess& child, std::span<const std::byte> bytes,
                                                       std::chrono::milliseconds wait) {
  if (child.stdin_pipe == -1) return std::unexpected(windows::error_text(ERROR_INVALID_HANDLE));
  if (bytes.empty()) return 0;
  HANDLE pipe = reinterpret_cast<HANDLE>(child.stdin_pipe);
  // A write without waiting that does not fit may take nothing at all (Wine's pipes do so), so no piece
  // is larger than the pipe holds. A pipe without waiting has nothing to wait on either, so a full pipe
  // is asked again every few milliseconds.
  DWORD room = 0;
  if (!GetNamedPipeInfo(pipe, nullptr, &room, nullptr, nullptr) || room == 0) room = 4096;
  const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), room));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    DWORD written = 0;
    if (!WriteFile(pipe, bytes.data(), piece, &written, nullptr)) return last_error();
    if (written > 0) return written;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
  }
}

void close_stdin(ChildProcess& child) { close_handle(child.stdin_pipe); }

std::expected<bool, std::string> has_exited(ChildProcess& child) {
  if (child.exited) return true;
  if (child.process == -1) return std::unexpected(windows::error_text(ERROR_INVALID_HANDLE));
  DWORD result = WaitForSingleObject(reinterpret_cast<HANDLE>(child.process), 0);
  if (result == WAIT_FAILED) return last_error();
  if (result == WAIT_TIMEOUT) return false;
  child.exited = true;
  return true;
}

std::expected<void, std::string> terminate_process(ChildProcess& child) {
  if (child.exited) return {};
  if (child.process == -1) return std::unexpected(windows::error_text(ERROR_INVALID_HANDLE));
  HANDLE process = reinterpret_cast<HANDLE>(child.process);
  // A child that ended on its own meanwhile refuses termination; that is the wanted outcome.
  if (!TerminateProcess(process, 1) && WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return last_error();
  if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) return last_error();
  child.exited = true;
  return {};
}

// Windows keeps nothing of an ended child but its handles: closing them is all the collecting there is.
void close_process(ChildProcess& child) {
  close_handle(child.stdin_pipe);
  close_handle(child.process);
  close_handle(child.main_thread);
}

}  // namespace platform
