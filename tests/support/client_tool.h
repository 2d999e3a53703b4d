// What the crash client's test programs share: the settings they take from
// their "--NAME=VALUE" switches, and the wait for their watcher.
#pragma once

#include <windows.h>

#include <cwchar>

#include "tool_switches.h"
#include "zarn_crash_block.h"
#include "zarn_crash_client.h"

// The environment variable that hands a watcher's pipe to this width's
// children.
#ifdef _WIN64
inline constexpr const wchar_t* kWatcherVariable = ZARN_CRASH_WATCHER_VARIABLE_64;
#else
inline constexpr const wchar_t* kWatcherVariable = ZARN_CRASH_WATCHER_VARIABLE_32;
#endif

// --reporter, --version, --process-type, --log-file, --browser-info and
// --wait (ms); failures are said on standard output.
inline ZarnCrashClientSettings ClientSettingsFromSwitches(int argc, wchar_t** argv) {
  const wchar_t* wait = ToolSwitch(argc, argv, L"wait");
  ZarnCrashClientSettings settings = {};
  settings.size = sizeof(settings);
  settings.reporter_path = ToolSwitch(argc, argv, L"reporter");
  settings.version = ToolSwitch(argc, argv, L"version");
  settings.process_type = ToolSwitch(argc, argv, L"process-type");
  settings.log_file = ToolSwitch(argc, argv, L"log-file");
  settings.browser_info = ToolSwitch(argc, argv, L"browser-info");
  settings.wait_ms = wait ? static_cast<unsigned>(std::wcstoul(wait, nullptr, 10)) : 0;
  settings.failure_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return settings;
}

// The client's helper starts the watcher once install has returned, and
// hands its pipe to children through the environment once the watcher
// serves it: the variable says the watcher is there. False after 10 s.
inline bool WaitForWatcher() {
  wchar_t pipe[256];
  for (int i = 0; i < 400; ++i) {
    if (::GetEnvironmentVariableW(kWatcherVariable, pipe, 256) > 0) return true;
    ::Sleep(25);
  }
  return false;
}
