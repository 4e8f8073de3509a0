// Hub listing, descriptions, model and shared-resource downloads against the
// stand-in server.

#include <gtest/gtest.h>

#include "library/paths.h"
#include "library/text_format.h"
#include "library/verdel_model_downloader.h"
#include "library/verdel_model_manager.h"
#include "library_test_support.h"

namespace tamboril::library::testing {
namespace {

// Drives the model downloader from start to finish: listing, descriptions, model files and shared
// resources. Each test shapes the fixture folder or the server's knobs, starts an operation, and
// runs the main queue until its completion has reported. It then checks three things against each
// other: the progress and error handed back, the server's request log, and the files on disk. The
// log is cleared between runs where a test needs to know what a later run alone requested.
const char kTree[] = "/api/models/arbanel/quillon-3/tree/zentra3-3.0.0/";
const char kResolve[] = "/arbanel/quillon-3/resolve/zentra3-3.0.0/";

// What one download reported, in order of arrival: each progress text with its fraction, then the
// outcome. The done flag tells a reported failure from a completion that has not come.
struct Recorded {
  std::vector<std::pair<std::string, double>> progress;
  bool done = false;
  bool success = false;
  std::optional<LibraryError> error;
};

// Gives n reproducible bytes that start at the seed and repeat every 61 positions. Since 7919 % 61
// is 50, byte 1 is seed + 50 and byte 2 is seed + 39 (100 % 61). Different seeds give different
// contents, so files swapped by mistake would not compare equal.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7919) % 61);
  return s;
}

class HubDownloadTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    // The app profile is set through a static call and decides which model names count; the tests
    // here rely on the zentra3_ prefix.
    VerdelModelDownloader::setApp(VerdelDownloaderAppZentra3);
    fixture_ = base_ + "/fixture";
    // A model of three files; the first is 1.5 MB.
    writeFile(fixture_ + "/models/zentra3_base/a.bin", pattern(1500000, 'a'));
    writeFile(fixture_ + "/models/zentra3_base/b.bin", pattern(3000, 'b'));
    writeFile(fixture_ + "/models/zentra3_base/c.bin", pattern(40, 'c'));
    // This counts as a file of the model as well, so progress texts say "of 4"; the text is 32
    // bytes long, the size shown for it.
    writeFile(fixture_ + "/models/zentra3_base/description.json", R"({"description":"The base model"})");
    // Differs from the profile's prefix only by its capital letter, so it tests that the listing
    // minds case.
    writeFile(fixture_ + "/models/Zentra3_other/x.bin", "x");
    writeFile(fixture_ + "/models/zentra2_old/x.bin", "x");
    // An empty description must not hide the model from the listing, only from the descriptions.
    writeFile(fixture_ + "/models/zentra3_alpha/description.json", R"({"description":""})");
    writeFile(fixture_ + "/models/readme.md", "readme");
    // Each resource holds its own path, so a file saved under the wrong name is noticed.
    for (const auto& path : VerdelModelDownloader::resourceFiles()) writeFile(fixture_ + "/" + path, "res:" + path);
    server_ = std::make_unique<HubServer>(fixture_);
    ASSERT_GT(server_->port(), 0);
    // Needs the running server for its port and the base fixture's settings for storing the URLs,
    // hence its place at the end.
    pointAt(*server_);
  }
  void TearDown() override {
    server_.reset();
    LibraryFixture::TearDown();
  }

  // Starts a download and runs the main queue until the completion has come, for at most the
  // default 20 s. The wait is checked with EXPECT because the ASSERT macros cannot be used in a
  // function that returns a value.
  Recorded download(const std::string& name) {
    Recorded r;
    VerdelModelDownloader::downloadModel(
        name, [&r](const std::string& text, double f) { r.progress.emplace_back(text, f); },
        [&r](bool ok, std::optional<LibraryError> e) {
          r.done = true;
          r.success = ok;
          r.error = e;
        });
    EXPECT_TRUE(runUntil([&] { return r.done; }));
    return r;
  }

  // Same pattern as the model download, for the fixed set of shared resource files.
  Recorded installResources() {
    Recorded r;
    VerdelModelDownloader::initializeSharedResourcesWithProgress(
        [&r](const std::string& text, double f) { r.progress.emplace_back(text, f); },
        [&r](bool ok, std::optional<LibraryError> e) {
          r.done = true;
          r.success = ok;
          r.error = e;
        });
    EXPECT_TRUE(runUntil([&] { return r.done; }));
    return r;
  }

  // Compares texts exactly and fractions within 1e-9. The sizes are asserted first so that the
  // loop cannot index past the shorter list; that failure leaves only this helper, and the calling
  // test goes on.
  void expectProgress(const Recorded& r, const std::vector<std::pair<std::string, double>>& want) {
    ASSERT_EQ(r.progress.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r.progress[i].first, want[i].first) << i;
      EXPECT_NEAR(r.progress[i].second, want[i].second, 1e-9) << i;
    }
  }

  // Path inside the default models folder; it does not follow a custom folder stored in the
  // settings.
  std::string modelFile(const std::string& model, const std::string& file) {
    return home_ + "/models/" + model + "/" + file;
  }

  std::string fixture_;
  std::unique_ptr<HubServer> server_;
};

