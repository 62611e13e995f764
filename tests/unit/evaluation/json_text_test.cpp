#include "evaluation/json_text.hpp"

#include <gtest/gtest.h>

namespace evaluation {
namespace {

// Each case: the text, and what it reads as (the same text when nothing is replaced).
TEST(JsonText, ReadsStringsAsThePlatformsDecoderDoes) {
  struct Case {
    std::string text;
    std::string readAs;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"({"a":"\ud800"})", R"({"a":"\ufffd"})"},
      {R"({"a":"\uDC00x"})", R"({"a":"\ufffdx"})"},
      {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},           // a valid pair stays
      {R"({"a":"\ud800\ud83d\ude00"})", R"({"a":"\ufffd\ud83d\ude00"})"},  // lone half, then a pair
      {R"({"a":"\udc00\ud800"})", R"({"a":"\ufffd\ufffd"})"},             // halves in the wrong order
      {R"({"a":"\ud800\u0041"})", R"({"a":"\ufffd\u0041"})"},
      {R"({"\ud800":"x"})", R"({"\ufffd":"x"})"},                          // keys too
      {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"},                        // an escaped backslash, no escape
      {R"({"a":"\\\ud800"})", R"({"a":"\\\ufffd"})"},
      {R"({"a":"\"\ud800"})", R"({"a":"\"\ufffd"})"},                      // an escaped quote ends no string
      {"{\"a\":\"caf\xC3\xA9\"}", "{\"a\":\"caf\xC3\xA9\"}"},
      {"{\"a\":\"\xFFx\"}", "{\"a\":\"" + fffd + "x\"}"},
      {"{\"a\":\"\xE2\x82\"}", "{\"a\":\"" + fffd + fffd + "\"}"},   // a cut sequence: one per byte
      {"{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"" + fffd + fffd + fffd + "\"}"},  // an encoded surrogate
      {"{\"a\":\"\xC0\xAF\"}", "{\"a\":\"" + fffd + fffd + "\"}"},   // an overlong form
      {"{\"a\xFF\":1}", "{\"a" + fffd + "\":1}"},
      {"{\"a\":1}\xFF", "{\"a\":1}\xFF"},  // outside strings the parser judges
  };
  for (const auto& c : cases) {
    const auto rewritten = withReplacementCharacters(c.text);
    EXPECT_EQ(rewritten.value_or(c.text), c.readAs) << c.text;
    EXPECT_EQ(rewritten.has_value(), c.readAs != c.text) << c.text;
  }
}

}  // namespace
}  // namespace evaluation
