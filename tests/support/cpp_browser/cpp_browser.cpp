// A stand-in C++ browser as an integrator builds one with clang and lld:
// the C++ runtime linked statically, the crash client compiled in, stripped,
// its symbols in a PDB. It fails in one of four ways, each through a
// function of its own, so that the receiver's signatures can be checked to
// name the browser's function and not the runtime's machinery:
//
//   cpp_browser.exe crash KIND [SECONDS] [--version=V] [--process-type=T]
//     KIND throw:  tabs::RestoreSession throws a std::runtime_error that
//                  nothing catches (std::terminate, then abort);
//          pure:   ui::Panel::Attach, called by Panel's constructor, calls
//                  Layout, pure virtual there (the runtime's pure-call handler, then
//                  std::terminate and abort);
//          abort:  net::CheckCertificate calls abort();
//          access: dom::ReadNodeName reads through a null pointer.
//     Each runs on a thread of its own below browser::WindowThread. The
//     client prints its two lines (see zarn_crash_client.h); SECONDS bounds
//     its wait for the reporter (default 90).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "tool_switches.h"
#include "zarn_crash_client.h"

#define NOINLINE __attribute__((noinline))

namespace tabs {

volatile int g_restored = 0;

NOINLINE void RestoreSession(const std::string& profile) {
  if (profile.empty()) {
    throw std::runtime_error("no session to restore");  // FAULT: throw
  }
  g_restored = static_cast<int>(profile.size());
}

}  // namespace tabs

namespace ui {

struct Panel {
  Panel() { Attach(); }
  virtual ~Panel() = default;
  virtual void Layout() = 0;
  // Still a Panel while it is made: Layout is the pure one. The count
  // after the call keeps this frame on the stack.
  NOINLINE void Attach() {
    Layout();  // FAULT: pure
    ++attached;
  }
  volatile int attached = 0;
};

struct Toolbar : Panel {
  void Layout() override {}
};

volatile int g_panels = 0;

NOINLINE void BuildToolbar() {
  Toolbar toolbar;
  g_panels = g_panels + 1;
}

}  // namespace ui

namespace net {

volatile int g_trusted = 0;

NOINLINE void CheckCertificate(int chain_length) {
  if (chain_length == 0) {
    std::abort();  // FAULT: abort
  }
  g_trusted = chain_length;
}

}  // namespace net

namespace dom {

struct Node {
  const char* name;
};

volatile std::size_t g_name_length = 0;

// On one line: the fault is the function's first instruction.
NOINLINE std::size_t ReadNodeName(const Node* node) { return std::strlen(node->name); }  // FAULT: access

}  // namespace dom

namespace browser {

const wchar_t* g_kind = L"access";
const char* volatile g_empty = "";
dom::Node* volatile g_no_node = nullptr;

NOINLINE void RunTask() {
  if (std::wcscmp(g_kind, L"throw") == 0) {
    tabs::RestoreSession(g_empty);
  } else if (std::wcscmp(g_kind, L"pure") == 0) {
    ui::BuildToolbar();
  } else if (std::wcscmp(g_kind, L"abort") == 0) {
    net::CheckCertificate(static_cast<int>(std::strlen(g_empty)));
  } else {
    dom::g_name_length = dom::ReadNodeName(g_no_node);
  }
}

DWORD WINAPI WindowThread(void*) {
  RunTask();
  return 0;
}

}  // namespace browser

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || std::wcscmp(argv[1], L"crash") != 0) return 2;
  browser::g_kind = argv[2];
  ZarnCrashClientSettings settings = {};
  settings.size = sizeof(settings);
  settings.wait_ms = 90000;
  if (argc > 3 && std::wcsncmp(argv[3], L"--", 2) != 0) {
    settings.wait_ms = static_cast<unsigned>(std::wcstoul(argv[3], nullptr, 10)) * 1000;
  }
  settings.version = ToolSwitch(argc, argv, L"version");
  settings.process_type = ToolSwitch(argc, argv, L"process-type");
  settings.failure_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!ZarnCrashClientInstall(&settings)) return 2;
  HANDLE thread = ::CreateThread(nullptr, 0, browser::WindowThread, nullptr, 0, nullptr);
  if (!thread) return 2;
  ::WaitForSingleObject(thread, INFINITE);
  return 2;
}
