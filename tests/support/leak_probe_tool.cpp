// Runs each file, registry, ZIP and HTTP operation many times in this one
// process and prints, for each, the process's handle count before and after:
//
//   leak_probe.exe WORK_DIR OK_PORT CLOSED_PORT RUNS GROUP
//
// WORK_DIR is an empty folder to work in, OK_PORT a loopback port whose
// server answers 200 to everything, CLOSED_PORT one that refuses. Each
// GROUP is files, registry, zip, http or pending (the kept reports). Each
// operation runs a few times first, so that one-time set-up (a library's
// first load, the registry's cache) is not counted. Output, one line each:
//   <operation> <runs> <handles before> <handles after> <milliseconds>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

#include "store/dumps_bounds.h"
#include "store/marker_claim.h"
#include "delivery/delivery_pass.h"
#include "net/get_requests.h"
#include "net/multipart_upload.h"
#include "net/report_upload.h"
#include "platform/directory_walker.h"
#include "platform/file_ops.h"
#include "platform/file_path.h"
#include "platform/machine_id.h"
#include "platform/registry_key.h"
#include "zip/zip_writer.h"

using namespace reporter;

namespace {

// GetProcessHandleCount, or, where the platform reports none at all (Wine
// answers 0), the number of handle values below 0x4000 that name an open
// handle of this process (room for thousands of leaked handles).
DWORD HandleCount() {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0) return count;
  count = 0;
  // Handle values are multiples of four, so stepping from 4 to 0x3FFC tries 4095 candidates. The
  // query fails for a value that names no open handle, so each success is one handle.
  for (uintptr_t value = 4; value < 0x4000; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

// Runs the operation five times uncounted, then `runs` times between two handle counts. One handle
// leaked per run shows as a rise of `runs`: with 200 runs, 40 before would become 240 after. An
// operation must renew whatever it uses up, since it is called runs + 5 times in a row.
void Measure(const char* name, int runs, const std::function<void()>& op) {
  for (int i = 0; i < 5; ++i) op();
  DWORD before = HandleCount();
  DWORD started = ::GetTickCount();
  for (int i = 0; i < runs; ++i) op();
  DWORD elapsed = ::GetTickCount() - started;
  DWORD after = HandleCount();
  std::printf("%s %d %lu %lu %lu\n", name, runs, static_cast<unsigned long>(before),
              static_cast<unsigned long>(after), static_cast<unsigned long>(elapsed));
  // Output to a pipe or file is buffered; flushing keeps the finished lines if a later operation
  // hangs or crashes.
  std::fflush(stdout);
}

}  // namespace

// Prepares the shared inputs, checks the counter itself, then runs the one group whose name
// matches exactly. An unknown group prints the self-check alone and still ends with 0.
int wmain(int argc, wchar_t** argv) {
  if (argc < 6) return 2;
  const std::wstring work = argv[1];
  const std::wstring ok = std::wstring(L"http://127.0.0.1:") + argv[2];
  const std::wstring closed = std::wstring(L"http://127.0.0.1:") + argv[3];
  const int runs = _wtoi(argv[4]);
  const std::wstring group = argv[5];

  const FilePath dir(work);
  const FilePath source = dir.JoinAscii("source.txt");
  const FilePath copy = dir.JoinAscii("copy.txt");
  // Not created anywhere here, so the operations given this path take their failure branches,
  // where a handle opened earlier could be left behind.
  const FilePath missing = dir.JoinAscii("missing.txt");
  const FilePath tree = dir.JoinAscii("tree");
  const std::string text(4096, 'x');
  WriteNewFile(source, text.data(), static_cast<int32_t>(text.size()));

  // The measure itself: ten events left open must show as ten handles.
  {
    // These ten stay open until the process ends. Later measures compare two counts, so the extra
    // ten cancel out.
    DWORD before = HandleCount();
    for (int i = 0; i < 10; ++i) ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::printf("self-check 10 %lu %lu 0\n", static_cast<unsigned long>(before),
                static_cast<unsigned long>(HandleCount()));
  }

  if (group == L"files") {
    Measure("WriteNewFile", runs, [&] { WriteNewFile(copy, text.data(), 100); });
    Measure("DuplicateFile", runs, [&] { DuplicateFile(source, copy); });
    Measure("DuplicateFile-missing", runs, [&] { DuplicateFile(missing, copy); });
    Measure("EntryExists", runs, [&] {
      EntryExists(source);
      EntryExists(missing);
    });
    Measure("RemovePath", runs, [&] {
      DuplicateFile(source, copy);
      RemovePath(copy, false);
    });
    Measure("RemovePath-tree", runs, [&] {
      ::CreateDirectoryW(tree.Text().c_str(), nullptr);
      WriteNewFile(tree.JoinAscii("a.log"), "a", 1);
      WriteNewFile(tree.JoinAscii("b.log"), "b", 1);
      RemovePath(tree, true);
    });
    Measure("RemoveMatching", runs, [&] {
      WriteNewFile(dir.JoinAscii("m1.tmp"), "a", 1);
      RemoveMatching(dir, L"*.tmp", false);
    });
    Measure("DirectoryWalker", runs, [&] {
      // The walker is made and destroyed within each run, so a search handle left open by it would
      // add up.
      DirectoryWalker walker(dir, L"*");
      while (!walker.NextEntry().empty()) {
      }
    });
  }
  if (group == L"registry") {
    const wchar_t* key_path = L"Software\\ZarnReporterTests\\LeakProbe";
    Measure("RegistryKey-create-read", runs, [&] {
      // The eight bytes written hold three letters and the closing NUL, two bytes each. Each run
      // has one read of a value that was set and one of a value that was not.
      RegistryKey key(HKEY_CURRENT_USER, key_path, KEY_ALL_ACCESS);
      ::RegSetValueExW(key.get(), L"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"abc"), 8);
      std::wstring value;
      key.ReadString(L"v", &value);
      key.ReadString(L"absent", &value);
      key.RemoveValue(L"v");
    });
    Measure("RegistryKey-subkey", runs, [&] {
      {
        // The inner scope destroys the child object before the key above Leaf is removed, so the
        // removal does not meet it still in use.
        RegistryKey child(HKEY_CURRENT_USER, L"Software\\ZarnReporterTests\\LeakProbe\\Child\\Leaf",
                          KEY_WRITE);
      }
      RegistryKey key(HKEY_CURRENT_USER, key_path, KEY_WRITE);
      key.RemoveSubkey(L"Child");
    });
    Measure("RemoveKeyTree", runs, [&] {
      {
        RegistryKey child(HKEY_CURRENT_USER, L"Software\\ZarnReporterTests\\LeakProbe\\T\\U",
                          KEY_WRITE);
      }
      RemoveKeyTree(HKEY_CURRENT_USER, L"Software\\ZarnReporterTests\\LeakProbe\\T", 0);
    });
    Measure("ReadMachineId", runs, [&] {
      ReadMachineId();
      ReadMachineIdEx();
    });
    Measure("AdapterMachineId", runs, [&] {
      std::wstring id;
      AdapterMachineId(&id);
    });
    RemoveKeyTree(HKEY_CURRENT_USER, key_path, 0);
  }
  if (group == L"zip") {
    const std::wstring archive = dir.JoinAscii("a.zip").Text();
    Measure("ZipWriter", runs, [&] {
      // The return leaves only this run of the lambda. Each archive is offered one file that
      // exists and one that does not, so both cases are counted.
      auto writer = ZipWriter::Create(archive);
      if (!writer) return;
      writer->AddFile(L"source.txt", source.Text());
      writer->AddFile(L"missing.txt", missing.Text());
      writer->Close();
    });
  }
  if (group == L"http") {
    WideStringMap fields{{L"action", L"upfile"}};
    WideStringMap headers{{L"X-Probe", L"1"}};
    Measure("MultipartUpload-200", runs, [&] {
      std::wstring body;
      int code = 0;
      MultipartUpload::Post(ok + L"/up", fields, headers, source.Text(), L"upfile", 5000, 10000, &body,
                            &code);
    });
    // Covers giving up when the connection is refused; the next measure has a working server but
    // no file to send.
    Measure("MultipartUpload-refused", runs, [&] {
      int code = 0;
      MultipartUpload::Post(closed + L"/up", fields, headers, source.Text(), L"upfile", 5000,
                            10000, nullptr, &code);
    });
    Measure("MultipartUpload-missing-file", runs, [&] {
      int code = 0;
      MultipartUpload::Post(ok + L"/up", fields, headers, missing.Text(), L"upfile", 5000, 10000,
                            nullptr, &code);
    });
    Measure("SyncRequest-200", runs, [&] {
      int code = 0;
      std::wstring body;
      SyncRequest::Get(ok + L"/sync", 2000, 10000, &body, &code);
    });
    Measure("SyncRequest-refused", runs, [&] {
      int code = 0;
      SyncRequest::Get(closed + L"/sync", 2000, 10000, nullptr, &code);
    });
    Measure("UrlFetch-200", runs, [&] { UrlFetch::Fetch(ok + L"/stats", 10000); });
    Measure("UrlFetch-refused", runs, [&] { UrlFetch::Fetch(closed + L"/stats", 10000); });
    Measure("UploadReportArchive-missing", runs, [&] { UploadReportArchive(missing.Text(), ReadUploadSettings()); });
  }
  if (group == L"pending") {
    const FilePath dumps = dir.JoinAscii("Dumps");
    ::CreateDirectoryW(dumps.Text().c_str(), nullptr);
    const std::wstring name = L"browser_leak_1.0_probe_00112233445566778899aabbccddeeff_0";
    const std::wstring report = dumps.Join(name).Text();
    const std::string due = "attempts=1\nfirst=2024-01-01T00:00:00Z\nlast=2024-01-01T00:00:00Z\n";
    // Makes a whole report group again, since a pass may use it up. The lengths 4 and 2 leave out
    // the closing NUL of the texts.
    auto make_report = [&] {
      ::CreateDirectoryW(report.c_str(), nullptr);
      WriteNewFile(FilePath(report + L"\\Process.dmp"), "MDMP", 4);
      WriteNewFile(FilePath(report + L".zip"), "PK", 2);
      WriteNewFile(FilePath(report + L".pending"), due.data(), static_cast<int32_t>(due.size()));
    };
    Measure("MarkerClaim", runs, [&] {
      // Clears the target of the rename below, so a file left there by an earlier run cannot get
      // in its way.
      RemovePath(FilePath(report + L".abandoned"), false);
      WriteNewMarker(report + L".pending", due);
      MarkerClaim claim;
      claim.Take(report + L".pending");
      std::string text;
      claim.ReadText(&text);
      PeekMarkerText(report + L".pending", &text);
      claim.Rewrite(text);
      claim.RenameTo(report + L".abandoned");
      claim.Remove();
    });
    bool answer = false;
    DeliveryPass pass;
    pass.dumps_dir = dumps.Text();
    // The marker already counts one attempt, so one more failure reaches this limit and the report
    // is given up in that run.
    pass.pending_attempts = 2;
    pass.per_run = 5;
    // Fixed at 2024-02-29T12:34:56Z, 59 days after the marker's times, so the result does not hang
    // on the machine's date.
    pass.clock = [] { return static_cast<int64_t>(1709210096); };
    pass.upload = [&](const std::wstring&) {
      UploadOutcome outcome;
      // Flips on each call, starting from false: the first upload gives sent and 200, the second
      // unsent and 503, the third 200 again. The flag lives outside the lambda so that it carries
      // over between runs.
      outcome.sent = answer = !answer;
      outcome.status = answer ? 200 : 503;
      return outcome;
    };
    Measure("RunDeliveryPass", runs, [&] {
      // Sent one time, failed and given up the next.
      make_report();
      RunDeliveryPass(pass);
      RemovePath(FilePath(report + L".abandoned"), false);
    });
    Measure("BoundDumps", runs, [&] {
      make_report();
      // Both calls work on the one group made above, the second on whatever the first left of it.
      BoundDumps(dumps.Text(), DumpsBounds{0, 0}, std::wstring());
      BoundDumps(dumps.Text(), DumpsBounds{0, 1}, std::wstring());
    });
  }
  // The status does not depend on the counts; a leak shows only in the printed lines.
  return 0;
}