TEST_F(HubDownloadTest, ListingKeepsOnlyTheProfilesFoldersInOrderWithOneRequest) {
  std::vector<std::string> names;
  std::optional<LibraryError> error;
  bool done = false;
  VerdelModelDownloader::listRemoteModelsWithCompletion([&](std::vector<std::string> n, std::optional<LibraryError> e) {
    names = n;
    error = e;
    done = true;
  });
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_FALSE(error);
  // The profile's two folders remain, in alphabetical order. Dropped are readme.md, which is no
  // folder, zentra2_old for its prefix and Zentra3_other for its capital.
  EXPECT_EQ(names, (std::vector<std::string>{"zentra3_alpha", "zentra3_base"}));
  // Logged requests include their query string, so this also requires the tree URL to carry none.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{std::string(kTree) + "models"}));
}

TEST_F(HubDownloadTest, ListingErrors) {
  // The four cases are valid JSON that is an object instead of an array, an error status whose
  // text is quoted in the message, an error status whose bytes are not UTF-8 and are reported as
  // "(empty)", and a successful answer that does not parse, which comes back under the "json"
  // domain.
  struct Case {
    nlohmann::json knobs;
    std::string domain;
    long code;
    std::string text;  // "" when only the domain matters
  } cases[] = {
      {{{"tree", {{"models", {{"a", 1}}}}}}, kDownloaderErrorDomain, 104, "Failed to parse HF tree JSON."},
      {{{"status", {{"tree/zentra3-3.0.0/models", {{"code", 404}, {"body", "Not Found"}}}}}},
       kDownloaderErrorDomain,
       104,
       "HuggingFace API returned HTTP 404: Not Found"},
      {{{"status", {{"tree/zentra3-3.0.0/models", {{"code", 500}, {"body_hex", "ff fe 41"}}}}}},
       kDownloaderErrorDomain,
       104,
       "HuggingFace API returned HTTP 500: (empty)"},
      {{{"status", {{"tree/zentra3-3.0.0/models", {{"code", 200}, {"body", "not json"}}}}}}, "json", 101, ""},
  };
  for (const auto& c : cases) {
    // Rewrites the whole configuration, so no knob of the previous case stays in force.
    server_->configure(c.knobs);
    std::optional<LibraryError> error;
    bool done = false;
    VerdelModelDownloader::listRemoteModelsWithCompletion(
        [&](std::vector<std::string> n, std::optional<LibraryError> e) {
          EXPECT_TRUE(n.empty());
          error = e;
          done = true;
        });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_TRUE(error) << c.knobs.dump();
    EXPECT_EQ(error->domain, c.domain);
    EXPECT_EQ(error->code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(error->description, c.text);
    }
  }
}

