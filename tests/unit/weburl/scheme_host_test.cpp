/*
 * A table of URLs is run through schemeAndHost, and each result is compared with the expected
 * prefix or the expected refusal. The accepted cases pin the result as the lower-cased scheme,
 * "://" and the host in the case it was written, without port, user information, path, query or
 * fragment.
 */
#include "weburl/scheme_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace weburl {
namespace {

TEST(SchemeAndHost, ReadsUrlsAsABrowserWritesThem) {
  struct Case {
    std::string url;
    std::optional<std::string> prefix;  // none: the URL is refused
  };
  // A hex escape takes in as many hex digits as follow it, so the literals are split before
  // "cher", whose c would otherwise join \xBC. Without a scheme there is no host either:
  // "portal.example/log in" is all path and gives the bare "://".
  const Case cases[] = {
      // Characters RFC 3986 refuses in path, query and fragment.
      {"https://portal.example/log in", "https://portal.example"},
      {"https://portal.example/a|b", "https://portal.example"},
      {"https://portal.example/{id}", "https://portal.example"},
      {"https://portal.example/a^b", "https://portal.example"},
      {"https://portal.example/?q=\"x\"", "https://portal.example"},
      {"https://portal.example/`cmd`", "https://portal.example"},
      {"https://portal.example/?a=<b>", "https://portal.example"},
      {"https://portal.example/#<top>", "https://portal.example"},
      {"https://portal.example/caf\xC3\xA9?q=\xC3\xA9#\xC3\xA9", "https://portal.example"},
      {"https://portal.example/\xFF", "https://portal.example"},
      {"portal.example/log in", "://"},
      // An internationalised host stays as written; port and user information go.
      {"https://b\xC3\xBC" "cher.example/login", "https://b\xC3\xBC" "cher.example"},
      {"HTTPS://user@B\xC3\xBC" "cher.example:8443/x y", "https://B\xC3\xBC" "cher.example"},
      // Scheme, host and port keep RFC 3986's rules.
      {"HTTPS://Portal.EXAMPLE:8443/login?x=1", "https://Portal.EXAMPLE"},
      {"https://[2001:db8::1]:443/a b", "https://2001:db8::1"},
      {"http://exa mple.com/", std::nullopt},
      {"https://portal<example/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"http://%zz/", std::nullopt},
      {"https://portal.example/%zz", std::nullopt},
      {"::bad", std::nullopt},
      {"1http://portal.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto prefix = schemeAndHost(c.url);
    if (c.prefix) {
      ASSERT_TRUE(prefix) << c.url << ": " << prefix.error().message;
      EXPECT_EQ(*prefix, *c.prefix) << c.url;
    } else {
      // The streamed text is evaluated only when the expectation fails, so *prefix is read only
      // when a value exists.
      EXPECT_FALSE(prefix) << c.url << " gave " << *prefix;
    }
  }
}

}  // namespace
}  // namespace weburl
