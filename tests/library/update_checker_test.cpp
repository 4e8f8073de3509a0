// The once-per-run update check against the stand-in server and file://.

#include <gtest/gtest.h>

#include "library/verdel_update_checker.h"
#include "library_test_support.h"

namespace tamboril::library::testing {
namespace {

using nlohmann::json;

// Against the running version 1.2.0 the first two releases are newer and 1.1 is not. The number
// among the notes and the release without notes exercise the clean-up of that field.
const json kDocument = {{"releases",
                         {{{"version", "1.4.2"}, {"url", "https://example.invalid/1.4.2"}, {"notes", {"a", 3, "b"}}},
                          {{"version", "1.3"}, {"url", "https://example.invalid/1.3"}},
                          {{"version", "1.1"}, {"url", "https://example.invalid/1.1"}, {"notes", {"old"}}}}}};

// The checker keeps its state in static members shared by the whole process, so it is reset on
// both sides of each test. Otherwise an answer obtained by one test would be served to the next.
class UpdateCheckerTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    VerdelUpdateChecker::resetForTesting();
    VerdelUpdateChecker::setRunningVersion("1.2.0");
    VerdelUpdateChecker::setReleasesURLFlag("");
    releases_ = base_ + "/releases.json";
    writeFile(releases_, kDocument.dump());
    fs::create_directories(base_ + "/fixture");
    server_ = std::make_unique<HubServer>(base_ + "/fixture", releases_);
    // Without a port the addresses built below would lead nowhere, so the test stops here.
    ASSERT_GT(server_->port(), 0);
    pointAt(*server_);
    // This has to follow the server's start, because the address contains its port.
    VerdelUpdateChecker::setProcessArguments({"tamboril", "--releases_url=" + server_->url() + "/releases.json"});
  }
  void TearDown() override {
    server_.reset();
    VerdelUpdateChecker::resetForTesting();
    VerdelUpdateChecker::setProcessArguments({});
    LibraryFixture::TearDown();
  }
  // Makes all its calls before the main loop gets a chance to run, so they wait together, then
  // runs the loop until each has been answered. The answers are returned in the order of delivery.
  std::vector<VerdelUpdateChecker::Record> check(int times) {
    std::vector<VerdelUpdateChecker::Record> answers;
    for (int i = 0; i < times; ++i) {
      VerdelUpdateChecker::checkWithCompletion([&answers](VerdelUpdateChecker::Record r) { answers.push_back(r); });
    }
    EXPECT_TRUE(answers.empty());  // never answered synchronously
    EXPECT_TRUE(runUntil([&] { return static_cast<int>(answers.size()) == times; }, 30000));
    return answers;
  }

  std::string releases_;
  std::unique_ptr<HubServer> server_;
};

TEST_F(UpdateCheckerTest, OneRequestPerRunAnswersEveryWaiterInOrder) {
  auto answers = check(2);
  ASSERT_EQ(answers.size(), 2u);
  // The top-level version and url come from the newest release. Release 1.1 is missing because it
  // is older than 1.2.0, the number 3 is gone from the notes, and absent notes become an empty
  // array.
  json want = {
      {"version", "1.4.2"},
      {"url", "https://example.invalid/1.4.2"},
      {"releases", {{{"version", "1.4.2"}, {"notes", {"a", "b"}}}, {{"version", "1.3"}, {"notes", json::array()}}}}};
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], want);
  EXPECT_EQ(answers[1], answers[0]);
  // Asked after the first answer has arrived, this is served from the stored result: the server
  // still lists a single request.
  auto later = check(1);
  EXPECT_EQ(later[0], answers[0]);
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{"/releases.json"}));

  // The skip filter acts at delivery.
  VerdelUpdateChecker::skipVersion("1.4.2");
  EXPECT_FALSE(VerdelUpdateChecker::currentUpdate());
  // Skipping 1.4.2 does not fall back to 1.3, although that is also newer than the running 1.2.0.
  EXPECT_FALSE(check(1)[0]);
  // The new skip takes the place of the old one, so 1.4.2 is offered again.
  VerdelUpdateChecker::skipVersion("1.3");
  EXPECT_TRUE(VerdelUpdateChecker::currentUpdate());
}

