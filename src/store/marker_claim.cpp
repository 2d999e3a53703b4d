#include "store/marker_claim.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/system_path.h"

namespace reporter {
namespace {

constexpr DWORD kLongestMarkerRead = 4096;

bool WriteWhole(HANDLE file, const std::string& text) {
  // One call writes at most a DWORD's count; no marker comes near it, and a
  // cut one would be torn.
  if (text.size() > MAXDWORD) return false;
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(text.size());
  return ::WriteFile(file, text.data(), size, &written, nullptr) && written == size;
}

// The file's first kLongestMarkerRead bytes at most.
bool ReadHead(HANDLE file, std::string* text) {
  text->clear();
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  char buffer[kLongestMarkerRead];
  DWORD done = 0;
  while (done < kLongestMarkerRead) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer + done, kLongestMarkerRead - done, &got, nullptr)) return false;
    if (got == 0) break;
    done += got;
  }
  text->assign(buffer, done);
  return true;
}

bool MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

}  // namespace

ClaimResult MarkerClaim::Take(const std::wstring& marker_path) {
  file_.reset(::CreateFileW(SystemPath(marker_path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file_) {
    path_ = marker_path;
    return ClaimResult::kClaimed;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ClaimResult::kGone
                                                                        : ClaimResult::kBusy;
}

bool MarkerClaim::ReadText(std::string* text) { return ReadHead(file_.get(), text); }

bool MarkerClaim::Rewrite(const std::string& text) {
  // Written over the old text, never cut first: whatever moment a crash
  // picks, the file holds a marker, torn at worst.
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN)) return false;
  if (!WriteWhole(file_.get(), text)) return false;
  if (!::SetEndOfFile(file_.get())) return false;
  return ::FlushFileBuffers(file_.get()) != FALSE;
}

bool MarkerClaim::RenameTo(const std::wstring& new_path) {
  // A rename by path would need the marker to be let go first, and another
  // program could claim it in between; this one keeps it held throughout.
  const SystemPath target(new_path);
  const size_t name_bytes = target.text().size() * sizeof(wchar_t);
  if (name_bytes == 0) return false;
  std::vector<unsigned char> buffer;
  try {
    buffer.assign(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t), 0);
  } catch (const std::exception&) {
    return false;
  }
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.text().data(), name_bytes);
  if (!::SetFileInformationByHandle(file_.get(), FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return false;
  }
  try {
    path_ = new_path;
  } catch (const std::exception&) {
    path_.clear();
  }
  return true;
}

bool MarkerClaim::Remove() {
  const bool marked = MarkForDeletion(file_.get());
  file_.reset();
  // A system that refuses removal through the handle may still take it by
  // name, now that it is let go.
  return marked || ::DeleteFileW(SystemPath(path_).c_str()) != FALSE;
}

bool PeekMarkerText(const std::wstring& marker_path, std::string* text) {
  UniqueFileHandle file(::CreateFileW(SystemPath(marker_path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file && ReadHead(file.get(), text);
}

bool WriteNewMarker(const std::wstring& marker_path, const std::string& text) {
  UniqueFileHandle file(::CreateFileW(SystemPath(marker_path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  // Held without sharing until it is whole, so no pass reads half of it.
  if (WriteWhole(file.get(), text) && ::FlushFileBuffers(file.get())) return true;
  // A system that refuses removal through the handle may still take it by
  // name once it is closed; a torn first marker must not stay.
  if (!MarkForDeletion(file.get())) {
    file.reset();
    ::DeleteFileW(SystemPath(marker_path).c_str());
  }
  return false;
}

}  // namespace reporter
