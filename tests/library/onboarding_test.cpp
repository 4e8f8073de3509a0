// The onboarding object driven through its message handler with the page's
// JSON messages, against the stand-in hub.

#include <gtest/gtest.h>

#include "library/paths.h"
#include "library/verdel_model_downloader.h"
#include "library/verdel_model_manager.h"
#include "library/verdel_onboarding.h"
#include "library_test_support.h"

namespace tamboril::library::testing {
namespace {

using nlohmann::json;

// Drives VerdelOnboarding the way its page does: a JSON message goes in through send(), and the
// states it pushes back are collected in pushes_. The callbacks for loading resources, selecting a
// model, the clipboard and the folder picker are replaced by recorders or fixed answers, and a
// local HubServer provides the models and resources. Some messages push before send() returns,
// while those that need the network or the picker push later, so tests wait for them with
// waitForPush. Since pushes_ keeps growing, a test clears it before it waits for a key that was
// pushed earlier.
class FakeClipboard : public Clipboard {
 public:
  void setText(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

class FakePicker : public FolderPicker {
 public:
  explicit FakePicker(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  // Answers inside the call with the folder given to the constructor, so the test has no separate
  // answering step.
  void pick(const Request&, Done done) override { done(answer_); }

 private:
  std::optional<std::string> answer_;
};

class OnboardingTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    VerdelModelDownloader::setApp(VerdelDownloaderAppZentra3);
    fixture_ = base_ + "/fixture";
    writeFile(fixture_ + "/models/zentra3_a/a.mlxfn", "function a");
    writeFile(fixture_ + "/models/zentra3_b/b.mlxfn", "function b");
    writeFile(fixture_ + "/models/zentra3_b/b_state.safetensors", "state b");
    writeFile(fixture_ + "/models/zentra3_b/description.json", R"({"description":"Model B"})");
    // This model has another prefix than the app set above, so it must not be offered.
    writeFile(fixture_ + "/models/zentra2_old/o.mlxfn", "old");
    for (const auto& path : VerdelModelDownloader::resourceFiles()) writeFile(fixture_ + "/" + path, "res");
    server_ = std::make_unique<HubServer>(fixture_);
    ASSERT_GT(server_->port(), 0);
    pointAt(*server_);
    makeOnboarding();
  }
  void TearDown() override {
    // Destroying the onboarding object first means that answers still under way are dropped and do
    // not push into a fixture that is being taken down.
    onboarding_.reset();
    server_.reset();
    VerdelModelManager::setFolderPicker(nullptr);
    LibraryFixture::TearDown();
  }
  void makeOnboarding() {
    onboarding_ = std::make_unique<VerdelOnboarding>(VerdelDownloaderAppZentra3, [this](const json& state) {
      // The page receives its states as text, so each pushed state must also convert without an
      // exception.
      EXPECT_NO_THROW((void)pageJSONText(state));
      pushes_.push_back(state);
    });
    onboarding_->setLoadResources([this](const std::string& path) {
      loaded_.push_back(path);
      // Returning true reports the resources as loaded.
      return true;
    });
    onboarding_->setSelectModel([this](const std::string& name) { selected_.push_back(name); });
    clipboard_ = std::make_shared<FakeClipboard>();
    onboarding_->setClipboard(clipboard_);
  }
  // Passes the message on under its "type". The result tells whether the type is known, not
  // whether anything was done: a known type with an unusable body still gives true.
  bool send(const std::string& line) {
    json message = json::parse(line);
    std::string type = message.value("type", "");
    return onboarding_->handleMessage(type, message, nullptr);
  }
  // Waits for a push holding `key` whose value satisfies `match`.
  bool waitForPush(const std::string& key, const std::function<bool(const json&)>& match = nullptr) {
    // The index lives outside the polled lambda, so each push is looked at once. It starts at 0,
    // so a push that arrived before the call counts as well.
    size_t seen = 0;
    bool found = runUntil([&] {
      for (; seen < pushes_.size(); ++seen) {
        const json& p = pushes_[seen];
        if (p.contains(key) && (!match || match(p[key]))) return true;
      }
      return false;
    });
    // On a timeout the pushes received so far are printed, which shows where the flow stopped.
    if (!found) {
      for (const auto& p : pushes_) ADD_FAILURE() << "push: " << pageJSONText(p);
    }
    return found;
  }
  // Collects what was pushed under one key, in the order of arrival, so back() is the page's
  // latest value.
  std::vector<json> values(const std::string& key) const {
    std::vector<json> out;
    for (const auto& p : pushes_) {
      if (p.contains(key)) out.push_back(p[key]);
    }
    return out;
  }
  // One .mlxfn file is enough for the folder to be listed as a model.
  void installLocal(const std::string& name) { writeFile(home_ + "/models/" + name + "/m.mlxfn", "local"); }

  std::string fixture_;
  std::unique_ptr<HubServer> server_;
  std::unique_ptr<VerdelOnboarding> onboarding_;
  std::vector<json> pushes_;
  std::vector<std::string> loaded_, selected_;
  std::shared_ptr<FakeClipboard> clipboard_;
};

TEST_F(OnboardingTest, FirstRunFlowInstallsResourcesThenTheModel) {
  EXPECT_EQ(onboarding_->initialState(),
            (json{{"resourcesMissing", true}, {"downloadPath", quillon::paths::get_verdel_home()}}));
  EXPECT_TRUE(send(R"({"type":"listRemoteModels"})"));
  ASSERT_TRUE(waitForPush("remoteModels"));
  EXPECT_EQ(values("remoteModels").back(), json({"zentra3_a", "zentra3_b"}));
  // There is no record of seen models yet, so the first listing marks what it offers as seen and
  // announces nothing as new.
  EXPECT_EQ(values("newModels").back(), json::array());

  EXPECT_TRUE(send(R"({"type":"initResources","modelName":"zentra3_b"})"));
  // Waiting for any status other than "downloading" means that an error ends the wait too, and the
  // checks below then show its text.
  ASSERT_TRUE(waitForPush("resourcesProgress", [](const json& v) { return v["status"] != "downloading"; }));
  ASSERT_TRUE(waitForPush("localModels"));

  std::vector<json> progress = values("resourcesProgress");
  // The order of reports is fixed: 0 is the start, 1 to 8 the resources, 9 the end of step 1, 10
  // the metadata, 11 to 13 the model's files and 14 the end of step 2. The success report comes
  // last.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), (json{{"status", "downloading"}, {"percent", 0.0}}));  // no "text"
  // Percents never decrease, except that the first file of step 2 shows 0.5
  // again after the metadata report at 0.505.
  double last = 0;
  for (const auto& p : progress) {
    if (p.contains("text") && p["text"].get<std::string>().find("Fetching model metadata") != std::string::npos)
      continue;
    // The small tolerance allows for rounding when a step's fraction is scaled into its half of
    // the bar.
    EXPECT_GE(p["percent"].get<double>(), last - 1e-12) << p.dump();
    last = p["percent"].get<double>();
  }
  // Step 1: eight resources at 0.5 * i / 8, then its "Finished!" at 0.5.
  for (size_t i = 0; i < 8; ++i) {
    // For example, the fourth resource (i = 3) is reported at 0.5 * 3 / 8 = 0.1875, the share
    // finished before it starts.
    EXPECT_NEAR(progress[1 + i]["percent"].get<double>(), 0.5 * i / 8, 1e-9);
    EXPECT_EQ(progress[1 + i]["text"].get<std::string>().rfind("Step 1 of 2: Installing resources\n", 0), 0u);
  }
  EXPECT_EQ(
      progress[9],
      (json{{"status", "downloading"}, {"percent", 0.5}, {"text", "Step 1 of 2: Installing resources\nFinished!"}}));
  // The metadata report is worth 0.01 of a model download. Step 2 fills the upper half of the bar,
  // so it becomes 0.5 + 0.5 * 0.01 = 0.505.
  EXPECT_NEAR(progress[10]["percent"].get<double>(), 0.505, 1e-9);
  EXPECT_EQ(progress[10]["text"], "Step 2 of 2: Downloading model\nFetching model metadata\u2026");
  // The function file comes last: state (1 of 3) at 0.5, description, then b.mlxfn.
  EXPECT_NEAR(progress[11]["percent"].get<double>(), 0.5, 1e-9);
  // The sizes come from the fixture: "state b" has 7 bytes and "function b" has 10.
  EXPECT_EQ(progress[11]["text"], "Step 2 of 2: Downloading model\nb_state.safetensors (1 of 3) \u00B7 7 bytes");
  EXPECT_EQ(progress[13]["text"], "Step 2 of 2: Downloading model\nb.mlxfn (3 of 3) \u00B7 10 bytes");
  EXPECT_EQ(progress[14],
            (json{{"status", "downloading"}, {"percent", 1.0}, {"text", "Step 2 of 2: Downloading model\nFinished!"}}));
  EXPECT_EQ(progress.back(), (json{{"status", "success"}, {"percent", 1.0}, {"text", "Onboarding Completed!"}}));

  EXPECT_EQ(values("localModels").back(), json({"zentra3_b"}));
  EXPECT_EQ(values("modelDescriptions").back()["zentra3_b"], "Model B");
  EXPECT_EQ(loaded_, std::vector<std::string>{quillon::paths::get_resources_dir()});
  // The installed model is selected exactly once, and the resources are likewise loaded once.
  EXPECT_EQ(selected_, std::vector<std::string>{"zentra3_b"});
  // The record is keyed by the model prefix and holds both offered models, not just the installed
  // one.
  EXPECT_EQ(json::parse(readFile(home_ + "/seen_models.json")), (json{{"zentra3_", {"zentra3_a", "zentra3_b"}}}));
  EXPECT_EQ(onboarding_->initialState()["resourcesMissing"], false);
}

TEST_F(OnboardingTest, ResourcesOnlyAndFailures) {
  EXPECT_TRUE(send(R"({"type":"initResources"})"));
  ASSERT_TRUE(waitForPush("resourcesProgress", [](const json& v) { return v["status"] == "success"; }));
  std::vector<json> progress = values("resourcesProgress");
  EXPECT_EQ(progress[1]["text"], "Installing resources\naudio_preprocessor.tflite (1 of 8)");
  // With no model to follow, the resources fill the whole bar: the second of eight starts at 1/8,
  // not at half of that. The texts carry no "Step 1 of 2" line either.
  EXPECT_NEAR(progress[2]["percent"].get<double>(), 1.0 / 8, 1e-9);
  EXPECT_EQ(progress.back()["text"], "Initialization Completed!");
  EXPECT_EQ(pushes_.back()["resourcesMissing"], false);
  EXPECT_TRUE(selected_.empty());

  // Step 2 fails at 0.5 with the error's text.
  pushes_.clear();
  // The resources are in order, so this 404 hits the model's only file, after the first half of
  // the bar is done.
  server_->configure({{"status", {{"zentra3_a/a.mlxfn", 404}}}});
  EXPECT_TRUE(send(R"({"type":"initResources","modelName":"zentra3_a"})"));
  ASSERT_TRUE(waitForPush("resourcesProgress", [](const json& v) { return v["status"] == "error"; }));
  EXPECT_EQ(values("resourcesProgress").back(),
            (json{{"status", "error"}, {"percent", 0.5}, {"text", "HF download failed HTTP 404 for a.mlxfn"}}));

  // A listing failure reaches both keys.
  pushes_.clear();
  // A status entry can also be an object with a code and a body. The body's text ends up in the
  // error message.
  server_->configure({{"status", {{"tree/zentra3-3.0.0/models", {{"code", 503}, {"body", "busy"}}}}}});
  EXPECT_TRUE(send(R"({"type":"listRemoteModels"})"));
  ASSERT_TRUE(waitForPush("remoteModelsError"));
  EXPECT_EQ(values("remoteModelsError").back(), "HuggingFace API returned HTTP 503: busy");
  EXPECT_EQ(values("resourcesProgress").back(),
            (json{{"status", "error"}, {"percent", 0.0}, {"text", "HuggingFace API returned HTTP 503: busy"}}));
}

TEST_F(OnboardingTest, SeenModelsRecord) {
  installLocal("zentra3_a");
  installLocal("zentra3_local");  // neither seen nor offered: never new
  // The file exists but has no entry for zentra3_, so this still counts as a first listing. The
  // entry of the other prefix has to survive the rewrite.
  writeFile(home_ + "/seen_models.json", R"({"zentra2_": ["zentra2_x"]})");
  EXPECT_TRUE(send(R"({"type":"listRemoteModels"})"));
  ASSERT_TRUE(waitForPush("newModels"));
  EXPECT_EQ(values("newModels").back(), json::array());
  // Offered and installed models are merged into one sorted list without duplicates: zentra3_a is
  // both and appears once.
  EXPECT_EQ(json::parse(readFile(home_ + "/seen_models.json")),
            (json{{"zentra2_", {"zentra2_x"}}, {"zentra3_", {"zentra3_a", "zentra3_b", "zentra3_local"}}}));

  // A model that appears on the server after the record was made is the one case here that is
  // announced as new.
  writeFile(fixture_ + "/models/zentra3_c/c.mlxfn", "c");
  pushes_.clear();
  EXPECT_TRUE(send(R"({"type":"listRemoteModels"})"));
  ASSERT_TRUE(waitForPush("newModels"));
  EXPECT_EQ(values("newModels").back(), json({"zentra3_c"}));

  pushes_.clear();
  // x_other lacks the app's prefix and 7 is not a string. Both are skipped without spoiling the
  // valid name beside them.
  EXPECT_TRUE(send(R"({"type":"modelsSeen","names":["zentra3_c","x_other",7]})"));
  // This message is answered before send() returns, so there is nothing to wait for.
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_.back(), (json{{"newModels", json::array()}}));
  std::string text = readFile(home_ + "/seen_models.json");
  EXPECT_EQ(json::parse(text)["zentra3_"], json({"zentra3_a", "zentra3_b", "zentra3_c", "zentra3_local"}));
  EXPECT_NE(text.find("\n  "), std::string::npos);  // pretty-printed
}

TEST_F(OnboardingTest, DeleteOnlyWhatTheListingShows) {
  installLocal("zentra3_a");
  const std::string outside = base_ + "/outside";
  writeFile(outside + "/keep.mlxfn", "keep");
  fs::create_directory_symlink(outside, home_ + "/models/zentra3_link");
  writeFile(home_ + "/models/.hidden/x.mlxfn", "x");
  writeFile(home_ + "/models/notamodel/readme", "x");
  // The whole tree is compared before and after the refused messages, so a deletion outside the
  // models folder would be noticed too.
  std::vector<std::string> before = listTree(base_);
  // Each body is refused for a different reason: an empty name, a path out of the folder, a hidden
  // name although it holds a .mlxfn file, a name with a slash, a folder without a function file, a
  // number, and no name at all.
  for (const char* body : {R"({"type":"deleteModel","name":""})", R"({"type":"deleteModel","name":"../outside"})",
                           R"({"type":"deleteModel","name":".hidden"})", R"({"type":"deleteModel","name":"a/b"})",
                           R"({"type":"deleteModel","name":"notamodel"})", R"({"type":"deleteModel","name":5})",
                           R"({"type":"deleteModel"})"}) {
    EXPECT_TRUE(send(body)) << body;
  }
  // Queued tasks are run first, so an empty pushes_ also rules out an answer that was merely
  // waiting.
  queue_->drain();
  EXPECT_TRUE(pushes_.empty());
  EXPECT_EQ(listTree(base_), before);

  EXPECT_TRUE(send(R"({"type":"deleteModel","name":"zentra3_link"})"));
  EXPECT_TRUE(send(R"({"type":"deleteModel","name":"zentra3_a"})"));
  EXPECT_FALSE(fs::exists(home_ + "/models/zentra3_a"));
  // symlink_status examines the link itself. A plain exists() follows it and would miss a leftover
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/models/zentra3_link")));
  EXPECT_TRUE(fs::exists(outside + "/keep.mlxfn"));  // the link's target is untouched
  // Both entries are gone from the listing, and .hidden and notamodel, still on disk, are not
  // shown.
  EXPECT_EQ(pushes_.back()["localModels"], json::array());
}

TEST_F(OnboardingTest, MessageTypesAndMalformedBodies) {
  for (const char* body :
       {R"({"type":"modelsSeen","names":"zentra3_a"})", R"({"type":"downloadModel"})",
        R"({"type":"downloadModel","name":["zentra3_a"]})", R"({"type":"downloadModel","name":"../x"})",
        R"({"type":"initResources","modelName":"../../x"})", R"({"type":"copyToClipboard","text":12})"}) {
    EXPECT_TRUE(send(body)) << body;
  }
  queue_->drain();
  EXPECT_TRUE(pushes_.empty());
  EXPECT_TRUE(clipboard_->texts.empty());
  // This includes initResources with a bad modelName: the message is refused as a whole, so not
  // even the shared resources are requested.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(send(R"({"type":"somethingElse"})"));
  // A body that is not an object must be turned down without an exception.
  EXPECT_FALSE(onboarding_->handleMessage("param", json::array(), nullptr));
  EXPECT_TRUE(send(R"({"type":"copyToClipboard","text":"hello"})"));
  EXPECT_EQ(clipboard_->texts, std::vector<std::string>{"hello"});
  EXPECT_TRUE(send(R"({"type":"listLocalModels"})"));
  // The local listing is pushed within the call. Both keys are present even when empty, so the
  // page can replace its old values.
  EXPECT_EQ(pushes_.back(), (json{{"localModels", json::array()}, {"modelDescriptions", json::object()}}));

  // Checked again once later requests have been answered (the listing, then
  // the descriptions it asks for, delivered together): the refused messages
  // sent nothing late either.
  EXPECT_TRUE(send(R"({"type":"listRemoteModels"})"));
  // zentra3_b is the one offered model with a description.json, so its entry shows that the
  // description requests were answered.
  ASSERT_TRUE(waitForPush("modelDescriptions", [](const json& d) { return d.contains("zentra3_b"); }));
  const std::string listing = "/api/models/arbanel/quillon-3/tree/zentra3-3.0.0/models";
  const std::string description = "/description.json";
  for (const auto& r : server_->requests()) {
    // The length is compared first: for a shorter request the subtraction would wrap around and
    // compare() would throw std::out_of_range.
    const bool expected =
        r == listing || (r.size() > description.size() &&
                         r.compare(r.size() - description.size(), description.size(), description) == 0);
    EXPECT_TRUE(expected) << r;
  }
}

TEST_F(OnboardingTest, DownloadMessageReportsProgressAndIgnoresASecondRequest) {
  EXPECT_TRUE(send(R"({"type":"downloadModel","name":"zentra3_b"})"));
  // The repeated message is still accepted as a known type, but it starts nothing while the first
  // download is running.
  EXPECT_TRUE(send(R"({"type":"downloadModel","name":"zentra3_b"})"));
  ASSERT_TRUE(waitForPush("localModels"));
  std::vector<json> progress = values("downloadProgress");
  ASSERT_EQ(progress.size(), 6u);  // metadata, three files, "Finished!", success: one chain only
  // A direct download uses the whole bar, so the metadata report shows its plain 0.01 here, where
  // the first-run flow shows 0.505. Each report also names its model, which resourcesProgress does
  // not do.
  EXPECT_EQ(progress[0], (json{{"status", "downloading"},
                               {"percent", 0.01},
                               {"text", "Fetching model metadata\u2026"},
                               {"modelName", "zentra3_b"}}));
  EXPECT_EQ(
      progress.back(),
      (json{{"status", "success"}, {"percent", 1.0}, {"text", "Download Complete!"}, {"modelName", "zentra3_b"}}));
  EXPECT_EQ(pushes_.back()["localModels"], json({"zentra3_b"}));
}

TEST_F(OnboardingTest, FolderChoiceListsThereAndReportsRealResourceState) {
  const std::string chosen = base_ + "/chosen";
  writeFile(chosen + "/zentra3_x/x.mlxfn", "x");
  writeFile(chosen + "/zentra3_y/y.mlxfn", "y");
  VerdelModelManager::setFolderPicker(std::make_shared<FakePicker>(chosen));
  EXPECT_TRUE(send(R"({"type":"selectDownloadFolder"})"));
  ASSERT_TRUE(waitForPush("localModels"));
  // No resources in the chosen folder nor at home: reported as missing.
  EXPECT_EQ(values("downloadPath").back(), chosen);
  // The resource state is pushed just before the local models, which come last. That is why it is
  // found one place from the end.
  EXPECT_EQ(pushes_[pushes_.size() - 2]["resourcesMissing"], true);
  EXPECT_EQ(values("localModels").back(), json({"zentra3_x", "zentra3_y"}));
  // The first model of the listing in the chosen folder is selected without a further message.
  EXPECT_EQ(selected_, std::vector<std::string>{"zentra3_x"});
  EXPECT_EQ(loaded_, std::vector<std::string>{quillon::paths::get_resources_dir()});

  // Resources inside the chosen folder are used and reported present.
  pushes_.clear();
  // The resource paths start with resources/, so these files end up in chosen/resources, the path
  // stored below.
  for (const auto& path : VerdelModelDownloader::resourceFiles()) writeFile(chosen + "/" + path, "r");
  // The same picker answers again with the same folder. Only the resources in it have changed.
  EXPECT_TRUE(send(R"({"type":"selectDownloadFolder"})"));
  ASSERT_TRUE(waitForPush("localModels"));
  EXPECT_EQ(settings_->get_string(VerdelModelDownloader::kCustomResourcesPathKey), chosen + "/resources");
  // The first push after the choice already carries the new resource state.
  EXPECT_EQ(pushes_[0]["resourcesMissing"], false);
  EXPECT_EQ(onboarding_->initialState()["downloadPath"], chosen);

  // A model downloaded now lands where the listing looks.
  pushes_.clear();
  EXPECT_TRUE(send(R"({"type":"downloadModel","name":"zentra3_a"})"));
  ASSERT_TRUE(waitForPush("localModels"));
  // The downloaded model stands beside the two that were already in the chosen folder, so it was
  // not saved under home_/models.
  EXPECT_EQ(pushes_.back()["localModels"], json({"zentra3_a", "zentra3_x", "zentra3_y"}));
}

TEST_F(OnboardingTest, LateAnswersAfterDestructionAreDropped) {
  // The state file is fetched before the function file, so stalling it keeps the download open
  // while the onboarding object is destroyed.
  server_->configure({{"stall", {"b_state.safetensors"}}});
  EXPECT_TRUE(send(R"({"type":"downloadModel","name":"zentra3_b"})"));
  EXPECT_TRUE(send(R"({"type":"listRemoteModels"})"));
  onboarding_.reset();
  // The count is taken right after destruction. Anything pushed from here on would be a late
  // answer that got through.
  const size_t count = pushes_.size();
  // The download's answer is its stalled file's error: wait until the client
  // has given up on that transfer (its temporary file is removed before the
  // completion runs) ...
  ASSERT_TRUE(runUntil([&] { return server_->requested("b_state.safetensors"); }));
  // This has to follow the check for the request: before the transfer starts there is no temporary
  // file either, and the condition would hold at once.
  ASSERT_TRUE(runUntil([&] { return partialFiles(base_).empty(); }));
  // ... then until the answer to a later request has come through the main
  // queue: the client completes transfers one after another on its thread,
  // and the queue runs tasks in order, so the download's answer came first.
  bool later = false;
  // The response itself is ignored. Its arrival is the signal, and it must use the same client,
  // since the order of answers holds within one client.
  http_->get(HttpRequest::forURL(server_->url() + "/releases.json"),
             [&later](HttpResponse) { LibraryContext::onMain([&later] { later = true; }); });
  ASSERT_TRUE(runUntil([&] { return later; }));
  EXPECT_EQ(pushes_.size(), count);
}

}  // namespace
}  // namespace tamboril::library::testing
