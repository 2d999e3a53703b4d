// The Windows release as an ordered version class, determined once per process.
#pragma once

namespace reporter {

enum class VersionClass : int {
  kPreXP = 0,
  kXP = 1,
  kServer2003 = 2,
  kVista = 3,
  kWin7 = 4,
  kWin8 = 5,
  kWin8_1 = 6,
  kWin10 = 7,
  kWin10Th2 = 8,
  kNewer = 9,
};

// The classification table, as a pure function of the reported version.
VersionClass ClassifyRelease(unsigned major, unsigned minor, unsigned build);

class WindowsRelease {
 public:
  // The process-wide record, made on first use (GetVersionExW once per process).
  static const WindowsRelease& Current();
  VersionClass ReleaseClass() const { return version_class_; }

  explicit WindowsRelease(VersionClass version_class) : version_class_(version_class) {}

 private:
  VersionClass version_class_;
};

}  // namespace reporter