TEST_F(HubDownloadTest, DescriptionsKeepOnlyNonEmptyTexts) {
  // One description fails and another is empty. Both models are simply absent from the result: the
  // callback takes no error, and one failure does not cost the others their texts.
  server_->configure({{"status", {{"zentra3_other/description.json", 500}}}});
  VerdelModelDownloader::Descriptions got;
  bool done = false;
  VerdelModelDownloader::fetchRemoteModelDescriptions({"zentra3_base", "zentra3_other", "zentra3_alpha"},
                                                      [&](VerdelModelDownloader::Descriptions d) {
                                                        got = d;
                                                        done = true;
                                                      });
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_EQ(got, (VerdelModelDownloader::Descriptions{{"zentra3_base", "The base model"}}));

  server_->clearLog();
  done = false;
  // An empty list still has to call back. The result still holds the earlier description at this
  // point, so finding it empty afterwards proves that the callback delivered a new one.
  VerdelModelDownloader::fetchRemoteModelDescriptions({}, [&](VerdelModelDownloader::Descriptions d) {
    got = d;
    done = true;
  });
  EXPECT_FALSE(done);  // always asynchronous
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HubDownloadTest, ModelDownloadReportsExactProgressAndSkipsWhatExists) {
  // The second file is already in place.
  writeFile(modelFile("zentra3_base", "b.bin"), pattern(3000, 'b'));
  Recorded r = download("zentra3_base");
  ASSERT_TRUE(r.success) << (r.error ? r.error->description : "");
  // Each fraction is the number of files before this one divided by all files. The file already in
  // place reports nothing but keeps its number: c.bin is third of four, so 2 / 4. The metadata
  // step's 0.01 therefore drops back to 0.0 at the first file. Sizes use decimal units, 1,500,000
  // bytes being 1.5 MB.
  expectProgress(r, {{"Fetching model metadata\u2026", 0.01},
                     {"a.bin (1 of 4) \u00B7 1.5 MB", 0.0},
                     {"c.bin (3 of 4) \u00B7 40 bytes", 2.0 / 4},
                     {"description.json (4 of 4) \u00B7 32 bytes", 3.0 / 4},
                     {"Finished!", 1.0}});
  for (const char* f : {"a.bin", "b.bin", "c.bin", "description.json"}) {
    EXPECT_EQ(readFile(modelFile("zentra3_base", f)), readFile(fixture_ + "/models/zentra3_base/" + f)) << f;
  }
  EXPECT_TRUE(partialFiles(base_).empty());

  // A second run downloads nothing.
  server_->clearLog();
  Recorded again = download("zentra3_base");
  ASSERT_TRUE(again.success);
  // With every file present at its listed size, only the metadata step and the end are reported,
  // and the tree is the one request.
  expectProgress(again, {{"Fetching model metadata\u2026", 0.01}, {"Finished!", 1.0}});
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{std::string(kTree) + "models/zentra3_base"}));
}

TEST_F(HubDownloadTest, LongNameIsAbbreviatedAndRedirectsAreFollowed) {
  const std::string long_name = "abcdefghij0123456789klmnopqrst";  // 30 characters
  writeFile(fixture_ + "/models/zentra3_long/" + long_name, pattern(1500000, 'l'));
  // Three more files bring the total to four; the long name sorts before them and so is the first
  // file reported.
  for (const char* f : {"x1", "x2", "x3"}) writeFile(fixture_ + "/models/zentra3_long/" + f, "x");
  server_->configure({{"redirect", true}});
  Recorded r = download("zentra3_long");
  ASSERT_TRUE(r.success) << (r.error ? r.error->description : "");
  ASSERT_GE(r.progress.size(), 2u);
  // The first ten and last ten characters stay around three dots, which turns 30 characters into
  // 23. Entry 0 is the metadata step, so entry 1 is the first file.
  EXPECT_EQ(r.progress[1].first, "abcdefghij...klmnopqrst (1 of 4) \u00B7 1.5 MB");
  EXPECT_EQ(readFile(modelFile("zentra3_long", long_name)), pattern(1500000, 'l'));
  bool redirected = false;
  // rfind with position 0 matches only at the start, so this asks whether a request path begins
  // with /_cdn/.
  for (const auto& q : server_->requests()) redirected |= q.rfind("/_cdn/", 0) == 0;
  EXPECT_TRUE(redirected);
}

