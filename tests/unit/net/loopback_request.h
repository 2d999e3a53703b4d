// The request the net tests open but never send: to a port nobody serves on
// 127.0.0.1, so opening it touches no network.
#pragma once

#include "net/http_request.h"

namespace reporter::test {

inline UrlParts Loopback() {
  UrlParts parts;
  parts.scheme = L"http";
  parts.host = L"127.0.0.1";
  parts.port = 9;
  parts.path = L"/";
  return parts;
}

}  // namespace reporter::test
