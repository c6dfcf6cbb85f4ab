// The coreclient program's command-line grammar, apart from the program so
// that it can be tested in-process: options in the forms the ffmpeg tool's
// users know, numbers with their units, and the usage errors the program
// answers with exit status 2.
#ifndef TOOLS_CORECLIENT_COMMAND_LINE_H
#define TOOLS_CORECLIENT_COMMAND_LINE_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace coreclient {

// A command line that does not fit its command. The program prints the
// reason and a pointer to --help on standard error and exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One option a command accepts.
struct OptionSpec {
  const char* name;  // long name, without the leading "--"
  char shortName;    // one letter used as "-x", or 0
  bool takesValue;   // false: a flag
  bool repeatable;   // may be given more than once (each value is kept)
  // Other spellings, each a whole word as given ("-c:v", "-vcodec"): the
  // forms the ffmpeg tool's users type. They mean the option itself.
  std::vector<std::string> aliases = {};
};

// Bits per second: a positive whole number, or a positive decimal number
// followed by k/K (thousands) or M/m (millions) as in "500k", "2M", "1.5M".
// nullopt for anything else, for zero or less, and above 2147483647 (the
// wire's field is 32 bits).
std::optional<int> parseBitRate(std::string_view text);

// The lowest bit rate an output may ask for: x264 counts in whole kilobits
// per second and refuses less than one.
constexpr int kMinBitRate = 1000;

// A positive whole number in plain decimal digits, at most `max`; nullopt
// otherwise (signs, spaces, zero and units are refused).
std::optional<int64_t> parsePositive(std::string_view text, int64_t max);

// Codec names on the command line are case-insensitive; the wire carries
// them upper-case. The ffmpeg tool's encoder names stand for their codec:
// libx264 is H264, libvpx VP8, mpeg1video MPEG1.
std::string canonicalCodecName(std::string_view name);

// The options of one command as given, in order.
class ParsedOptions {
 public:
  // Parses argv[first, argc) against `accepted`. Accepted forms: "--name value",
  // "--name=value", "-x value", "-alias value" and, for flags, "--name", "-x"
  // and "-alias"; a value
  // may start with "-" (as "-" itself does). "-h" and "--help" are always
  // accepted and only set help(). Throws UsageError for an unknown option, a
  // bare argument, a missing value, a value given to a flag, and an option
  // that is not repeatable given twice.
  ParsedOptions(const std::vector<OptionSpec>& accepted, int argc, char** argv, int first);

  bool help() const { return help_; }
  bool has(std::string_view name) const;
  // The value of `name`, or `fallback` when it was not given.
  std::string text(std::string_view name, const std::string& fallback = std::string()) const;
  // Every value of a repeatable option, in order.
  std::vector<std::string> all(std::string_view name) const;
  // Throws UsageError "--<name> is required" when missing or empty.
  std::string required(std::string_view name) const;
  // parsePositive of the value; UsageError naming the option and the value
  // when it does not parse; `fallback` when it was not given.
  int64_t positive(std::string_view name, int64_t fallback, int64_t max) const;
  // parseBitRate of the value, at least kMinBitRate, with a UsageError
  // that states both limits.
  int bitRate(std::string_view name, int fallback) const;
  // A positive decimal number, with a UsageError as for positive().
  double positiveReal(std::string_view name, double fallback) const;

 private:
  // Constant after construction.
  std::vector<std::pair<std::string, std::string>> given_;  // (long name, value), in order
  bool help_ = false;
};

}  // namespace coreclient

#endif
