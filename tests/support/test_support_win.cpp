// The test helpers on Windows, as the tests run them: under Wine. Windows programs are started
// with CreateProcessW; Linux programs (the update service, openssl) are started through Wine's
// own support for Unix executables, wrapped in /bin/sh so that their pid, output and exit status
// land in files, because Wine hands out no usable process handle for them.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <winreg.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tavrin::testing {
namespace fs = std::filesystem;

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string randomName() {
  static std::mt19937_64 rng{std::random_device{}() ^ GetCurrentProcessId()};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i) s += digits[rng() % 36];
  return s;
}

// Wine maps the Unix root to Z:.
std::string toUnixPath(std::string path) {
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path = path.substr(2);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

bool looksLikeWindowsPath(const std::string& arg) {
  return arg.size() > 2 && (arg[0] == 'Z' || arg[0] == 'z') && arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
}

// A program is a Windows one when its file starts with "MZ" (a bare name is looked up with
// ".exe" on the Windows search path first).
std::optional<std::wstring> windowsProgram(const std::string& program) {
  std::wstring wide = widen(program);
  if (program.find_first_of("/\\") == std::string::npos) {
    wchar_t found[MAX_PATH];
    if (SearchPathW(nullptr, wide.c_str(), L".exe", MAX_PATH, found, nullptr)) return std::wstring(found);
    return std::nullopt;
  }
  for (const std::wstring& candidate : {wide, wide + L".exe"}) {
    std::ifstream in(fs::path(candidate), std::ios::binary);
    char magic[2] = {};
    if (in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z') return candidate;
  }
  return std::nullopt;
}

void appendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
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

std::wstring environmentBlock(const std::map<std::string, std::string>& extra) {
  std::wstring block;
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* e = own; e && *e; e += wcslen(e) + 1) {
    std::wstring entry(e);
    auto eq = entry.find(L'=', 1);
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || (eq != std::wstring::npos && entry.substr(0, eq) == widen(k));
    if (!replaced) block += entry + L'\0';
  }
  if (own) FreeEnvironmentStringsW(own);
  for (const auto& [k, v] : extra) block += widen(k + "=" + v) + L'\0';
  block += L'\0';
  return block;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A Linux program started through /bin/sh: `pidFile` gets the program's pid at once, `statusFile` its
// exit status when it ends (written to a temporary name first so that it is whole when seen).
void startUnix(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& stdinFile, const std::string& outFile, const std::string& errFile,
               const std::string& pidFile, const std::string& statusFile) {
  // The bookkeeping files are named for /bin/sh, which knows nothing of drive letters.
  auto unix = [](const std::string& path) { return looksLikeWindowsPath(path) ? toUnixPath(path) : path; };
  // The program runs as the shell's background job, so the pid written is its own and a signal
  // reaches it; the shell stays to record how it ended.
  std::string script;
  for (const auto& [k, v] : env) script += "export " + k + "=" + shellQuote(v) + "; ";
  script += "(exec";
  // A shell script written from Windows has no execute bit (Wine sets it only on ".exe" and
  // the like); it runs through the shell as a launched program would on Linux.
  std::ifstream head(fs::path(widen(argv[0])), std::ios::binary);
  char magic[2] = {};
  if (head.read(magic, 2) && magic[0] == '#' && magic[1] == '!') script += " /bin/sh";
  // The program's own name is always a path here (a bare name has no backslash to lose).
  script += " " + shellQuote(toUnixPath(argv[0]));
  for (std::size_t i = 1; i < argv.size(); ++i)
    script += " " + shellQuote(looksLikeWindowsPath(argv[i]) ? toUnixPath(argv[i]) : argv[i]);
  script += " <" + shellQuote(stdinFile.empty() ? "/dev/null" : unix(stdinFile));
  script += " >" + shellQuote(outFile.empty() ? "/dev/null" : unix(outFile));
  script += errFile == outFile ? std::string(" 2>&1") : " 2>" + shellQuote(errFile.empty() ? "/dev/null" : unix(errFile));
  script += ") & echo $! > " + shellQuote(unix(pidFile)) + "; wait $!; echo $? > " + shellQuote(unix(statusFile) + ".part") + "; mv " + shellQuote(unix(statusFile) + ".part") +
            " " + shellQuote(unix(statusFile));
  std::wstring line;
  appendQuoted(line, L"sh");
  appendQuoted(line, L"-c");
  appendQuoted(line, widen(script));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start " + argv[0] + " through /bin/sh");
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
}

std::optional<int> readStatus(const fs::path& statusFile) {
  std::ifstream in(statusFile);
  int code = -1;
  if (in >> code) return code;
  return std::nullopt;
}

void killUnix(pid_t pid, const char* signal) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Through sh, so that "no such process" (the program ended by itself) stays quiet.
  std::wstring line = L"sh -c \"kill -" + widen(signal) + L" " + std::to_wstring(pid) + L" 2>/dev/null\"";
  if (CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
  }
}

fs::path scratchRoot() {
  // Under Z:\tmp, files of the tests keep the same name on both sides of Wine, so Linux helper
  // programs can be handed their paths.
  std::error_code ec;
  if (fs::is_directory("Z:\\tmp", ec)) return "Z:\\tmp";
  return fs::temp_directory_path();
}

// Linux tests name the launcher's data home through XDG_DATA_HOME; Windows takes the local
// application-data folder from the user's shell folders in the registry, which Wine reads anew
// on every request. The same variable in a test's environment therefore moves that folder.
constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* kLocalAppData = L"Local AppData";

// The prefix's own value, read before the first move and put back when the test program ends,
// so that whatever runs in the prefix afterwards (the next suite, the end-to-end script) finds
// the folder where the prefix had it.
class LocalAppDataKeeper {
 public:
  LocalAppDataKeeper() {
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData, RRF_RT_REG_EXPAND_SZ | RRF_RT_REG_SZ | RRF_NOEXPAND,
                     nullptr, nullptr, &bytes) != ERROR_SUCCESS)
      return;
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData, RRF_RT_REG_EXPAND_SZ | RRF_RT_REG_SZ | RRF_NOEXPAND,
                     nullptr, value.data(), &bytes) != ERROR_SUCCESS)
      return;
    value.resize(wcsnlen(value.c_str(), value.size()));
    original_ = value;
  }
  ~LocalAppDataKeeper() { restore(); }
  LocalAppDataKeeper(const LocalAppDataKeeper&) = delete;
  LocalAppDataKeeper& operator=(const LocalAppDataKeeper&) = delete;

  void restore() const {
    if (original_) write(*original_);
    else RegDeleteKeyValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData);
  }
  static void write(const std::wstring& value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, kLocalAppData, REG_EXPAND_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

 private:
  std::optional<std::wstring> original_;
};

