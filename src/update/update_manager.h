#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "config/config_manager.h"
#include "net/http_client.h"
#include "net/progress.h"

namespace tavrin {

template <typename T>
struct [[nodiscard]] Result {
  bool success = false;
  T value{};
  std::string error;
};

struct UpdateInfo {
  bool update_available = false;
  std::string version;
  std::string url;
  int64_t size = 0;
  std::string sha256;
  std::string error;
  std::string message;
};

struct AvailableVersions {
  bool stable_available = false;
  std::string stable_version;
  bool stable_requires_admin_password = false;
  bool beta_available = false;
  std::string beta_version;
  bool beta_requires_admin_password = false;
};

struct AdminCheckResult {
  bool valid = false;
  std::string message;
};

// Limits that protect extraction from archives that would fill the disk.
struct ExtractionLimits {
  uint64_t max_entries = 200000;
  uint64_t max_total_bytes = 64ull << 30;  // uncompressed
};

// The update service client and the download-and-install pipeline. Safe to use from the
// update worker and the UI thread at once: the configuration copy is guarded by a short lock,
// so a page query never waits for a running download. One install at a time per installation
// directory is enforced by a lock file, also across processes.
class UpdateManager {
 public:
  UpdateManager(const HttpClient* http, const ConfigManager& config);

  Result<UpdateInfo> checkForUpdates(const std::string& channel, const std::string& current_version,
                                     const std::string& admin_password);
  Result<AvailableVersions> fetchAvailableVersions();
  AdminCheckResult verifyAdminPassword(const std::string& channel, const std::string& admin_password);
  std::string getCurrentVersion();
  std::string getInstalledChannel();

  [[nodiscard]] bool downloadAndInstall(const UpdateInfo& info, const std::string& channel, ProgressHandler progress,
                                        const CancelToken* cancel = nullptr);

  // Finishes or rolls back an install that a killed launcher left half done. Called at start.
  void recoverInterruptedInstall();

  // Archive extraction and placement.
  [[nodiscard]] bool extractZip(const std::filesystem::path& archive, const std::filesystem::path& destination);
  [[nodiscard]] std::size_t moveExtractedItems(const std::filesystem::path& source, const std::filesystem::path& target);
  static void cleanDirectory(const std::filesystem::path& path);

  // Writes "app_update.json" beside the executable; false when it could not be written.
  [[nodiscard]] bool writeAppUpdateFile(const std::filesystem::path& executable);

  void setExtractionLimits(ExtractionLimits limits) { limits_ = limits; }

 private:
  LauncherConfig reloadConfig(bool announce, const char* tracePrefix);
  LauncherConfig configCopy();

  const HttpClient* http_;
  const ConfigManager& config_manager_;
  std::mutex config_lock_;
  LauncherConfig config_;
  ExtractionLimits limits_;

  // Set by downloadAndInstall for the length of one install so extraction stops on close too.
  const CancelToken* extract_cancel_ = nullptr;

  // Install pipeline helpers (install_pipeline.cpp).
  bool installBuild(const UpdateInfo& info, const std::string& channel, const ProgressHandler& progress,
                    const CancelToken* cancel);
};

}  // namespace tavrin
