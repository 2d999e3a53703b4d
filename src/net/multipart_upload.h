// One multipart/form-data POST of text fields and one file over WinInet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/multipart_body.h"

namespace reporter {

namespace MultipartUpload {
// True only for status 200 with the whole response body read.
// response_code is 0 until a status has been read, the status afterwards;
// response_body is set only on success. `timeout`, when given, is the send
// and receive time-out, each refusal warned about on standard error; without
// it every wait, the connection's too, is the time left of `deadline_ms`,
// the most the whole request may take. A header block the platform refuses
// fails the post before anything is sent. `retry_after`, when given, takes
// the Retry-After header of an answer other than 200 (none when it has none).
bool Post(const std::wstring& url, const WideStringMap& fields, const WideStringMap& headers,
          const std::wstring& file_path, const std::wstring& file_part_name,
          std::optional<uint32_t> timeout, uint32_t deadline_ms, std::wstring* response_body,
          int* response_code, std::optional<std::wstring>* retry_after = nullptr);
}  // namespace MultipartUpload

}  // namespace reporter
