/*
 * Drives a loaded page by building small scripts that find an element, check it, then act on it or
 * read from it, and running them through the host. A missing element throws inside the script,
 * while other refusals come back as short strings that the C++ side turns into test failures.
 * Clicks, drags and key presses use the script only to locate or focus the target and then go
 * through host_; setValue and choose change the control in script. push and event settle the page
 * before returning, but the input helpers make no settle call of their own.
 */
#include "page_test_support.h"

#include <fstream>
#include <sstream>

namespace tamboril::uitest {

using nlohmann::json;

json readFixture(const std::string& name) {
  std::ifstream in(sourceRoot() + "/tests/ui/fixtures/" + name);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return json::parse(in);
}

// Recurses only where both sides are objects. {"a":{"x":1,"y":2}} patched with {"a":{"y":3}} gives
// {"a":{"x":1,"y":3}}. Arrays are replaced whole, and a null in the patch is stored as null, not
// taken as a deletion.
json mergedState(const json& base, const json& patch) {
  if (!base.is_object() || !patch.is_object()) return patch;
  json out = base;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    out[it.key()] = out.contains(it.key()) ? mergedState(out[it.key()], it.value()) : it.value();
  }
  return out;
}

// JSON quoting escapes quotes and backslashes, so a selector such as [name="a"] cannot end the
// literal early. dump() throws on text that is not valid UTF-8.
std::string jsString(const std::string& text) { return json(text).dump(); }

void PageTest::SetUp() {
  TAMBORIL_NEED_DISPLAY();
  host_ = std::make_unique<PageHost>();
  // A fatal failure here ends SetUp before the fixture is read, and GoogleTest then skips the test
  // body. TearDown still runs, and resetting an empty host_ does nothing.
  ASSERT_TRUE(host_->load()) << "the page never posted uiReady";
  fixture_ = readFixture("state.json");
}

void PageTest::TearDown() { host_.reset(); }

// fixture_ itself is never changed, so patches do not add up: a second call starts again from the
// full fixture.
void PageTest::pushFixture(const json& patch) { push(mergedState(fixture_, patch)); }

void PageTest::push(const json& state) {
  host_->push(state);
  host_->settle();
}

void PageTest::event(const std::string& name, const json& value) {
  host_->event(name, value);
  host_->settle();
}

bool PageTest::exists(const std::string& selector) {
  return js("return !!document.querySelector(" + jsString(selector) + ");") == true;
}

namespace {

// A script prologue that finds the element or throws.
std::string find(const std::string& selector) {
  // Declares el as a const, so a script can hold this prologue only once, and it must come before
  // the code that uses el.
  return "const el = document.querySelector(" + jsString(selector) +
         ");"
         "if (!el) throw new Error('no element ' + " +
         jsString(selector) + ");";
}

// display:none on the element or an ancestor leaves no client rects, visibility is inherited into
// the computed style, and closest() covers inert on the element or above it. An element scrolled
// out of view still counts as shown.
constexpr char kVisible[] =
    "const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' &&"
    " !e.closest('[inert]');";

}  // namespace

bool PageTest::visible(const std::string& selector) {
  return js(find(selector) + kVisible + "return shown(el);") == true;
}

bool PageTest::enabled(const std::string& selector) { return js(find(selector) + "return !el.disabled;") == true; }

std::string PageTest::text(const std::string& selector) {
  return js(find(selector) + "return el.textContent;").get<std::string>();
}

void PageTest::click(const std::string& selector) {
  // Yields [x, y] on success and a reason string otherwise. Scrolling must come before measuring,
  // since elementFromPoint takes viewport coordinates and finds nothing outside them. A hit on a
  // descendant counts, as its click bubbles up to el. With left 100 and width 40, x is 120.
  const json at = js(find(selector) + kVisible +
                     "if (!shown(el)) return 'hidden';"
                     "if (el.disabled) return 'disabled';"
                     "el.scrollIntoView({block: 'center', inline: 'nearest'});"
                     "const r = el.getBoundingClientRect();"
                     "const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                     "const top = document.elementFromPoint(x, y);"
                     "if (!top || !(top === el || el.contains(top))) return 'covered by ' + (top ? "
                     "top.outerHTML.slice(0, 80) : 'nothing');"
                     "return [x, y];");
  // ASSERT_ returns from this helper only, which keeps at[0] from being read on a string; the
  // calling test carries on.
  ASSERT_TRUE(at.is_array()) << selector << ": " << at.dump();
  host_->click(at[0].get<double>(), at[1].get<double>());
}

