// The object-store back end against the stand-in server's storage routes.

#include <gtest/gtest.h>

#include "library/verdel_model_downloader.h"
#include "library_test_support.h"

namespace tamboril::library::testing {
namespace {

using nlohmann::json;

// Runs the downloader's object-store calls against a local HubServer that serves a small fixture
// tree. Each test configures the server's answers, starts a listing or a download, and waits in
// runUntil while the main queue delivers the callbacks. It then checks the collected result, the
// files under home_ or the requests the server has logged. Files in the fixture's models folder
// appear as objects named quillon-3/models/..., and each configure call replaces the earlier
// settings, so one test can go through several failures in turn.
const char kBucket[] = "/storage/v1/b/quillon-public/o";

class ObjectStoreTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    VerdelModelDownloader::setApp(VerdelDownloaderAppZentra3);
    fixture_ = base_ + "/fixture";
    writeFile(fixture_ + "/models/zentra3_a/a.mlxfn", "a");
    writeFile(fixture_ + "/models/zentra3_b/b.mlxfn", "b");
    writeFile(fixture_ + "/models/zentra3_b/b_state.safetensors", "state");
    writeFile(fixture_ + "/models/zentra3_b/sub/w.bin", "w");
    // This file lies directly under models/, so it belongs to no model and must not show up as a
    // name in the listing.
    writeFile(fixture_ + "/models/x.mlxfn", "no folder");
    writeFile(fixture_ + "/models/zentra2_z/z.mlxfn", "z");
    // Each resource holds its own path as content, so a file saved under the wrong name would be
    // noticed.
    for (const auto& path : VerdelModelDownloader::resourceFiles()) writeFile(fixture_ + "/" + path, "r:" + path);
    server_ = std::make_unique<HubServer>(fixture_);
    ASSERT_GT(server_->port(), 0);
    pointAt(*server_);
  }
  void TearDown() override {
    server_.reset();
    LibraryFixture::TearDown();
  }
  // Starts a listing and blocks until its answer has arrived, which turns the callback interface
  // into a plain return value.
  std::pair<std::vector<std::string>, std::optional<LibraryError>> list() {
    std::pair<std::vector<std::string>, std::optional<LibraryError>> out;
    bool done = false;
    VerdelModelDownloader::vaskListRemoteModelsWithCompletion([&](auto names, auto error) {
      // The result is handed to the main queue, so out and done are written there while runUntil
      // waits. names and error are captured by copy because the callback's parameters are gone
      // once the task runs.
      LibraryContext::onMain([&, names, error] {
        out = {names, error};
        done = true;
      });
    });
    EXPECT_TRUE(runUntil([&] { return done; }));
    return out;
  }
  struct Result {
    std::vector<std::pair<std::string, double>> progress;
    bool success = false;
    std::optional<LibraryError> error;
  };
  // Calls start with a progress and a completion callback, both wrapped for delivery on the main
  // queue, and returns when the completion has run. The progress reports keep their order of
  // arrival.
  Result run(const std::function<void(VerdelModelDownloader::Progress, VerdelModelDownloader::Completion)>& start) {
    Result r;
    bool done = false;
    start(VerdelModelDownloader::onMainQueueProgress(
              [&](const std::string& t, double f) { r.progress.emplace_back(t, f); }),
          VerdelModelDownloader::onMainQueueCompletion([&](bool ok, std::optional<LibraryError> e) {
            r.success = ok;
            r.error = e;
            done = true;
          }));
    EXPECT_TRUE(runUntil([&] { return done; }));
    return r;
  }
  Result downloadModel(const std::string& name) {
    return run([&](auto p, auto c) { VerdelModelDownloader::vaskDownloadModel(name, p, c); });
  }

  std::string fixture_;
  std::unique_ptr<HubServer> server_;
};

