/*
 * Starts helper programs and makes the names they share events by. FileHolder passes two event
 * names to a second process, waits for the first event, and in its destructor sets the second and
 * waits for the process to end.
 */
#include "test_process.h"

#include <atomic>
#include <vector>

namespace reporter::test {

std::wstring SiblingProgram(const std::wstring& file_name) {
  wchar_t self[MAX_PATH + 1] = {};
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  size_t slash = dir.find_last_of(L"\\/");
  // Keeps the slash, so the file name can be appended directly; with no slash the result is the
  // bare name.
  dir.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return dir + file_name;
}

UniqueKernelHandle StartProgram(const std::wstring& program, const std::wstring& arguments) {
  std::wstring line = L"\"" + program + L"\" " + arguments;
  // CreateProcessW may write into its command line, so it gets a mutable, terminated copy.
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
    return UniqueKernelHandle();
  }
  ::CloseHandle(info.hThread);
  return UniqueKernelHandle(info.hProcess);
}

std::wstring UniqueObjectName(const wchar_t* prefix) {
  static std::atomic<unsigned> counter{0};
  return std::wstring(prefix) + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(counter++);
}

FileHolder::FileHolder(const std::wstring& path) {
  std::wstring ready_name = UniqueObjectName(L"zr-holder-ready");
  std::wstring release_name = UniqueObjectName(L"zr-holder-release");
  ready_.reset(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  release_.reset(::CreateEventW(nullptr, TRUE, FALSE, release_name.c_str()));
  if (!ready_ || !release_) return;
  process_ = StartProgram(SiblingProgram(L"file_holder.exe"),
                          L"\"" + path + L"\" " + ready_name + L" " + release_name);
  if (!process_) return;
  // Waiting on the process too ends the wait early if it exits first. That returns WAIT_OBJECT_0 +
  // 1, so holding_ stays false, as it does after 30 seconds.
  HANDLE waits[2] = {ready_.get(), process_.get()};
  holding_ = ::WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
}

FileHolder::~FileHolder() {
  if (release_) ::SetEvent(release_.get());
  if (process_) ::WaitForSingleObject(process_.get(), 30000);
}

}  // namespace reporter::test
