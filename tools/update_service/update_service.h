#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "catalog.h"
#include "link_token.h"
#include "offer_signer.h"
#include "service_exchange.h"
#include "statement_signer.h"

namespace tavrin::service {

struct ServiceSettings {
  std::string root;
  std::optional<std::string> admin_password;  // guards the beta channel when set
  std::string url_secret;                     // of the guarded channel's link tokens
  std::string signing_key;                    // PEM file of the Ed25519 key; empty: offers unsigned
  int64_t signature_ttl_seconds = 7 * 24 * 3600;
  std::string timestamp_key;  // PEM file of the online Ed25519 key; empty: check replies carry no statement
  int64_t statement_lifetime_seconds = 24 * 3600;
  std::string files_base_url;  // the static mirror of releases that name none; empty: this service
  int64_t throttle_bytes_per_second = 0;
};

// The service's answers: the check and versions questions and the published files, whatever
// carried the question.
class UpdateService {
 public:
  // Throws std::runtime_error when the signing or timestamp key cannot be used.
  explicit UpdateService(ServiceSettings settings);
  ~UpdateService();

  ServiceReply answer(const ServiceRequest& request);
  // Whether answering `request` judges an admin password (a check of a guarded channel).
  bool judgesPassword(const ServiceRequest& request) const;
  // Whether `request` carries the admin password (compared in constant time).
  bool passwordAccepted(const ServiceRequest& request) const;

  // The access log's line for an answered request, passwords masked and control characters
  // escaped (no request can forge a line), with its line feed.
  static std::string logLine(const ServiceRequest& request, int status);

 private:
  ServiceReply check(const ServiceRequest& request);
  std::string offerText(const std::shared_ptr<const Catalog::Release>& release, const std::string& appId,
                        const std::string& platform, const std::string& channel);
  std::string makeOfferText(const Catalog::Release& release, const std::string& appId, const std::string& platform,
                            const std::string& channel) const;
  std::string withStatement(std::string reply, const std::string& appId, const std::string& platform,
                            const std::string& channel, const std::shared_ptr<const Catalog::Release>& release,
                            std::optional<int> rollout);
  std::string makeStatement(const std::string& appId, const std::string& platform, const std::string& channel,
                            const std::shared_ptr<const Catalog::Release>& release, std::optional<int> rollout,
                            int64_t now);
  ServiceReply versions(const ServiceRequest& request);
  ServiceReply file(const ServiceRequest& request, const std::string& relative);
  ServiceReply manifestFile(const std::string& relative);
  std::string fileLink(const Build& build, const std::string& channel, const std::string& suffix) const;
  bool guarded(const std::string& channel) const;
  bool linkAllowed(const ServiceRequest& request, const std::string& relative) const;

  ServiceSettings settings_;
  std::unique_ptr<OfferSigner> signer_;
  std::unique_ptr<StatementSigner> statement_signer_;
  Catalog catalog_;
  LinkTokens tokens_;
};

}  // namespace tavrin::service
