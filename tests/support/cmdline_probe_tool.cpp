// Parses its own process command line exactly as the program does and prints
// what the lookups see, as JSON with every text in \uXXXX escapes, so the
// end-to-end tests can check real command lines against the parser.
#include <windows.h>

#include <cstdio>
#include <string>

#include "cmdline/command_line.h"

namespace {

void PrintWide(const std::wstring& text) {
  std::printf("\"");
  for (wchar_t unit : text) std::printf("\\u%04x", static_cast<unsigned>(static_cast<uint16_t>(unit)));
  std::printf("\"");
}

void PrintNarrow(const std::string& text) {
  std::printf("\"");
  for (char c : text) std::printf("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
  std::printf("\"");
}

}  // namespace

int wmain(int, wchar_t**) {
  using reporter::CommandLine;
  CommandLine::InitCurrent();
  const CommandLine& cl = *CommandLine::Current();
  std::printf("{\"items\": [");
  for (size_t i = 0; i < cl.items().size(); ++i) {
    if (i) std::printf(", ");
    PrintWide(cl.items()[i]);
  }
  std::printf("], \"first_argument\": %u, \"switches\": {", static_cast<unsigned>(cl.first_argument()));
  bool first = true;
  for (const auto& entry : cl.switch_table()) {
    if (!first) std::printf(", ");
    first = false;
    PrintNarrow(entry.first);
    std::printf(": {\"wide\": ");
    PrintWide(cl.WideValue(entry.first.data(), entry.first.size()));
    std::printf(", \"ascii\": ");
    PrintNarrow(cl.AsciiValue(entry.first.data(), entry.first.size()));
    std::printf("}");
  }
  std::printf("}}\n");
  return 0;
}
