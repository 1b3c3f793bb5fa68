#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/atomic_file.h"
#include "platform/file_io.h"

namespace tavrin {

// The one form of every JSON file the launcher writes: keys in ascending byte order (the
// library's object is ordered), two-space indentation, a blank after each colon, non-ASCII as
// raw UTF-8, no newline after the closing brace. Throws the library's error on invalid UTF-8.
// The stored files are text files: their line breaks take the platform's text-mode form.
inline std::string toStoredJson(const nlohmann::json& document) {
  return platform::toTextMode(document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict));
}

enum class StoredFileOpen { Opened, Missing, Unopenable };

// Opens a stored JSON file for reading. Anything that keeps the file from being read (a folder
// in its place, a parent that cannot be searched, a symlink loop) is Unopenable rather than an
// exception: the loaders run on the update worker too, where an escaping error would end the
// process.
StoredFileOpen openStoredFile(const std::filesystem::path& path, std::ifstream& stream);

// Parses the first complete JSON value of the stream; text after it is not examined. Comments
// are syntax errors. Throws the library's parse error.
nlohmann::json parseStoredJson(std::istream& stream);

// A string member: its value when present (which must be a JSON string), `fallback` when the
// key is missing. Throws the library's type error for another type or a non-object document.
std::string storedString(const nlohmann::json& document, const char* key, const std::string& fallback);

// Replaces `path` with `text` atomically; on failure the previous file is untouched.
platform::FileWriteResult storeTextAtomically(const std::filesystem::path& path, const std::string& text);

}  // namespace tavrin
