#include "enrollment/ca_list.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_pki.hpp"

namespace enrollment {
namespace {

std::string listWith(const std::string& certificateText) {
  return fmt::format(R"([{{"id":"7","x509_certificate":"{}"}}])", certificateText);
}

// The Base64 verdict shows in the error: text that decodes but is no certificate fails as
// malformed, text that does not decode fails as illegal Base64.
TEST(DecodeCAs, AcceptsOnlyStrictPaddedBase64) {
  struct Case {
    std::string text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"QUJD", "malformed certificate"},               // "ABC"
      {"QUI=", "malformed certificate"},               // "AB"
      {"QQ==", "malformed certificate"},               // "A"
      {"QUJD\\r\\nQUJD\\n", "malformed certificate"},  // line breaks (JSON-escaped) are skipped
      {"QUJD-junk", "illegal base64 data"},            // no stopping early at an unknown character
      {"QU JD", "illegal base64 data"},
      {"QUI", "illegal base64 data"},  // padding missing
      {"QUJDQQ", "illegal base64 data"},
      {"Q===", "illegal base64 data"},
      {"=QUJ", "illegal base64 data"},
      {"QU=I", "illegal base64 data"},      // data after padding in a group
      {"QUI=QUJD", "illegal base64 data"},  // data after a padded group
      {"QUJD_-Q=", "illegal base64 data"},  // URL alphabet
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = decodeCAs(listWith(text));
    ASSERT_FALSE(decoded) << text;
    EXPECT_NE(decoded.error().message.find(expected), std::string::npos) << text << ": " << decoded.error().message;
  }
}

TEST(DecodeCAs, DecodesACertificateWrappedOverLines) {
  auto root = testpki::makeRoot("platform root");
  std::string text = testpki::base64(testpki::der(root.cert.get()));
  for (size_t at = 64; at < text.size(); at += 66) text.insert(at, "\\n");  // JSON-escaped line break

  auto decoded = decodeCAs(listWith(text));
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->count("7"), 1u);
  EXPECT_EQ(X509_cmp(decoded->at("7").get(), root.cert.get()), 0);
}

}  // namespace
}  // namespace enrollment
