// The multipart/form-data format of an upload: field names, the boundary,
// the request's header block and the body around the file's bytes. Only the
// format: nothing here reads a file or touches the network, so a sender can
// put the pieces on the wire whole or one after another. The pieces may throw
// std::bad_alloc; the sender's own boundary catches it.
#pragma once

#include <map>
#include <string>

namespace reporter {

// Ordered by plain code-unit comparison: the order of fields in the body and
// of headers in the header block.
using WideStringMap = std::map<std::wstring, std::wstring>;

// Every name non-empty, every unit from 32 to 127 and not a double quote.
bool ValidateFieldNames(const WideStringMap& fields);

// 27 hyphens and two 8-digit upper-case hexadecimal numbers.
std::wstring MakeBoundary();

// "Name: value\r\n" per header, then the Content-Type line with the
// boundary, without a line end after it.
std::wstring ComposeHeaderBlock(const WideStringMap& headers, const std::wstring& boundary);

// The body is head, then the file's bytes, then closing; every text in it is
// UTF-8 and goes in unescaped.
struct MultipartFrame {
  // Every field part in map order, then the file part's head: its delimiter,
  // Content-Disposition with the whole path as file name, Content-Type and
  // the blank line before the bytes.
  std::string head;
  // The line end after the bytes and the closing delimiter.
  std::string closing;
};

// False, with `frame` untouched, when the boundary, the path or the part
// name converts to an empty text.
bool ComposeMultipartFrame(const WideStringMap& fields, const std::wstring& file_path,
                           const std::wstring& file_part_name, const std::wstring& boundary,
                           MultipartFrame* frame);

}  // namespace reporter
