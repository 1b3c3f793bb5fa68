// What an update installs is exactly what the offer vouches for, whichever way the build
// arrives: entries the central directory does not name are never installed, a build that is
// not the one its manifest describes is refused before anything of it is unpacked, and a build
// cannot overwrite the launcher's own records.
#include <gtest/gtest.h>

#include "update/update_fixtures.h"

namespace tavrin::update_testing {
namespace {

using testing::readFile;
using testing::writeFile;

const std::string kGood = "#!/bin/sh\nexit 0\n";
const std::string kEvil = "#!/bin/sh\necho EVIL\n";

// Writes a stored ZIP holding every entry (name, content) in order in its local entries, with
// a central directory that names only the ones marked listed: what unzip, the service and the
// launcher's reading of the directory see, while the bytes hold more.
constexpr const char* kPartlyListedZip = R"(import io, json, struct, sys, zipfile
out, listing = sys.argv[1], json.loads(sys.argv[2])
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_STORED) as z:
    for name, content, listed in listing:
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        info.external_attr = (0o100755 if name.endswith('tavrin_trader') else 0o100644) << 16
        z.writestr(info, content)
data = buffer.getvalue()
end = data.rfind(b'PK\x05\x06')
size, offset = struct.unpack('<II', data[end + 12:end + 20])
records, at = [], offset
while at < offset + size:
    n, e, c = struct.unpack('<HHH', data[at + 28:at + 34])
    records.append(data[at:at + 46 + n + e + c])
    at += 46 + n + e + c
kept = b''.join(r for r, (_, _, listed) in zip(records, listing) if listed)
count = sum(1 for _, _, listed in listing if listed)
record = bytearray(data[end:end + 22])
struct.pack_into('<HHII', record, 8, count, count, len(kept), offset)
open(out, 'wb').write(data[:offset] + kept + bytes(record))
)";

struct Listed {
  std::string name;
  std::string content;
  bool listed;
};

std::string partlyListedZip(const std::vector<Listed>& entries) {
  nlohmann::json listing = nlohmann::json::array();
  for (const auto& e : entries) listing.push_back({e.name, e.content, e.listed});
  testing::TempDir dir;
  const auto run = testing::runProcess({"python3", "-c", kPartlyListedZip, (dir / "out.zip").string(), listing.dump()});
  if (run.exit_code != 0) throw std::runtime_error(run.err);
  return readFile(dir / "out.zip");
}

class Integrity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service was not built";
    if (!onPath("python3")) GTEST_SKIP() << "python3 is not installed";
  }

  PageScripts update(LauncherSandbox& sandbox, const std::string& baseUrl) {
    const auto run = sandbox.call("start_update", baseUrl);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return parseScripts(run.out);
  }
};

TEST_F(Integrity, EntriesTheCentralDirectoryDoesNotNameAreNeverInstalled) {
  struct Case {
    const char* name;
    std::vector<Listed> entries;
  } cases[] = {
      // Nothing describes the first bytes: the service offers no manifest, and the build is
      // read through its directory.
      {"a hidden program before the named one",
       {{"app/tavrin_trader", kEvil, false}, {"app/tavrin_trader", kGood, true}, {"app/data.txt", "data", true}}},
      // Hidden inside the range of a named entry: a read from the start meets it.
      {"a hidden file after a named one", {{"app/tavrin_trader", kGood, true}, {"app/extra.txt", "x", false}, {"app/data.txt", "data", true}}},
      {"a second program of the same name",
       {{"app/tavrin_trader", kGood, true}, {"app/tavrin_trader", kEvil, false}, {"app/data.txt", "data", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    UpdateService service(root.path());
    LauncherSandbox sandbox;
    service.publish("1.0.0", "build.zip", partlyListedZip(c.entries));
    const PageScripts scripts = update(sandbox, service.baseUrl());
    EXPECT_EQ(scripts.completions, 1) << sandbox.log();
    EXPECT_EQ(installedFiles(sandbox),
              (std::map<std::string, std::string>{{"app/tavrin_trader", kGood}, {"app/data.txt", "data"}}));
  }
}

// A ZIP of one LZMA entry whose header declares a 4 GiB dictionary: a decoder that reads it
// reserves that much before it finds anything wrong.
constexpr const char* kHugeDictionaryZip = R"(import io, struct, sys, zipfile
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_LZMA) as z:
    z.writestr('app/tavrin_trader', b'#!/bin/sh\nexit 0\n')
data = bytearray(buffer.getvalue())
name, extra = struct.unpack('<HH', data[26:30])
struct.pack_into('<I', data, 30 + name + extra + 5, 0xFFFFFFFF)
open(sys.argv[1], 'wb').write(bytes(data))
)";

std::string hugeDictionaryZip() {
  testing::TempDir dir;
  const auto run = testing::runProcess({"python3", "-c", kHugeDictionaryZip, (dir / "out.zip").string()});
  if (run.exit_code != 0) throw std::runtime_error(run.err);
  return readFile(dir / "out.zip");
}

// A mirror serving bytes that are not the build the offer vouches for (the offer names the
// genuine build's digest and manifest): refused as damaged in transit, before any of the served
// bytes reached the unpacker, and the installed build stays.
TEST_F(Integrity, ABuildThatIsNotTheOneItsManifestDescribesIsRefused) {
  std::string genuine;
  for (int i = 0; i < 40; ++i) genuine += std::string(64 * 1024, static_cast<char>('a' + i % 26));
  const std::string zip = zipBytes({program(exe("app/tavrin_trader")), file("app/big.bin", genuine)}, "zip:compression=store");
  std::string oneBitChanged = zip;
  oneBitChanged[zip.size() / 2] = static_cast<char>(oneBitChanged[zip.size() / 2] ^ 1);
  const struct {
    const char* name;
    std::string served;
  } cases[] = {{"one bit changed", oneBitChanged}, {"an LZMA entry declaring a 4 GiB dictionary", hugeDictionaryZip()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    UpdateService service(root.path());
    LauncherSandbox sandbox;
    installPreviousBuild(sandbox);
    // Published genuine first, so that the manifest beside it is the genuine build's.
    service.publish("2.0.0", "build.zip", zip);
    service.writeManifest("2.0.0");
    service.publish("2.0.0", "build.zip", c.served, "stable", sha256Hex(zip));

    const PageScripts scripts = update(sandbox, service.baseUrl());
    ASSERT_EQ(scripts.failures.size(), 1u) << sandbox.log();
    EXPECT_EQ(scripts.failures[0]["reason"], "checksum_mismatch") << sandbox.log();
    const std::string log = sandbox.log();
    EXPECT_EQ(log.find("extract"), std::string::npos) << log;
    expectPreviousBuildIntact(sandbox);
  }
}

TEST_F(Integrity, ABuildCannotReplaceTheLaunchersRecords) {
  testing::TempDir root;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  installPreviousBuild(sandbox);
  const std::string before = readFile(sandbox.appDir() / "installed.json");
  service.publish("2.0.0", "build.zip",
                  zipBytes({program(exe("app/tavrin_trader")), file("installed.json", R"({"version":"9.9.9"})")}));
  const PageScripts scripts = update(sandbox, service.baseUrl());
  ASSERT_EQ(scripts.failures.size(), 1u) << sandbox.log();
  EXPECT_EQ(scripts.failures[0]["reason"], "damaged_build");
  EXPECT_EQ(readFile(sandbox.appDir() / "installed.json"), before);
  expectPreviousBuildIntact(sandbox);
}

}  // namespace
}  // namespace tavrin::update_testing
