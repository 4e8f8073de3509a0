#pragma once
// How the controller reads the fields of a page message. One set of rules
// for every message:
// - numeric fields: a number gives its value, a boolean 1 or 0, a string its
//   leading decimal number (0 when it has none), a missing field 0; null,
//   arrays and objects are of the wrong kind. Integers are truncated toward
//   zero after the value is clamped to the integer's range.
// - boolean fields: true for true and for a non-zero number, false for
//   false, 0 and a missing field; anything else is of the wrong kind.
// - kind-checked fields (string, number, array): the field itself when it
//   is present and of that kind, else nothing.
// A field of the wrong kind leaves its message without effect.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamboril::app::fields {

bool present(const nlohmann::json& body, std::string_view key);

// nullopt: the field is of the wrong kind.
std::optional<double> number(const nlohmann::json& body, std::string_view key);
std::optional<std::int32_t> int32(const nlohmann::json& body, std::string_view key);
std::optional<std::int64_t> int64(const nlohmann::json& body, std::string_view key);
std::optional<std::uint32_t> uint32(const nlohmann::json& body, std::string_view key);
std::optional<bool> boolean(const nlohmann::json& body, std::string_view key);

// True when the field is present and reads as a number by the rules above
// from a number, a boolean or a string that starts with a decimal number.
bool numeric(const nlohmann::json& body, std::string_view key);

// Kind-checked fields; nullptr when missing or of another kind.
const std::string* string(const nlohmann::json& body, std::string_view key);
const nlohmann::json* array(const nlohmann::json& body, std::string_view key);
const nlohmann::json* jsonNumber(const nlohmann::json& body, std::string_view key);

// The leading decimal number of a text (leading white space skipped, an
// optional sign, digits with an optional fraction and exponent); nullopt
// when the text does not start with one. Overflow gives an infinity.
std::optional<double> leadingDecimalNumber(std::string_view text);

// Clamps to the range of the integer type first, so that any double (an
// infinity included; NaN gives 0) converts without undefined behaviour, then
// truncates toward zero.
std::int32_t toInt32(double value);
std::int64_t toInt64(double value);
std::uint32_t toUInt32(double value);
// Kept inside the float range (a larger double has no float value).
float toFloat(double value);

}  // namespace tamboril::app::fields