TEST_F(HubDownloadTest, FailureInTheMiddleLeavesNoPartAndResumesFromTheFailedFile) {
  // The files go in name order, so a.bin is complete before this one fails.
  server_->configure({{"status", {{"zentra3_base/b.bin", {{"code", 404}, {"body", "Entry not found"}}}}}});
  Recorded r = download("zentra3_base");
  ASSERT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->domain, kDownloaderErrorDomain);
  EXPECT_EQ(r.error->code, 109);
  EXPECT_EQ(r.error->description, "HF download failed HTTP 404 for b.bin");
  EXPECT_TRUE(fs::exists(modelFile("zentra3_base", "a.bin")));
  EXPECT_FALSE(fs::exists(modelFile("zentra3_base", "b.bin")));
  // The error page was written to a temporary file, removed after the completion.
  EXPECT_TRUE(partialFilesGoneSoon(base_));

  // An empty configuration lifts the failure, so the second run can finish.
  server_->configure(nlohmann::json::object());
  server_->clearLog();
  Recorded again = download("zentra3_base");
  ASSERT_TRUE(again.success);
  // a.bin is missing from this log because the first run had saved it; fetching resumes at b.bin,
  // after a fresh look at the tree.
  EXPECT_EQ(server_->requests(),
            (std::vector<std::string>{std::string(kTree) + "models/zentra3_base",
                                      std::string(kResolve) + "models/zentra3_base/b.bin",
                                      std::string(kResolve) + "models/zentra3_base/c.bin",
                                      std::string(kResolve) + "models/zentra3_base/description.json"}));
}

TEST_F(HubDownloadTest, FunctionFileComesLastSoAFailedModelNeverListsAsValid) {
  // In plain name order m.mlxfn would come first, as '.' sorts before '_'. The progress check
  // below expects the state file as 1 of 2, which shows that the function file is moved to the
  // end.
  writeFile(fixture_ + "/models/zentra3_m/m.mlxfn", pattern(5000, 'm'));
  writeFile(fixture_ + "/models/zentra3_m/m_state.safetensors", pattern(7000, 's'));
  // Three ways for the state file to fail: an error status, a transfer that stops moving, and a
  // body of the wrong length. The stall ends through the fixture client's 2 s limit and is a
  // network error; the other two belong to the downloader.
  struct Case {
    const char* name;
    nlohmann::json knobs;
    std::string domain;
    std::string text;  // "" when only the domain matters
  } cases[] = {
      {"500", {{"status", {{"m_state.safetensors", 500}}}}, kDownloaderErrorDomain, ""},
      {"stall", {{"stall", {"m_state.safetensors"}}}, kNetworkErrorDomain, ""},
      // A short body whose length header matches it: the transfer looks
      // complete, but the file is shorter than the listing says.
      {"short body",
       {{"short", {{"m_state.safetensors", 100}}}},
       kDownloaderErrorDomain,
       "Incomplete download of m_state.safetensors: 100 of 7000 bytes."},
  };
  for (const auto& c : cases) {
    server_->configure(c.knobs);
    Recorded r = download("zentra3_m");
    ASSERT_FALSE(r.success) << c.name;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, c.domain) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error->code, 109) << c.name;
      EXPECT_EQ(r.error->description, c.text) << c.name;
    }
    ASSERT_GE(r.progress.size(), 2u);
    EXPECT_EQ(r.progress[1].first, "m_state.safetensors (1 of 2) \u00B7 7.0 kB") << c.name;
    // The state file failed before the function file's turn, so the folder must neither pass as a
    // model nor show up in the local list.
    EXPECT_FALSE(quillon::paths::is_valid_model_dir(home_ + "/models/zentra3_m")) << c.name;
    auto listed = VerdelModelManager::listLocalModelsInDirectory(home_ + "/models");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "zentra3_m"), 0) << c.name;
    EXPECT_FALSE(fs::exists(modelFile("zentra3_m", "m_state.safetensors"))) << c.name;
    EXPECT_TRUE(partialFilesGoneSoon(base_)) << c.name;
  }
  server_->configure(nlohmann::json::object());
  // Runs over whatever the failed attempts left behind, which must not stand in the way of a
  // complete download.
  Recorded ok = download("zentra3_m");
  ASSERT_TRUE(ok.success);
  EXPECT_TRUE(quillon::paths::is_valid_model_dir(home_ + "/models/zentra3_m"));
}

