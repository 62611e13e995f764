#pragma once

namespace icapd {

// Assembles the running service from the loaded settings and runs it for the rest of the
// process's life. registerOnly: register with the platform, store the certificate, exit.
[[noreturn]] void RunService(bool registerOnly);

}  // namespace icapd
