/*
 * Compares the user SIDs in two process tokens; if either cannot be read, the answer is no.
 */
#include "platform/process_user.h"

#include <memory>
#include <new>

#include "platform/unique_handle.h"

namespace reporter {
namespace {

// The user's SID out of the token, copied into `out`.
bool TokenUser(HANDLE process, std::unique_ptr<unsigned char[]>* out) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  UniqueKernelHandle token(raw);
  // The sizing call has no buffer and is expected to fail; only the size it reports matters.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), ::TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER) || size > 4096) return false;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
  if (!buffer || !::GetTokenInformation(token.get(), ::TokenUser, buffer.get(), size, &size)) return false;
  // The SID pointer points into this same buffer, so the whole buffer is handed over. Moving the
  // unique_ptr leaves the bytes in place and the pointer valid.
  if (!::IsValidSid(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid)) return false;
  *out = std::move(buffer);
  return true;
}

}  // namespace

bool SameUserAsOurs(HANDLE process) {
  std::unique_ptr<unsigned char[]> theirs, ours;
  if (!TokenUser(process, &theirs) || !TokenUser(::GetCurrentProcess(), &ours)) return false;
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.get())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(ours.get())->User.Sid) != FALSE;
}

}  // namespace reporter
