#include "update/install/chunk_plan.h"

#include <string>
#include <unordered_map>

namespace tavrin {

int64_t ChunkPlan::fetchedBytes() const {
  int64_t bytes = 0;
  for (const Fetched& run : fetched) bytes += run.bytes.length;
  return bytes;
}

ChunkPlan ChunkPlan::of(const ManifestEntry& next, const std::vector<ManifestChunk>& installed) {
  // The first place of each content in the installed file; a digest names the content, the
  // length guards against a list that pairs a digest with the wrong length.
  std::unordered_map<std::string, int64_t> held;
  for (const ManifestChunk& chunk : installed) held.emplace(chunk.sha256 + ":" + std::to_string(chunk.length), chunk.offset);
  ChunkPlan plan;
  for (std::size_t i = 0; i < next.chunks.size(); ++i) {
    const ManifestChunk& chunk = next.chunks[i];
    const auto found = held.find(chunk.sha256 + ":" + std::to_string(chunk.length));
    if (found != held.end()) {
      plan.reused.push_back({i, found->second});
      continue;
    }
    if (!plan.fetched.empty() && plan.fetched.back().first + plan.fetched.back().count == i) {
      plan.fetched.back().bytes.length += chunk.raw_length;
      ++plan.fetched.back().count;
    } else {
      plan.fetched.push_back({{chunk.raw_offset, chunk.raw_length}, i, 1});
    }
  }
  return plan;
}

}  // namespace tavrin