TEST_F(UpdateCheckerTest, FailureAnswersNothingAndNeverAsksAgain) {
  // Must come before the first check, since only one request is ever made. The failure is
  // remembered too: the second check is answered empty without another request.
  server_->configure({{"status", {{"/releases.json", 500}}}});
  EXPECT_FALSE(check(1)[0]);
  EXPECT_FALSE(check(1)[0]);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(UpdateCheckerTest, LocalFileAddressWorks) {
  // Replaces the server address given in SetUp; the empty request list below proves that the file
  // was read directly.
  VerdelUpdateChecker::setProcessArguments({"tamboril", "--releases_url=file://" + releases_});
  auto answers = check(1);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ((*answers[0])["version"], "1.4.2");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheckerTest, StalledServerTimesOut) {
  server_->configure({{"stall", {"/releases.json"}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(check(1)[0]);
  // The helper itself would wait up to 30 seconds, so the tighter bound shows that the checker
  // gave up by its own timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(UpdateCheckerTest, ReleasesAddressForms) {
  // An argument whose value is not a URL is passed over and the next one is used.
  VerdelUpdateChecker::setProcessArguments(
      {"tamboril", "--releases_url=not a url", "--releases_url=http://a.invalid/r.json"});
  EXPECT_EQ(VerdelUpdateChecker::releasesURL(), "http://a.invalid/r.json");
  // "--releases_url URL" and "-releases_url=URL" reach us as the parsed flag.
  VerdelUpdateChecker::setProcessArguments({"tamboril", "--releases_url", "http://b.invalid/r.json"});
  VerdelUpdateChecker::setReleasesURLFlag("http://b.invalid/r.json");
  EXPECT_EQ(VerdelUpdateChecker::releasesURL(), "http://b.invalid/r.json");
  // With neither an argument nor a flag, the default path is used on the server that the fixture
  // points at.
  VerdelUpdateChecker::setProcessArguments({"tamboril"});
  VerdelUpdateChecker::setReleasesURLFlag("");
  EXPECT_EQ(VerdelUpdateChecker::releasesURL(), server_->url() + "/quillon-public/quillon-apps/releases.json");
}

TEST(UpdateRecord, Table) {
  auto doc = [](json releases) { return json{{"releases", releases}}.dump(); };
  struct Case {
    std::string name, document, running;
    std::optional<json> want;
  } cases[] = {
      {"newer over https", doc({{{"version", "1.10.0"}, {"url", "https://d"}}}), "1.2.0",
       json{{"version", "1.10.0"},
            {"url", "https://d"},
            {"releases", {{{"version", "1.10.0"}, {"notes", json::array()}}}}}},
      {"plain http", doc({{{"version", "1.10.0"}, {"url", "http://d"}}}), "1.2.0", std::nullopt},
      {"same version", doc({{{"version", "1.2.0"}, {"url", "https://d"}}}), "1.2.0", std::nullopt},
      {"longer is newer", doc({{{"version", "1.2.0.1"}, {"url", "https://d"}}}), "1.2.0",
       json{{"version", "1.2.0.1"},
            {"url", "https://d"},
            {"releases", {{{"version", "1.2.0.1"}, {"notes", json::array()}}}}}},
      {"notes filtered",
       doc({{{"version", "1.3"}, {"url", "https://d"}},
            {{"version", "1.2.5"}, {"url", "https://e"}, {"notes", {"a", 2, "b"}}},
            {{"version", "1.1"}, {"url", "https://f"}}}),
       "1.2",
       json{{"version", "1.3"},
            {"url", "https://d"},
            {"releases",
             {{{"version", "1.3"}, {"notes", json::array()}}, {{"version", "1.2.5"}, {"notes", {"a", "b"}}}}}}},
      {"huge digit run", doc({{{"version", "1.99999999999999999999999999999999"}, {"url", "https://d"}}}), "1.2",
       json{{"version", "1.99999999999999999999999999999999"},
            {"url", "https://d"},
            {"releases", {{{"version", "1.99999999999999999999999999999999"}, {"notes", json::array()}}}}}},
      {"version not text", doc({{{"version", 2}, {"url", "https://d"}}}), "1", std::nullopt},
      {"not an object", "[1,2]", "1", std::nullopt},
      {"not JSON", "<html>", "1", std::nullopt},
      {"no version running", doc({{{"version", "0.1"}, {"url", "https://d"}}}), "0",
       json{{"version", "0.1"}, {"url", "https://d"}, {"releases", {{{"version", "0.1"}, {"notes", json::array()}}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerdelUpdateChecker::updateFromDocument(c.document, c.running), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamboril::library::testing
