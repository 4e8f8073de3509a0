#pragma once
// What the page tests share: a loaded page with the fixture state, and ways
// to use its controls as a person does (real clicks and keys where it
// matters) and to read back what it shows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/services.h"
#include "ui/page_host.h"

namespace tamboril::uitest {

// tests/ui/fixtures/<name>.
nlohmann::json readFixture(const std::string& name);

// `patch` merged into `base`: objects member by member, anything else
// replaced.
nlohmann::json mergedState(const nlohmann::json& base, const nlohmann::json& patch);

// A JavaScript string literal of `text`.
std::string jsString(const std::string& text);

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  PageHost& host() { return *host_; }
  // The page's complete fixture state (tests/ui/fixtures/state.json).
  const nlohmann::json& fixture() const { return fixture_; }

  // Pushes the fixture (merged with `patch`) and waits until it has landed.
  void pushFixture(const nlohmann::json& patch = nlohmann::json::object());
  void push(const nlohmann::json& state);
  void event(const std::string& name, const nlohmann::json& value = nullptr);

  nlohmann::json js(const std::string& body) { return host_->eval(body); }
  bool exists(const std::string& selector);
  // Rendered and not hidden (by itself or an ancestor).
  bool visible(const std::string& selector);
  bool enabled(const std::string& selector);
  std::string text(const std::string& selector);
  // A real mouse click on the element's centre, after scrolling it into view.
  // Fails the test when the element is missing, hidden, disabled or covered.
  void click(const std::string& selector);
  // A value typed into a field, or a slider moved: input and change events.
  void setValue(const std::string& selector, const std::string& value);
  void choose(const std::string& selector, const std::string& value);
  // Focuses `selector` ("body": no control focused) and presses a real key.
  void press(const std::string& selector, unsigned keyval);
  // A real drag of the element's centre by `dy` pixels.
  void drag(const std::string& selector, double dy);
  // Opens a closed <details> the way a person does: a click on its summary.
  void open(const std::string& selector);

  // Everything the element shows: markup, form values, canvas pixels.
  std::string signature(const std::string& selector);

  // Messages of `type` posted since `from`; waits for the first one (it
  // comes at once: the bound is for a machine busy with other tests).
  std::optional<nlohmann::json> awaitMessage(const std::string& type, size_t from, unsigned timeout_ms = 20000) {
    return host_->waitMessage(type, from, timeout_ms);
  }

  // No script error was logged and no push threw.
  void expectNoScriptErrors();

 private:
  std::unique_ptr<PageHost> host_;
  nlohmann::json fixture_;
};

// Without a display: skips the current test, or fails it under CI.
#define TAMBORIL_NEED_DISPLAY() TAMBORIL_NEED_SERVICE(::tamboril::uitest::PageHost::displayAvailable(), "no display")

}  // namespace tamboril::uitest
