// The multipart/form-data format of an upload: field names, boundary, header
// block and body. Nothing here touches the network.
#include <cstdint>
#include <new>
#include <stdexcept>

#include "net/multipart_upload.h"
#include "platform/text.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

constexpr wchar_t kBoundaryHyphens[] = L"---------------------------";

// Reads in pieces so that one call never asks for more than the platform
// may want to lock at once.
constexpr DWORD kReadPiece = 16u << 20;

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
  wchar_t text[44];
  size_t n = 0;
  for (const wchar_t* h = kBoundaryHyphens; *h; ++h) text[n++] = *h;
  for (uint32_t value : r) {
    for (int shift = 28; shift >= 0; shift -= 4) text[n++] = kHex[(value >> shift) & 0xF];
  }
  text[43] = L'\0';
  try {
    return std::wstring(text, n);
  } catch (const std::bad_alloc&) {
    return std::wstring();
  }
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

bool LoadFileBytes(const std::wstring& path, std::string* buffer, size_t headroom) {
  UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  if (size.QuadPart < 0 || size.QuadPart > 0xFFFFFFFFll) return false;
  const uint64_t length = static_cast<uint64_t>(size.QuadPart);
  const size_t start = buffer->size();
  const uint64_t total = static_cast<uint64_t>(start) + length + headroom;
  if (total > buffer->max_size()) return false;
  try {
    buffer->reserve(static_cast<size_t>(total));
    buffer->resize(start + static_cast<size_t>(length));
  } catch (const std::exception&) {
    buffer->resize(start);
    return false;
  }
  char* out = &(*buffer)[0] + start;
  uint64_t done = 0;
  while (done < length) {
    const uint64_t left = length - done;
    const DWORD want = left > kReadPiece ? kReadPiece : static_cast<DWORD>(left);
    DWORD got = 0;
    // A file cut short by another process while it is read is a failure,
    // not a body padded with zeros.
    if (!::ReadFile(file.get(), out + done, want, &got, nullptr) || got == 0) {
      buffer->resize(start);
      return false;
    }
    done += got;
  }
  return true;
}

bool ComposeBody(const WideStringMap& fields, const std::wstring& file_path,
                 const std::wstring& file_part_name, const std::wstring& boundary,
                 std::string* body) {
  try {
    const std::string b = Utf16ToUtf8(boundary);
    if (b.empty()) return false;
    const std::string f = Utf16ToUtf8(file_path);
    if (f.empty()) return false;
    const std::string p = Utf16ToUtf8(file_part_name);
    if (p.empty()) return false;

    body->clear();
    for (const auto& field : fields) {
      AppendDelimiter(body, b);
      body->append("Content-Disposition: form-data; name=\"");
      body->append(Utf16ToUtf8(field.first));
      body->append("\"\r\n\r\n");
      body->append(Utf16ToUtf8(field.second));
      body->append("\r\n");
    }
    AppendDelimiter(body, b);
    body->append("Content-Disposition: form-data; name=\"");
    body->append(p);
    body->append("\"; filename=\"");
    body->append(f);
    body->append("\"\r\n");
    body->append("Content-Type: application/octet-stream\r\n");
    body->append("\r\n");

    // The closing "\r\n--B--\r\n" follows the file; the body is sized once
    // for all of it and the file read straight into place.
    const size_t tail = 2 + 2 + b.size() + 4;
    if (!LoadFileBytes(file_path, body, tail)) {
      body->clear();
      return false;
    }
    body->append("\r\n--");
    body->append(b);
    body->append("--\r\n");
    return true;
  } catch (const std::exception&) {
    body->clear();
    return false;
  }
}

}  // namespace reporter
