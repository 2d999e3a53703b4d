/*
 * Splits the process's command text into items and answers lookups of switches by name. ParseText
 * trims and splits the text, ParseList sorts each item into a switch or a loose argument, and
 * AddSwitch and AddArgument store it. The items keep one layout: the program path at 0, then the
 * switches, then from first_argument_ on the loose arguments. Single-value lookups go through
 * switch_index_, whose keys and pointers refer into switch_table_, so the two must change
 * together. WideValues reads the items instead, because the table keeps just the last value of a
 * repeated switch.
 */
#include "cmdline/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <exception>

#include "platform/text.h"
#include "platform/unique_handle.h"

namespace reporter {
namespace {

// Written only by InitCurrent and never deleted, so a pointer from Current stays valid until the
// process ends.
CommandLine* g_current = nullptr;

// A switch name is narrow. ASCII units keep their value; any other unit is
// written as UTF-8, whose bytes are all 0x80 or above, so a name holding a
// non-ASCII unit can never equal one of the program's ASCII names.
std::string NarrowSwitchText(std::wstring_view wide) { return Utf16ToUtf8Replacing(wide); }

// The inverse for rebuilding item texts: ASCII bytes widen as they are, the
// UTF-8 runs written above decode back to their units.
std::wstring WidenSwitchText(std::string_view narrow) {
  bool ascii = true;
  for (char c : narrow) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // The conversion call below takes an int length, so a longer name is widened byte by byte
  // instead. An empty name also ends here, since that call fails on length 0.
  if (ascii || narrow.size() > 0x7FFFFFFF) {
    std::wstring wide(narrow.size(), L'\0');
    for (size_t i = 0; i < narrow.size(); ++i) {
      wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(narrow[i]));
    }
    return wide;
  }
  int n = ::MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()),
                                nullptr, 0);
  std::wstring wide(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), &wide[0], n);
  }
  return wide;
}

}  // namespace

bool SwitchNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t common = a.size() < b.size() ? a.size() : b.size();
  // With no common bytes memcmp is skipped, as the data pointer of an empty view may be null.
  int c = common ? std::memcmp(a.data(), b.data(), common) : 0;  // memcmp compares unsigned
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

