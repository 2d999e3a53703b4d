// A one-request HTTP server on 127.0.0.1 for unit tests, on a thread of its
// own: it takes the first connection, keeps every byte of the request head
// and of the body that arrives (up to its Content-Length or the connection's
// end), and answers 200 only when the body arrived whole.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace reporter::test {

struct SinkRequest {
  bool connected = false;
  std::string head;                  // up to the blank line, without it
  uint64_t content_length = 0;       // as announced in the head
  std::string body;                  // what arrived of the body
  bool whole = false;                // the announced length arrived
};

class LoopbackSink {
 public:
  LoopbackSink();
  ~LoopbackSink();
  LoopbackSink(const LoopbackSink&) = delete;
  LoopbackSink& operator=(const LoopbackSink&) = delete;

  // False when no listening socket could be had.
  bool listening() const { return listener_ != INVALID_SOCKET; }
  std::wstring Url(const std::wstring& path) const;
  // The id of the server's own thread, once it runs (0 when none started),
  // so a test can tell the server's calls from the client's.
  DWORD ServerThreadId() const;

  // Once the client is done: the request that came, or connected false when
  // nothing connected. Waits for a connection already made to end.
  SinkRequest Finish();

 private:
  void Serve();

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<DWORD> server_thread_{0};
  SinkRequest request_;
  std::thread thread_;
};

}  // namespace reporter::test