// Created at the first move, before anything is written, and destroyed when the program exits.
LocalAppDataKeeper& localAppDataKeeper() {
  static LocalAppDataKeeper keeper;
  return keeper;
}

// An empty folder puts the prefix's own value back.
void setLocalAppData(const std::wstring& folder) {
  LocalAppDataKeeper& keeper = localAppDataKeeper();
  if (folder.empty()) {
    keeper.restore();
    return;
  }
  // A user's local application-data folder always exists on Windows; one that does not makes
  // the folder lookup fail, and the launcher falls back to its working folder.
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  LocalAppDataKeeper::write(folder);
}

// Moves the folder for a child whose environment names one; true when it did. The move is
// undone when the child is done with it, so this process's own lookups (the in-process
// launcher code's log) never land in a sandbox that is gone by then.
bool applyDataHome(const std::map<std::string, std::string>& env) {
  auto it = env.find("XDG_DATA_HOME");
  if (it == env.end()) return false;
  setLocalAppData(widen(it->second));
  return true;
}

void undoDataHome(bool moved) {
  if (moved) setLocalAppData(L"");
}

}  // namespace

TempDir::TempDir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = scratchRoot() / ("tavrin-test-" + randomName());
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// Removes a tree with the plain Win32 calls: a file another handle holds open (the launcher's
// log, kept open by this process) is left behind instead of being retried.
static void removeTree(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(status)) {
    std::vector<fs::path> children;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      children.push_back(it->path());
    for (const auto& child : children) removeTree(child);
    RemoveDirectoryW(path.c_str());
    return;
  }
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

