// The printed form of name texts: what a request's common name is searched as, and how printed
// names become UTF-8 answers.
#include <gtest/gtest.h>

#include "actions/CertificateSupport.h"

namespace kx {
namespace {

TEST(CertificateText, RequestTextsTakeThePrintedNameForm) {
  const struct {
    const char* utf8;
    const char* printed;
  } cases[] = {
      {"Wang Xiao", "Wang Xiao"},
      {"\\U738B", "\\U738B"},  // already escaped: unchanged
      {"王小明", "\\U738B\\U5C0F\\U660E"},
      {"Zoë", "Zo\xEB"},                      // U+00EB as one byte
      {"a\xF0\x9F\x98\x80", "a\\W0001F600"},  // above U+FFFF
      {"bad\xFF\xC3", "bad\xFF\xC3"},         // not UTF-8: kept as it is
      {"\xE0\x80\x80", "\xE0\x80\x80"},       // overlong form: not decoded
  };
  for (const auto& c : cases) EXPECT_EQ(ToPrintedNameForm(c.utf8), c.printed) << c.utf8;
}

TEST(CertificateText, PrintedNamesBecomeUtf8) {
  EXPECT_EQ(PrintedNameToUtf8("CN=Zo\xEB; O=\\U738B"), "CN=Zoë; O=\\U738B");
  EXPECT_EQ(NameValueToUtf8("王小明"), "王小明");
  EXPECT_EQ(NameValueToUtf8("Fa\xFF"), "Faÿ");
  EXPECT_EQ(SubjectSearchText("Zoë 王"), "Zoë \\U738B");
  EXPECT_EQ(CharacterCount("王小明ab"), 5u);
}

}  // namespace
}  // namespace kx