TEST_F(HubDownloadTest, FileOfAnotherSizeIsFetchedAgainAndStalePartsAreRemoved) {
  // Nine bytes where the listing says 40, so the file's presence alone must not count as
  // downloaded.
  writeFile(modelFile("zentra3_base", "c.bin"), "truncated");
  writeFile(modelFile("zentra3_base", ".c.bin.AbC123.part"), "left over from a crash");
  Recorded r = download("zentra3_base");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(readFile(modelFile("zentra3_base", "c.bin")), pattern(40, 'c'));
  EXPECT_TRUE(partialFiles(base_).empty());
}

// A listed size that is no byte count (too large for a 64-bit integer,
// negative, fractional) is refused before it is converted: the listing is
// unusable and nothing is fetched.
TEST_F(HubDownloadTest, SizesThatAreNoByteCountRefuseTheListing) {
  // The file really exists on the server, so only the refused listing can keep it from being
  // fetched.
  writeFile(fixture_ + "/models/zentra3_sized/w.bin", "four");
  // The last value is 2^63, one more than the largest signed 64-bit integer. 1e300 and -1e300 lie
  // far outside that range, -5 is in range but negative, and 1.5 is not whole.
  for (const nlohmann::json& size : {nlohmann::json(1e300), nlohmann::json(-5), nlohmann::json(-1e300),
                                     nlohmann::json(1.5), nlohmann::json(9223372036854775808ull)}) {
    SCOPED_TRACE(size.dump());
    nlohmann::json tree = nlohmann::json::array();
    tree.push_back({{"type", "file"}, {"path", "models/zentra3_sized/w.bin"}, {"size", size}});
    server_->configure({{"tree", {{"models/zentra3_sized", tree}}}});
    server_->clearLog();
    Recorded r = download("zentra3_sized");
    ASSERT_FALSE(r.success);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, 105);
    EXPECT_EQ(r.error->description, "Invalid HF tree response.");
    EXPECT_EQ(server_->requests().size(), 1u);  // the tree only
    EXPECT_FALSE(fs::exists(modelFile("zentra3_sized", "w.bin")));
  }
}

