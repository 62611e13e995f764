// The transaction's exchange with the daemon: build the frame, send it over a fresh
// connection to the local socket, read the reply to end of stream, apply it.

#include <libecap/common/header.h>
#include <libecap/common/name.h>
#include <libecap/common/names.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "ecap_relay.hpp"
#include "relay_frame.hpp"

namespace Adapter {
namespace {

// Bytes taken by one recv() call, not a limit on the reply, which grows until end of stream.
constexpr std::size_t replyReadSize = 1024;

const libecap::Name& transferEncodingName() {
  static const libecap::Name name("Transfer-Encoding");
  return name;
}

const libecap::Name& contentTypeName() {
  static const libecap::Name name("Content-Type");
  return name;
}

// Owns one socket descriptor.
class Socket {
 public:
  // The constructor does not throw when socket() fails: fd_ is then -1, so valid() must be asked
  // before fd() is used.
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor and close it a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void Xaction::adaptContent(std::string& body, const std::string& uri) {
  const std::string transferEncoding = headers->value(transferEncodingName()).toString();
  const std::string contentType = headers->value(contentTypeName()).toString();
  // FrameHeaders holds only views, so both header values are kept in named strings that outlive
  // the call.
  const auto frame = buildRequestFrame(uri, {transferEncoding, contentType, origUserAgent}, body);
  if (!frame) return;  // a field too long for the frame: the request goes on unadapted

  std::string reply;
  // The result can be ignored: reply stays empty on every failure and on "NOPE", and the check
  // below then leaves the body alone.
  sendToOlvane(*frame, reply);
  if (!replyReplacesBody(reply)) return;

  // Must come before the move, which would change the two sizes it is given.
  correctContentLength(body.size(), reply.size());
  body = std::move(reply);
}

void Xaction::correctContentLength(std::size_t oldSize, std::size_t newSize) {
  const libecap::Name& name = libecap::headerContentLength;
  // A request without the header gets none added, and equal sizes leave nothing to correct.
  if (!headers->hasAny(name) || oldSize == newSize) return;
  const auto corrected = correctedContentLength(headers->value(name).toString(), oldSize, newSize);
  if (!corrected) {
    std::cerr << "\nInvalid content length";
    return;
  }
  headers->removeAny(name);
  headers->add(name, libecap::Area::FromTempString(std::to_string(*corrected)));
}

int Xaction::sendToOlvane(const std::string& frame, std::string& reply) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and its last byte is kept back, so the path ends in a null whatever its
  // length.
  std::strncpy(address.sun_path, socket_name_, sizeof address.sun_path - 1);

  Socket sock;
  if (!sock.valid()) {
    std::cerr << "\nSocket creation failed";
    return -1;
  }
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::cerr << "\nConnection to local socket failed";
    return -1;
  }
  processRequest(sock.fd(), frame, reply);
  // 0 says only that the connection was made; whether the exchange worked shows in reply.
  return 0;
}

void Xaction::processRequest(int sock, const std::string& frame, std::string& reply) {
  if (send_request(sock, frame)) get_response(sock, reply);
}

bool Xaction::send_request(int sock, const std::string& frame) {
  const char* next = frame.data();
  std::size_t left = frame.size();
  // send() may take only part of the frame: if 1000 of 3000 bytes go out, next moves on by 1000
  // and left drops to 2000.
  while (left > 0) {
    // A daemon gone away must not end the proxy through SIGPIPE.
    const ssize_t sent = ::send(sock, next, left, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      std::cerr << "\nError";
      return false;
    }
    if (sent == 0) return false;
    next += sent;
    left -= static_cast<std::size_t>(sent);
  }
  ::shutdown(sock, SHUT_WR);  // the daemon reads up to end of stream
  return true;
}

bool Xaction::get_response(int sock, std::string& reply) {
  // Gathered apart from reply, so an error midway hands the caller no partial body.
  std::string collected;
  char chunk[replyReadSize];
  while (true) {
    const ssize_t received = ::recv(sock, chunk, sizeof chunk, 0);
    if (received < 0) {
      if (errno == EINTR) {
        std::cerr << "\nEINTR";
        continue;
      }
      std::cerr << "\nError";
      return false;
    }
    if (received == 0) break;
    collected.append(chunk, static_cast<std::size_t>(received));
  }
  // Compared only after end of stream, since recv() may deliver "NO" and "PE" separately.
  if (collected == "NOPE") return false;
  reply = std::move(collected);
  return true;
}

}  // namespace Adapter
