/*
 * Builds the page the launcher shows. assemblePage asks for the three embedded interface parts,
 * and only when all three are non-empty does it remove the page's tags that load styles.css and
 * script.js from files and inline the style sheet and script into one HTML string. Otherwise it
 * looks for ui/index.html on disk near the executable and returns a file URL for it. percentEncode
 * and dataUrl turn a document into a data: URL.
 */
#include "app/page_assembly.h"

#include <exception>
#include <regex>

#include "app/resource_loader.h"
#include "log/logger.h"
#include "log/trace.h"

namespace tavrin {
namespace fs = std::filesystem;

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte: a space gives
// %20, and é (bytes C3 A9) gives %c3%a9. The reserve covers the worst case of three output bytes
// for each input byte.
std::string percentEncode(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

std::string inlinePage(std::string html, const std::string& css, const std::string& js) {
  static const std::string headEnd = "</head>";
  static const std::string bodyEnd = "</body>";
  if (html.size() >= headEnd.size()) {
    if (auto at = html.find(headEnd); at != std::string::npos) html.insert(at, "<style>" + css + "</style>");
  }
  if (html.size() >= bodyEnd.size()) {
    // This search runs after the style block has gone in, so the position it finds already takes
    // the added text into account.
    if (auto at = html.find(bodyEnd); at != std::string::npos) html.insert(at, "<script>" + js + "</script>");
  }
  return html;
}

std::string withoutFileReferences(const std::string& html) {
  // Each match also removes the spaces, tabs and one line break that follow the tag, so no blank
  // line is left behind. Matching ignores case, so STYLES.CSS or <SCRIPT SRC=...> are removed as
  // well.
  static const std::regex references(
      R"re(<link\b[^>]*\bhref\s*=\s*["']?styles\.css(\?[^"'\s>]*)?["']?[^>]*>[ \t]*\r?\n?|<script\b[^>]*\bsrc\s*=\s*["']?script\.js(\?[^"'\s>]*)?["']?[^>]*>\s*</script\s*>[ \t]*\r?\n?)re",
      std::regex::icase);
  // assemblePage runs this on the raw page before inlining, so the inlined CSS and JS are never
  // scanned by the pattern.
  return std::regex_replace(html, references, "");
}

std::string dataUrl(const std::string& html) { return "data:text/html;charset=utf-8," + percentEncode(html); }

namespace {

PageParts loadEmbeddedParts() {
  PageParts parts;
  parts.html = ResourceLoader::loadHTML();
  parts.css = ResourceLoader::loadCSS();
  parts.js = ResourceLoader::loadJS();
  return parts;
}

std::optional<PageSource> developmentPage(const std::string& programPath) {
  Logger::instance().console(LogLevel::Info, "Loading UI from files (development mode)...");
  const fs::path exe(programPath);
  Logger::instance().console(LogLevel::Info, "Exe path: " + quoted(exe));
  // For a program at /a/b/c/launcher this tries /a/ui/index.html first, then /a/b/c/ui/index.html.
  fs::path candidate = exe.parent_path().parent_path().parent_path() / "ui" / "index.html";
  Logger::instance().console(LogLevel::Info, "Looking for UI at: " + quoted(candidate));
  if (!fs::exists(candidate)) {
    candidate = exe.parent_path() / "ui" / "index.html";
    Logger::instance().console(LogLevel::Info, "Trying alternative path: " + quoted(candidate));
    if (!fs::exists(candidate)) {
      Logger::instance().console(LogLevel::Error, "UI file not found: " + quoted(candidate));
      return std::nullopt;
    }
  }
  Logger::instance().console(LogLevel::Info, "Loading UI from: " + quoted(candidate));
  return PageSource{"file:///" + candidate.string(), "", false};
}

}  // namespace

std::optional<PageSource> assemblePage(const std::string& programPath, const std::function<PageParts()>& loadParts) {
  Logger::instance().console(LogLevel::Info, "Attempting to load UI from embedded resources...");
  PageParts parts;
  bool embedded = false;
  try {
    // An empty loadParts means the real embedded resources are used; any other loader replaces
    // them.
    parts = loadParts ? loadParts() : loadEmbeddedParts();
    // All three parts must be present. A single empty part, or any exception from the loader,
    // sends the launcher to the development file.
    if (!parts.html.empty() && !parts.css.empty() && !parts.js.empty()) {
      embedded = true;
      Logger::instance().console(LogLevel::Info, "Successfully loaded UI from embedded resources");
    }
  } catch (const std::exception& e) {
    Logger::instance().console(LogLevel::Warn, std::string("Failed to load embedded resources: ") + e.what());
    embedded = false;
  }
  if (!embedded) {
    // POSIX paths start with "/", so "file://" + path gives the usual three slashes.
    auto page = developmentPage(programPath);
    if (page && page->url.rfind("file:////", 0) == 0) page->url.erase(7, 1);
    return page;
  }
  // The document is handed to the browser as it is: as a data: URL it would be three times
  // larger, decoded again by the browser, and repeated as the source of every console line.
  std::string html = inlinePage(withoutFileReferences(parts.html), parts.css, parts.js);
  Logger::instance().console(LogLevel::Info, "Page assembled from embedded resources (" + std::to_string(html.size()) + " bytes)");
  return PageSource{"", std::move(html), true};
}

}  // namespace tavrin