void PageTest::setValue(const std::string& selector, const std::string& value) {
  // Assigning el.value fires no events, so both are dispatched by hand, input first. They bubble
  // so that listeners on an ancestor hear them too.
  const json r = js(find(selector) + kVisible +
                    "if (!shown(el)) return 'hidden'; if (el.disabled) return 'disabled';"
                    "el.focus(); el.value = " +
                    jsString(value) +
                    ";"
                    "el.dispatchEvent(new Event('input', {bubbles: true}));"
                    "el.dispatchEvent(new Event('change', {bubbles: true}));"
                    "return 'ok';");
  ASSERT_EQ(r, "ok") << selector;
}

void PageTest::choose(const std::string& selector, const std::string& value) {
  // The option is looked up first because assigning an unknown value to a select just leaves
  // nothing selected, without an error.
  const json r = js(find(selector) + kVisible +
                    "if (!shown(el)) return 'hidden'; if (el.disabled) return 'disabled';"
                    "if (!Array.from(el.options).some((o) => o.value === " +
                    jsString(value) +
                    ")) return 'no option';"
                    "el.focus(); el.value = " +
                    jsString(value) +
                    ";"
                    "el.dispatchEvent(new Event('change', {bubbles: true}));"
                    "return 'ok';");
  ASSERT_EQ(r, "ok") << selector << " " << value;
}

void PageTest::press(const std::string& selector, unsigned keyval) {
  if (selector == "body") {
    js("if (document.activeElement) document.activeElement.blur(); return 0;");
  } else {
    // focus() does nothing on an element that cannot take it, so activeElement is compared before
    // the key is sent.
    const json r = js(find(selector) + kVisible +
                      "if (!shown(el)) return 'hidden'; el.focus();"
                      "return document.activeElement === el ? 'ok' : 'not focusable';");
    ASSERT_EQ(r, "ok") << selector;
  }
  host_->pressKey(keyval);
}

void PageTest::drag(const std::string& selector, double dy) {
  const json at = js(find(selector) + kVisible +
                     "if (!shown(el)) return 'hidden';"
                     "el.scrollIntoView({block: 'center'});"
                     "const r = el.getBoundingClientRect();"
                     "return [r.left + r.width / 2, r.top + r.height / 2];");
  ASSERT_TRUE(at.is_array()) << selector << ": " << at.dump();
  host_->drag(at[0].get<double>(), at[1].get<double>(), 0, dy);
}

void PageTest::open(const std::string& selector) {
  // Clicking the summary of an open element would close it, so an open one is left alone.
  if (js(find(selector) + "return el.open === true;") == true) return;
  click(selector + " > summary");
  ASSERT_EQ(js(find(selector) + "return el.open === true;"), true) << selector;
}

std::string PageTest::signature(const std::string& selector) {
  // Markup alone misses live form values and canvas pixels, so both are appended. querySelectorAll
  // leaves out el itself, hence the explicit [el, ...]. Empty canvases are skipped because
  // getImageData throws on a zero size. The pixel hash wraps at 32 bits: bytes 1, 2 give 1, then 1
  // * 31 + 2 = 33.
  const json s = js(find(selector) + kVisible +
                    "const parts = [el.outerHTML, 'shown=' + shown(el)];"
                    "for (const f of [el, ...el.querySelectorAll('input, select, textarea')]) {"
                    "  if (f.matches('input, select, textarea')) parts.push(f.id + '=' + f.value + ':' + f.disabled);"
                    "}"
                    "for (const c of [el, ...el.querySelectorAll('canvas')]) {"
                    "  if (c.tagName !== 'CANVAS' || !c.width || !c.height) continue;"
                    "  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                    "  let h = 0; for (let i = 0; i < d.length; i++) h = (h * 31 + d[i]) >>> 0;"
                    "  parts.push('canvas=' + h);"
                    "}"
                    "return parts.join('\\n');");
  return s.get<std::string>();
}

void PageTest::expectNoScriptErrors() {
  // ADD_FAILURE is not fatal, so one call reports all the collected errors.
  for (const std::string& e : host_->scriptErrors()) ADD_FAILURE() << "script error: " << e;
  for (const std::string& e : host_->pushErrors()) ADD_FAILURE() << "a push threw: " << e;
}

}  // namespace tamboril::uitest
