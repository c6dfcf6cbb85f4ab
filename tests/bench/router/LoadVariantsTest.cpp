// bench_load's --variant texts, the checks over all variants, and the order
// the sides of a round run in.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoadVariants.h"

namespace {

using bench::LoadVariant;

// Each case is one --variant text: the part before the first '=' is the label, the rest is split
// at commas into the program and then its router options, each comma-separated item becoming one
// argument.
TEST(LoadVariantTest, ParsesLabelProgramAndRouterOptions) {
  struct Case {
    std::string text;
    std::string label;
    std::string program;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"a=build/bin/transcoder", "a", "build/bin/transcoder", {}},
      {"after=/opt/x/transcoder,--worker-transport=zeromq",
       "after",
       "/opt/x/transcoder",
       {"--worker-transport=zeromq"}},
      // An option and its value as two items, each one argument.
      {"m=/p,--worker-memory-limit,512M,--no-sandbox",
       "m",
       "/p",
       {"--worker-memory-limit", "512M", "--no-sandbox"}},
      // The label ends at the first '='; the program may hold more.
      {"eq=/tmp/a=b/transcoder", "eq", "/tmp/a=b/transcoder", {}},
  };
  // All cases share one loop, so SCOPED_TRACE names the text whose expectation failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LoadVariant variant = bench::parseLoadVariant(c.text);
    EXPECT_EQ(variant.label, c.label);
    EXPECT_EQ(variant.program, c.program);
    EXPECT_EQ(variant.routerOptions, c.options);
  }
}

// A refused text must produce a message that gives its cause (the `why` fragment) and quotes the
// whole argument as "--variant <text>:".
TEST(LoadVariantTest, RefusesMalformedTextsSayingWhy) {
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"", "no '='"},
      {"build/bin/transcoder", "no '='"},
      {"=build/bin/transcoder", "label is empty"},
      {"my build=/p", "white space"},
      {"a=", "program is empty"},
      {"a=,--no-sandbox", "program is empty"},
      // A stray comma would otherwise pass an empty argument to the router.
      {"a=/p,", "router option 1 is empty"},
      {"a=/p,--no-sandbox,,--x", "router option 2 is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // try/catch rather than EXPECT_THROW, because the message is checked too; a text that parses
    // at all counts as a failure.
    try {
      bench::parseLoadVariant(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
      EXPECT_NE(what.find("--variant " + c.text + ":"), std::string::npos) << what;
    }
  }
}

// checkLoadVariants refuses an empty list, a label used twice ({a, b, a}) and the label ffmpeg,
// which the load table already gives to the reference side's column.
TEST(LoadVariantTest, LabelsMustBeDistinctAndNotTheReferences) {
  const LoadVariant a{"a", "/p", {}};
  const LoadVariant b{"b", "/p", {"--no-sandbox"}};
  EXPECT_NO_THROW(bench::checkLoadVariants({a}));
  EXPECT_NO_THROW(bench::checkLoadVariants({a, b}));
  EXPECT_THROW(bench::checkLoadVariants({}), std::invalid_argument);
  EXPECT_THROW(bench::checkLoadVariants({a, b, a}), std::invalid_argument);
  EXPECT_THROW(bench::checkLoadVariants({a, LoadVariant{"ffmpeg", "/p", {}}}),
               std::invalid_argument);
}

// Over any `sides` consecutive rounds starting at round 0, each round must be a permutation of
// 0..sides-1, and each side must lead exactly once and close exactly once.
TEST(RoundOrderTest, EverySideRunsFirstAndLastOncePerCycle) {
  // Round 0 keeps the given order; with two sides the rounds alternate.
  EXPECT_EQ(bench::roundOrder(2, 0), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(bench::roundOrder(2, 1), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(bench::roundOrder(2, 2), (std::vector<size_t>{0, 1}));
  // With no sides the order is empty whatever the round.
  EXPECT_TRUE(bench::roundOrder(0, 3).empty());
  for (size_t sides = 1; sides <= 5; ++sides) {
    SCOPED_TRACE(sides);
    std::multiset<size_t> firsts, lasts;
    for (size_t round = 0; round < sides; ++round) {
      std::vector<size_t> order = bench::roundOrder(sides, round);
      ASSERT_EQ(order.size(), sides);
      firsts.insert(order.front());
      lasts.insert(order.back());
      // Sorting and then comparing with 0..sides-1 shows that no side is missing or repeated in
      // this round.
      std::sort(order.begin(), order.end());
      for (size_t i = 0; i < sides; ++i) EXPECT_EQ(order[i], i);  // each side once
    }
    // The multisets count how often each side ran first and last; a count of exactly one for each
    // side means no side always runs first or always runs last.
    for (size_t side = 0; side < sides; ++side) {
      EXPECT_EQ(firsts.count(side), 1u);
      EXPECT_EQ(lasts.count(side), 1u);
    }
  }
}

}  // namespace
