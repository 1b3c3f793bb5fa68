// Placeholder until the network module lands.
#include "net/http_client.h"

namespace tavrin {
HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}
HttpClient::~HttpClient() = default;
HttpResponse HttpClient::get(const std::string&, const std::map<std::string, std::string>&) const { return {}; }
HttpResponse HttpClient::post(const std::string&, const std::string&, const std::map<std::string, std::string>&) const { return {}; }
DownloadResult HttpClient::downloadFile(const std::string&, const std::filesystem::path&, ProgressHandler, const CancelToken*) const { return {}; }
std::string HttpClient::escape(const std::string& v) { return v; }
}  // namespace tavrin