TEST_F(ObjectStoreTest, ListingFollowsPagesNewestFirst) {
  // Five objects lie in model folders and one is loose, so a page size of 2 forces further
  // requests. The dates put zentra3_b (March 2025) before zentra3_a (January 2025) and zentra2_z
  // (2024).
  server_->configure({{"page_size", 2},
                      {"updated",
                       {{"quillon-3/models/zentra3_a/a.mlxfn", "2025-01-02T03:04:05.000Z"},
                        {"quillon-3/models/zentra3_b/b.mlxfn", "2025-03-01T00:00:00.000Z"},
                        {"quillon-3/models/zentra2_z/z.mlxfn", "2024-01-01T00:00:00.000Z"}}}});
  auto [names, error] = list();
  ASSERT_FALSE(error);
  EXPECT_EQ(names, (std::vector<std::string>{"zentra3_b", "zentra3_a", "zentra2_z"}));
  std::vector<std::string> requests = server_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::string(kBucket) + "?prefix=quillon-3/models/&fields=items(name,updated),nextPageToken");
  // The second request repeats the first query and adds the token that came with the first page.
  EXPECT_EQ(requests[1],
            std::string(kBucket) + "?prefix=quillon-3/models/&fields=items(name,updated),nextPageToken&pageToken=p2");
}

TEST_F(ObjectStoreTest, RepeatedPageTokenEndsTheListing) {
  server_->configure({{"repeat_token", true}});
  auto [names, error] = list();
  ASSERT_FALSE(error);
  // One name for each of the three folders. Following the repeated token again would never end, so
  // the listing stops and keeps what it has.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(server_->requests().size(), 2u);  // the token repeats on the second page
}

TEST_F(ObjectStoreTest, ListingErrors) {
  server_->configure({{"status", {{kBucket, 503}}}});
  auto [n1, e1] = list();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->code, 104);
  EXPECT_EQ(e1->description, "Arbanel Cloud returned HTTP 503");
  // The answer is valid JSON, but an array where the listing expects an object, and that is
  // reported as a parse failure.
  server_->configure({{"objects", {{"quillon-3/models/", json::array()}}}});
  auto [n2, e2] = list();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->description, "Failed to parse JSON response.");
}

TEST_F(ObjectStoreTest, ModelDownloadFlattensSubFoldersAndFollowsPages) {
  // One object per page makes the metadata step follow tokens as well. The folder markers do not
  // count as files: the last file's text still says 3 of 3.
  server_->configure({{"page_size", 1}, {"folder_markers", true}});
  Result r = downloadModel("zentra3_b");
  ASSERT_TRUE(r.success) << (r.error ? r.error->description : "");
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress[0].first, "Fetching model metadata...");
  EXPECT_EQ(r.progress.back().first, "Finished!");
  // The function file comes last.
  EXPECT_EQ(r.progress[r.progress.size() - 2].first, "b.mlxfn (3 of 3) \u00B7 1 byte");
  // The object is zentra3_b/sub/w.bin, but it is saved directly in the model's folder.
  EXPECT_EQ(readFile(home_ + "/models/zentra3_b/w.bin"), "w");
  EXPECT_EQ(readFile(home_ + "/models/zentra3_b/b_state.safetensors"), "state");
  bool escaped = false;
  for (const auto& q : server_->requests()) {
    // The object's name travels as a single path segment, so its slashes have to be sent as %2F.
    escaped |= q == std::string(kBucket) + "/quillon-3%2Fmodels%2Fzentra3_b%2Fsub%2Fw.bin?alt=media";
  }
  EXPECT_TRUE(escaped);
}

