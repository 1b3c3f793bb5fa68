#include "platform/process_spawn.h"

#include <windows.h>

#include <utility>

#include "platform/utf16_win.h"

namespace tavrin::platform {
namespace {

// One argument in the form the C runtime's command-line parser reads back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) entries.push_back(narrow(entry));
  FreeEnvironmentStringsW(block);
  return entries;
}

namespace {

// The started process's handle (the caller closes it), or why it could not be started.
Outcome<PROCESS_INFORMATION, SpawnError> startProcess(const SpawnRequest& request) {
  const std::wstring program = widen(request.program);
  std::vector<std::string> arguments = request.arguments;
  if (arguments.empty()) arguments.push_back(request.program);
  std::wstring commandLine;
  for (const std::string& argument : arguments) {
    if (!commandLine.empty()) commandLine += L' ';
    appendQuoted(commandLine, widen(argument));
  }

  std::wstring environment;
  if (request.environment) {
    for (const std::string& entry : *request.environment) {
      environment += widen(entry);
      environment += L'\0';
    }
    // A block ends with an empty entry; an empty block still needs both terminators.
    if (request.environment->empty()) environment += L'\0';
    environment += L'\0';
  }
  const std::wstring directory = widen(request.working_directory);

  // A path names the program itself; a bare name is looked up by the system's search rules.
  const bool searchPath = request.program.find_first_of("/\\") == std::string::npos;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handles are inherited: the child gets no console and none of the launcher's files.
  const BOOL created =
      CreateProcessW(searchPath ? nullptr : program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                     DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                     request.environment ? environment.data() : nullptr,
                     directory.empty() ? nullptr : directory.c_str(), &startup, &info);
  if (!created) return Failure{SpawnError::NotStarted, systemErrorText(GetLastError())};
  CloseHandle(info.hThread);
  return info;
}

}  // namespace

SpawnResult spawnDetached(const SpawnRequest& request) {
  auto started = startProcess(request);
  if (!started) return started.failure();
  // Windows has no zombies: closing our handle is all it takes for the child to live on alone.
  CloseHandle(started->hProcess);
  return static_cast<uint32_t>(started->dwProcessId);
}

Outcome<WatchedProcess, SpawnError> spawnWatched(const SpawnRequest& request) {
  auto started = startProcess(request);
  if (!started) return started.failure();
  WatchedProcess process;
  process.id_ = started->dwProcessId;
  process.handle_ = started->hProcess;
  return process;
}

WatchedProcess::~WatchedProcess() { release(); }

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : id_(std::exchange(other.id_, 0)), handle_(std::exchange(other.handle_, nullptr)), exit_code_(other.exit_code_) {}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
    handle_ = std::exchange(other.handle_, nullptr);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

std::optional<int> WatchedProcess::exitCode(std::chrono::milliseconds wait) {
  if (exit_code_ || !handle_) return exit_code_;
  if (WaitForSingleObject(handle_, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(handle_, &code)) return std::nullopt;
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

void WatchedProcess::kill() {
  if (!handle_ || exit_code_) return;
  TerminateProcess(handle_, 1);
  WaitForSingleObject(handle_, INFINITE);
  exit_code_ = 1;
}

void WatchedProcess::release() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
}

}  // namespace tavrin::platform
