// Ten thousand installs against two copies of the update service behind one publishing folder:
// a release rolled out to 10 % reaches 10 % of them, the same ones on every check and from either
// copy, and widening it to 50 % keeps every one of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "config/install_id.h"
#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;

namespace {

constexpr int kInstalls = 10000;

RunResult publishTool(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> argv{std::string(TAVRIN_BIN_DIR) + "/tavrin-publish",
                                "--root",
                                root.string(),
                                "--app",
                                "app",
                                "--platform",
                                "linux",
                                "--channel",
                                "stable"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

// Whether the service offers 2.0.0 to an install with `number` that runs 1.0.0.
bool offeredTheNewRelease(const HttpClient& client, const UpdateServiceProcess& service, int number) {
  const HttpResponse reply = client.get(service.baseUrl() +
                                        "/updates/check?app_id=app&platform=linux&channel=stable&current_version=1.0.0"
                                        "&rollout=" +
                                        std::to_string(number));
  EXPECT_TRUE(reply.success) << reply.error;
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  return body.is_object() && body.value("version", "") == "2.0.0";
}

// The installs that `service` offers the new release to.
std::vector<bool> reached(const UpdateServiceProcess& service, const std::vector<int>& numbers) {
  HttpClient client;
  std::vector<bool> inside(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) inside[i] = offeredTheNewRelease(client, service, numbers[i]);
  return inside;
}

int countOf(const std::vector<bool>& inside) {
  return static_cast<int>(std::count(inside.begin(), inside.end(), true));
}

}  // namespace

TEST(RolloutSimulation, TenPercentReachesTheSameTenthEverywhereAndWideningKeepsIt) {
  TempDir dir;
  writeFile(dir / "build" / "app" / "run", "#!/bin/sh\n");
  const fs::path root = dir / "root";
  ASSERT_EQ(publishTool(root, {"--version", "1.0.0", (dir / "build").string()}).exit_code, 0);
  const RunResult staged = publishTool(root, {"--version", "2.0.0", "--rollout", "10", (dir / "build").string()});
  ASSERT_EQ(staged.exit_code, 0) << staged.err;

  // Each install keeps its id as a launcher does and derives its number from it. The ids come
  // from a seeded generator, so that every run checks the same installs (a statistical bound
  // checked on fresh random ids would fail now and then).
  std::mt19937_64 generator(2026);
  std::vector<std::string> storedIds;
  for (int i = 0; i < kInstalls; ++i) {
    InstallId::Bytes bytes{};
    for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
    storedIds.push_back(InstallId(bytes).text());
  }
  // A check derives the number again from the stored id, as every launcher start does.
  const auto numbersNow = [&] {
    std::vector<int> numbers;
    for (const std::string& stored : storedIds) numbers.push_back(*InstallId::fromText(stored)->rolloutNumber("app"));
    return numbers;
  };

  UpdateServiceProcess first(root);
  UpdateServiceProcess second(root);
  const std::vector<bool> reachedFirst = reached(first, numbersNow());
  const int count = countOf(reachedFirst);
  EXPECT_GE(count, 900);
  EXPECT_LE(count, 1100);
  // The same installs on the next check, from the other copy of the service.
  EXPECT_EQ(reached(second, numbersNow()), reachedFirst);

  const RunResult widened = publishTool(root, {"--rollout", "2.0.0", "50"});
  ASSERT_EQ(widened.exit_code, 0) << widened.err;
  const std::vector<bool> reachedWide = reached(second, numbersNow());
  EXPECT_GE(countOf(reachedWide), 4900);
  EXPECT_LE(countOf(reachedWide), 5100);
  int lost = 0;
  for (std::size_t i = 0; i < reachedFirst.size(); ++i) lost += reachedFirst[i] && !reachedWide[i];
  EXPECT_EQ(lost, 0) << "installs inside 10 % were left out of 50 %";
  std::printf("[ rollout ] %d of %d installs inside 10 %%, %d inside 50 %%\n", count, kInstalls, countOf(reachedWide));
}
