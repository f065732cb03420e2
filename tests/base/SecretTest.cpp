// The secret type: nothing of a PIN stays behind in memory that it has given up, whether the value
// was replaced, wiped or moved away.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/Secret.h"

namespace {

// A short value lives in the object's own buffer: moving it copies it out, and the buffer it
// leaves must not still hold it.
TEST(Secret, WhatAValueIsMovedFromHoldsNothingOfIt) {
  for (const bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "move assignment" : "move construction");
    kx::Secret from("4711");
    const char* buffer = from.text().data();
    kx::Secret to;
    if (assign) {
      to = std::move(from);
    } else {
      kx::Secret moved(std::move(from));
      to = std::move(moved);
    }
    EXPECT_EQ(to.text(), "4711");
    EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    ASSERT_EQ(from.text().data(), buffer) << "the inline buffer stays the object's";
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
  }
}

TEST(Secret, ReplacedWipedAndCopiedByName) {
  kx::Secret pin(std::string(40, 'x'));
  const char* buffer = pin.text().data();
  pin.assign("1234");  // fits the old buffer: the longer value must not remain behind it
  ASSERT_EQ(pin.text().data(), buffer);
  EXPECT_EQ(std::string(buffer + 4, 36), std::string(36, '\0'));

  const kx::Secret copy = pin.Copy();
  EXPECT_EQ(copy, pin);
  pin.wipe();
  EXPECT_TRUE(pin.empty());
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
  EXPECT_EQ(copy.text(), "1234");

  kx::Secret key(std::size_t{32});
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.view(), std::string(32, '\0'));
  key[0] = 0xAB;
  EXPECT_EQ(key.bytes()[0], 0xAB);
}

}  // namespace
