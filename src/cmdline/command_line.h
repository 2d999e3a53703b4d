// The process command line: program path, switches with values, loose
// arguments, and lookups by switch name. One process-wide instance is made
// by the entry point before any switch is read and never changes afterwards.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_path.h"

namespace reporter {

// Byte-wise ordering as unsigned values; a prefix orders first.
struct SwitchNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

class CommandLine {
 public:
  // An empty instance: one empty program path, no switches.
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Creates and parses the process-wide instance from GetCommandLineW; false
  // (and nothing changed) when it already exists.
  static bool InitCurrent();
  // The process-wide instance, or null before InitCurrent.
  static const CommandLine* Current();

  void ParseText(std::wstring_view text);
  void ParseList(const std::vector<std::wstring>& list);

  // Names are given without prefix and in lower case; null is the empty name.
  bool Contains(const char* name) const;
  bool Contains(const char* name, size_t length) const;
  std::wstring WideValue(const char* name, size_t length) const;
  std::string AsciiValue(const char* name, size_t length) const;
  FilePath PathValue(const char* name, size_t length) const;

  template <size_t N>
  std::wstring WideValue(const char (&name)[N]) const { return WideValue(name, N - 1); }
  template <size_t N>
  std::string AsciiValue(const char (&name)[N]) const { return AsciiValue(name, N - 1); }
  template <size_t N>
  FilePath PathValue(const char (&name)[N]) const { return PathValue(name, N - 1); }

  // Every value of a switch given more than once, in the command line's
  // order (the lookups above give the last).
  std::vector<std::wstring> WideValues(const char* name, size_t length) const;
  template <size_t N>
  std::vector<std::wstring> WideValues(const char (&name)[N]) const { return WideValues(name, N - 1); }

  const std::vector<std::wstring>& items() const { return items_; }
  size_t first_argument() const { return first_argument_; }
  const std::map<std::string, std::wstring>& switch_table() const { return switch_table_; }

  // Parsing steps, public so that they can be checked one by one.
  void AddSwitch(std::string_view switch_text, const std::wstring& value);
  void AddArgument(const std::wstring& item);

 private:
  // Back to one empty program path, no switches and no arguments.
  void Clear() noexcept;
  const std::wstring* Find(std::string_view name) const;

  std::vector<std::wstring> items_;
  size_t first_argument_ = 1;
  std::map<std::string, std::wstring> switch_table_;
  std::map<std::string_view, std::wstring*, SwitchNameLess> switch_index_;
};

// White space of the command line: the 25 units the parser trims.
bool IsCommandLineBlank(wchar_t unit);
std::wstring TrimBlank(std::wstring_view text);
// Length of the first of "--", "-", "/" that the text starts with, or 0.
size_t PrefixLength(std::wstring_view text);

struct SplitSwitchResult {
  bool is_switch = false;
  std::wstring switch_text;  // still carries its prefix
  std::wstring value;
};
SplitSwitchResult SplitSwitch(std::wstring_view item);

}  // namespace reporter
