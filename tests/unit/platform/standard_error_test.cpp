/*
 * Checks that successive WriteStandardError calls put their text into a captured standard error as
 * plain UTF-16 bytes, one after the other, with non-ASCII units and line feeds unchanged.
 */
#include "platform/standard_error.h"

#include <gtest/gtest.h>

#include <string>

#include "standard_error_capture.h"

namespace reporter {
namespace {

using test::CaptureStandardError;
using test::Utf16Bytes;

TEST(WriteStandardError, FileGetsTheUtf16Bytes) {
  const std::string written = CaptureStandardError([] {
    WriteStandardError(L"Could not unset send timeout, continuing...\n");
    WriteStandardError(L"\x00fc\n");
  });
  EXPECT_EQ(written, Utf16Bytes(L"Could not unset send timeout, continuing...\n\x00fc\n"));
}

}  // namespace
}  // namespace reporter
