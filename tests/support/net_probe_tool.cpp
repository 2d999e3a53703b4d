// Calls the HTTP transport directly, for the cases the program's own command
// line cannot reach, and prints what came back as one JSON line (texts as
// \uXXXX escapes):
//   net_probe post URL FILE PART [-f NAME VALUE]... [-h NAME VALUE]... [-t MS] [-d MS]
//   net_probe upload ARCHIVE
//   net_probe get URL [-t MS] [-d MS] [-body]
//   net_probe fetch URL [-d MS]
// -t is the send and receive time-out, -d the whole request's deadline
// (60 s when not given).
// A response body starts as "untouched" so the tests can tell whether the
// call set it.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "net/get_requests.h"
#include "net/multipart_upload.h"
#include "net/report_upload.h"

namespace {

void PrintWide(const std::wstring& text) {
  std::printf("\"");
  for (wchar_t unit : text) std::printf("\\u%04x", static_cast<unsigned>(static_cast<uint16_t>(unit)));
  std::printf("\"");
}

void PrintResult(bool result, const int* code, const std::wstring* body,
                 const std::wstring* retry_after = nullptr) {
  std::printf("{\"result\": %s", result ? "true" : "false");
  if (code) std::printf(", \"code\": %d", *code);
  if (body) {
    std::printf(", \"body\": ");
    PrintWide(*body);
  }
  if (retry_after) {
    std::printf(", \"retry_after\": ");
    PrintWide(*retry_after);
  }
  std::printf("}\n");
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr, "usage: net_probe post|upload|get|fetch ...\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return Usage();
  const std::wstring command = argv[1];
  const std::wstring url = argv[2];
  std::optional<uint32_t> timeout;
  uint32_t deadline = 60000;
  reporter::WideStringMap fields;
  reporter::WideStringMap headers;
  bool want_body = false;
  int first_option = command == L"post" ? 5 : 3;
  if (argc < first_option) return Usage();
  for (int i = first_option; i < argc; ++i) {
    const std::wstring option = argv[i];
    if ((option == L"-f" || option == L"-h") && i + 2 < argc) {
      (option == L"-f" ? fields : headers)[argv[i + 1]] = argv[i + 2];
      i += 2;
    } else if (option == L"-t" && i + 1 < argc) {
      timeout = static_cast<uint32_t>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (option == L"-d" && i + 1 < argc) {
      deadline = static_cast<uint32_t>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (option == L"-body") {
      want_body = true;
    } else {
      return Usage();
    }
  }

  std::wstring body = L"untouched";
  int code = -12345;
  if (command == L"post") {
    const bool result = reporter::MultipartUpload::Post(url, fields, headers, argv[3], argv[4],
                                                        timeout, deadline, &body, &code);
    PrintResult(result, &code, &body);
  } else if (command == L"upload") {
    const reporter::UploadOutcome outcome = reporter::UploadReportArchive(url, reporter::ReadUploadSettings());
    code = outcome.status;
    PrintResult(outcome.sent, &code, nullptr,
                outcome.retry_after ? &*outcome.retry_after : nullptr);
  } else if (command == L"get") {
    const bool result =
        reporter::SyncRequest::Get(url, timeout, deadline, want_body ? &body : nullptr, &code);
    PrintResult(result, &code, want_body ? &body : nullptr);
  } else if (command == L"fetch") {
    PrintResult(reporter::UrlFetch::Fetch(url, deadline), nullptr, nullptr);
  } else {
    return Usage();
  }
  return 0;
}
