// The two kinds of HTTP GET: the one-shot request whose status matters, and
// the statistics fetch whose only point is reaching the server. Each runs
// under a whole-request deadline; a request that passes it has failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace reporter {

namespace SyncRequest {
// status_code is 0 until a status has been read. True for status 200 (and,
// with response_body given, the whole body read). `timeout` is the send and
// receive time-out, each refusal warned about on standard error; the
// connect time-out is the time left of `deadline_ms`.
bool Get(const std::wstring& url, std::optional<uint32_t> timeout, uint32_t deadline_ms,
         std::wstring* response_body, int* status_code) noexcept;
}  // namespace SyncRequest

namespace UrlFetch {
// Opens the URL and reads its first piece (up to 2000 bytes), dropping it;
// connect, send and receive wait at most the time left of `deadline_ms`.
bool Fetch(const std::wstring& url, uint32_t deadline_ms) noexcept;
}  // namespace UrlFetch

}  // namespace reporter
