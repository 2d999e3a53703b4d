#include "net/multipart_upload.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "net/http_request.h"
#include "net/request_deadline.h"
#include "platform/file_ops.h"

namespace reporter {
namespace {

// The report endpoint tells the reporter's uploads from anything else by
// this agent; it stays what the endpoints were built to expect.
constexpr wchar_t kUploadAgent[] = L"DoviZidurive/1.0 (Windows)";

// The file goes out in pieces of this size, each read just before it is
// sent, so memory stays flat whatever the file's size. Every write also has
// a fixed cost in the platform's socket layer, which half a MiB keeps small
// (under Wine, 256 KiB pieces took about half as long again per byte).
constexpr DWORD kPieceBytes = 512u << 10;

// The body's length is announced as a 32-bit count before any of it is sent.
constexpr uint64_t kMaxBodyBytes = 0xFFFFFFFFull;

// The file being sent: open from its start, with the length announced for it.
struct UploadFile {
  UniqueFileHandle handle;
  uint64_t size = 0;
};

// The platform may take fewer bytes than it was given; the rest follows.
// Each write is a call of its own under the deadline, so a body that goes
// out slowly still ends when its time is up.
bool WriteAll(RequestWatch& watch, const char* data, size_t count) {
  while (count > 0) {
    const DWORD want = count > kPieceBytes ? kPieceBytes : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!watch.Run([&](const BorrowedRequestHandles& handles) {
          return ::InternetWriteFile(handles.request, data, want, &written) != FALSE;
        }) ||
        written == 0) {
      return false;
    }
    data += written;
    count -= written;
  }
  return true;
}

// The file's bytes, `piece` at a time. Any read failure, an end of file
// before the announced length, or a length other than the announced one once
// all are out fails the send, so a file that changed under it never passes
// for what was announced.
bool WriteFileBytes(RequestWatch& watch, const UploadFile& file, char* piece) {
  for (uint64_t done = 0; done < file.size;) {
    const uint64_t left = file.size - done;
    const DWORD count = left > kPieceBytes ? kPieceBytes : static_cast<DWORD>(left);
    if (!ReadExactly(file.handle.get(), piece, count)) return false;
    if (!WriteAll(watch, piece, count)) return false;
    done += count;
  }
  uint64_t size_now = 0;
  return CurrentFileSize(file.handle.get(), &size_now) && size_now == file.size;
}

// Announces the whole body's length, sends head, the file and closing, and
// ends the request. A body too long to announce, or no memory for a piece,
// fails before anything is sent. The closing goes out last and only once
// everything before it is right: when any step fails the request is dropped
// short of its announced length, so the server never holds a body that
// looks whole. Nothing is ever padded.
bool SendStreamedBody(RequestWatch& watch, const MultipartFrame& frame, const UploadFile& file) {
  const uint64_t total = frame.head.size() + file.size + frame.closing.size();
  if (total > kMaxBodyBytes) return false;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceBytes]);
  if (!piece) return false;
  INTERNET_BUFFERSW announced = {};
  announced.dwStructSize = sizeof(announced);
  announced.dwBufferTotal = static_cast<DWORD>(total);
  if (!watch.Run([&](const BorrowedRequestHandles& handles) {
        return ::HttpSendRequestExW(handles.request, &announced, nullptr, 0, 0) != FALSE;
      })) {
    return false;
  }
  if (!WriteAll(watch, frame.head.data(), frame.head.size())) return false;
  if (!WriteFileBytes(watch, file, piece.get())) return false;
  if (!WriteAll(watch, frame.closing.data(), frame.closing.size())) return false;
  return watch.Run([](const BorrowedRequestHandles& handles) {
    return ::HttpEndRequestW(handles.request, nullptr, 0, 0) != FALSE;
  });
}

bool PostSplit(RequestWatch& watch, const UrlParts& parts, const WideStringMap& fields,
               const WideStringMap& headers, const std::wstring& file_path,
               const std::wstring& file_part_name, std::optional<uint32_t> timeout,
               RequestOutcome* outcome) {
  OwnedRequestHandles http;
  // No automatic redirect: the Authorization header goes to the endpoint and
  // nowhere else, so a 3xx answer ends the upload with its status.
  if (!OpenHttpRequest(kUploadAgent, L"POST", parts, INTERNET_FLAG_NO_AUTO_REDIRECT, &http)) {
    return false;
  }
  if (!watch.Hold(std::move(http))) return false;

  const std::wstring boundary = MakeBoundary();
  const std::wstring header_block = ComposeHeaderBlock(headers, boundary);
  // A refused block is not sent without it: the request would go out
  // without its Authorization and Content-Type, and the report counts as
  // not sent.
  if (!watch.Run([&](const BorrowedRequestHandles& handles) {
        return ::HttpAddRequestHeadersW(handles.request, header_block.c_str(),
                                        static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD) != FALSE;
      })) {
    return false;
  }

  UploadFile file;
  if (!OpenForReading(file_path, &file.handle, &file.size)) return false;
  MultipartFrame frame;
  if (!ComposeMultipartFrame(fields, file_path, file_part_name, boundary, &frame)) return false;
  if (!ApplyTimeouts(watch, timeout)) return false;
  if (!SendStreamedBody(watch, frame, file)) return false;
  const bool result = ReadResponse(watch, true, &outcome->body, &outcome->status);
  // Whether the header counts is the caller's rule, not the request's.
  if (outcome->status != 0 && outcome->status != 200) outcome->retry_after = ReadRetryAfter(watch);
  return result;
}

}  // namespace

namespace MultipartUpload {

bool Post(const std::wstring& url, const WideStringMap& fields, const WideStringMap& headers,
          const std::wstring& file_path, const std::wstring& file_part_name,
          std::optional<uint32_t> timeout, uint32_t deadline_ms, std::wstring* response_body,
          int* response_code, std::optional<std::wstring>* retry_after) {
  if (response_code) *response_code = 0;
  if (retry_after) retry_after->reset();
  try {
    if (!ValidateFieldNames(fields)) return false;
    UrlParts parts;
    if (!SplitUrl(url, &parts)) return false;
    // The worker may outlive this call: it gets copies of everything.
    return RunRequest(
        deadline_ms,
        [parts, fields, headers, file_path, file_part_name, timeout](RequestWatch& watch,
                                                                     RequestOutcome& outcome) {
          outcome.result = PostSplit(watch, parts, fields, headers, file_path, file_part_name,
                                     timeout, &outcome);
        },
        response_body, response_code, retry_after);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace MultipartUpload

}  // namespace reporter
