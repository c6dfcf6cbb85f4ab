// The sides bench_load measures against ffmpeg: builds of the transcoder and
// the router options each runs with, as given on its command line, and the
// order the sides run in within a round.
#ifndef BENCH_ROUTER_LOAD_VARIANTS_H
#define BENCH_ROUTER_LOAD_VARIANTS_H

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// One of our sides: a router started from `program` with `routerOptions`
// before its endpoints, known in the output as `label`.
struct LoadVariant {
  std::string label;
  std::string program;
  std::vector<std::string> routerOptions;
};

// Parses "LABEL=PROGRAM[,ROUTER_OPTION...]". The label ends at the first
// '='; the program and each option end at a comma, so none of them can hold
// one (an option that takes a value is given as "--opt=value" or as two
// items, "--opt,value"). Throws std::invalid_argument, naming the text, when
// there is no '=', when the label, the program or an option is empty, or
// when the label holds white space (it heads a column of the table).
LoadVariant parseLoadVariant(const std::string& text);

// Throws std::invalid_argument when `variants` is empty, when two share a
// label, or when one is labelled "ffmpeg" (the reference's column).
void checkLoadVariants(const std::vector<LoadVariant>& variants);

// The order in which `sides` sides run in round `round` (counted from 0):
// 0, 1, ..., sides - 1 rotated left by round % sides, so that every side
// runs first, and last, once every `sides` rounds. Empty for no sides.
std::vector<size_t> roundOrder(size_t sides, size_t round);

}  // namespace bench

#endif
