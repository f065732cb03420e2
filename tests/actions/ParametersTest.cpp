// Reading request parameters: the boolean-like reading, integers and texts, and the wrong types
// that handlers answer 400 for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "actions/Parameters.h"

namespace {

using kx::Field;
using nlohmann::json;

struct FlagCase {
  const char* value;  // JSON text of the member
  Field field;
  bool expected;
};

TEST(ParametersTest, FlagsReadAsThePlatformReadsABoolean) {
  const FlagCase cases[] = {
      {"true", Field::Present, true},
      {"false", Field::Present, false},
      {"1", Field::Present, true},
      {"0", Field::Present, false},
      {"-3", Field::Present, true},
      {"0.5", Field::Present, true},
      {"0.0", Field::Present, false},
      {"\"YES\"", Field::Present, true},
      {"\"yes\"", Field::Present, true},
      {"\"true\"", Field::Present, true},
      {"\"T\"", Field::Present, true},
      {"\"no\"", Field::Present, false},
      {"\"false\"", Field::Present, false},
      {"\"\"", Field::Present, false},
      {"\"  \\t 007\"", Field::Present, true},
      {"\"-0001\"", Field::Present, true},
      {"\"+0y\"", Field::Present, true},
      {"\"000\"", Field::Present, false},
      {"\"0x1\"", Field::Present, false},
      {"\" -\"", Field::Present, false},
      {"\"9\"", Field::Present, true},
      {"\"on\"", Field::Present, false},
      {"[true]", Field::WrongType, false},
      {"{\"a\":1}", Field::WrongType, false},
      {"null", Field::WrongType, false},
  };
  for (const auto& c : cases) {
    const json params = json::parse(std::string("{\"flag\":") + c.value + "}");
    bool value = !c.expected;
    EXPECT_EQ(kx::ReadFlag(params, "flag", value), c.field) << c.value;
    EXPECT_EQ(value, c.expected) << c.value;
  }
  bool value = true;
  EXPECT_EQ(kx::ReadFlag(json::object(), "flag", value), Field::Absent);
  EXPECT_FALSE(value);
  EXPECT_EQ(kx::ReadFlag(json(nullptr), "flag", value), Field::Absent);
}

struct IntegerCase {
  const char* value;
  Field field;
  std::int64_t expected;
};

TEST(ParametersTest, IntegersFromNumbersAndNumericTexts) {
  const IntegerCase cases[] = {
      {"2048", Field::Present, 2048},
      {"-1", Field::Present, -1},
      {"1024.0", Field::Present, 1024},
      {"\"1024\"", Field::Present, 1024},
      {"\" +512 \"", Field::Present, 512},
      {"\"-7\"", Field::Present, -7},
      {"9223372036854775807", Field::Present, INT64_MAX},
      {"9223372036854775808", Field::WrongType, 0},
      {"1e400", Field::WrongType, 0},
      {"1.5", Field::WrongType, 0},
      {"\"1.5\"", Field::WrongType, 0},
      {"\"2048bits\"", Field::WrongType, 0},
      {"\"\"", Field::WrongType, 0},
      {"\"99999999999999999999\"", Field::WrongType, 0},
      {"true", Field::WrongType, 0},
      {"[2048]", Field::WrongType, 0},
      {"null", Field::WrongType, 0},
  };
  for (const auto& c : cases) {
    json params;
    try {
      params = json::parse(std::string("{\"n\":") + c.value + "}");
    } catch (const json::exception&) {
      continue;  // 1e400 does not parse here; the intake refuses it before any handler
    }
    std::int64_t value = 0;
    EXPECT_EQ(kx::ReadInteger(params, "n", value), c.field) << c.value;
    if (c.field == Field::Present) {
      EXPECT_EQ(value, c.expected) << c.value;
    }
  }
  std::int64_t value = 5;
  EXPECT_EQ(kx::ReadInteger(json::object(), "n", value), Field::Absent);
  EXPECT_EQ(value, 5);
}

TEST(ParametersTest, TextsTellAbsentFromWrongType) {
  const json params = json::parse(R"({"name":"王小明","count":3,"none":null})");
  std::string out = "before";
  EXPECT_EQ(kx::ReadText(params, "name", out), Field::Present);
  EXPECT_EQ(out, "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E");
  out = "before";
  EXPECT_EQ(kx::ReadText(params, "count", out), Field::WrongType);
  EXPECT_EQ(kx::ReadText(params, "none", out), Field::WrongType);
  EXPECT_EQ(kx::ReadText(params, "missing", out), Field::Absent);
  EXPECT_EQ(kx::ReadText(json::array({"name"}), "name", out), Field::Absent);
  EXPECT_EQ(out, "before");
  EXPECT_TRUE(kx::HasMember(params, "none"));
  EXPECT_FALSE(kx::HasMember(params, "missing"));
}

TEST(ParametersTest, CaseInsensitiveCompare) {
  EXPECT_TRUE(kx::EqualsIgnoringCase("SESSION", "session"));
  EXPECT_TRUE(kx::EqualsIgnoringCase("eToken", "ETOKEN"));
  EXPECT_FALSE(kx::EqualsIgnoringCase("session ", "session"));
  EXPECT_FALSE(kx::EqualsIgnoringCase("sessiom", "session"));
}

TEST(ParametersTest, SecretTextIsWipedWhenReplacedOrDropped) {
  kx::Secret secret;
  const json params = json::parse(R"({"pin":"a-rather-long-pin-that-needs-the-heap-0123456789"})");
  ASSERT_EQ(kx::ReadSecret(params, "pin", secret), Field::Present);
  const char* buffer = secret.text().data();
  const std::size_t length = secret.text().size();
  secret.assign("1234");  // fits the old buffer: the longer PIN must not remain behind it
  EXPECT_EQ(secret.text(), "1234");
  if (secret.text().data() == buffer) {
    for (std::size_t i = 4; i < length; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  }
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0", 4), 0);
}

}  // namespace
