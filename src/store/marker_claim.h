// The marker files of kept reports on disk. A program that means to send a
// kept report, or to remove its group, first claims its marker: it opens
// the marker with no sharing at all and holds it until it is done, so two
// programs running at once never act on one report together. Everything
// about the marker is read and written through the claim, after it was
// taken; a listing made before it decides nothing.
#pragma once

#include <string>
#include <type_traits>

#include "platform/unique_handle.h"

namespace reporter {

enum class ClaimResult {
  kClaimed,
  kBusy,  // another program holds it (or the system refused it for now)
  kGone,  // no such marker
};

class MarkerClaim {
 public:
  MarkerClaim() = default;
  MarkerClaim(MarkerClaim&&) noexcept = default;
  MarkerClaim& operator=(MarkerClaim&&) noexcept = default;
  MarkerClaim(const MarkerClaim&) = delete;
  MarkerClaim& operator=(const MarkerClaim&) = delete;

  // May throw std::bad_alloc, with nothing held.
  ClaimResult Take(const std::wstring& marker_path);
  bool held() const { return file_.valid(); }

  // The marker's first bytes, at most a few kilobytes: a marker is a few
  // short lines, and a larger file is garbage whose head is enough.
  bool ReadText(std::string* text);
  // Writes `text` from the start and cuts the file behind it. A write cut
  // short leaves a torn marker, which still reads as a pending report.
  bool Rewrite(const std::string& text);
  // Renames the marker, still held, onto `new_path` (replacing a file of
  // that name).
  bool RenameTo(const std::wstring& new_path);
  // Removes the marker and lets it go.
  bool Remove();
  void Release() { file_.reset(); }

 private:
  UniqueFileHandle file_;
  std::wstring path_;
};

// One claim, one holder: a copy would let the marker go twice.
static_assert(!std::is_copy_constructible_v<MarkerClaim>);
static_assert(!std::is_copy_assignable_v<MarkerClaim>);
static_assert(std::is_nothrow_move_constructible_v<MarkerClaim>);
static_assert(std::is_nothrow_move_assignable_v<MarkerClaim>);

// A marker's first bytes without claiming it, for the order of a pass
// alone; false for a marker another program holds (it is being sent or
// removed) or that is gone. May throw std::bad_alloc.
bool PeekMarkerText(const std::wstring& marker_path, std::string* text);

// Makes the first marker of a report: only when no file of that name
// exists, written whole before any other program can open it. A marker that
// could not be written whole is removed again.
bool WriteNewMarker(const std::wstring& marker_path, const std::string& text);

}  // namespace reporter
