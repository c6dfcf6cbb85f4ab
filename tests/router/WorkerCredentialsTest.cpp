/*
 * Checks that WorkerCredentials issues each session id its own 64-hex-digit secret, and that
 * accepts matches only the exact secret last issued for that id, until forget drops it.
 */
#include "WorkerCredentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

TEST(WorkerCredentials, EachWorkerGetsItsOwnFreshSecret) {
  WorkerCredentials credentials;
  const std::string first = credentials.issue("41");
  const std::string other = credentials.issue("42");
  // A secret is 64 characters long, and every one of them must pass isxdigit.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(),
                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
  EXPECT_NE(first, other);
  EXPECT_TRUE(credentials.accepts("41", first));
  EXPECT_TRUE(credentials.accepts("42", other));
}

TEST(WorkerCredentials, AcceptsOnlyTheSecretOfThatSessionWhileItIsIssued) {
  WorkerCredentials credentials;
  const std::string secret = credentials.issue("41");
  const std::string neighbour = credentials.issue("42");
  EXPECT_FALSE(credentials.accepts("42", secret)) << "another session's secret";
  EXPECT_FALSE(credentials.accepts("43", secret)) << "a session without a worker";
  EXPECT_FALSE(credentials.accepts("41", ""));
  // A prefix one character short fails here, and the secret with one extra character fails next,
  // so a match needs the full string, not just a shared prefix.
  EXPECT_FALSE(credentials.accepts("41", secret.substr(0, 63)));
  EXPECT_FALSE(credentials.accepts("41", secret + "0"));
  std::string flipped = secret;
  // This changes only the last character, to '1' if it was '0' and to '0' otherwise, so the string
  // differs from the secret in exactly one place.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  EXPECT_FALSE(credentials.accepts("41", flipped));

  // A new worker for the session replaces the secret; an ended one drops it.
  const std::string renewed = credentials.issue("41");
  EXPECT_FALSE(credentials.accepts("41", secret));
  EXPECT_TRUE(credentials.accepts("41", renewed));
  credentials.forget("41");
  EXPECT_FALSE(credentials.accepts("41", renewed));
  EXPECT_TRUE(credentials.accepts("42", neighbour));
}