TEST_F(HubDownloadTest, HostileTreeWritesNothingOutsideTheModelsFolder) {
  writeFile(fixture_ + "/models/zentra3_evil/ok.bin", "fine");
  // Lies inside the test's own folder, so a file written there would show up when the folder trees
  // are compared.
  const std::string outside = base_ + "/pwn-abs";
  // The entries cover an absolute path, climbing with "..", a path in the resources, another
  // model's folder, a subfolder, the names "." and "..", a backslash, a control character and an
  // empty name. Only ok.bin, the last in the list, is acceptable. The climbing path would end up
  // in the parent of home_, which is still below base_ and so would be seen.
  nlohmann::json tree = nlohmann::json::array();
  for (std::string p :
       {outside, std::string("models/zentra3_evil/../../../pwn"), std::string("resources/sondrel/planted.mlxfn"),
        std::string("models/zentra3_other/x.mlxfn"), std::string("models/zentra3_evil/sub/y.bin"),
        std::string("models/zentra3_evil/."), std::string("models/zentra3_evil/.."),
        std::string("models/zentra3_evil/a\\b"), std::string("models/zentra3_evil/ctl\x01x"),
        std::string("models/zentra3_evil/"), std::string("models/zentra3_evil/ok.bin")}) {
    tree.push_back({{"type", "file"}, {"path", p}, {"size", 4}});
  }
  // The explicit length keeps the NUL in the string: 23 characters come before it and it is the
  // 24th. Built from the literal alone, the string would end before the NUL.
  tree.push_back({{"type", "file"}, {"path", std::string("models/zentra3_evil/nul\0x", 24)}, {"size", 4}});
  server_->configure({{"tree", {{"models/zentra3_evil", tree}}}});
  // Created before the first snapshot so that the home folder itself does not count as something
  // the download added.
  fs::create_directories(home_);
  std::vector<std::string> before = listTree(base_);
  Recorded r = download("zentra3_evil");
  // Unacceptable entries are skipped and do not fail the download.
  ASSERT_TRUE(r.success) << (r.error ? r.error->description : "");
  std::vector<std::string> after = listTree(base_);
  std::vector<std::string> added;
  // Needs both lists sorted, which listTree takes care of; the result is what exists now and did
  // not before.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  const std::string models = fs::relative(home_ + "/models", base_).string();
  // settings.json may be rewritten; everything else new lies in the model's folder.
  for (const auto& p : added) {
    if (p == "settings.json") continue;
    EXPECT_TRUE(p == models || p.rfind(models + "/zentra3_evil", 0) == 0) << p;
  }
  EXPECT_EQ(readFile(modelFile("zentra3_evil", "ok.bin")), "fine");
  EXPECT_EQ(server_->requests().size(), 2u);  // the tree and ok.bin only

  // Names that are not model names of this profile never reach a request.
  server_->clearLog();
  // Rejected for being empty, for climbing out of the folder, for a leading dot, for lacking the
  // profile's prefix and for a control character.
  for (std::string bad :
       std::vector<std::string>{"", "zentra3_x/../../y", ".zentra3_x", "other_model", "zentra3_\x01"}) {
    Recorded b = download(bad);
    ASSERT_FALSE(b.success) << bad;
    EXPECT_EQ(b.error->code, 106) << bad;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HubDownloadTest, SharedResourcesInstallAndValidity) {
  EXPECT_FALSE(VerdelModelDownloader::areSharedResourcesValid());
  Recorded r = installResources();
  ASSERT_TRUE(r.success) << (r.error ? r.error->description : "");
  std::vector<std::pair<std::string, double>> want;
  auto files = VerdelModelDownloader::resourceFiles();
  ASSERT_EQ(files.size(), 8u);
  // The list of files is fixed, so there is no metadata step and the first entry is already a
  // file. The texts carry no size, and the fraction is the index over eight: the second file
  // reports 1 / 8 = 0.125.
  for (size_t i = 0; i < files.size(); ++i) {
    want.emplace_back(
        stringByAbbreviatingWithMaxLength(lastPathComponent(files[i]), 25) + " (" + std::to_string(i + 1) + " of 8)",
        static_cast<double>(i) / 8);
  }
  want.emplace_back("Finished!", 1.0);
  expectProgress(r, want);
  for (const auto& f : files) EXPECT_EQ(readFile(home_ + "/" + f), "res:" + f);
  EXPECT_TRUE(VerdelModelDownloader::areSharedResourcesValid());

  // One missing file out of eight is enough to make the whole set invalid.
  fs::remove(home_ + "/resources/tonalis/spm.model");
  EXPECT_FALSE(VerdelModelDownloader::areSharedResourcesValid());

  // A stored custom folder is where validity looks; an install points it at
  // the folder installed into.
  settings_->set_string(VerdelModelDownloader::kCustomResourcesPathKey, base_ + "/elsewhere");
  // The seven files still in the default folder are skipped, so only the removed one is fetched.
  Recorded again = installResources();
  ASSERT_TRUE(again.success);
  EXPECT_EQ(again.progress.size(), 2u);  // the one missing file, then "Finished!"
  EXPECT_EQ(settings_->get_string(VerdelModelDownloader::kCustomResourcesPathKey), quillon::paths::get_resources_dir());
  EXPECT_TRUE(VerdelModelDownloader::areSharedResourcesValid());
}

TEST_F(HubDownloadTest, ModelLandsInTheChosenModelsFolder) {
  const std::string chosen = base_ + "/chosen";
  fs::create_directories(chosen);
  // Has to be stored before the download starts, as the setting decides where the model goes.
  settings_->set_string(VerdelModelManager::kBookmarkKey, chosen);
  Recorded r = download("zentra3_base");
  ASSERT_TRUE(r.success);
  EXPECT_TRUE(fs::exists(chosen + "/zentra3_base/a.bin"));
  // The default folder must get no copy when another one is chosen.
  EXPECT_FALSE(fs::exists(home_ + "/models/zentra3_base"));
}

}  // namespace
}  // namespace tamboril::library::testing
