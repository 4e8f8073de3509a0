// The URL loader: redirects, file://, stalls, temporary files and shutdown.

#include <gtest/gtest.h>

#include <atomic>

#include "library_test_support.h"

namespace tamboril::library::testing {
namespace {

// Runs the HTTP client against a local server process and checks what each completion delivers and
// which temporary files stay on disk. A test first sets how the server behaves, then sends its
// request through a helper that turns the asynchronous answer into a return value. The shutdown
// test builds its own client instead, and the last test checks file names alone, without fixture
// or server.
class HttpClientTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    fixture_ = base_ + "/fixture";
    payload_ = std::string(3 << 20, 'p');
    writeFile(fixture_ + "/models/big.bin", payload_);
    server_ = std::make_unique<HubServer>(fixture_);
    // The port stays 0 when the server never reported one; a fatal failure here keeps the test
    // body from running.
    ASSERT_GT(server_->port(), 0);
  }
  void TearDown() override {
    server_.reset();
    LibraryFixture::TearDown();
  }
  HttpResponse fetch(HttpRequest request) {
    std::mutex m;
    std::optional<HttpResponse> got;
    std::string kept;
    http_->get(std::move(request), [&](HttpResponse r) {
      // The temporary file has to be read inside the completion, because the client removes it
      // once the completion returns. The text then replaces the body, so callers compare body
      // whether or not the answer came through a file.
      if (!r.temp_path.empty()) kept = readFile(r.temp_path);
      std::lock_guard<std::mutex> lock(m);
      r.body = r.temp_path.empty() ? r.body : kept;
      got = std::move(r);
    });
    // Polls 2000 times, 10 ms apart, so it gives up after about 20 s. The lock is released before
    // each sleep to let the completion store its answer.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (got) return *got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
  std::string fixture_, payload_;
  std::unique_ptr<HubServer> server_;
};

TEST_F(HttpClientTest, RedirectedDownloadGoesToATemporaryFileThatIsRemoved) {
  server_->configure({{"redirect", true}});
  HttpRequest request;
  request.url = server_->url() + "/arbanel/quillon-3/resolve/zentra3-3.0.0/models/big.bin";
  request.download_dir = base_ + "/dest";
  request.name_hint = "big.bin";
  HttpResponse r = fetch(request);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.is_http);
  EXPECT_TRUE(r.body == payload_);
  EXPECT_TRUE(HttpClient::isPartialDownloadName(fs::path(r.temp_path).filename().string()));
  EXPECT_EQ(fs::path(r.temp_path).parent_path(), fs::path(base_ + "/dest"));
  // Not taken by the receiver: the client removes it once the completion
  // has returned, on its own thread.
  EXPECT_TRUE(partialFilesGoneSoon(base_));
}

TEST_F(HttpClientTest, FileSchemeOnlyWhenAllowedAndWithoutStatus) {
  HttpRequest request;
  request.url = "file://" + fixture_ + "/models/big.bin";
  HttpResponse refused = fetch(request);
  EXPECT_TRUE(refused.error);
  // Same URL as the refused request: only this flag differs between the two outcomes.
  request.allow_file_scheme = true;
  HttpResponse r = fetch(request);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.is_http);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body == payload_);
}

TEST_F(HttpClientTest, StalledTransferEndsWithAnError) {
  server_->configure({{"stall", {"big.bin"}}});
  HttpRequest request;
  request.url = server_->url() + "/arbanel/quillon-3/resolve/zentra3-3.0.0/models/big.bin";
  request.download_dir = base_ + "/dest";
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = fetch(request);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->domain, kNetworkErrorDomain);
  EXPECT_TRUE(r.temp_path.empty());
  // The fixture's client has a low-speed limit of 2 s, so 15 s leaves ample slack for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(partialFiles(base_).empty());
}

TEST_F(HttpClientTest, ShutdownDropsTransfersInFlight) {
  server_->configure({{"stall", {"big.bin"}}});
  // The fixture's client gives up on a stall after 2 s, which a slow test
  // thread could let pass before shutdown(); this one keeps the stalled
  // transfer in flight for as long as the test can take.
  HttpClient::Options options;
  options.low_speed_time_s = 3600;
  HttpClient client(options);
  std::atomic<int> answered{0};
  HttpRequest request;
  request.url = server_->url() + "/arbanel/quillon-3/resolve/zentra3-3.0.0/models/big.bin";
  request.download_dir = base_ + "/dest";
  client.get(request, [&](HttpResponse) { ++answered; });
  // In flight: the transfer has made its temporary file.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (partialFiles(base_).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Without a file here the wait ran out, and the final check for no leftovers would prove
  // nothing.
  ASSERT_FALSE(partialFiles(base_).empty());
  client.shutdown();
  // A request made after shutdown must go unanswered too, so the count covers both calls.
  client.get(request, [&](HttpResponse) { ++answered; });
  EXPECT_EQ(answered.load(), 0);
  EXPECT_TRUE(partialFiles(base_).empty());
}

TEST(PartialNames, Form) {
  EXPECT_TRUE(HttpClient::isPartialDownloadName(".x.mlxfn.Ab12Cd.part"));
  EXPECT_FALSE(HttpClient::isPartialDownloadName("x.mlxfn"));
  EXPECT_FALSE(HttpClient::isPartialDownloadName("model.part"));
  // A leading dot and the .part ending are not enough: the accepted name also has a part between
  // the file name and the ending.
  EXPECT_FALSE(HttpClient::isPartialDownloadName(".x.part"));
}

}  // namespace
}  // namespace tamboril::library::testing
