// The one session-id rule, as the router applies it to core identities and
// derives worker identities from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionId.h"

TEST(SessionIdRule, AcceptedAndRefusedTexts) {
  // Covers leading zeros, signs, blanks, trailing letters, values at and past 2147483647, and
  // control bytes. The last text is built with an explicit length so its NUL bytes are kept.
  const std::vector<std::pair<std::string, bool>> table = {
      {"0", true},           {"2", true},      {"41", true},       {"2147483646", true},
      {"1", false},          {"", false},      {"007", false},     {"-5", false},
      {"+5", false},         {" 5", false},    {"5 ", false},      {"12a", false},
      {"2147483647", false}, {"99999999999", false}, {std::string("\0\1\2\3\4", 5), false},
  };
  for (const auto& [text, expected] : table) {
    const auto id = SessionId::parse(text);
    EXPECT_EQ(expected, id.has_value()) << "id \"" << text << "\"";
    if (id) {
      // An accepted text must come back unchanged from text().
      EXPECT_EQ(text, id->text());
    }
  }
}

TEST(SessionIdRule, WorkerIdentityIsIdPlusOne) {
  // "9" to "10" shows the carry lengthening the text, and 2147483646 gives 2147483647, the largest
  // value an int holds.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"41", "42"}, {"0", "1"}, {"9", "10"}, {"2147483646", "2147483647"},
  };
  for (const auto& [id, identity] : table) {
    EXPECT_EQ(identity, SessionId::parse(id)->workerIdentity()) << "id " << id;
  }
}
