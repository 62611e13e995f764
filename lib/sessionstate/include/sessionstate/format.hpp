#pragma once
// The state file's text: a JSON document that names its format and version and lists the
// sessions, each with the service instance that announced it and its web services.
//
//   {"format": "olvane-session-state", "version": 1,
//    "sessions": [{"session": "...", "service": "rdp-proxy", "instance": "1",
//                  "announced": 1797000000,
//                  "web_services": [{"RandomKey": "...", "Address": "...", ...}]}]}
//
// "announced" (seconds since the epoch) is absent from files of earlier releases; such a
// session reads with its announcement time at the epoch, "not known".
//
// A web service's Password is never written (the cache does not need it: passwords are
// asked for at each login) and is ignored when read; Hostname is derived from Address
// whenever the cache stores an entry, so it is not written either.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "control/cred_cache.hpp"

namespace sessionstate {

inline constexpr std::string_view kFormatName = "olvane-session-state";
inline constexpr int kFormatVersion = 1;

std::string encode(const std::vector<control::StoredSession>& sessions);

// The sessions the text lists. Fails on anything but a whole document of this format and
// version ("not JSON: ...", "version 7, expected 1", "sessions[2]: no session id").
common::Result<std::vector<control::StoredSession>> decode(std::string_view text);

}  // namespace sessionstate
