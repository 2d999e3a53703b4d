/*
 * Takes one HTTP request on a loopback port and records it for a test. The constructor opens the
 * listener, learns its port and then starts the thread that runs Serve, which fills request_.
 * Finish raises stop_ and joins that thread; request_ has no lock, so it is read only after the
 * join. The destructor goes through Finish too, so the listener closes once Serve has ended.
 */
#include "loopback_sink.h"

#include <ws2tcpip.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace reporter::test {
namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";

uint64_t ContentLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The lowered copy keeps every offset, so at fits the original as well; 17 is the length of the
  // text searched for. "Content-Length: 12" gives 12, as strtoull skips the space.
  return std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

}  // namespace

LoopbackSink::LoopbackSink() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener_ == INVALID_SOCKET) return;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then writes
  // back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::closesocket(listener_);
    listener_ = INVALID_SOCKET;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    server_thread_ = ::GetCurrentThreadId();
    Serve();
  });
}

LoopbackSink::~LoopbackSink() {
  Finish();
  if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
  ::WSACleanup();
}

DWORD LoopbackSink::ServerThreadId() const {
  if (!thread_.joinable()) return 0;
  while (server_thread_ == 0) ::Sleep(1);
  return server_thread_;
}

std::wstring LoopbackSink::Url(const std::wstring& path) const {
  return L"http://127.0.0.1:" + std::to_wstring(port_) + path;
}

SinkRequest LoopbackSink::Finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return request_;
}

void LoopbackSink::Serve() {
  // A connection the client made before Finish is already waiting here, so
  // it is taken before the stop is looked at.
  SOCKET connection = INVALID_SOCKET;
  // 600 waits of 50 ms end the wait after about 30 seconds without a connection.
  for (int waited = 0; waited < 600; ++waited) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    timeval tick = {0, 50000};
    if (::select(0, &readable, nullptr, nullptr, &tick) == 1) {
      connection = ::accept(listener_, nullptr, nullptr);
      break;
    }
    if (stop_) return;
  }
  if (connection == INVALID_SOCKET) return;
  request_.connected = true;
  DWORD limit = 30000;
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof(limit));
  std::string raw;
  std::vector<char> buffer(1 << 16);
  size_t head_end = std::string::npos;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = raw.find(kHeadEnd);
      if (head_end != std::string::npos) {
        request_.head = raw.substr(0, head_end);
        request_.content_length = ContentLength(request_.head);
      }
    }
    // A match means raw holds at least head_end + 4 bytes, so the subtraction cannot wrap. With
    // head_end 100 and 5 bytes announced, reading stops at 109.
    if (head_end != std::string::npos &&
        raw.size() - head_end - 4 >= request_.content_length) {
      break;
    }
    const int got = ::recv(connection, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got <= 0) break;
    raw.append(buffer.data(), static_cast<size_t>(got));
  }
  if (head_end != std::string::npos) {
    request_.body = raw.substr(head_end + 4);
    // A head without Content-Length announces 0, so its request is whole as soon as the head ends.
    request_.whole = request_.body.size() >= request_.content_length;
    if (request_.whole) ::send(connection, kAnswer, sizeof(kAnswer) - 1, 0);
  }
  ::shutdown(connection, SD_BOTH);
  ::closesocket(connection);
}

}  // namespace reporter::test
