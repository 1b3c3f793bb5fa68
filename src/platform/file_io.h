#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::platform {

// The most a large write hands the system at once. A write of 1 MiB into the page cache was
// measured at six times the cost of the same bytes in writes of 256 KiB (1 GiB: 1.4-2.2 s of
// system time against 0.2-0.3 s): the larger writes take their memory in larger blocks, which
// the system finds more slowly. Whatever writes much, in large buffers, writes in such slices.
constexpr std::size_t kWriteSlice = 256 << 10;

// Opens (creating if needed) a text file for appending lines; the descriptor is not handed to
// started programs. Lines written with '\n' get the platform's text-mode line break. Null on
// failure.
std::FILE* openAppendText(const std::filesystem::path& path);

// Creates `path` exclusively (fails when anything, a link included, is already there) for
// binary writing, not handed to started programs. Null on failure.
std::FILE* createExclusiveBinary(const std::filesystem::path& path);

// Opens a file for binary reading, also while another handle writes it; not handed to started
// programs. Null on failure.
std::FILE* openReadBinary(const std::filesystem::path& path);

// Opens an existing plain file for reading and writing in binary mode, positioned at its start,
// without following a link at `path` and not handed to started programs. Null on failure.
std::FILE* openExistingBinary(const std::filesystem::path& path);

// Sets the length of an open file (cutting it or extending it with zeros), through the handle
// itself: on Windows another handle could not, while this one is open without shared writing.
[[nodiscard]] bool truncateOpenFile(std::FILE* file, int64_t length);

// Writes what the handle buffers and forces the file's data onto the disk.
[[nodiscard]] bool flushOpenFile(std::FILE* file);

// Moves an open file's position to `offset` from its start, beyond 2 GiB too.
[[nodiscard]] bool seekTo(std::FILE* file, int64_t offset);

// Asks the system to start writing the file's data to the disk now, without waiting for it:
// a later flushFileSystem then has little left to wait for. Best effort; a no-op where the
// system has no such request.
void startWriteback(const std::filesystem::path& file);

// The same for `length` bytes of an open file from `offset`.
void startWriteback(std::FILE* file, int64_t offset, int64_t length);

// Lets the system drop its cached copy of `length` bytes of an open file from `offset` (the
// pages already written to the disk; the others stay), so that their memory serves what is
// written next instead of fresh memory. Best effort; a no-op where the system has no such
// request.
void dropCachedPages(std::FILE* file, int64_t offset, int64_t length);

// Forces what was written to the files and folders below the folder `path` onto the disk, so a
// crash of the system cannot leave them empty or short. False when the system refused.
[[nodiscard]] bool flushFileSystem(const std::filesystem::path& path);

// Whether a rename may replace a file that a running program holds open or runs from (POSIX
// rename does; Windows refuses to replace a running program, though it lets it be renamed).
bool renameReplacesFilesInUse();

// `text` with its '\n' line breaks in the platform's text-mode form (CR LF on Windows).
std::string toTextMode(std::string_view text);

// Local calendar time of `t`, thread-safe.
std::tm localTime(std::time_t t);

}  // namespace tavrin::platform
