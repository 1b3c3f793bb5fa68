/*
 * Checks the pieces that turn the launcher's page into something a window can load. These are
 * byte-wise percent-encoding, putting the style sheet and script inline, dropping the tags that
 * would load those two files, and assemblePage. assemblePage takes the program path and a loader
 * of page parts. When every part is non-empty, the page comes back embedded as one document for
 * dataUrl. When a part is empty or the loader throws, a development index.html is looked up on
 * disk and returned as a file URL. When none exists, nothing is returned.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/page_assembly.h"
#include "support/test_support.h"

namespace tavrin {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Hex digits come out lowercase, and each byte of a multi-byte UTF-8 character is encoded on its
  // own, e.g. "é" as two escapes.
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"<", "%3c"},
      {"\n\r\t", "%0a%0d%09"},
      {std::string("\0", 1), "%00"},
      {"\xc3\xa9", "%c3%a9"},
      {"\xff", "%ff"},
      {"%#?&=+/'\"", "%25%23%3f%26%3d%2b%2f%27%22"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in), c.out) << c.in;
}

TEST(InlinePage, StyleBeforeFirstHeadEndAndScriptBeforeFirstBodyEnd) {
  // Only the first head and the first body receive their part; the second head is left as it was.
  EXPECT_EQ(inlinePage("<head></head><head></head><body></body>", "C", "J"),
            "<head><style>C</style></head><head></head><body><script>J</script></body>");
  // Without the markers nothing is inserted, and a missing head only skips the style.
  EXPECT_EQ(inlinePage("no markers", "C", "J"), "no markers");
  EXPECT_EQ(inlinePage("<body></body>", "C", "J"), "<body><script>J</script></body>");
}

TEST(WithoutFileReferences, DropsOnlyTheLoadsOfTheInlinedFiles) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Tag and attribute names match in any case, in any order and with any quoting, and a query
  // string after the file name still matches. The newline before a removed tag goes with it, as
  // the first case shows.
  const Case cases[] = {
      {"<head>\n<link rel=\"stylesheet\" href=\"styles.css?v=2\">\n</head>", "<head>\n</head>"},
      {"<link href='styles.css' rel=stylesheet>", ""},
      {"<LINK REL=\"stylesheet\" HREF=\"styles.css\">x", "x"},
      {"<body>\n<script src=\"script.js?v=2\"></script>\n</body>", "<body>\n</body>"},
      {"<script defer src=script.js></script >", ""},
      // Anything else stays: other files, inline scripts, and the names as text.
      {"<link rel=\"icon\" href=\"icon.svg\">", "<link rel=\"icon\" href=\"icon.svg\">"},
      {"<link rel=\"stylesheet\" href=\"other-styles.css\">", "<link rel=\"stylesheet\" href=\"other-styles.css\">"},
      {"<script src=\"vendor/script.js\"></script>", "<script src=\"vendor/script.js\"></script>"},
      {"<script>var f = 'script.js';</script>", "<script>var f = 'script.js';</script>"},
      {"<p>see styles.css and script.js</p>", "<p>see styles.css and script.js</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutFileReferences(c.in), c.out) << c.in;
}

TEST(AssemblePage, EmbeddedPageIsOneDocument) {
  // The html has no head or body markers, so the non-empty style and script are not placed
  // anywhere and the text stays "ab cd"; its space becomes %20 in the data URL.
  auto page = assemblePage("/nowhere/launcher", [] { return PageParts{"ab cd", "x", "y"}; });
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->embedded);
  EXPECT_EQ(page->html, "ab cd");
  EXPECT_EQ(dataUrl(page->html), "data:text/html;charset=utf-8,ab%20cd");
}

// The real page carries its style sheet and script inline and no longer asks for them as
// files: such a load can only fail, and the parser would wait for it.
TEST(AssemblePage, RealResourcesAreInlinedWithoutFileLoads) {
  auto page = assemblePage("/nowhere/launcher");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->embedded);
  const std::string& html = page->html;
  EXPECT_NE(html.find("<style>"), std::string::npos);
  EXPECT_LT(html.find("<style>"), html.find("</head>"));
  EXPECT_NE(html.find("function initializeApp"), std::string::npos);
  EXPECT_LT(html.find("function initializeApp"), html.find("</body>"));
  // Applying the filter again changes nothing, which shows no link or script tag still loads
  // either file.
  EXPECT_EQ(withoutFileReferences(html), html);

  const std::string prefix = "data:text/html;charset=utf-8,";
  const std::string url = dataUrl(html);
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  // Every byte after the prefix must be unreserved or '%', the only output percentEncode gives.
  for (char c : url.substr(prefix.size())) {
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || std::string("-._~%").find(c) != std::string::npos;
    ASSERT_TRUE(allowed) << "unexpected byte " << int(c);
  }
}

// An empty part counts as missing: the development files are looked up instead, first three
// folders above the program, then beside it.
TEST(AssemblePage, DevelopmentFallbackCandidates) {
  TempDir dir;
  const fs::path program = dir / "apps/launcher/bin/launcher";
  writeFile(program, "");
  // The style part is empty, so the embedded page is not used and the files on disk are searched.
  auto missingCss = [] { return PageParts{"<html></html>", "", "js"}; };

  // With no index.html in any candidate folder, the result is empty.
  EXPECT_FALSE(assemblePage(program.string(), missingCss)) << "no page anywhere";

  writeFile(dir / "apps/launcher/bin/ui/index.html", "second");
  auto page = assemblePage(program.string(), missingCss);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->embedded);
  EXPECT_EQ(page->url, "file://" + (dir / "apps/launcher/bin/ui/index.html").string());

  // Once both exist, the folder higher above the program wins over the one beside it.
  writeFile(dir / "apps/ui/index.html", "first");
  page = assemblePage(program.string(), missingCss);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, "file://" + (dir / "apps/ui/index.html").string());
}

TEST(AssemblePage, ThrowingLoaderFallsBackToFiles) {
  TempDir dir;
  writeFile(dir / "bin/ui/index.html", "page");
  // The exception is not passed on; the files on disk are used instead.
  auto page = assemblePage((dir / "bin/launcher").string(), []() -> PageParts { throw std::bad_alloc(); });
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->embedded);
}

}  // namespace
}  // namespace tavrin
