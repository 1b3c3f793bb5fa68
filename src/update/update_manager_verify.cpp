// Checking the installed files against the installed build's manifest.
#include <exception>

#include "log/logger.h"
#include "platform/file_lock.h"
#include "platform/utf8_path.h"
#include "update/update_manager.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

// The lock every install of this installation takes (beside it: the folder itself is renamed
// during an install). Held while the files are hashed, so the check never meets half a swap.
fs::path installationLockPath(const fs::path& appDir) { return fs::path(appDir.native() + fs::path(".lock").native()); }

}  // namespace

// Every failure passes through stop, so the user's sentence is also logged. The steps are:
// snapshot the installation, take its lock, load the manifest, hash the files, then store the
// proven stamps.
UpdateManager::VerifyOutcome UpdateManager::verifyInstallation(const TransferProgress& progress, const CancelToken* cancel) {
  VerifiedInstallation outcome;
  auto stop = [&](UpdateError error, std::string message) -> VerifyOutcome {
    Logger::instance().info("Verify: " + message);
    return Failure{error, std::move(message)};
  };
  try {
    // One snapshot supplies the version, channel and folder, so all three describe the same
    // installation.
    const InstallationState installation = this->installation();
    if (!installation.meta)
      return stop(UpdateError::NothingInstalled, "Nothing is installed yet, so there are no files to check.");
    outcome.version = installation.meta->version;
    outcome.channel = installation.meta->channel;
    const fs::path& appDir = installation.app_dir;

    // The lock is taken before the manifest is read, so the manifest and the hashed files come
    // from the same tree. A held lock reports Busy; any other lock failure reports Other with its
    // message.
    platform::FileLock lock;
    if (!lock.tryLock(platform::utf8Of(installationLockPath(appDir))))
      return stop(lock.busy() ? UpdateError::Busy : UpdateError::Other,
                  lock.busy() ? "An update of this application is running; check its files once it has finished."
                              : "The installation could not be locked: " + lock.error());
    const auto installed = InstalledManifest::load(appDir);
    if (!installed)
      return stop(UpdateError::NoManifest, "The files of version " + outcome.version +
                                               " cannot be checked: the launcher keeps no list of them (the build "
                                               "was installed without a manifest). The next update brings one.");

    Logger::instance().console(LogLevel::Info, "Verifying the installed files of " + outcome.version);
    outcome.check = checkInstallation(appDir, installed->manifest, progress, cancel);
    // A cancelled check returns before any stamps are stored, so a partial result is never kept.
    if (outcome.check.cancelled) return stop(UpdateError::Cancelled, "The check of the files was cancelled.");
    // A failure to store the stamps is only warned about; the caller still receives the full
    // check.
    if (!installed->keepProven(appDir, outcome.check.proven))
      Logger::instance().warn("Verify: the result could not be kept in " + std::string(InstalledManifest::kFileName));
    const auto& c = outcome.check;
    Logger::instance().info("Verify: " + std::to_string(c.files) + " files, " + std::to_string(c.missing.size()) +
                            " missing, " + std::to_string(c.changed.size()) + " changed, " +
                            std::to_string(c.extra.size()) + " extra");
    for (const auto& path : c.missing) Logger::instance().info("Verify: missing " + path);
    for (const auto& path : c.changed) Logger::instance().info("Verify: changed " + path);
    for (const auto& path : c.extra) Logger::instance().info("Verify: extra " + path);
    return outcome;
  } catch (const std::exception& e) {
    return stop(UpdateError::Other, std::string("The files could not be checked: ") + e.what());
  }
}

}  // namespace tavrin