bool IsCommandLineBlank(wchar_t unit) {
  uint16_t u = static_cast<uint16_t>(unit);
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
         (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F ||
         u == 0x205F || u == 0x3000;
}

std::wstring TrimBlank(std::wstring_view text) {
  size_t first = 0;
  while (first < text.size() && IsCommandLineBlank(text[first])) ++first;
  // Stopping at first keeps an all-blank text from running below it; the result is then empty.
  size_t last = text.size();
  while (last > first && IsCommandLineBlank(text[last - 1])) --last;
  return std::wstring(text.substr(first, last - first));
}

size_t PrefixLength(std::wstring_view text) {
  // The two-dash form has to be tested first, or "--a" would count as prefix "-" with the name
  // "-a".
  if (text.size() >= 2 && text[0] == L'-' && text[1] == L'-') return 2;
  if (!text.empty() && (text[0] == L'-' || text[0] == L'/')) return 1;
  return 0;
}

SplitSwitchResult SplitSwitch(std::wstring_view item) {
  SplitSwitchResult result;
  size_t p = PrefixLength(item);
  // A bare "-", "--" or "/" has no name after its prefix and stays an ordinary argument.
  if (p == 0 || p == item.size()) return result;
  // The first equals sign divides the item, so "--a=b=c" gives "--a" and "b=c". "--a=" and "--a"
  // both give an empty value.
  size_t eq = item.find(L'=');
  if (eq == std::wstring_view::npos) {
    result.switch_text.assign(item);
  } else {
    result.switch_text.assign(item.substr(0, eq));
    result.value.assign(item.substr(eq + 1));
  }
  result.is_switch = true;
  return result;
}

// The program path's element exists from the start, which is what first_argument_ = 1 and Clear
// rely on.
CommandLine::CommandLine() : items_(1) {}

bool CommandLine::InitCurrent() {
  if (g_current) return false;
  try {
    g_current = new CommandLine();
  } catch (const std::exception&) {
    return false;
  }
  const wchar_t* text = ::GetCommandLineW();
  try {
    g_current->ParseText(text ? std::wstring_view(text) : std::wstring_view());
  } catch (const std::exception&) {
    // Out of memory mid-parse: run with no switches rather than half of them.
    g_current->Clear();
  }
  return true;
}

const CommandLine* CommandLine::Current() { return g_current; }

void CommandLine::ParseText(std::wstring_view text) {
  std::wstring trimmed = TrimBlank(text);
  // For an empty string CommandLineToArgvW would return the running executable's path, so blank
  // text stops here and leaves the instance as it was.
  if (trimmed.empty()) return;
  int count = 0;
  UniqueLocalMemory argv(::CommandLineToArgvW(trimmed.c_str(), &count));
  std::vector<std::wstring> list;
  // When splitting fails the list stays empty, and ParseList then only clears the instance.
  if (argv) {
    auto** args = static_cast<wchar_t**>(argv.get());
    list.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (int i = 0; i < count; ++i) list.emplace_back(args[i] ? args[i] : L"");
  }
  ParseList(list);
}

void CommandLine::Clear() noexcept {
  // Shrinking never allocates: there is always the program path's element.
  items_.resize(1);
  items_[0].clear();
  // The index is emptied before the table, so no entry outlives the strings and values it points
  // to.
  switch_index_.clear();
  switch_table_.clear();
  first_argument_ = 1;
}

void CommandLine::ParseList(const std::vector<std::wstring>& list) {
  Clear();
  if (list.empty()) return;
  // Item 0 is never tested as a switch, whatever it starts with.
  items_[0] = TrimBlank(FilePath(list[0]).Text());
  bool parse_switches = true;
  for (size_t i = 1; i < list.size(); ++i) {
    std::wstring item = TrimBlank(list[i]);
    // The first "--" ends the switches and is itself kept as an argument. For "app --a x -- --b"
    // the items are app, --a, x, --, --b, and first_argument_ is 2.
    if (item == L"--") parse_switches = false;
    if (parse_switches) {
      SplitSwitchResult split = SplitSwitch(item);
      if (split.is_switch) {
        AddSwitch(NarrowSwitchText(split.switch_text), split.value);
        continue;
      }
    }
    AddArgument(item);
  }
}

void CommandLine::AddSwitch(std::string_view switch_text, const std::wstring& value) {
  std::string key(switch_text);
  for (char& c : key) {
    // Only ASCII letters are folded, so the UTF-8 bytes of other characters pass unchanged and the
    // locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  size_t p = 0;
  if (key.size() >= 2 && key[0] == '-' && key[1] == '-') {
    p = 2;
  } else if (!key.empty() && (key[0] == '-' || key[0] == '/')) {
    p = 1;
  }
  // Without its prefix the name is the same for "-a", "--a" and "/a". A repeated switch overwrites
  // the value in its existing map node, so "--Log=1" followed by "/log=2" leaves one entry, log,
  // with value 2.
  auto inserted = switch_table_.insert_or_assign(key.substr(p), value);
  const std::string& name = inserted.first->first;
  // The view must be of the key inside the map node, not of the local string. Map nodes do not
  // move on later insertions, so both view and pointer hold until Clear.
  switch_index_[std::string_view(name)] = &inserted.first->second;

  std::wstring rebuilt = WidenSwitchText(key);
  if (!value.empty()) {
    rebuilt.push_back(L'=');
    rebuilt.append(value);
  }
  // Goes after the earlier switches and before the loose arguments. With items app, x and
  // first_argument_ 1, adding "--b" gives app, --b, x and first_argument_ 2.
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(first_argument_), std::move(rebuilt));
  ++first_argument_;
}

void CommandLine::AddArgument(const std::wstring& item) { items_.push_back(item); }

const std::wstring* CommandLine::Find(std::string_view name) const {
  // The comparison is exact, so a name with a capital letter or a prefix does not match the folded
  // keys.
  auto it = switch_index_.find(name);
  return it == switch_index_.end() ? nullptr : it->second;
}

std::vector<std::wstring> CommandLine::WideValues(const char* name, size_t length) const {
  const std::string_view wanted(name ? name : "", name ? length : 0);
  std::vector<std::wstring> values;
  // The switches' items, rebuilt by AddSwitch as prefix, lower-case name
  // and "=value", lie before the first argument.
  for (size_t i = 1; i < first_argument_ && i < items_.size(); ++i) {
    const SplitSwitchResult split = SplitSwitch(items_[i]);
    if (!split.is_switch) continue;
    const std::wstring& text = split.switch_text;
    const size_t prefix = PrefixLength(text);
    // Lengths are compared without the prefix, which also keeps the unit-by-unit loop below inside
    // the text.
    if (text.size() - prefix != wanted.size()) continue;
    bool same = true;
    for (size_t k = 0; k < wanted.size() && same; ++k) {
      same = text[prefix + k] == static_cast<unsigned char>(wanted[k]);
    }
    if (same) values.push_back(split.value);
  }
  return values;
}

bool CommandLine::Contains(const char* name) const {
  return Contains(name, name ? std::strlen(name) : 0);
}

bool CommandLine::Contains(const char* name, size_t length) const {
  return Find(std::string_view(name ? name : "", name ? length : 0)) != nullptr;
}

std::wstring CommandLine::WideValue(const char* name, size_t length) const {
  const std::wstring* value = Find(std::string_view(name ? name : "", name ? length : 0));
  // A missing switch and one with an empty value look the same here; Contains tells them apart.
  return value ? *value : std::wstring();
}

std::string CommandLine::AsciiValue(const char* name, size_t length) const {
  const std::wstring* value = Find(std::string_view(name ? name : "", name ? length : 0));
  if (!value) return std::string();
  std::string narrow;
  narrow.reserve(value->size());
  for (wchar_t unit : *value) {
    // One non-ASCII unit empties the whole result, so a caller never gets a shortened or altered
    // value.
    if (static_cast<uint16_t>(unit) >= 0x80) return std::string();
    narrow.push_back(static_cast<char>(unit));
  }
  return narrow;
}

FilePath CommandLine::PathValue(const char* name, size_t length) const {
  return FilePath(WideValue(name, length));
}

}  // namespace reporter
