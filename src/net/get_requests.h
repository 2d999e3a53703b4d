// The two kinds of HTTP GET: the one-shot request whose status matters, and
// the statistics fetch whose only point is reaching the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace reporter {

namespace SyncRequest {
// status_code is 0 until a status has been read. True for status 200 (and,
// with response_body given, the whole body read).
bool Get(const std::wstring& url, std::optional<uint32_t> timeout, std::wstring* response_body,
         int* status_code);
}  // namespace SyncRequest

namespace UrlFetch {
// Opens the URL and reads its first piece (up to 2000 bytes), dropping it.
bool Fetch(const std::wstring& url);
}  // namespace UrlFetch

}  // namespace reporter
