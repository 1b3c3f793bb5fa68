#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::service {

// A question to the service as either of its HTTP front ends hands it over: already decoded, so
// the answers do not depend on which front end (plain or TLS) carried the question.
struct ServiceRequest {
  std::string method;                              // "GET" or "HEAD"
  std::string path;                                // percent-decoded
  std::multimap<std::string, std::string> params;  // the query, decoded, in name order
  std::string range;                               // the Range header field, or empty
  std::string if_range;                            // the If-Range header field, or empty
  std::string client;  // who asks: an IPv4 address or an IPv6 /64 network; empty when unknown

  std::string param(const std::string& name) const {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

// An open file that a reply's body is taken from; closed with the last reference.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The answer. A build file's bytes are not read into memory: `file` names the section to send,
// which the front end copies from the file as the connection takes it.
struct ServiceReply {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  struct FileSection {
    std::shared_ptr<OpenFile> file;
    int64_t offset = 0;
    int64_t length = 0;
  };
  std::optional<FileSection> file;
  // Test hook: the body is sent no faster than this many bytes a second (0: as fast as it goes).
  int64_t pace_bytes_per_second = 0;

  int64_t bodyLength() const { return file ? file->length : static_cast<int64_t>(body.size()); }
};

}  // namespace tavrin::service