TEST_F(ObjectStoreTest, ModelMetadataErrors) {
  const std::string prefix = "quillon-3/models/zentra3_q/";
  struct Case {
    // What the server answers for the prefix. Here an empty object or an array means no files
    // (105), while items that are all folder names give 106. Two objects named w.bin in different
    // sub-folders also give 106, because flattening would put both at the same path.
    json objects;
    long code;
    std::string text;
  } cases[] = {
      {json::object(), 105, "No files found for this model name."},
      {json::array(), 105, "No files found for this model name."},
      {{{"items", {{{"name", prefix}}, {{"name", prefix + "sub/"}}}}}, 106, "No valid files inside model folder."},
      {{{"items", {{{"name", prefix + "a/w.bin"}, {"size", "1"}}, {{"name", prefix + "b/w.bin"}, {"size", "1"}}}}},
       106,
       "Conflicting files inside model folder: " + prefix + "a/w.bin and " + prefix + "b/w.bin."},
      // A size that is no byte count is refused before it is converted.
      {{{"items", {{{"name", prefix + "w.bin"}, {"size", "-5"}}}}}, 104, "Failed to parse JSON response."},
      {{{"items", {{{"name", prefix + "w.bin"}, {"size", "99999999999999999999"}}}}},
       104,
       "Failed to parse JSON response."},
      {{{"items", {{{"name", prefix + "w.bin"}, {"size", 1e300}}}}}, 104, "Failed to parse JSON response."},
  };
  for (const auto& c : cases) {
    server_->configure({{"objects", {{prefix, c.objects}}}});
    Result r = downloadModel("zentra3_q");
    ASSERT_FALSE(r.success) << c.objects.dump();
    EXPECT_EQ(r.error->code, c.code) << c.objects.dump();
    EXPECT_EQ(r.error->description, c.text) << c.objects.dump();
  }
  // The cases above fail on metadata alone, before a folder for the model is created.
  EXPECT_FALSE(fs::exists(home_ + "/models/zentra3_q"));
  // Hostile object names never leave the model's folder.
  server_->configure(
      {{"objects", {{prefix, {{"items", {{{"name", prefix + ".."}}, {{"name", "quillon-3/resources/x"}}}}}}}}});
  Result hostile = downloadModel("zentra3_q");
  EXPECT_FALSE(hostile.success);
  // One name is ".." and the other lies outside the prefix. Neither is kept, so the answer is the
  // same code as for a folder without valid files.
  EXPECT_EQ(hostile.error->code, 106);
}

TEST_F(ObjectStoreTest, SharedResourcesAndObjectFailures) {
  server_->configure({{"status", {{"spm.model", 404}}}});
  Result failed = run([](auto p, auto c) { VerdelModelDownloader::vaskInitializeSharedResourcesWithProgress(p, c); });
  ASSERT_FALSE(failed.success);
  EXPECT_EQ(failed.error->description, "Vask download failed HTTP 404 for spm.model");
  server_->configure(json::object());
  // An object whose body is shorter than its listed size, with a length
  // header that matches the short body.
  server_->configure({{"short", {{"b_state.safetensors", 2}}}});
  // The content "state" is 5 bytes and 2 are sent. The header agrees with the short body, so the
  // size from the listing is what reveals the cut.
  Result cut = downloadModel("zentra3_b");
  ASSERT_FALSE(cut.success);
  EXPECT_EQ(cut.error->code, 109);
  EXPECT_EQ(cut.error->description, "Incomplete download of b_state.safetensors: 2 of 5 bytes.");
  EXPECT_FALSE(fs::exists(home_ + "/models/zentra3_b/b_state.safetensors"));
  // The function file is fetched last, so a failure on the state file means it is not there, and
  // the folder does not pass for an installed model.
  EXPECT_FALSE(fs::exists(home_ + "/models/zentra3_b/b.mlxfn"));
  server_->configure(json::object());
  Result ok = run([](auto p, auto c) { VerdelModelDownloader::vaskInitializeSharedResourcesWithProgress(p, c); });
  ASSERT_TRUE(ok.success);
  for (const auto& f : VerdelModelDownloader::resourceFiles()) EXPECT_EQ(readFile(home_ + "/" + f), "r:" + f);
  // This covers the failed runs above too: they must not leave temporary files behind.
  EXPECT_TRUE(partialFiles(base_).empty());
}

}  // namespace
}  // namespace tamboril::library::testing
