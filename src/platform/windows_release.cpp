/*
 * Turns the Windows version numbers into an ordered class and keeps one answer for the process.
 * The first call to Current queries the system, classifies the result and publishes a heap record
 * through g_release, which later calls return. No lock is taken: threads that race may each build
 * a record, and the compare-exchange lets one of them win.
 */
#include "platform/windows_release.h"

#include <windows.h>

#include <new>

namespace reporter {
namespace {

WindowsRelease* volatile g_release = nullptr;

// Stands in when the record cannot be allocated: the plain search call works
// on every release.
const WindowsRelease kUnknownRelease(VersionClass::kPreXP);

}  // namespace

VersionClass ClassifyRelease(unsigned major, unsigned minor, unsigned build) {
  if (major == 5) {
    if (minor == 0) return VersionClass::kPreXP;
    if (minor == 1) return VersionClass::kXP;
    return VersionClass::kServer2003;
  }
  if (major == 6) {
    switch (minor) {
      case 0:
        return VersionClass::kVista;
      case 1:
        return VersionClass::kWin7;
      case 2:
        return VersionClass::kWin8;
      default:
        return VersionClass::kWin8_1;
    }
  }
  // Build 10586 itself is kWin10Th2, 10240 is kWin10. Windows 11 also reports major 10, so its
  // build 22000 gives kWin10Th2.
  if (major == 10) return build < 10586 ? VersionClass::kWin10 : VersionClass::kWin10Th2;
  if (major > 6) return VersionClass::kNewer;
  return VersionClass::kPreXP;
}

const WindowsRelease& WindowsRelease::Current() {
  WindowsRelease* current = g_release;
  if (current) return *current;

  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  static_assert(sizeof(OSVERSIONINFOEXW) == 284, "extended version record size");
  // A failed query leaves the record zero, which classifies as the oldest class.
  ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
  WindowsRelease* made = new (std::nothrow) WindowsRelease(
      ClassifyRelease(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber));
  // Nothing is published here, so the next call queries again.
  if (!made) return kUnknownRelease;

  void* previous = ::InterlockedCompareExchangePointer(
      reinterpret_cast<void* volatile*>(&g_release), made, nullptr);
  // The winner's record may already be in use by other callers, so this thread drops its own.
  if (previous) {
    delete made;
    return *static_cast<WindowsRelease*>(previous);
  }
  return *made;
}

}  // namespace reporter
