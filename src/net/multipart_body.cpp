/*
 * Builds the text that surrounds an uploaded file, tied together by one boundary. The string from
 * MakeBoundary must go to both ComposeHeaderBlock and ComposeMultipartFrame, or the receiver
 * cannot find the parts the header announces. ValidateFieldNames has to pass first, because the
 * frame writes names into quoted parameters as they are. No state is kept between calls.
 */
#include "net/multipart_body.h"

#include <cstdint>
#include <utility>

#include "platform/text.h"

namespace reporter {
namespace {

constexpr wchar_t kBoundaryHyphens[] = L"---------------------------";

void AppendDelimiter(std::string* body, const std::string& boundary) {
  body->append("--");
  body->append(boundary);
  body->append("\r\n");
}

}  // namespace

bool ValidateFieldNames(const WideStringMap& fields) {
  for (const auto& field : fields) {
    if (field.first.empty()) return false;
    for (wchar_t unit : field.first) {
      // A double quote would end the name parameter early, and a CR or LF would break the part's
      // header line. An empty map passes.
      if (unit < 32 || unit > 127 || unit == L'"') return false;
    }
  }
  return true;
}

std::wstring MakeBoundary() {
  uint32_t r[2];
  FillRandomBytes(r, sizeof(r));
  // "%s%08X%08X" of the hyphens, r0 and r1, into 44 units.
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  // 27 hyphens and two times 8 digits make n = 43, so index 43 is left for the terminator; a
  // longer hyphen run would overrun the array.
  wchar_t text[44];
  size_t n = 0;
  for (const wchar_t* h = kBoundaryHyphens; *h; ++h) text[n++] = *h;
  for (uint32_t value : r) {
    // Highest four bits first, with leading zeros kept: 0x2F becomes 0000002F.
    for (int shift = 28; shift >= 0; shift -= 4) text[n++] = kHex[(value >> shift) & 0xF];
  }
  text[43] = L'\0';
  return std::wstring(text, n);
}

std::wstring ComposeHeaderBlock(const WideStringMap& headers, const std::wstring& boundary) {
  std::wstring block;
  for (const auto& header : headers) {
    block.append(header.first);
    block.append(L": ");
    block.append(header.second);
    block.append(L"\r\n");
  }
  block.append(L"Content-Type: multipart/form-data; boundary=");
  block.append(boundary);
  return block;
}

bool ComposeMultipartFrame(const WideStringMap& fields, const std::wstring& file_path,
                           const std::wstring& file_part_name, const std::wstring& boundary,
                           MultipartFrame* frame) {
  const std::string b = Utf16ToUtf8(boundary);
  if (b.empty()) return false;
  const std::string f = Utf16ToUtf8(file_path);
  if (f.empty()) return false;
  const std::string p = Utf16ToUtf8(file_part_name);
  if (p.empty()) return false;

  std::string head;
  for (const auto& field : fields) {
    AppendDelimiter(&head, b);
    head.append("Content-Disposition: form-data; name=\"");
    head.append(Utf16ToUtf8(field.first));
    head.append("\"\r\n\r\n");
    head.append(Utf16ToUtf8(field.second));
    head.append("\r\n");
  }
  AppendDelimiter(&head, b);
  head.append("Content-Disposition: form-data; name=\"");
  head.append(p);
  head.append("\"; filename=\"");
  head.append(f);
  head.append("\"\r\n");
  head.append("Content-Type: application/octet-stream\r\n");
  head.append("\r\n");

  // The leading line end belongs to the delimiter, not to the file's bytes; the two hyphens after
  // the boundary mark the end of the body.
  std::string closing = "\r\n--";
  closing.append(b);
  closing.append("--\r\n");

  frame->head = std::move(head);
  frame->closing = std::move(closing);
  return true;
}

}  // namespace reporter
