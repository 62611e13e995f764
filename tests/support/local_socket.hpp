#pragma once
// The module's side of the local socket, and waits for a server to come up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace support {

// One exchange over a Unix stream socket as the adapter does it: connect, send, shut
// down writing, read to end of stream. nullopt if connecting fails.
std::optional<std::string> exchange(const std::filesystem::path& socket, const std::string& frame);

// Polls until a Unix stream socket at the path accepts a connection. The default bound is
// far above a daemon's start (tens of milliseconds; a few seconds in HA mode under
// ThreadSanitizer on a loaded machine): it only has to end a test whose daemon never listens.
bool waitForListening(const std::filesystem::path& socket, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls until the path exists.
bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace support
