// Prints the launcher's assembled page URL (the data: URL) on standard output.
#include <cstdio>

#include "app/page_assembly.h"
#include "log/trace.h"

int main(int argc, char** argv) {
  tavrin::setTraceStream(stderr);
  auto page = tavrin::assemblePage(argc > 0 ? argv[0] : "");
  if (!page || !page->embedded) return 1;
  std::fwrite(page->url.data(), 1, page->url.size(), stdout);
  return 0;
}
