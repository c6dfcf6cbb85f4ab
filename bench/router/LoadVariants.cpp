/*
 * Turns each variant's command-line text into a LoadVariant, checks the whole list, and rotates
 * the run order of the sides from round to round. parseLoadVariant reports every rejection through
 * one lambda that adds the text and the expected form to the message. checkLoadVariants is
 * separate because duplicate labels and the reserved "ffmpeg" label can only be seen across the
 * whole list.
 */
#include "LoadVariants.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace bench {

LoadVariant parseLoadVariant(const std::string& text) {
  // refuse always throws, so each line after a check runs only when the check passed.
  const auto refuse = [&](const std::string& why) {
    throw std::invalid_argument("--variant " + text + ": " + why +
                                " (LABEL=PROGRAM[,ROUTER_OPTION...])");
  };
  const size_t equals = text.find('=');
  if (equals == std::string::npos) refuse("no '=' after the label");
  LoadVariant variant;
  variant.label = text.substr(0, equals);
  if (variant.label.empty()) refuse("the label is empty");
  // Passing unsigned char keeps std::isspace defined for bytes above 127.
  if (std::any_of(variant.label.begin(), variant.label.end(),
                  [](unsigned char c) { return std::isspace(c) != 0; })) {
    refuse("the label holds white space");
  }
  // Every item after the '=' counts, the last one too: "a=prog," is a
  // mistake, not "a=prog".
  std::vector<std::string> items;
  // E.g. "a=prog,--x,,y" yields "prog", "--x", "", "y", and option 2 is refused as empty.
  size_t begin = equals + 1;
  for (;;) {
    const size_t comma = text.find(',', begin);
    items.push_back(
        text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  if (items.front().empty()) refuse("the program is empty");
  for (size_t i = 1; i < items.size(); ++i) {
    if (items[i].empty()) refuse("router option " + std::to_string(i) + " is empty");
  }
  variant.program = items.front();
  variant.routerOptions.assign(items.begin() + 1, items.end());
  return variant;
}

void checkLoadVariants(const std::vector<LoadVariant>& variants) {
  if (variants.empty()) throw std::invalid_argument("no variant to measure");
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].label == "ffmpeg") {
      throw std::invalid_argument("the label ffmpeg is the reference's; give the variant another");
    }
    // Compares each label only with the earlier ones, so each pair is checked once.
    for (size_t j = 0; j < i; ++j) {
      if (variants[j].label == variants[i].label) {
        throw std::invalid_argument("two variants are labelled " + variants[i].label);
      }
    }
  }
}

std::vector<size_t> roundOrder(size_t sides, size_t round) {
  std::vector<size_t> order;
  if (sides == 0) return order;
  // E.g. 3 sides in round 4: first is 1, so the order is 1, 2, 0.
  const size_t first = round % sides;
  for (size_t i = 0; i < sides; ++i) order.push_back((first + i) % sides);
  return order;
}

}  // namespace bench