TempDir::~TempDir() { removeTree(path_); }

void setEnv(const std::string& name, const std::string& value) {
  if (name == "XDG_DATA_HOME") setLocalAppData(widen(value));
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void unsetEnv(const std::string& name) {
  if (name == "XDG_DATA_HOME") setLocalAppData(L"");
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  _wputenv_s(widen(name).c_str(), L"");
}

RunResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::seconds timeout, const std::string& stdinText) {
  TempDir io;
  const std::string in = (io / "in").string(), out = (io / "out").string(), err = (io / "err").string();
  writeFile(in, stdinText);
  struct Undo {
    bool moved;
    ~Undo() { undoDataHome(moved); }
  } undo{applyDataHome(env)};
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto program = windowsProgram(argv[0])) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const std::string& path, bool write) {
      return CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE hin = open(in, false), hout = open(out, true), herr = open(err, true);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hin;
    si.hStdOutput = hout;
    si.hStdError = herr;
    std::wstring line;
    for (const std::string& arg : argv) appendQuoted(line, widen(arg));
    std::wstring block = environmentBlock(env);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             block.data(), nullptr, &si, &pi);
    CloseHandle(hin);
    CloseHandle(hout);
    CloseHandle(herr);
    if (!ok) throw std::runtime_error("cannot start " + argv[0] + " (error " + std::to_string(GetLastError()) + ")");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
      result.exit_code = -2;
    } else {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      result.exit_code = static_cast<int>(code);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  } else {
    const std::string pidFile = (io / "pid").string(), statusFile = (io / "status").string();
    startUnix(argv, env, in, out, err, pidFile, statusFile);
    std::optional<int> status;
    while (!(status = readStatus(statusFile)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!status) {
      std::ifstream pid(pidFile);
      pid_t p = 0;
      if (pid >> p) killUnix(p, "KILL");
      result.exit_code = -2;
    } else {
      result.exit_code = *status;
    }
  }
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& outputFile) {
  moved_data_home_ = applyDataHome(env);
  if (auto program = windowsProgram(argv[0])) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = outputFile.empty()
                     ? INVALID_HANDLE_VALUE
                     : CreateFileW(widen(outputFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    std::wstring line;
    for (const std::string& arg : argv) appendQuoted(line, widen(arg));
    std::wstring block = environmentBlock(env);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(), nullptr, &si, &pi);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (!ok) throw std::runtime_error("cannot start " + argv[0]);
    CloseHandle(pi.hThread);
    handle_ = pi.hProcess;
    pid_ = static_cast<pid_t>(pi.dwProcessId);
    return;
  }
  unix_child_ = true;
  // The bookkeeping files live beside the output (or in a folder of their own).
  static int counter = 0;
  const fs::path base = scratchRoot() / ("tavrin-child-" + randomName() + std::to_string(++counter));
  const std::string pidFile = base.string() + ".pid", statusFile = base.string() + ".status";
  startUnix(argv, env, "", outputFile, outputFile, pidFile, statusFile);
  if (!eventually([&] {
        std::ifstream in(pidFile);
        return static_cast<bool>(in >> pid_);
      }))
    throw std::runtime_error("cannot start " + argv[0]);
  std::error_code ec;
  fs::remove(pidFile, ec);
  // The status file's name is kept in the handle slot's stead.
  handle_ = new std::string(statusFile);
}

