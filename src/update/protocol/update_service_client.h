#pragma once

#include <filesystem>
#include <string>

#include "config/config_manager.h"
#include "net/http_client.h"
#include "update/update_types.h"

namespace tavrin {

// The update service's questions: is a newer build offered on a channel, which versions do the
// channels offer, is an admin password accepted. It keeps nothing between questions: each is
// asked for the application and platform of the configuration it is given, at the service
// the launcher is pointed at (getBaseUrl). A reply that cannot be read is a failed result,
// never an exception. Each question carries the install's rollout number for the application
// (from the install id kept in `dataDir`; none when it cannot be kept), never the id itself.
class UpdateServiceClient {
 public:
  UpdateServiceClient(const HttpClient* http, std::filesystem::path dataDir)
      : http_(http), data_dir_(std::move(dataDir)) {}

  Result<UpdateInfo> check(const LauncherConfig& config, const std::string& channel, const std::string& currentVersion,
                           const std::string& adminPassword) const;
  Result<AvailableVersions> versions(const LauncherConfig& config) const;
  // Accepted unless the service answers the check of `channel` with an error of its own.
  AdminCheckResult verifyAdminPassword(const LauncherConfig& config, const std::string& channel,
                                       const std::string& adminPassword) const;

 private:
  // "&rollout=N", or nothing when the install has no number.
  std::string rolloutQuery(const std::string& appId) const;

  const HttpClient* http_;
  std::filesystem::path data_dir_;
};

}  // namespace tavrin
