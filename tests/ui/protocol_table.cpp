/*
 * Reads the rows of a Markdown table and checks JSON message bodies against them. Loading splits
 * each row into seven cells and parses only the last one as JSON; the field and use cells stay
 * text until fieldRules() and steps() parse them, so errors in those surface at that call.
 * checkFields then takes the parsed rules and returns a list of mismatches instead of stopping at
 * the first.
 */
#include "protocol_table.h"

#include <cmath>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace tamboril::uitest {

using nlohmann::json;

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A cell is stored when its closing bar is met, so text after the last bar is dropped: "| a | b |"
// gives a and b. There is no escape for a bar inside a cell.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 1; i < line.size(); ++i) {  // skip the leading "|"
    if (line[i] == '|') {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur.push_back(line[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<ProtocolRow> readProtocolTable(const std::string& readme_path) {
  std::ifstream in(readme_path);
  if (!in) throw std::runtime_error("cannot read " + readme_path);
  std::vector<ProtocolRow> rows;
  std::string line;
  bool in_section = false;
  bool header_seen = false;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Another "## " heading ends the section, while "### " does not match the prefix and leaves it
    // open. The heading must match exactly, trailing spaces included.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Protocol table";
    if (!in_section || line.rfind("|", 0) != 0) continue;
    auto c = cells(line);
    // The flag is never reset, so only the first table line in the section is taken as a header.
    if (!header_seen) {
      header_seen = true;  // the header row
      continue;
    }
    if (!c.empty() && c[0].find("---") != std::string::npos) continue;
    if (c.size() != 7) throw std::runtime_error("README line " + std::to_string(number) + ": expected 7 cells");
    ProtocolRow row;
    row.line = number;
    row.kind = c[0];
    row.name = c[1];
    row.fields = c[2];
    row.where = c[3];
    row.selector = c[4];
    row.use = c[5];
    row.given = c[6].empty() ? json::object() : json::parse(c[6]);
    if (row.kind != "message" && row.kind != "state" && row.kind != "event")
      throw std::runtime_error("README line " + std::to_string(number) + ": unknown kind " + row.kind);
    if (row.selector.empty()) throw std::runtime_error("README line " + std::to_string(number) + ": no selector");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<FieldRule> ProtocolRow::fieldRules() const {
  std::vector<FieldRule> out;
  // Groups 1, 2, 3 and 5 are name, question mark, kind and value: gain?:number=0.5 gives an
  // optional number gain that must equal 0.5. A bare value runs to the next space, so a comma
  // straight after it would join it and break the JSON parse. Text that does not match is passed
  // over.
  static const std::regex field(R"re((\w+)(\?)?:(\w+)(=("[^"]*"|\[[^\]]*\]|\S+))?)re");
  for (auto it = std::sregex_iterator(fields.begin(), fields.end(), field); it != std::sregex_iterator(); ++it) {
    FieldRule rule;
    rule.name = (*it)[1];
    rule.optional = (*it)[2].matched;
    rule.kind = (*it)[3];
    if ((*it)[5].matched) rule.value = json::parse((*it)[5].str());
    out.push_back(rule);
  }
  return out;
}

std::vector<UseStep> ProtocolRow::steps() const {
  std::vector<UseStep> out;
  if (automatic()) return out;
  size_t start = 0;
  while (start <= use.size()) {
    // Only a semicolon with a space on both sides separates steps, so one inside an argument can
    // stay. "set {#gain} 0.5" becomes verb set, selector #gain, argument 0.5.
    size_t end = use.find(" ; ", start);
    std::string part = trim(use.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!part.empty()) {
      UseStep step;
      const auto space = part.find(' ');
      step.verb = part.substr(0, space);
      std::string rest = space == std::string::npos ? "" : trim(part.substr(space + 1));
      // The argument of push may itself start with a brace as a JSON object, so it is not read as
      // a selector.
      if (!rest.empty() && rest[0] == '{' && step.verb != "push") {
        const auto close = rest.find('}');
        if (close == std::string::npos)
          throw std::runtime_error("README line " + std::to_string(line) + ": unclosed {");
        step.selector = rest.substr(1, close - 1);
        rest = trim(rest.substr(close + 1));
      }
      // A quoted argument is decoded as a JSON string, which lets it hold escapes and outer
      // spaces.
      if (!rest.empty() && rest.front() == '"') rest = json::parse(rest).get<std::string>();
      step.argument = rest;
      out.push_back(step);
    }
    if (end == std::string::npos) break;
    start = end + 3;
  }
  return out;
}

bool isKind(const json& value, const std::string& kind) {
  if (kind == "number") return value.is_number();
  if (kind == "string") return value.is_string();
  if (kind == "boolean") return value.is_boolean();
  if (kind == "array") return value.is_array();
  if (kind == "object") return value.is_object();
  // An unknown kind matches nothing, so a misspelt one shows up as a problem with the field.
  return false;
}

namespace {

bool sameValue(const json& a, const json& b) {
  // The tolerance lets 0.1 + 0.2 equal 0.3. It also reaches numbers inside arrays, but objects are
  // compared exactly.
  if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) < 1e-9;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

std::vector<std::string> checkFields(const json& body, const std::vector<FieldRule>& rules) {
  std::vector<std::string> problems;
  if (!body.is_object()) return {"the body is not an object"};
  for (const FieldRule& rule : rules) {
    auto it = body.find(rule.name);
    if (it == body.end()) {
      if (!rule.optional) problems.push_back("missing field " + rule.name);
      continue;
    }
    if (!isKind(*it, rule.kind))
      problems.push_back(rule.name + " is not a " + rule.kind + ": " + it->dump());
    else if (rule.value && !sameValue(*it, *rule.value))
      problems.push_back(rule.name + " is " + it->dump() + ", expected " + rule.value->dump());
  }
  // The second pass catches fields that no rule names; "type" alone needs no rule.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "type") continue;
    bool known = false;
    for (const FieldRule& rule : rules) known |= rule.name == it.key();
    if (!known) problems.push_back("unexpected field " + it.key());
  }
  return problems;
}

}  // namespace tamboril::uitest
