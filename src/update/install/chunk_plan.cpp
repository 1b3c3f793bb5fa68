/*
 * Works out how a file of the new build can be rebuilt from chunks the installed version already
 * holds, and which archive ranges must be downloaded for the rest. `of` indexes the installed
 * chunks by digest and length, skips chunks flagged as in place, and records a copy source for
 * each match. It hands the unmatched indices to `rangesOf`, which merges neighbouring ones into
 * single runs. `chunksOfFile` builds that installed chunk list by running the content chunker over
 * the file and hashing each piece it cuts.
 */
#include "update/install/chunk_plan.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/file_io.h"
#include "platform/sha256.h"
#include "update/protocol/content_chunker.h"

namespace tavrin {

int64_t ChunkPlan::fetchedBytes() const {
  int64_t bytes = 0;
  for (const Fetched& run : fetched) bytes += run.bytes.length;
  return bytes;
}

ChunkPlan ChunkPlan::of(const ManifestEntry& next, const std::vector<ManifestChunk>& installed,
                       const std::vector<bool>& inPlace) {
  // The first place of each content in the installed file; a digest names the content, the
  // length guards against a list that pairs a digest with the wrong length.
  std::unordered_map<std::string, int64_t> held;
  // `emplace` keeps the first entry for a key, so content that appears twice in the installed file
  // is copied from its earliest offset.
  for (const ManifestChunk& chunk : installed) held.emplace(chunk.sha256 + ":" + std::to_string(chunk.length), chunk.offset);
  ChunkPlan plan;
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < next.chunks.size(); ++i) {
    // An `inPlace` shorter than the chunk list, or empty, leaves every chunk past its end to be
    // copied or fetched.
    if (i < inPlace.size() && inPlace[i]) continue;
    const ManifestChunk& chunk = next.chunks[i];
    const auto found = held.find(chunk.sha256 + ":" + std::to_string(chunk.length));
    if (found != held.end())
      plan.reused.push_back({i, found->second});
    else
      missing.push_back(i);
  }
  plan.fetched = rangesOf(next, missing);
  return plan;
}

std::vector<ChunkPlan::Fetched> ChunkPlan::rangesOf(const ManifestEntry& next, const std::vector<std::size_t>& wanted) {
  std::vector<Fetched> runs;
  for (const std::size_t i : wanted) {
    const ManifestChunk& chunk = next.chunks[i];
    // Extends the last run only when `i` directly follows it. For example, wanted 3, 4, 6 gives
    // runs {first 3, count 2} and {first 6, count 1}. The run keeps its first chunk's `raw_offset`
    // and adds each `raw_length`.
    if (!runs.empty() && runs.back().first + runs.back().count == i) {
      runs.back().bytes.length += chunk.raw_length;
      ++runs.back().count;
    } else {
      runs.push_back({{chunk.raw_offset, chunk.raw_length}, i, 1});
    }
  }
  return runs;
}

std::optional<std::vector<ManifestChunk>> ChunkPlan::chunksOfFile(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(platform::openReadBinary(file), &std::fclose);
  if (!in) return std::nullopt;
  std::vector<ManifestChunk> chunks;
  ContentChunker chunker;
  ManifestChunk open;
  auto digest = std::make_unique<platform::Sha256>();
  bool hashed = true;
  // Seals the open chunk with its digest and starts the next one where it ends, with a fresh
  // hasher.
  auto close = [&]() {
    const auto value = digest->finish();
    hashed = hashed && value.has_value();
    if (value) open.sha256 = platform::Sha256::hex(*value);
    const int64_t next = open.offset + open.length;
    chunks.push_back(std::move(open));
    open = ManifestChunk{};
    open.offset = next;
    digest = std::make_unique<platform::Sha256>();
  };
  std::vector<unsigned char> buffer(1 << 20);
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) {
    for (std::size_t at = 0; at < got;) {
      bool cut = false;
      // A chunk may span several reads. `scan` takes bytes up to the next boundary, or all that
      // remain, and sets `cut` only when a boundary falls.
      const std::size_t taken = chunker.scan(buffer.data() + at, got - at, cut);
      // A failed update marks the whole result as unusable, but the scan continues so that offsets
      // stay consistent.
      hashed = digest->update(buffer.data() + at, taken) && hashed;
      open.length += static_cast<int64_t>(taken);
      at += taken;
      if (cut) close();
    }
  }
  if (std::ferror(in.get())) return std::nullopt;
  // The tail after the last cut becomes a final chunk. An empty file gives an empty list.
  if (open.length > 0) close();
  if (!hashed) return std::nullopt;
  return chunks;
}

}  // namespace tavrin
