// The factory presets the build puts in the bundle: every entry is a valid
// preset the page lists, and every preview decodes to a non-silent clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "app/preset_store.h"
#include "app/preview_player.h"
#include "audio/device_backend_fake.h"

namespace tamboril::app {
namespace {

using nlohmann::json;

// Walks the store's raw factory groups beside the list made for the page, matching them by index,
// so both must keep the same group order.
TEST(FactoryPresets, EveryPresetIsListedWithTwelveTokensAndKnownRoles) {
  PresetStore store(std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/presets");
  const json& groups = store.factoryPresetGroups();
  ASSERT_GE(groups.size(), 2u);
  const json listed = store.promptPresets();
  // The list has one group more than the factory file, so two factory groups give three listed.
  // The test stops here on a mismatch because listed[g] is indexed below.
  ASSERT_EQ(listed.size(), groups.size() + 1);
  std::set<std::string> ids;
  for (size_t g = 0; g < groups.size(); ++g) {
    const json& group = groups[g];
    ASSERT_TRUE(group["name"].is_string());
    EXPECT_FALSE(group["name"].get<std::string>().empty());
    // Nothing the file holds is dropped from the page's list.
    ASSERT_EQ(listed[g]["presets"].size(), group["presets"].size()) << group["name"];
    for (const json& preset : group["presets"]) {
      const std::string id = preset.at("id");
      SCOPED_TRACE(id);
      // The set spans all groups, so an id repeated in a different group fails too.
      EXPECT_TRUE(ids.insert(id).second) << "repeated id";
      ASSERT_EQ(preset.at("tokens").size(), 12u);
      for (const json& t : preset["tokens"]) {
        ASSERT_TRUE(t.is_number_integer());
        // -1 marks a masked token; real tokens run from 0 to 1023.
        EXPECT_GE(t.get<int>(), -1);
        EXPECT_LE(t.get<int>(), 1023);
      }
      EXPECT_GE(preset["tokens"][0].get<int>(), 0) << "the coarsest level is never masked";
      if (preset.contains("roles")) {
        // A role that presetRoles drops makes its result shorter than the file's array, so
        // comparing sizes is enough.
        EXPECT_EQ(PresetStore::presetRoles(preset).size(), preset["roles"].size()) << "unknown or repeated roles";
      }
    }
  }
  EXPECT_EQ(listed.back()["user"], true);
}

TEST(FactoryPresets, PreviewsDecodeToClipsOfAFewSeconds) {
  PresetStore store(std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/presets");
  auto backend = std::make_shared<audio::testing::FakeBackend>();
  int previews = 0;
  for (const json& group : store.promptPresets()) {
    for (const json& summary : group["presets"]) {
      const std::string id = summary["id"];
      SCOPED_TRACE(id);
      const std::string path = store.previewPathForId(id);
      EXPECT_EQ(summary["hasPreview"], !path.empty());
      if (path.empty()) continue;
      ++previews;
      std::string error;
      auto player = PreviewPlayer::create(path, backend, &error);
      // A null player ends the test here, since everything below dereferences it.
      ASSERT_TRUE(player) << error;
      EXPECT_GT(player->duration(), 3.0);
      EXPECT_LT(player->duration(), 10.0);
      double energy = 0.0;
      float peak = 0.0f;
      for (size_t i = 0; i < player->left().size(); ++i) {
        energy += player->left()[i] * player->left()[i] + player->right()[i] * player->right()[i];
        peak = std::max({peak, std::fabs(player->left()[i]), std::fabs(player->right()[i])});
      }
      // Root mean square over both channels, hence twice the frame count: a steady 0.1 on left and
      // right gives 0.1. A clip with no frames gives NaN, which also fails the comparison.
      EXPECT_GT(std::sqrt(energy / (2.0 * static_cast<double>(player->left().size()))), 0.05);
      EXPECT_LE(peak, 1.0f);
    }
  }
  // Presets without a preview are skipped above, so without this count a bundle with none would
  // pass.
  EXPECT_GE(previews, 3);
}

}  // namespace
}  // namespace tamboril::app
