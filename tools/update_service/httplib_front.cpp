/*
 * Adapts the update service to cpp-httplib: one catch-all GET route turns each library request
 * into a ServiceRequest, asks UpdateService::answer, and copies the status, headers and either a
 * body or a file section into the response. A file section goes out through a content provider
 * that reads the section with pread at whatever offset the library asks for, and may pace itself
 * to a byte rate. Each answered request's access log line goes straight to standard error with one
 * write call.
 */
#include "httplib_front.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace tavrin::service {

namespace {

ServiceRequest requestOf(const httplib::Request& req) {
  ServiceRequest request;
  request.method = req.method;
  request.path = req.path;
  request.params.insert(req.params.begin(), req.params.end());
  // An absent header comes back from httplib as an empty string.
  request.range = req.get_header_value("Range");
  request.if_range = req.get_header_value("If-Range");
  return request;
}

// A file section streamed in blocks, paced when the reply asks for it.
void provideFile(const ServiceReply& reply, httplib::Response& res) {
  const ServiceReply::FileSection section = *reply.file;
  const int64_t rate = reply.pace_bytes_per_second;
  const auto started = std::chrono::steady_clock::now();
  // Shared so the running tally survives the provider lambda being copied and lives across every
  // call the library makes.
  auto sent = std::make_shared<int64_t>(0);
  res.set_content_provider(
      static_cast<std::size_t>(section.length), reply.content_type,
      [section, rate, started, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::size_t block = 256 * 1024;
        // Paced replies go in blocks of a twentieth of the rate, about twenty per second, between
        // 1 byte and 64 KiB: rate 100000 gives 5000-byte blocks.
        if (rate > 0) block = static_cast<std::size_t>(std::clamp<int64_t>(rate / 20, 1, 64 * 1024));
        // Never larger than what the library still asks for in this call.
        std::vector<char> buffer(std::min(block, length));
        // pread at an absolute offset leaves the descriptor's own position alone, so each call
        // reads its part of the section wherever the library resumes.
        const ssize_t got = ::pread(section.file->fd(), buffer.data(), buffer.size(),
                                    static_cast<off_t>(section.offset + static_cast<int64_t>(offset)));
        // A failed or empty read makes the provider return false, which ends the reply.
        if (got <= 0) return false;
        if (rate > 0) {
          *sent += got;
          // Waits until the moment the bytes sent so far would have taken at `rate`: rate 100000
          // and 50000 bytes sent means 500000 microseconds after the start.
          std::this_thread::sleep_until(started + std::chrono::microseconds(*sent * 1'000'000 / rate));
        }
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

}  // namespace

void serveThroughHttplib(httplib::Server& server, UpdateService& service) {
  server.Get(".*", [&service](const httplib::Request& req, httplib::Response& res) {
    const ServiceRequest request = requestOf(req);
    ServiceReply reply = service.answer(request);
    // The service settled any range itself; the library must not cut its answer again.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    if (reply.file) {
      provideFile(reply, res);
    } else {
      res.set_content(reply.body, reply.content_type.c_str());
    }
    const std::string line = UpdateService::logLine(request, reply.status);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  });
}

}  // namespace tavrin::service
