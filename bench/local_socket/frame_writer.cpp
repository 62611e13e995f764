// Writes one local-socket request frame to standard output, encoded exactly as the
// adapter encodes it, so that benchmark scripts need not know the wire format.
//
//   frame_writer <uri> <content-type> <user-agent> <body>

#include <cstdio>

#include "localframe/localframe.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <uri> <content-type> <user-agent> <body>\n", argv[0]);
    return 2;
  }
  const auto frame = localframe::encode(argv[1], {"", argv[2], argv[3]}, argv[4]);
  if (!frame) {
    std::fprintf(stderr, "%s: a field is too long for its length field\n", argv[0]);
    return 2;
  }
  return std::fwrite(frame->data(), 1, frame->size(), stdout) == frame->size() ? 0 : 1;
}
