/*
 * Finds the program to launch in an installation directory, and derives a local file name for a
 * download. `findExecutable` tries three things in order: the configured relative path, then a
 * file named like `preferred_exe` (the first one met in walk order), then every file
 * `looksExecutable` accepts, ranked. The walk helper visits only regular files, judged by their
 * own status so links are not followed. It stops as soon as the visitor returns true.
 * `downloadFileName` takes the URL's last path element, falling back to the app id and version.
 */
#include "update/install/executable_search.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "log/logger.h"
#include "log/trace.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// Only ASCII letters are lowered. Other bytes, including UTF-8 sequences, pass through unchanged.
std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isSharedLibraryName(const std::string& name) {
  // "libfoo.so" matches by its suffix, and "libfoo.so.1" by the inner ".so.".
  return (name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0) || name.find(".so.") != std::string::npos;
}

// Walks the tree in listing order without following directory links; an error while walking
// is an exception for the caller.
template <typename Visit>
void walkRegularFiles(const fs::path& root, Visit visit) {
  // The default options do not descend into directory links. A failure to open or advance throws.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // `symlink_status` makes a link to a file count as a link, not as a regular file.
    const fs::file_status status = it->symlink_status();
    if (fs::is_regular_file(status) && visit(it->path(), status.permissions())) return;
  }
}

}  // namespace

bool looksExecutable(const fs::path& file, fs::perms permissions) {
  const std::string name = platform::utf8Of(file.filename());
  // The extension test is case-sensitive, so "APP.EXE" does not pass here. An ".exe" file passes
  // whatever its permissions.
  if (file.extension() == ".exe") return true;
  // The permission rule applies only where the platform marks programs by permission bits.
  return platform::programsByPermission() && (permissions & fs::perms::owner_exec) != fs::perms::none && !isSharedLibraryName(name);
}

std::optional<fs::path> findExecutable(const fs::path& appDir, const LauncherConfig& config) {
  Logger::instance().console(LogLevel::Info, "Searching for executable in: " + quoted(appDir));

  if (!config.launch_relative.empty()) {
    const fs::path candidate = appDir / platform::pathFromUtf8(config.launch_relative);
    Logger::instance().console(LogLevel::Info, "Checking launch_relative: " + quoted(candidate));
    std::error_code ec;
    // Anything present is accepted, including a folder or a dangling link. A status error counts
    // as absent, and the search falls through.
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) {
      Logger::instance().console(LogLevel::Info, "Using launch_relative path: " + quoted(candidate));
      return candidate;
    }
  }

  if (!config.preferred_exe.empty()) {
    Logger::instance().console(LogLevel::Info, "Searching for preferred_exe: " + config.preferred_exe);
    const std::string wanted = asciiLower(config.preferred_exe);
    std::optional<fs::path> found;
    walkRegularFiles(appDir, [&](const fs::path& file, fs::perms) {
      if (asciiLower(platform::utf8Of(file.filename())) != wanted) return false;
      found = file;
      return true;
    });
    if (found) {
      Logger::instance().console(LogLevel::Info, "Found preferred_exe: " + quoted(*found));
      return found;
    }
  }

  Logger::instance().console(LogLevel::Info, "Searching for any .exe file...");
  std::vector<fs::path> candidates;
  walkRegularFiles(appDir, [&](const fs::path& file, fs::perms permissions) {
    if (looksExecutable(file, permissions)) candidates.push_back(file);
    return false;
  });
  if (candidates.empty()) return std::nullopt;
  const std::string appId = asciiLower(config.app_id);
  auto rank = [&](const fs::path& file) {
    const std::string name = platform::utf8Of(file.filename());
    const bool namesApp = asciiLower(name).find(appId) != std::string::npos;
    // Ranks first by whether the name contains the app id, then by shorter name. With app id
    // "tav", "tav-cli" ranks (0,7) and beats "helper" at (1,6). An empty app id is found in every
    // name, so only length decides.
    return std::pair{namesApp ? 0 : 1, name.size()};
  };
  // Stable, so that ties keep the order of the walk.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const fs::path& a, const fs::path& b) { return rank(a) < rank(b); });
  Logger::instance().console(LogLevel::Info, "Found exe: " + quoted(candidates.front()));
  return candidates.front();
}

std::string downloadFileName(const std::string& url, const std::string& appId, const std::string& version) {
  const std::string path = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "." and ".." would name the temporary folder or its parent rather than a file in it.
  if (name.empty() || name == "." || name == "..") {
    name = appId + "-" + version + ".zip";
    // Both parts come from elsewhere; a separator in them must not lead out of the folder.
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  }
  return name;
}

}  // namespace tavrin