ChildProcess::~ChildProcess() {
  stop();
  undoDataHome(moved_data_home_);
  if (unix_child_) {
    auto* statusFile = static_cast<std::string*>(handle_);
    std::error_code ec;
    fs::remove(*statusFile, ec);
    delete statusFile;
  } else if (handle_) {
    CloseHandle(static_cast<HANDLE>(handle_));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  if (!unix_child_) {
    if (WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
    reaped_ = true;
    status_ = static_cast<int>(code);
    return status_;
  }
  const std::string& statusFile = *static_cast<std::string*>(handle_);
  while (true) {
    if (auto status = readStatus(statusFile)) {
      reaped_ = true;
      status_ = *status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  if (unix_child_) killUnix(pid_, "KILL");
  else TerminateProcess(static_cast<HANDLE>(handle_), 1);
}

void ChildProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  if (!unix_child_) {
    TerminateProcess(static_cast<HANDLE>(handle_), 1);
    wait(std::chrono::milliseconds(5000));
    return;
  }
  killUnix(pid_, "TERM");
  if (!wait(std::chrono::milliseconds(3000))) {
    killUnix(pid_, "KILL");
    wait(std::chrono::milliseconds(3000));
  }
}

namespace {
struct WinsockUp {
  WinsockUp() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
void ensureWinsock() { static WinsockUp up; }
}  // namespace

int freeTcpPort() {
  ensureWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  closesocket(s);
  return ntohs(addr.sin_port);
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  ensureWinsock();
  return eventually(
      [port] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<u_short>(port));
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        closesocket(s);
        return ok;
      },
      timeout);
}

std::optional<bool> runWithFileSizeLimit(const std::function<bool()>&, long) { return std::nullopt; }

// Wine maps every folder to a Linux one the test user may write; an access-control list that
// refuses even its owner is not something Wine enforces.
std::optional<fs::path> folderThatTakesNoNewFiles() { return std::nullopt; }

SocketHandle listenOnLoopback(int* port) {
  ensureWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    closesocket(s);
    return -1;
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return static_cast<SocketHandle>(s);
}

bool waitReadable(SocketHandle socket, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeoutMs) > 0;
}

SocketHandle acceptConnection(SocketHandle listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<SocketHandle>(s);
}

long long sendSome(SocketHandle socket, const char* data, std::size_t length) {
  return ::send(static_cast<SOCKET>(socket), data, static_cast<int>(length), 0);
}

long long receiveSome(SocketHandle socket, char* buffer, std::size_t length) {
  return ::recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(length), 0);
}

void shutdownSocket(SocketHandle socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

void closeSocket(SocketHandle socket) { closesocket(static_cast<SOCKET>(socket)); }

std::string programSuffix() { return ".exe"; }

bool systemTrustIsTestable() { return false; }

std::optional<int64_t> cachedBytes(const fs::path&, int64_t, int64_t) { return std::nullopt; }

unsigned long long fileIdentity(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// There is no X server for a Windows build: the window tests that need one skip.
XServer::XServer(bool) {}
XServer::~XServer() = default;

// Wine runs everything as the one user of its prefix.
bool canRunAsAnotherUser() { return false; }

uint32_t currentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

namespace {
void pumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}
LONG_PTR styleOf(void* window) { return GetWindowLongPtrW(static_cast<HWND>(window), GWL_STYLE); }
}  // namespace

PlainWindow::PlainWindow() {
  static const wchar_t* kClass = [] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"TavrinPlainTestWindow";
    RegisterClassW(&windowClass);
    return L"TavrinPlainTestWindow";
  }();
  HWND window = CreateWindowExW(0, kClass, L"Tavrin test window", WS_OVERLAPPEDWINDOW, 100, 120, 640, 400, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  // Without a display driver (Wine's X11 one with no display) there is no window to be had.
  if (!window) return;
  ShowWindow(window, SW_SHOWNORMAL);
  pumpMessages();
  handle_ = window;
}

PlainWindow::~PlainWindow() {
  if (handle_) DestroyWindow(static_cast<HWND>(handle_));
  pumpMessages();
}

bool PlainWindow::hasTitleBar() const {
  pumpMessages();
  return (styleOf(handle_) & WS_CAPTION) == WS_CAPTION;
}

bool PlainWindow::resizableByFrame() const {
  pumpMessages();
  return (styleOf(handle_) & WS_THICKFRAME) != 0;
}

bool PlainWindow::minimised() const {
  pumpMessages();
  return IsIconic(static_cast<HWND>(handle_)) != 0;
}

bool PlainWindow::foreground() const {
  pumpMessages();
  return GetForegroundWindow() == static_cast<HWND>(handle_);
}

}  // namespace tavrin::testing
