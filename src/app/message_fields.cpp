/*
 * Reads typed values out of a JSON message body without throwing on a missing or unexpected field.
 * The lookups go through find, and each reader then decides which JSON kinds it accepts. Text is
 * turned into numbers by leadingDecimalNumber, and doubles into integers by clampToInt. Integer
 * fields take a separate exact path when the JSON already holds an integer, and fall back to
 * number and clampToInt otherwise.
 */
#include "app/message_fields.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tamboril::app::fields {

using nlohmann::json;

namespace {

// A field that holds JSON null still gives a non-null pointer; only an absent key, or a body that
// is not an object, gives nullptr.
const json* find(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <typename Int>
Int clampToInt(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  // The bounds are tested before the cast because casting an out-of-range double is undefined. For
  // int32, 3e9 gives 2147483647 and -2.7 gives -2.
  if (value <= lo) return std::numeric_limits<Int>::min();
  // `hi` may round up past the maximum (2^63 - 1 becomes 2^63): compare with >=.
  if (value >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(std::trunc(value));
}

}  // namespace

std::optional<double> leadingDecimalNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  // Text such as "-" or "." ends here, which also guarantees that `number` below is not empty when
  // front() is called.
  if (digits == 0) return std::nullopt;
  bool exponent_negative = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is scanned with a separate index and taken only if it has digits, so "3em"
    // still reads as 3.
    size_t j = i + 1;
    const bool negative_sign = j < text.size() && text[j] == '-';
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
      exponent_negative = negative_sign;
    }
  }
  std::string_view number = text.substr(start, i - start);
  const bool negative = number.front() == '-';
  // from_chars accepts no leading "+", so the sign is removed here and a minus is applied at the
  // end.
  if (number.front() == '+' || number.front() == '-') number.remove_prefix(1);
  double value = 0.0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars leaves `value` unchanged when the result is out of range, so it is chosen here:
  // "1e999" gives infinity and "1e-999" gives 0.
  if (result.ec == std::errc::result_out_of_range) {
    value = exponent_negative ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (result.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool present(const json& body, std::string_view key) { return find(body, key) != nullptr; }

std::optional<double> number(const json& body, std::string_view key) {
  const json* field = find(body, key);
  if (!field) return 0.0;
  if (field->is_number()) return field->get<double>();
  if (field->is_boolean()) return field->get<bool>() ? 1.0 : 0.0;
  // "abc" and "0" both give 0 here; numeric() is what tells them apart.
  if (field->is_string()) return leadingDecimalNumber(field->get_ref<const std::string&>()).value_or(0.0);
  return std::nullopt;
}

bool numeric(const json& body, std::string_view key) {
  const json* field = find(body, key);
  if (!field) return false;
  if (field->is_number() || field->is_boolean()) return true;
  return field->is_string() && leadingDecimalNumber(field->get_ref<const std::string&>()).has_value();
}

std::int32_t toInt32(double value) { return clampToInt<std::int32_t>(value); }
std::int64_t toInt64(double value) { return clampToInt<std::int64_t>(value); }
std::uint32_t toUInt32(double value) { return clampToInt<std::uint32_t>(value); }

// A double beyond the float range becomes an infinity of the same sign, so 1e39 gives infinity.
// The test comes before the cast, and NaN stays NaN.
float toFloat(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

namespace {

// Integers keep their exact value when the JSON holds one (a double cannot
// hold every 64-bit integer).
template <typename Int>
std::optional<Int> integerField(const json& body, std::string_view key) {
  const json* field = find(body, key);
  // Going through a double would turn 9007199254740993 into 9007199254740992.
  if (field && field->is_number_integer()) {
    if (field->is_number_unsigned()) {
      const auto v = field->get<std::uint64_t>();
      return v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) ? std::numeric_limits<Int>::max()
                                                                             : static_cast<Int>(v);
    }
    const auto v = field->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    // The v > 0 test must come first: a negative v cast to unsigned would look huge and wrongly
    // give the maximum.
    if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(v);
  }
  // Fractions, booleans, strings and missing fields come this way: 2.9 gives 2 and "12 dB" gives
  // 12.
  const auto value = number(body, key);
  if (!value) return std::nullopt;
  return clampToInt<Int>(*value);
}

}  // namespace

std::optional<std::int32_t> int32(const json& body, std::string_view key) {
  return integerField<std::int32_t>(body, key);
}
std::optional<std::int64_t> int64(const json& body, std::string_view key) {
  return integerField<std::int64_t>(body, key);
}
std::optional<std::uint32_t> uint32(const json& body, std::string_view key) {
  return integerField<std::uint32_t>(body, key);
}

// Unlike number(), this does not read strings: "true" and "1" are both of the wrong kind.
std::optional<bool> boolean(const json& body, std::string_view key) {
  const json* field = find(body, key);
  if (!field) return false;
  if (field->is_boolean()) return field->get<bool>();
  if (field->is_number()) return field->get<double>() != 0.0;
  return std::nullopt;
}

// The pointer refers into `body`, so it must not outlive the body or a change to that field. The
// same holds for array and jsonNumber.
const std::string* string(const json& body, std::string_view key) {
  const json* field = find(body, key);
  return field && field->is_string() ? &field->get_ref<const std::string&>() : nullptr;
}

const json* array(const json& body, std::string_view key) {
  const json* field = find(body, key);
  return field && field->is_array() ? field : nullptr;
}

const json* jsonNumber(const json& body, std::string_view key) {
  const json* field = find(body, key);
  return field && field->is_number() ? field : nullptr;
}

}  // namespace tamboril::app::fields
