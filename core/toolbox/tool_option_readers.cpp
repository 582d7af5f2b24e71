/*
 * Reads tool options from JSON and formats or rounds numbers. Both readers send the fallback
 * through the same check as a given value, so a default outside the range or word list is an error
 * too. number_text supplies the bounds shown in the range message.
 */
#include "core/toolbox/tool_option_readers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tovi {

Result<double> read_number_option(const Json& options, const char* key, double fallback, double min, double max) {
  const Json& given = json_member(options, key);
  double value = fallback;
  if (given.is_number()) {
    value = given.get<double>();
  } else if (given.is_string()) {
    const std::string text = given.get<std::string>();
    if (text.empty()) return UserError("cannot parse float from empty string");
    // A leading "+" is a sign like any other; from_chars takes only "-".
    const bool plus = text.front() == '+' && text.size() > 1 && text[1] != '-' && text[1] != '+';
    // "+5" is parsed from the 5. "+-5" keeps its plus, which from_chars then rejects.
    const char* first = text.data() + (plus ? 1 : 0);
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars stops at the first character it cannot use: "12px" ends at the p, and plain words
    // end where they began.
    if (end != last) return UserError("invalid float literal");
    // On this error `value` still holds the fallback, which would pass as valid. Infinity makes
    // the range check below refuse it.
    if (ec == std::errc::result_out_of_range)
      value = std::numeric_limits<double>::infinity();
    else if (ec != std::errc())
      return UserError("invalid float literal");
  } else if (!given.is_null()) {
    return UserError("请输入数值");
  }
  // NaN compares false with both bounds, so isfinite has to catch it; from_chars does accept the
  // text "nan".
  if (!std::isfinite(value) || value < min || value > max)
    return UserError(std::string("参数 ") + key + " 必须在 " + number_text(min) + " 和 " + number_text(max) + " 之间");
  return value;
}

Result<std::string> read_text_option(const Json& options, const char* key, const char* fallback,
                                     std::initializer_list<const char*> allowed) {
  const Json& given = json_member(options, key);
  const std::string chosen = given.is_string() ? given.get<std::string>() : fallback;
  std::string words;
  for (const char* word : allowed) {
    if (chosen == word) return chosen;
    // The list is complete only once no word has matched, which is the one case that uses it.
    words += (words.empty() ? "" : "、") + std::string(word);
  }
  return UserError::wrap("不支持的选项",
                         UserError(std::string("选项 ") + key + " 的值 " + chosen + " 不在可选值 " + words + " 之中"));
}

int64_t round_length(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  // The literal rounds to 2^63, one past the largest int64_t, so equality must saturate as well;
  // casting such a value would be undefined.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

std::string number_text(double value) {
  // The shortest form that reads back as the same double fits well within 64 characters.
  char buf[64];
  // to_chars, unlike printf, never takes a decimal comma from the locale.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace tovi
