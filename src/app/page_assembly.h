#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin {

struct PageSource {
  std::string url;
  bool embedded = false;  // true for the data: URL built from the embedded files
};

// The three interface files; an empty string means "not available".
struct PageParts {
  std::string html;
  std::string css;
  std::string js;
};

// Every byte except A-Z a-z 0-9 - . _ ~ as %xx (lower-case hex).
std::string percentEncode(const std::string& bytes);

// Inlines the style sheet before the first "</head>" and the script before the first "</body>";
// a missing marker leaves that block out.
std::string inlinePage(std::string html, const std::string& css, const std::string& js);

// The URL to navigate to: the embedded page as a data: URL, or, when any embedded part is
// missing, the development file ui/index.html found relative to `programPath` (three folders
// up first, then beside it). nullopt when neither exists (after printing and logging why).
std::optional<PageSource> assemblePage(const std::string& programPath,
                                       const std::function<PageParts()>& loadParts = {});

}  // namespace tavrin
