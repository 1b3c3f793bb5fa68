/*
 * Helpers for the tests: whole-file reading and writing, turning platform text-mode line breaks
 * back into '\n', making a small certificate authority with the openssl command, and repeatable
 * byte strings from a seed.
 */
#include "support/test_support.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/file_io.h"

namespace tavrin::testing {
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fromTextMode(const std::string& text) {
  const std::string lineBreak = platform::toTextMode("\n");
  // On platforms where a line break is already "\n" the text needs no change.
  if (lineBreak == "\n") return text;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // With CR LF breaks, "a\r\nb\rc" becomes "a\nb\rc": only the full pair is replaced, a lone CR
    // is copied.
    if (text.compare(at, lineBreak.size(), lineBreak) == 0) {
      out.push_back('\n');
      at += lineBreak.size();
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

void writeFile(const fs::path& path, const std::string& content) {
  // Missing parent folders are created first; existing content is replaced.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void makeTestCertificates(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& certificates) {
  auto openssl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = runProcess(args);
    // Any non-zero exit of openssl aborts the whole set with its error output.
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  auto p = [&](const std::string& name) { return (dir / name).string(); };
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ecKey.begin(), ecKey.end());
  ca.insert(ca.end(), {"-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Tavrin Test CA",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  // The self-signed CA is made first, since each certificate below is signed with ca.pem and
  // ca.key.
  openssl(ca);
  for (const auto& [name, san] : certificates) {
    writeFile(dir / (name + ".ext"),
              "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    std::vector<std::string> request = {"req"};
    request.insert(request.end(), ecKey.begin(), ecKey.end());
    request.insert(request.end(), {"-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + name});
    openssl(request);
    // -CAcreateserial makes the serial file beside the CA on the first signing; the extension file
    // adds the subjectAltName.
    openssl({"x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
             "-out", p(name + ".pem"), "-days", "2", "-extfile", p(name + ".ext")});
  }
}

std::string randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(count, '\0');
  // Each 32-bit output is cut down to its low byte, so the same seed and count always give the
  // same bytes.
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

}  // namespace tavrin::testing
