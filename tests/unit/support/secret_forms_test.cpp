// The secrecy helper that every scan for a password uses: the forms it produces, that
// every escaping the daemon applies is among them, that a scan finds each of them and
// nothing else, and that the shell library's copy produces the same forms.

#include "support/secret_forms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "evaluation/escaping.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace support {
namespace {

using testing::Contains;
using testing::Field;

std::map<std::string, std::string> byName(const std::vector<SecretForm>& forms) {
  std::map<std::string, std::string> all;
  for (const auto& form : forms) all.emplace(form.name, form.text);
  return all;
}

// Every character class that one writer or another escapes: query delimiters, the JSON
// quote, HTML's <>&, the apostrophe, a blank, a two-byte and a four-byte character.
const std::string kMixed = "p&ss=w\"rd+\u00fc <x>'!\U0001F600";

TEST(SecretForms, EachWriterHasItsOwnForm) {
  EXPECT_EQ(byName(secretForms(kMixed)),
            (std::map<std::string, std::string>{
                {"raw", kMixed},
                {"query", "p%26ss%3Dw%22rd%2B%C3%BC+%3Cx%3E%27%21%F0%9F%98%80"},
                {"query-%20", "p%26ss%3Dw%22rd%2B%C3%BC%20%3Cx%3E%27%21%F0%9F%98%80"},
                {"query-lower", "p%26ss%3dw%22rd%2b%c3%bc+%3cx%3e%27%21%f0%9f%98%80"},
                {"query-lower-%20", "p%26ss%3dw%22rd%2b%c3%bc%20%3cx%3e%27%21%f0%9f%98%80"},
                {"json", "p\\u0026ss=w\\\"rd+\u00fc \\u003cx\\u003e'!\U0001F600"},
                {"json-plain", "p&ss=w\\\"rd+\u00fc <x>'!\U0001F600"},
                {"json-ascii", "p&ss=w\\\"rd+\\u00fc <x>'!\\ud83d\\ude00"},
                {"xml", "p&amp;ss=w&quot;rd+\u00fc &lt;x&gt;&apos;!\U0001F600"},
                {"xml-text", "p&amp;ss=w\"rd+\u00fc &lt;x&gt;'!\U0001F600"},
            }));
}

TEST(SecretForms, ASecretNoWriterChangesHasOneForm) {
  const auto forms = secretForms("Plain-text_1.0~");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].name, "raw");
}

// A scan misses the password exactly when the daemon writes it in a form the helper does
// not know; this holds the helper to every escaping the daemon does.
TEST(SecretForms, EveryEscapingOfTheDaemonIsAForm) {
  const std::string secrets[] = {kMixed, "tab\there\nnew\rline\x01", "line\u2028sep", "bad\xff\xc3utf8", "a b"};
  for (const auto& secret : secrets) {
    const auto forms = secretForms(secret);
    for (const auto& escaped : {evaluation::queryEscape(secret), evaluation::jsonEscape(secret),
                                evaluation::xmlEscapeChars(secret), evaluation::literalValue(secret)})
      EXPECT_THAT(forms, Contains(Field(&SecretForm::text, escaped))) << "secret '" << secret << "'";
  }
}

TEST(SecretForms, AScanFindsEveryFormInsideALineAndNothingElse) {
  for (const auto& form : secretForms(kMixed)) {
    const std::string line = "2026/12/17 05:40:00 [DEBUG] body: user=alice&password=" + form.text + "&x=1\n";
    const auto found = findSecret(line, kMixed);
    ASSERT_TRUE(found) << form.name;
    EXPECT_THAT(*found, testing::StartsWith(form.name + " form ")) << "the first form found names itself";
  }
  // Every form one byte short, and the placeholder: no finding.
  std::string log = "password=PH7q2x\n";
  for (const auto& form : secretForms(kMixed)) log += form.text.substr(0, form.text.size() - 1) + "\n";
  EXPECT_EQ(findSecret(log, kMixed), std::nullopt);
  EXPECT_THROW(findSecret(log, ""), std::invalid_argument);
}

RunResult shell(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", "-c", "source " OLVANE_SOURCE_DIR "/scripts/lib/olvane.sh && " + script, "test"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(SecretForms, TheShellLibraryProducesTheSameForms) {
  // UTF-8 text without line breaks: what the shell helper takes.
  const std::string secrets[] = {kMixed, "Plain-text_1.0~", "ctl\x01\x7f\b\f", "\u2028\u2029 \\ /", "%20+%2B"};
  for (const auto& secret : secrets) {
    std::string expected;
    for (const auto& form : secretForms(secret)) expected += form.name + "\t" + form.text + "\n";
    const auto result = shell("secret_forms \"$1\"", {secret});
    EXPECT_EQ(result.status.code, 0) << result.err;
    EXPECT_EQ(result.out, expected) << "secret '" << secret << "'";
  }
}

TEST(SecretForms, TheShellScanFailsOnEveryFormAndPassesWithout) {
  const auto dir = makeTempDir("secret-scan-");
  const auto clean = dir / "clean.log", leaky = dir / "leaky.log";
  std::ofstream(clean) << "password=PH7q2x\n";
  for (const auto& form : secretForms(kMixed)) {
    std::ofstream(leaky) << "[DEBUG] " << form.text << "\n";
    const auto found = shell("scan_for_secret \"$@\"", {kMixed, clean.string(), leaky.string()});
    EXPECT_EQ(found.status.code, 1) << form.name;
    EXPECT_THAT(found.err, testing::HasSubstr(leaky.string() + " holds the secret")) << form.name;
    EXPECT_THAT(found.err, testing::Not(testing::HasSubstr(clean.string()))) << form.name;
  }
  EXPECT_EQ(shell("scan_for_secret \"$@\"", {kMixed, clean.string()}).status.code, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace support
