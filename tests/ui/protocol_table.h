#pragma once
// The protocol table of ui/README.md: every message, state key and event of
// the page with its control or display. Read by the page tests.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tamboril::uitest {

// One body field of a message: `name:kind`, `name?:kind`, `name:kind=value`.
struct FieldRule {
  std::string name;
  std::string kind;  // number, string, boolean, array, object
  bool optional = false;
  std::optional<nlohmann::json> value;
};

// One step of the "Use" column: verb, optional {selector}, argument.
struct UseStep {
  std::string verb;
  std::string selector;  // empty: the row's selector
  std::string argument;
};

struct ProtocolRow {
  int line = 0;
  std::string kind;  // message, state, event
  std::string name;
  std::string fields;
  std::string where;
  std::string selector;
  std::string use;
  nlohmann::json given;  // object, empty when none

  std::vector<FieldRule> fieldRules() const;  // messages
  std::vector<UseStep> steps() const;         // messages; empty for "auto"
  bool automatic() const { return use == "auto"; }
};

// The rows of the table under "## Protocol table". Throws on a malformed row.
std::vector<ProtocolRow> readProtocolTable(const std::string& readme_path);

// Whether `value` is of `kind` (number, string, boolean, array, object).
bool isKind(const nlohmann::json& value, const std::string& kind);

// What a message's body breaks of its field rules; empty when it conforms.
std::vector<std::string> checkFields(const nlohmann::json& body, const std::vector<FieldRule>& rules);

}  // namespace tamboril::uitest
