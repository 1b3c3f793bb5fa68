#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/outcome.h"
#include "update/protocol/offer_text.h"

// What the update service client, the install pipeline and their callers share: the offer,
// why an update did not happen, and the results that carry it.

namespace tavrin {

// Why an update did not happen, in the terms the page explains to the user.
enum class UpdateError {
  None,
  Offline,           // the update service or the build could not be reached
  ServerError,       // the service answered with an error, or with something unreadable
  AdminKeyRefused,   // the channel needs an admin key and the service did not accept this one
  ChecksumMismatch,  // the download is not the build the service described
  DiskFull,
  DamagedBuild,      // the archive could not be unpacked, or holds no program to start
  Busy,              // another update of the same installation is running
  Cancelled,
  NothingInstalled,  // nothing is installed and nothing is offered
  Unsigned,          // a publisher key is configured and the offer's signature is missing or wrong
  Downgrade,         // a signed setup was offered a version older than the installed one
  ApplicationRunning,  // the application runs from the files an update would replace
  NoManifest,        // the installed build has no manifest, so its files cannot be checked
  Other,
};

template <typename T>
struct [[nodiscard]] Result {
  bool success = false;
  T value{};
  std::string error;
  UpdateError failure = UpdateError::None;  // set when success is false
};

// The outcome of one install, or of one of its stages: success when the new build is in place
// and recorded (or the stage did its part); otherwise why not, with a sentence for the user.
using InstallResult = Outcome<void, UpdateError>;

struct UpdateInfo {
  bool update_available = false;
  std::string version;
  std::string url;
  int64_t size = 0;
  std::string sha256;
  std::string error;
  std::string message;
  // What the publisher signs (optional members of the reply).
  std::string signed_url;  // the url exactly as the reply states it
  std::string manifest_sha256;
  std::string manifest_url;  // of the build's manifest (what each file is and where it lies in the archive)
  std::string expires;
  std::string signature;
  // The service's signed statement of each channel's current release, on offers and on "nothing
  // newer" replies alike; its app_id and platform are left for the judge to fill in with the
  // ones asked for.
  std::optional<ReleaseStatement> statement{};
  std::string statement_signature;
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

// Why an archive was not unpacked.
enum class ExtractError {
  Refused,      // an entry that may not be written here: outside, special, through or as a link, a clash
  NotListed,    // the archive is not the tree its manifest lists, or a file's content is not the listed one
  TooLarge,     // past the limits on entries or bytes
  Unreadable,   // a damaged or truncated archive
  WriteFailed,  // the destination could not be written (a full disk among other causes)
  Cancelled,
};
using ExtractionResult = Outcome<void, ExtractError>;

// Limits that protect extraction from archives that would fill the disk.
struct ExtractionLimits {
  uint64_t max_entries = 200000;
  uint64_t max_total_bytes = 64ull << 30;  // uncompressed
};

}  // namespace tavrin
