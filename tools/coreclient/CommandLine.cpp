/*
 * Parses a command's arguments against a table of OptionSpec entries and turns option values into
 * checked numbers and codec names. The ParsedOptions constructor classifies each word as help, a
 * whole-word alias, a long option with or without "=value", or a one-letter short option, resolves
 * it through the find helpers and stores (long name, value) pairs in order, with an empty value
 * for a flag. The accessors read those pairs: has and all look at every pair, text takes the last
 * match, and positive, bitRate and positiveReal check the stored text and throw a UsageError that
 * names the option and the value. parseBitRate and parsePositive also serve callers on their own.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

namespace coreclient {

namespace {

// Empty text is not digits, so every number check built on this refuses an empty value; only ASCII
// 0 to 9 count, not signs, spaces or a decimal point.
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the first spec whose long name equals `name` exactly, case included; nullptr when none
// does.
const OptionSpec* findLong(const std::vector<OptionSpec>& options, std::string_view name) {
  for (const OptionSpec& option : options) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// An alias matches only the whole word, so "-c:v=x" does not match "-c:v"; when two options list
// the same word, the first in the table wins.
const OptionSpec* findAlias(const std::vector<OptionSpec>& options, const std::string& word) {
  for (const OptionSpec& option : options) {
    for (const std::string& alias : option.aliases) {
      if (alias == word) return &option;
    }
  }
  return nullptr;
}

// Specs with shortName 0 have no short form and are skipped.
const OptionSpec* findShort(const std::vector<OptionSpec>& options, char letter) {
  for (const OptionSpec& option : options) {
    if (option.shortName != 0 && option.shortName == letter) return &option;
  }
  return nullptr;
}

}  // namespace

// A trailing unit letter sets the scale and is cut off; without one the text must be a plain
// positive integer no greater than INT_MAX.
std::optional<int> parseBitRate(std::string_view text) {
  double scale = 1;
  if (!text.empty()) {
    const char unit = text.back();
    if (unit == 'k' || unit == 'K') scale = 1e3;
    if (unit == 'M' || unit == 'm') scale = 1e6;
    if (scale != 1) text.remove_suffix(1);
  }
  // With no unit, decimals such as "1.5" are refused, because parsePositive takes digits only.
  if (scale == 1) {
    const std::optional<int64_t> plain = parsePositive(text, INT_MAX);
    if (!plain) return std::nullopt;
    return static_cast<int>(*plain);
  }
  // Digits with at most one decimal point, as in "1.5".
  const size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Both parts need at least one digit, so "1.k", ".5k" and a bare "k" are refused, and "1.5.2M"
  // fails because its fraction holds a dot; the caps of 9 whole and 6 fractional digits bound the
  // text before conversion.
  if (!allDigits(whole) || (point != std::string_view::npos && !allDigits(fraction)) ||
      whole.size() > 9 || fraction.size() > 6) {
    return std::nullopt;
  }
  // Example: "1.5M" leaves the text "1.5", so the value is 1.5 × 1e6 = 1500000.
  const double value = std::stod(std::string(text)) * scale;
  const double rounded = std::round(value);
  // Rounding settles small values: "0.0004k" is 0.4, rounds to 0 and is refused, while "0.0006k"
  // rounds to 1; a value above INT_MAX, such as "3000M", is refused.
  if (rounded < 1 || rounded > INT_MAX) return std::nullopt;
  return static_cast<int>(rounded);
}

std::optional<int64_t> parsePositive(std::string_view text, int64_t max) {
  // At most 18 digits keeps stoll from overflowing int64_t, whose largest value has 19 digits.
  // Leading zeros are allowed, so "007" reads as 7, while "0" and "000" fail the range check.
  if (!allDigits(text) || text.size() > 18) return std::nullopt;
  const int64_t value = std::stoll(std::string(text));
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

std::string canonicalCodecName(std::string_view name) {
  std::string upper(name);
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The mapping runs after upper-casing, so "LibX264" also becomes "H264"; any other name, such as
  // "vp9", comes back upper-cased as "VP9".
  if (upper == "LIBX264") return "H264";
  if (upper == "LIBVPX") return "VP8";
  if (upper == "MPEG1VIDEO") return "MPEG1";
  return upper;
}

ParsedOptions::ParsedOptions(const std::vector<OptionSpec>& accepted, int argc, char** argv,
                             int first) {
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    // Help is checked before the table and never recorded in given_, so it works for every command
    // whether or not its table lists it.
    if (word == "-h" || word == "--help") {
      help_ = true;
      continue;
    }
    const OptionSpec* option = nullptr;
    std::optional<std::string> inlineValue;
    // Aliases are tried first, so a listed word such as "-vcodec" is never taken apart as a short
    // or long form, even when it begins with "--".
    if ((option = findAlias(accepted, word)) != nullptr) {
      // Taken whole: "-b:v" has no inline value.
    } else if (word.rfind("--", 0) == 0 && word.size() > 2) {
      // Only the first '=' splits: "--x=a=b" gives the name "x" and the value "a=b", and "--=v"
      // gives an empty name, which no option has.
      const size_t equals = word.find('=');
      const size_t nameLength = equals == std::string::npos ? std::string::npos : equals - 2;
      option = findLong(accepted, std::string_view(word).substr(2, nameLength));
      if (equals != std::string::npos) inlineValue = word.substr(equals + 1);
    } else if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
      option = findShort(accepted, word[1]);
    } else {
      throw UsageError("unexpected argument \"" + word + "\"");
    }
    // The message shows the word only up to its first '=', as "--bogus" for "--bogus=3".
    if (option == nullptr) throw UsageError("unknown option " + word.substr(0, word.find('=')));
    const std::string name = option->name;
    // This is checked before the value is read, so a repeated non-repeatable option fails even
    // when its second value is missing.
    if (!option->repeatable && has(name)) throw UsageError("--" + name + " is given twice");
    std::string value;
    if (option->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < argc) {
        // The next word is taken as the value whatever it looks like, so "-i -" passes "-" and
        // "--name --help" passes "--help" as the value.
        value = argv[++i];
      } else {
        throw UsageError("--" + name + " needs a value");
      }
    } else if (inlineValue) {
      throw UsageError("--" + name + " takes no value");
    }
    // Flags are stored with an empty value, which required() treats as missing.
    given_.emplace_back(name, value);
  }
}

bool ParsedOptions::has(std::string_view name) const {
  return std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return g.first == name; });
}

std::string ParsedOptions::text(std::string_view name, const std::string& fallback) const {
  // The search runs from the end, so for a repeatable option the last value given wins.
  for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return fallback;
}

std::vector<std::string> ParsedOptions::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : given_) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string ParsedOptions::required(std::string_view name) const {
  const std::string value = text(name);
  // An explicit empty value, as in "--x=", fails the same way as an absent option.
  if (value.empty()) throw UsageError("--" + std::string(name) + " is required");
  return value;
}

int64_t ParsedOptions::positive(std::string_view name, int64_t fallback, int64_t max) const {
  // The fallback is returned unchecked: "--n 0" throws, while leaving --n out returns `fallback`
  // whatever it is.
  if (!has(name)) return fallback;
  const std::string value = text(name);
  const std::optional<int64_t> n = parsePositive(value, max);
  if (!n) {
    throw UsageError("--" + std::string(name) + " needs a whole number from 1 to " +
                     std::to_string(max) + ", not \"" + value + "\"");
  }
  return *n;
}

int ParsedOptions::bitRate(std::string_view name, int fallback) const {
  if (!has(name)) return fallback;
  const std::string value = text(name);
  const std::optional<int> n = parseBitRate(value);
  // A value can parse and still be below the floor: "999" and "0.5k" give 999 and 500 and are
  // refused here.
  if (!n || *n < kMinBitRate) {
    throw UsageError("--" + std::string(name) + " needs a bit rate from 1k to 2147483647 bits per " +
                     "second (for example 2000000, 500k or 2M), not \"" + value + "\"");
  }
  return *n;
}

double ParsedOptions::positiveReal(std::string_view name, double fallback) const {
  if (!has(name)) return fallback;
  const std::string value = text(name);
  size_t end = 0;
  double n = 0;
  try {
    // stod skips leading white space and accepts forms such as "1e3" and "inf"; its exceptions for
    // unreadable or out-of-range text become end = 0.
    n = std::stod(value, &end);
  } catch (const std::exception&) {
    end = 0;
  }
  // The whole text must be read, so "2x" fails; !(n > 0) also refuses NaN, and isfinite refuses
  // "inf".
  if (end == 0 || end != value.size() || !(n > 0) || !std::isfinite(n)) {
    throw UsageError("--" + std::string(name) + " needs a positive number, not \"" + value + "\"");
  }
  return n;
}

}  // namespace coreclient
