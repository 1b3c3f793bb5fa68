#include "update/install/install_transaction.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/json_store.h"
#include "log/logger.h"
#include "log/trace.h"
#include "platform/atomic_file.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

constexpr const char* kReplacing = "replacing";
constexpr const char* kCommitted = "committed";

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

void writeJournal(const fs::path& appDir, const char* state, bool hadPrevious) {
  nlohmann::json journal = {{"state", state},
                            {"had_previous", hadPrevious},
                            {"app_dir", platform::utf8Of(appDir)},
                            {"backup", platform::utf8Of(InstallTransaction::backupPath(appDir))}};
  auto written = platform::replaceFileAtomically(platform::utf8Of(InstallTransaction::journalPath(appDir)),
                                                 toStoredJson(journal));
  if (!written) throw std::runtime_error("Cannot write install journal: " + written.message());
}

// Puts the previous installation back; a directory that held nothing before ends up absent,
// never half filled.
void restore(const fs::path& appDir, bool hadPrevious) {
  const fs::path backup = InstallTransaction::backupPath(appDir);
  if (hadPrevious && !present(backup)) return;  // never moved aside: the directory is the old one
  if (present(appDir)) fs::remove_all(appDir);
  if (hadPrevious) fs::rename(backup, appDir);
}

}  // namespace

InstallTransaction::InstallTransaction(fs::path appDir) : app_dir_(std::move(appDir)) {}

InstallTransaction::~InstallTransaction() {
  if (begun_ && !done_) rollback();
}

fs::path InstallTransaction::backupPath(const fs::path& appDir) { return fs::path(appDir.native() + fs::path(".old").native()); }
fs::path InstallTransaction::journalPath(const fs::path& appDir) {
  return fs::path(appDir.native() + fs::path(".install-journal").native());
}

bool InstallTransaction::interrupted(const fs::path& appDir) { return present(journalPath(appDir)); }

std::vector<fs::path> InstallTransaction::unfinishedJournals(const fs::path& appDir) {
  // The atomic write's temporary copy is named after the journal with ".tmp-" and a suffix.
  const std::string prefix = platform::utf8Of(journalPath(appDir).filename()) + ".tmp-";
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(appDir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (platform::utf8Of(it->path().filename()).rfind(prefix, 0) == 0) found.push_back(it->path());
  }
  return found;
}

void InstallTransaction::begin() {
  const fs::path backup = backupPath(app_dir_);
  // Without a journal a leftover backup belongs to no replacement and can go.
  if (present(backup)) fs::remove_all(backup);
  const bool hadPrevious = present(app_dir_);
  // The journal comes first so that a kill at any later point is recognised at the next start.
  writeJournal(app_dir_, kReplacing, hadPrevious);
  begun_ = true;
  if (hadPrevious) fs::rename(app_dir_, backup);
  fs::create_directory(app_dir_);
}

void InstallTransaction::commit() {
  writeJournal(app_dir_, kCommitted, false);
  done_ = true;
  std::error_code ec;
  fs::remove_all(backupPath(app_dir_), ec);
  if (ec) Logger::instance().warn("Failed to remove previous installation: " + ec.message());
  fs::remove(journalPath(app_dir_), ec);
}

void InstallTransaction::rollback() noexcept {
  if (!begun_ || done_) return;
  done_ = true;
  if (recover(app_dir_)) {
    Logger::instance().console(LogLevel::Info, "Previous installation restored: " + quoted(app_dir_));
  }
}

bool InstallTransaction::recover(const fs::path& appDir) noexcept {
  try {
    const fs::path journalFile = journalPath(appDir);
    if (!present(journalFile)) return true;
    std::stringstream text;
    {
      // Closed before the journal is removed: Windows does not delete a file that is open.
      std::ifstream in(journalFile, std::ios::binary);
      text << in.rdbuf();
    }
    nlohmann::json journal;
    try {
      journal = nlohmann::json::parse(text.str());
    } catch (const std::exception&) {
      // A journal is written atomically, so an unreadable one was never completed: nothing
      // was moved yet.
      journal = {{"state", "unreadable"}};
    }
    const std::string state = journal.value("state", "");
    if (state == kCommitted) {
      fs::remove_all(backupPath(appDir));
    } else if (state == kReplacing) {
      restore(appDir, journal.value("had_previous", true));
    }
    fs::remove(journalFile);
    return true;
  } catch (const std::exception& e) {
    Logger::instance().console(LogLevel::Error, "ERROR: Failed to restore previous installation: " + std::string(e.what()));
    return false;
  }
}

}  // namespace tavrin
