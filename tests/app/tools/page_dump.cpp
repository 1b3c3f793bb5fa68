// Prints the launcher's assembled page as a data: URL on standard output, for the browser tests.
#include <cstdio>
#include <string>

#include "app/page_assembly.h"
#include "log/trace.h"

int main(int argc, char** argv) {
  tavrin::setTraceStream(stderr);
  auto page = tavrin::assemblePage(argc > 0 ? argv[0] : "");
  if (!page || !page->embedded) return 1;
  const std::string url = tavrin::dataUrl(page->html);
  std::fwrite(url.data(), 1, url.size(), stdout);
  return 0;
}
