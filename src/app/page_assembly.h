#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin {

// The page to show: the embedded files inlined into one document (`html`, loaded as it is),
// or the development file's `url`.
struct PageSource {
  std::string url;
  std::string html;
  bool embedded = false;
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

// The page without the tags that load the style sheet and the script from files (a <link> or
// <script> naming styles.css or script.js, with or without a query): once both are inlined
// those loads can only fail, and the parser would wait for the script's failure.
std::string withoutFileReferences(const std::string& html);

// The same document as a data: URL, for a browser that is given URLs only.
std::string dataUrl(const std::string& html);

// The page to load: the embedded files inlined into one document, or, when any embedded part
// is missing, the development file ui/index.html found relative to `programPath` (three
// folders up first, then beside it). nullopt when neither exists (after printing and logging
// why).
std::optional<PageSource> assemblePage(const std::string& programPath,
                                       const std::function<PageParts()>& loadParts = {});

}  // namespace tavrin
