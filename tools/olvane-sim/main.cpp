// olvane-sim: plays the Olvane platform's side for tests and the demo. Prints one
// "READY admin=<port> control=<port> https=<port> http=<port>" line once listening and
// serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <iostream>

#include "simulator.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << sim::kUsage;
    return 0;
  }
  auto options = sim::ParseOptions(args);
  if (!options) {
    std::cerr << "olvane-sim: " << options.error().message << "\n" << sim::kUsage;
    return 2;
  }
  // Signals are taken synchronously by the main thread; the server thread never sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto simulator = sim::Simulator::Create(std::move(*options));
  if (!simulator) {
    std::cerr << "olvane-sim: " << simulator.error().message << "\n";
    return 1;
  }
  (*simulator)->start();
  std::cout << (*simulator)->readyLine() << std::endl;
  int received = 0;
  sigwait(&stopSignals, &received);
  (*simulator)->stop();
  return 0;
}
