/* The crash client; see zarn_crash_client.h and docs/integrating.md.
 *
 * Two halves. Install (and ReportNow, Uninstall) run in a healthy process and
 * may allocate, take locks and call the C runtime. The failure path, which
 * starts where a failed thread enters one of the handlers below and ends in
 * TerminateProcess, runs where the heap may be broken, the failed thread's
 * stack spent and any lock held by a thread that will never release it. It
 * touches only memory made at install and calls only kernel32 functions that
 * enter the kernel directly; each call there says why it is safe.
 *
 * The failed thread does as little as it can: it claims the failure, leaves
 * its exception pointers and thread id in the crash block made at install
 * (zarn_crash_block.h), sets the event the watcher (reporter.exe
 * --type=watcher, started at install or found through the environment)
 * waits on, wakes the helper thread and waits for that thread. The helper,
 * made at install with a stack of its own, writes failure_output's lines,
 * waits for the watcher's answer and ends the process. Only when no watcher
 * is there (none could be started, or it has gone) does the helper take the
 * old way: it writes the reporter's command line into its prepared buffer,
 * starts reporter.exe --type=dump-process and waits for its event. */
#include "zarn_crash_client.h"
#include "zarn_crash_block.h"
#include "zarn_crash_module.h"

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#define ZCC_DEFAULT_WAIT_MS 60000u
/* CreateProcessW's limit on a command line, its terminator included. */
#define ZCC_COMMAND_MAX 32767u
#define ZCC_EVENT_NAME_MAX 64u
/* "\\.\pipe\ZarnCrashWatcher-" with a process id and 16 digits, or a
   pipe's name the browser hands over. */
#define ZCC_PIPE_NAME_MAX 256u
/* How long the helper gives a watcher to take a registration, and a clean
   exit to be let go. */
#define ZCC_REGISTER_MS 3000u
#define ZCC_LEAVE_MS 2000u
#if defined(_M_X64) || defined(__x86_64__)
#define ZCC_POINTER_BITS 64u
#define ZCC_WATCHER_VARIABLE ZARN_CRASH_WATCHER_VARIABLE_64
#else
#define ZCC_POINTER_BITS 32u
#define ZCC_WATCHER_VARIABLE ZARN_CRASH_WATCHER_VARIABLE_32
#endif
/* " --tid=", " --exptr=" and " --report-id=" with the longest values they
   can carry. */
#define ZCC_FAILURE_PART_MAX 112u
#define ZCC_ID_DIGITS 32u
#define ZCC_LINE_MAX 192u
#define ZCC_HELPER_STACK (256u * 1024u)
/* What the C++ runtime of GCC raises while it looks for a catch; the
   runtime's own top-level filter lets these go on (std::terminate follows
   when nothing catches, and reaches the abort handler). */
#define ZCC_GCC_EXCEPTION_MASK 0x20FFFFFFUL
#define ZCC_GCC_EXCEPTION 0x20474343UL

/* On 32-bit x86, RtlCaptureContext takes the context from the frame of the
   function that calls it, through EBP: the context is the one that function
   would return with. The functions that call it therefore keep a frame
   pointer, and a made record's stack starts at their caller. */
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(_M_IX86))
static void *volatile zcc_frame;
#define ZCC_KEEP_FRAME() (zcc_frame = __builtin_frame_address(0))
#else
#define ZCC_KEEP_FRAME() ((void)0)
#endif

/* RtlGenRandom, exported by advapi32 under this name. */
__declspec(dllimport) BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

/* A text being written into a buffer of known capacity; with no buffer it
   only counts, so install measures a text with the same code that writes it. */
typedef struct ZccText {
  wchar_t *at;
  size_t length;
  size_t capacity;
} ZccText;

typedef struct ZccReport {
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS made;
  EXCEPTION_POINTERS *pointers; /* what the reporter reads through --exptr */
  DWORD thread_id;
  DWORD code;
  DWORD start_tick;
  wchar_t id[ZCC_ID_DIGITS + 1]; /* the report's id, chosen before it is asked for */
} ZccReport;

typedef enum ZccOutcome {
  ZCC_EVENT_SET,
  ZCC_REPORTER_ENDED,
  ZCC_TIMED_OUT,
  ZCC_NOT_STARTED,
  ZCC_INTERRUPTED
} ZccOutcome;

static struct {
  volatile LONG installed; /* an install has begun */
  volatile LONG ready;     /* ... and ended well: ReportNow and Uninstall may run */
  DWORD wait_ms;
  DWORD process_id;
  HANDLE failure_output;

  /* One block from VirtualAlloc: the read-only part holds the reporter's
     path, the command line's fixed head and tail and the Running value's
     name; the writable part is the command line being made. */
  void *block;
  const wchar_t *reporter;
  const wchar_t *head;
  size_t head_length;
  const wchar_t *tail;
  size_t tail_length;
  const wchar_t *running_name;
  wchar_t *command;
  size_t command_capacity;

  wchar_t fatal_event_name[ZCC_EVENT_NAME_MAX];
  wchar_t live_event_name[ZCC_EVENT_NAME_MAX];
  HANDLE fatal_event;  /* named, set by the reporter of a failure */
  HANDLE live_event;   /* named, set by the reporter of a ReportNow */
  HANDLE request;      /* auto-reset: the helper has work */
  HANDLE live_done;    /* auto-reset: a ReportNow report ended */
  HANDLE helper;
  DWORD helper_id;
  volatile LONG stop;
  STARTUPINFOW startup;
  PROCESS_INFORMATION reporter_process;
  char line[ZCC_LINE_MAX];

  /* The failure: claimed by the first failing thread's id, ready once its
     report is filled in. */
  volatile LONG fatal_claim;
  volatile LONG fatal_ready;
  ZccReport fatal;

  CRITICAL_SECTION live_lock;
  int live_lock_made;
  volatile LONG live_pending;
  ZccReport live;

  /* The watcher: the crash block it reads, the events in it, the watcher's
     process once it is known (set by the helper before setup_done), and
     what install made for the helper to start or find one. */
  ZarnCrashBlock *crash_block;
  HANDLE block_request; /* auto-reset, set by this process */
  HANDLE fatal_answer;  /* manual-reset, set by the watcher */
  HANDLE live_answer;   /* auto-reset, set by the watcher */
  HANDLE setup_done;    /* manual-reset: the helper knows whether there is a watcher */
  HANDLE install_done;  /* manual-reset: install is over, a watcher may be started */
  HANDLE watcher_process;
  wchar_t *watcher_command;             /* reporter.exe --type=watcher ... */
  unsigned char *registration;          /* ZarnCrashRegistration and switches */
  DWORD registration_bytes;
  wchar_t found_pipe[ZCC_PIPE_NAME_MAX]; /* a watcher's pipe to register with; empty: none */
  wchar_t own_pipe[ZCC_PIPE_NAME_MAX];   /* the pipe of a watcher this process starts */
  int own_pipe_published;
  char live_line[ZCC_LINE_MAX];
  volatile LONG annotation_users; /* SetAnnotation calls under way */
  ZccOutcome live_outcome;

  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter;
  void(__cdecl *previous_abort)(int);
#if defined(_MSC_VER) || defined(__MINGW32__)
  _invalid_parameter_handler previous_invalid_parameter;
  _purecall_handler previous_pure_call;
#endif
} g_zcc;

/* --- Texts: plain loops over prepared memory, safe on the failure path. --- */

static void zcc_text(ZccText *t, wchar_t *at, size_t capacity) {
  t->at = at;
  t->length = 0;
  t->capacity = capacity;
}

static void zcc_put(ZccText *t, wchar_t c) {
  if (t->at && t->length < t->capacity) t->at[t->length] = c;
  ++t->length;
}

static void zcc_put_text(ZccText *t, const wchar_t *s) {
  while (*s) zcc_put(t, *s++);
}

static void zcc_put_counted(ZccText *t, const wchar_t *s, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) zcc_put(t, s[i]);
}

static void zcc_put_unsigned(ZccText *t, unsigned long long value) {
  wchar_t digits[24];
  int n = 0;
  do {
    digits[n++] = (wchar_t)(L'0' + (int)(value % 10u));
    value /= 10u;
  } while (value);
  while (n) zcc_put(t, digits[--n]);
}

static void zcc_put_signed(ZccText *t, long long value) {
  if (value < 0) {
    zcc_put(t, L'-');
    /* Negated as unsigned, so the most negative value survives. */
    zcc_put_unsigned(t, 0ull - (unsigned long long)value);
  } else {
    zcc_put_unsigned(t, (unsigned long long)value);
  }
}

static size_t zcc_length(const wchar_t *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

/* One argument as CommandLineToArgvW reads it back: quoted when it holds a
   space, tab or quote, or is empty; backslashes doubled before a quote. */
static void zcc_put_argument(ZccText *t, const wchar_t *name, const wchar_t *value) {
  const wchar_t *parts[2];
  int quote = 0, p;
  size_t backslashes = 0;
  const wchar_t *c;
  parts[0] = name;
  parts[1] = value;
  for (p = 0; p < 2; ++p) {
    for (c = parts[p]; *c; ++c) {
      if (*c == L' ' || *c == L'\t' || *c == L'\n' || *c == L'\v' || *c == L'"') quote = 1;
    }
  }
  if (!*name && !*value) quote = 1;
  zcc_put(t, L' ');
  if (!quote) {
    zcc_put_text(t, name);
    zcc_put_text(t, value);
    return;
  }
  zcc_put(t, L'"');
  for (p = 0; p < 2; ++p) {
    for (c = parts[p]; *c; ++c) {
      if (*c == L'\\') {
        ++backslashes;
        continue;
      }
      if (*c == L'"') {
        backslashes = backslashes * 2 + 1;
      }
      while (backslashes) {
        zcc_put(t, L'\\');
        --backslashes;
      }
      zcc_put(t, *c);
    }
  }
  backslashes *= 2;
  while (backslashes) {
    zcc_put(t, L'\\');
    --backslashes;
  }
  zcc_put(t, L'"');
}

/* The reporter's switches that are known at install. */
typedef struct ZccPlan {
  const wchar_t *reporter;
  const wchar_t *version;
  const wchar_t *process_type;
  const wchar_t *log_file;
  const wchar_t *browser_info;
  const wchar_t *stats_url;
  const wchar_t *const *attachments;
  int full_dump;
  wchar_t pid[16];
} ZccPlan;

/* The quoted reporter, the job, and the process's id. */
static void zcc_put_start(ZccText *t, const ZccPlan *plan, const wchar_t *type) {
  zcc_put(t, L'"');
  zcc_put_text(t, plan->reporter);
  zcc_put(t, L'"');
  zcc_put_text(t, L" --type=");
  zcc_put_text(t, type);
  zcc_put_text(t, L" --pid=");
  zcc_put_text(t, plan->pid);
}

static void zcc_put_head(ZccText *t, const ZccPlan *plan) {
  zcc_put_start(t, plan, L"dump-process");
}

/* The report's switches, shared by the reporter's command line, the
   watcher's and a registration; they end in a space-led switch each. */
static void zcc_put_switches(ZccText *t, const ZccPlan *plan) {
  if (plan->version) zcc_put_argument(t, L"--version=", plan->version);
  zcc_put_argument(t, L"--process-type=", plan->process_type);
  if (plan->log_file) zcc_put_argument(t, L"--log-file=", plan->log_file);
  if (plan->browser_info) zcc_put_argument(t, L"--browser-info=", plan->browser_info);
  if (plan->stats_url) zcc_put_argument(t, L"--stats-url=", plan->stats_url);
  if (plan->full_dump) zcc_put_text(t, L" --fulldump");
  if (plan->attachments) {
    const wchar_t *const *a;
    for (a = plan->attachments; *a; ++a) zcc_put_argument(t, L"--attachment=", *a);
  }
}

/* The crash block's address, which the reporter reads the annotations
   from and the watcher everything. */
static void zcc_put_block(ZccText *t) {
  zcc_put_text(t, L" --block=");
  zcc_put_signed(t, (long long)(INT_PTR)g_zcc.crash_block);
}

static void zcc_put_tail(ZccText *t, const ZccPlan *plan) {
  zcc_put_switches(t, plan);
  zcc_put_block(t);
  /* The event's name follows, chosen per report. */
  zcc_put_text(t, L" --event=");
}

/* The watcher's command line: the process, its block, its pipe and the
   report's switches. */
static void zcc_put_watcher_command(ZccText *t, const ZccPlan *plan) {
  zcc_put_start(t, plan, L"watcher");
  zcc_put_block(t);
  zcc_put_argument(t, L"--pipe=", g_zcc.own_pipe);
  zcc_put_switches(t, plan);
  zcc_put(t, L'\0');
}

static void zcc_put_running_name(ZccText *t, const ZccPlan *plan) {
  zcc_put_text(t, plan->process_type);
  zcc_put(t, L'-');
  zcc_put_text(t, plan->pid);
  zcc_put(t, L'\0');
}

static void zcc_put_reporter(ZccText *t, const ZccPlan *plan) {
  zcc_put_text(t, plan->reporter);
  zcc_put(t, L'\0');
}

/* The parts of the block's read-only half, in their order there. */
typedef void (*ZccPart)(ZccText *t, const ZccPlan *plan);
enum { ZCC_REPORTER, ZCC_HEAD, ZCC_TAIL, ZCC_RUNNING_NAME, ZCC_PARTS };
static const ZccPart zcc_parts[ZCC_PARTS] = {zcc_put_reporter, zcc_put_head, zcc_put_tail, zcc_put_running_name};

/* --- The failure path. --- */

/* Writes what is ready into failure_output, if the browser gave one.
   WriteFile on a handle the browser opened enters the kernel with our own
   buffer; it allocates nothing in this process. */
static void zcc_write_line(const char *text, size_t length) {
  DWORD written;
  if (!g_zcc.failure_output) return;
  WriteFile(g_zcc.failure_output, text, (DWORD)length, &written, NULL);
}

static size_t zcc_narrow(char *out, size_t at, const wchar_t *text, size_t length) {
  size_t i;
  for (i = 0; i < length && at + 1 < ZCC_LINE_MAX; ++i) out[at++] = (char)text[i];
  return at;
}

/* The command line of one report, into the writable part of the block:
   head, thread, exception pointers, tail, event. */
static void zcc_make_command(const ZccReport *report, const wchar_t *event_name) {
  ZccText t;
  zcc_text(&t, g_zcc.command, g_zcc.command_capacity);
  zcc_put_counted(&t, g_zcc.head, g_zcc.head_length);
  zcc_put_text(&t, L" --tid=");
  zcc_put_unsigned(&t, report->thread_id);
  /* The reporter reads the address as a signed number of the pointer's
     width, so an address in the upper half goes as a negative one. */
  zcc_put_text(&t, L" --exptr=");
  zcc_put_signed(&t, (long long)(INT_PTR)report->pointers);
  zcc_put_text(&t, L" --report-id=");
  zcc_put_text(&t, report->id);
  zcc_put_counted(&t, g_zcc.tail, g_zcc.tail_length);
  zcc_put_text(&t, event_name);
  zcc_put(&t, L'\0');
  /* Install sized the buffer for the longest numbers; this only guards. */
  g_zcc.command[g_zcc.command_capacity - 1] = L'\0';
}

static void zcc_write_ids(const ZccReport *report, char *line) {
  wchar_t wide[ZCC_LINE_MAX];
  ZccText t;
  size_t n;
  zcc_text(&t, wide, ZCC_LINE_MAX);
  zcc_put_text(&t, L"pid=");
  zcc_put_unsigned(&t, g_zcc.process_id);
  zcc_put_text(&t, L" tid=");
  zcc_put_unsigned(&t, report->thread_id);
  zcc_put_text(&t, L" exptr=");
  zcc_put_signed(&t, (long long)(INT_PTR)report->pointers);
  zcc_put_text(&t, L" code=");
  zcc_put_unsigned(&t, report->code);
  zcc_put_text(&t, L" address=");
  zcc_put_unsigned(&t, (unsigned long long)(UINT_PTR)report->pointers->ExceptionRecord->ExceptionAddress);
  zcc_put(&t, L'\n');
  n = zcc_narrow(line, 0, wide, t.length < ZCC_LINE_MAX ? t.length : ZCC_LINE_MAX);
  zcc_write_line(line, n);
}

static void zcc_write_outcome(ZccOutcome outcome, char *line) {
  static const wchar_t *const texts[] = {L"set-the-event", L"ended-without-the-event", L"timed-out",
                                         L"not-started", L"interrupted"};
  size_t n = zcc_narrow(line, 0, L"reporter=", 9);
  n = zcc_narrow(line, n, texts[outcome], zcc_length(texts[outcome]));
  line[n++] = '\n';
  zcc_write_line(line, n);
}

/* "id=ID" once the report is written. */
static void zcc_write_report_id(const ZccReport *report, char *line) {
  size_t n = zcc_narrow(line, 0, L"id=", 3);
  n = zcc_narrow(line, n, report->id, ZCC_ID_DIGITS);
  line[n++] = '\n';
  zcc_write_line(line, n);
}

static DWORD zcc_margin(void) {
  DWORD tenth = g_zcc.wait_ms / 10u;
  return tenth < 250u ? tenth : 250u;
}

/* Starts the reporter and waits for `event`, for the reporter's end, or for
   `interrupt`, until `wait_ms` have passed since `start_tick`. */
static ZccOutcome zcc_run_reporter(HANDLE event, DWORD start_tick, HANDLE interrupt) {
  const DWORD flags = CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB;
  HANDLE objects[3];
  DWORD elapsed, left, waited;
  BOOL started;
  /* CreateProcessW is the one call here that may use the process heap (the
     system builds the new process's parameters there). It is made on the
     helper's own stack and never under a lock of ours. A heap so broken
     that the call fails ends the process below with the failure's code; one
     that makes it fault ends it at once (the helper's failure, see
     zcc_fail); one that makes it hang leaves the failed thread's own wait
     to end it at wait_ms. The application name is the full path made at install, so no search
     path is read. */
  started = CreateProcessW(g_zcc.reporter, g_zcc.command, NULL, NULL, FALSE, flags, NULL, NULL,
                           &g_zcc.startup, &g_zcc.reporter_process);
  /* A job that may not be left refuses the breakaway: start it inside. */
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
    started = CreateProcessW(g_zcc.reporter, g_zcc.command, NULL, NULL, FALSE,
                             flags & ~(DWORD)CREATE_BREAKAWAY_FROM_JOB, NULL, NULL, &g_zcc.startup,
                             &g_zcc.reporter_process);
  }
  if (!started) return ZCC_NOT_STARTED;
  /* Closing and waiting are plain kernel calls on handles we own. */
  CloseHandle(g_zcc.reporter_process.hThread);
  objects[0] = event;
  objects[1] = g_zcc.reporter_process.hProcess;
  objects[2] = interrupt;
  /* A little before wait_ms, so the outcome is written before the failed
     thread's own wait ends the process at wait_ms. GetTickCount reads
     memory the system shares with the process; no call into the kernel. */
  elapsed = GetTickCount() - start_tick + zcc_margin();
  left = elapsed < g_zcc.wait_ms ? g_zcc.wait_ms - elapsed : 0;
  waited = WaitForMultipleObjects(interrupt ? 3u : 2u, objects, FALSE, left);
  CloseHandle(g_zcc.reporter_process.hProcess);
  if (waited == WAIT_OBJECT_0) return ZCC_EVENT_SET;
  if (waited == WAIT_OBJECT_0 + 1) {
    /* It may have set the event just before it ended. */
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? ZCC_EVENT_SET : ZCC_REPORTER_ENDED;
  }
  if (waited == WAIT_OBJECT_0 + 2) return ZCC_INTERRUPTED;
  return ZCC_TIMED_OUT;
}

/* Waits for the watcher's `answer` until `wait_ms` have passed since
   `start_tick`, a little before as zcc_run_reporter does. ZCC_WATCHER_GONE
   when the watcher ended first (or there is none): the old way follows.
   With `sequence`, only an answer to that live report counts. */
#define ZCC_WATCHER_GONE ((ZccOutcome)-1)
static ZccOutcome zcc_wait_watcher(HANDLE answer, DWORD start_tick, volatile zcb_u32 *answered,
                                   volatile zcb_u32 *sequence_answered, long sequence) {
  HANDLE objects[2];
  if (!g_zcc.watcher_process) return ZCC_WATCHER_GONE;
  objects[0] = answer;
  objects[1] = g_zcc.watcher_process;
  for (;;) {
    DWORD elapsed = GetTickCount() - start_tick + zcc_margin();
    DWORD left = elapsed < g_zcc.wait_ms ? g_zcc.wait_ms - elapsed : 0;
    DWORD waited = WaitForMultipleObjects(2, objects, FALSE, left);
    if (waited == WAIT_OBJECT_0) {
      if (sequence_answered && (long)*sequence_answered != sequence) continue;
      return *answered == ZARN_CRASH_ANSWER_DUMPED ? ZCC_EVENT_SET : ZCC_REPORTER_ENDED;
    }
    if (waited == WAIT_OBJECT_0 + 1) return ZCC_WATCHER_GONE;
    return ZCC_TIMED_OUT;
  }
}

/* TerminateProcess ends every thread at once without running any DLL's
   detach code or taking the loader lock, which ExitProcess would. */
static void zcc_end_process(DWORD code) {
  TerminateProcess(GetCurrentProcess(), code);
}

static void zcc_report_fatal(void) {
  ZccOutcome outcome;
  /* The watcher was told on the failed thread; a write here that blocks
     never holds the report up, and the failed thread's own wait bounds it. */
  zcc_write_ids(&g_zcc.fatal, g_zcc.line);
  outcome = zcc_wait_watcher(g_zcc.fatal_answer, g_zcc.fatal.start_tick,
                             &g_zcc.crash_block->failure.fatal_answer_value, NULL, 0);
  if (outcome == ZCC_WATCHER_GONE) {
    zcc_make_command(&g_zcc.fatal, g_zcc.fatal_event_name);
    outcome = zcc_run_reporter(g_zcc.fatal_event, g_zcc.fatal.start_tick, NULL);
  }
  zcc_write_outcome(outcome, g_zcc.line);
  if (outcome == ZCC_EVENT_SET) zcc_write_report_id(&g_zcc.fatal, g_zcc.line);
  zcc_end_process(g_zcc.fatal.code);
}

/* A live report the old way, with the ids written already. */
static int zcc_report_live(void) {
  ZccOutcome outcome;
  ResetEvent(g_zcc.live_event);
  zcc_make_command(&g_zcc.live, g_zcc.live_event_name);
  outcome = zcc_run_reporter(g_zcc.live_event, g_zcc.live.start_tick, g_zcc.request);
  zcc_write_outcome(outcome, g_zcc.live_line);
  if (outcome == ZCC_EVENT_SET) zcc_write_report_id(&g_zcc.live, g_zcc.live_line);
  g_zcc.live_outcome = outcome;
  return outcome == ZCC_INTERRUPTED;
}

/* --- Finding a watcher: at install, or on the helper, in a healthy
   process. --- */

/* One overlapped transfer on a pipe, given at most `ms`. */
static int zcc_pipe_transfer(HANDLE pipe, HANDLE event, int write, void *data, DWORD size, DWORD ms) {
  OVERLAPPED overlapped;
  DWORD done = 0;
  BOOL ok;
  ZeroMemory(&overlapped, sizeof(overlapped));
  overlapped.hEvent = event;
  ResetEvent(event);
  ok = write ? WriteFile(pipe, data, size, NULL, &overlapped) : ReadFile(pipe, data, size, NULL, &overlapped);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return 0;
  if (!ok && WaitForSingleObject(event, ms) != WAIT_OBJECT_0) CancelIo(pipe);
  /* Waits for a cancelled transfer to end, so `overlapped` outlives it. */
  if (!GetOverlappedResult(pipe, &overlapped, &done, TRUE)) return 0;
  return done == size;
}

/* Registers this process with the watcher behind `name`; nonzero, with
   watcher_process set, when it watches this process from now on. The
   answer counts only from the pipe's own server. */
static int zcc_register(const wchar_t *name) {
  HANDLE pipe = INVALID_HANDLE_VALUE, event;
  ZarnCrashWatcherReply reply;
  ULONG server = 0;
  DWORD mode = PIPE_READMODE_MESSAGE;
  const DWORD start = GetTickCount();
  int ok = 0;
  while (pipe == INVALID_HANDLE_VALUE) {
    DWORD spent;
    pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
    if (pipe != INVALID_HANDLE_VALUE) break;
    /* Other processes register this moment, one at a time: wait for the
       pipe, as long as the registration's time lasts. */
    spent = GetTickCount() - start;
    if (GetLastError() != ERROR_PIPE_BUSY || spent >= ZCC_REGISTER_MS ||
        !WaitNamedPipeW(name, ZCC_REGISTER_MS - spent)) {
      return 0;
    }
  }
  if (pipe == INVALID_HANDLE_VALUE) return 0;
  event = CreateEventW(NULL, TRUE, FALSE, NULL);
  ZeroMemory(&reply, sizeof(reply));
  if (event && SetNamedPipeHandleState(pipe, &mode, NULL, NULL) && GetNamedPipeServerProcessId(pipe, &server) &&
      zcc_pipe_transfer(pipe, event, 1, g_zcc.registration, g_zcc.registration_bytes, ZCC_REGISTER_MS) &&
      zcc_pipe_transfer(pipe, event, 0, &reply, sizeof(reply), ZCC_REGISTER_MS) &&
      reply.magic == ZARN_CRASH_REGISTER_MAGIC && reply.status == ZARN_CRASH_REPLY_WATCHED &&
      reply.watcher_id == server) {
    g_zcc.watcher_process = OpenProcess(SYNCHRONIZE, FALSE, server);
    ok = g_zcc.watcher_process != NULL;
  }
  if (event) CloseHandle(event);
  CloseHandle(pipe);
  return ok;
}

/* Starts a watcher of this process's own, and hands its pipe to the
   children started from now on. */
static void zcc_start_watcher(void) {
  const DWORD flags = CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION started;
  HANDLE objects[2];
  BOOL ok = CreateProcessW(g_zcc.reporter, g_zcc.watcher_command, NULL, NULL, FALSE, flags, NULL, NULL,
                           &g_zcc.startup, &started);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
    ok = CreateProcessW(g_zcc.reporter, g_zcc.watcher_command, NULL, NULL, FALSE,
                        flags & ~(DWORD)CREATE_BREAKAWAY_FROM_JOB, NULL, NULL, &g_zcc.startup, &started);
  }
  if (!ok) return;
  CloseHandle(started.hThread);
  g_zcc.watcher_process = started.hProcess;
  /* Children are handed the pipe once the watcher serves it: it says so
     with the live answer of sequence 0. */
  objects[0] = g_zcc.live_answer;
  objects[1] = g_zcc.watcher_process;
  if (WaitForMultipleObjects(2, objects, FALSE, ZCC_REGISTER_MS) == WAIT_OBJECT_0 &&
      g_zcc.crash_block->failure.live_answer_value == 1) {
    g_zcc.own_pipe_published = SetEnvironmentVariableW(ZCC_WATCHER_VARIABLE, g_zcc.own_pipe) != FALSE;
  }
}

static void zcc_find_watcher(void) {
  if (!g_zcc.watcher_process) zcc_start_watcher();
  SetEvent(g_zcc.setup_done);
}

static DWORD WINAPI zcc_help(LPVOID unused) {
  (void)unused;
  /* Install waits for this: the thread's start is over. */
  SetEvent(g_zcc.live_done);
  /* Starting a watcher is the dearest part of the set-up and loads the
     system's server: it waits until install is over, so install's own
     calls never queue behind it. A process that uninstalled meanwhile
     needs none. */
  WaitForSingleObject(g_zcc.install_done, INFINITE);
  /* A failure meanwhile waits in `request`: the watcher was told already,
     and either the answer or the old way follows below. */
  if (!g_zcc.stop) zcc_find_watcher();
  for (;;) {
    WaitForSingleObject(g_zcc.request, INFINITE);
    /* A failure comes first: it ends the process. */
    if (g_zcc.fatal_ready) zcc_report_fatal();
    if (g_zcc.stop) return 0;
    if (g_zcc.live_pending) {
      int interrupted = zcc_report_live();
      InterlockedExchange(&g_zcc.live_pending, 0);
      SetEvent(g_zcc.live_done);
      if (interrupted && g_zcc.fatal_ready) zcc_report_fatal();
    }
  }
}

static void zcc_fill_made(ZccReport *report, DWORD code, DWORD flags, const CONTEXT *context) {
  /* The record is zeroed field by field: a struct assignment or memset may
     become a call into the C runtime. */
  report->record.ExceptionCode = code;
  report->record.ExceptionFlags = flags;
  report->record.ExceptionRecord = NULL;
#if defined(_M_X64) || defined(__x86_64__)
  report->record.ExceptionAddress = (PVOID)context->Rip;
#elif defined(_M_IX86) || defined(__i386__)
  report->record.ExceptionAddress = (PVOID)(UINT_PTR)context->Eip;
#else
  report->record.ExceptionAddress = NULL;
#endif
  report->record.NumberParameters = 0;
  report->made.ExceptionRecord = &report->record;
  report->made.ContextRecord = (PCONTEXT)context;
  report->pointers = &report->made;
  report->code = code;
}

/* Where every failure arrives, on the failed thread. `pointers` is NULL for
   the failures that raise no exception; a record of `code` is made then,
   around the context the handler captured on this thread's stack, which
   stays as it is while the thread waits here. */
static void zcc_fail(EXCEPTION_POINTERS *pointers, DWORD code, CONTEXT *captured) {
  /* GetCurrentThreadId reads the thread's own block; no call into the
     system at all. */
  DWORD self = GetCurrentThreadId();
  /* An interlocked exchange is one instruction: the first failing thread
     owns the report, every later one waits for the process to end. */
  LONG owner = InterlockedCompareExchange(&g_zcc.fatal_claim, (LONG)self, 0);
  if (owner != 0) {
    /* The owner failed again inside its own handling, or the helper
       failed while it made the report: nobody is left to report, so end. */
    if ((DWORD)owner != self && self != g_zcc.helper_id) {
      /* Another thread's report is under way; its helper ends the
         process, and waiting on its thread handle bounds this wait all the
         same. */
      WaitForSingleObject(g_zcc.helper, g_zcc.wait_ms);
    }
    /* The first failure's code, once it is filled in; never 0, which
       would read as a clean exit. */
    zcc_end_process(g_zcc.fatal_ready && g_zcc.fatal.code ? g_zcc.fatal.code : code);
    return;
  }
  /* The block says so too, for the exception module: a failure the process
     handles itself is never handed over a second time. */
  InterlockedExchange(&g_zcc.crash_block->failure.claim, (LONG)self);
  g_zcc.fatal.start_tick = GetTickCount(); /* reads shared memory only */
  g_zcc.fatal.thread_id = self;
  if (pointers && pointers->ExceptionRecord && pointers->ContextRecord) {
    g_zcc.fatal.pointers = pointers;
    g_zcc.fatal.code = pointers->ExceptionRecord->ExceptionCode;
  } else {
    zcc_fill_made(&g_zcc.fatal, code, EXCEPTION_NONCONTINUABLE, captured);
  }
  if (self == g_zcc.helper_id) zcc_end_process(g_zcc.fatal.code);
  /* The watcher is told first, before anything else happens: plain stores
     into the block, then its event. SetEvent and the waits enter the kernel
     on handles made at install; they need a few hundred bytes of stack,
     which a spent stack still has for its exception handling. */
  g_zcc.crash_block->failure.thread_id = self;
  g_zcc.crash_block->failure.exception_pointers = (zcb_u64)(UINT_PTR)g_zcc.fatal.pointers;
  g_zcc.crash_block->failure.code = g_zcc.fatal.code;
  InterlockedExchange(&g_zcc.crash_block->failure.ready, 1);
  SetEvent(g_zcc.block_request);
  InterlockedExchange(&g_zcc.fatal_ready, 1);
  SetEvent(g_zcc.request);
  /* The helper ends the process; should it never do so, the wait ends at
     wait_ms and so does the process. */
  WaitForSingleObject(g_zcc.helper, g_zcc.wait_ms);
  zcc_end_process(g_zcc.fatal.code);
}

#if defined(_M_X64) || defined(__x86_64__)
/* Whether the image at `base` is a C runtime DLL, by the name its export
   directory gives: plain reads of an image the loader mapped, so no lock
   and no call, and nothing to find at install. */
static int zcc_is_runtime_image(DWORD64 base) {
  static const char *const names[] = {"msvcrt.dll", "ucrtbase.dll", "ucrtbased.dll", "vcruntime140.dll"};
  const unsigned char *image = (const unsigned char *)(UINT_PTR)base;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)image;
  const IMAGE_NT_HEADERS *nt;
  const IMAGE_DATA_DIRECTORY *exports;
  DWORD size, name;
  int i;
  if (!image || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 4096) return 0;
  nt = (const IMAGE_NT_HEADERS *)(image + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
    return 0;
  }
  size = nt->OptionalHeader.SizeOfImage;
  if (size <= sizeof(IMAGE_EXPORT_DIRECTORY)) return 0;
  exports = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (!exports->VirtualAddress || exports->VirtualAddress > size - sizeof(IMAGE_EXPORT_DIRECTORY)) return 0;
  name = ((const IMAGE_EXPORT_DIRECTORY *)(image + exports->VirtualAddress))->Name;
  if (!name || name >= size) return 0;
  for (i = 0; i < 4; ++i) {
    const char *want = names[i];
    DWORD at = name;
    while (*want && at < size) {
      unsigned char c = image[at];
      if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
      if (c != (unsigned char)*want) break;
      ++want;
      ++at;
    }
    if (!*want && at < size && image[at] == 0) return 1;
  }
  return 0;
}

/* On 64-bit the context captured in a handler lies in the handler, below
   the C runtime's frames (raise, abort), which an unwinder outside the
   process can only cross with the runtime's own image. The frames are left
   here instead: the capturing function's and the handler's, then every one
   inside a runtime DLL. The
   unwind reads only the images' unwind tables, as the system's exception
   dispatch does on the failed thread; a frame it cannot leave ends it with
   the context as it was. */
static void zcc_leave_runtime_frames(CONTEXT *context) {
  int frame;
  for (frame = 0; frame < 16; ++frame) {
    DWORD64 image_base = 0, establisher = 0;
    PVOID handler_data = NULL;
    PRUNTIME_FUNCTION function;
    DWORD64 rip = context->Rip, rsp = context->Rsp;
    function = RtlLookupFunctionEntry(rip, &image_base, NULL);
    /* This function's caller and its handler go first, whatever they are;
       then only a runtime's functions (none of which is a leaf: each
       called the next). */
    if (frame > 1 && !(function && zcc_is_runtime_image(image_base))) return;
    if (function) {
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, rip, function, context, &handler_data, &establisher,
                       NULL);
    } else {
      /* A leaf function: its return address is on top of the stack. */
      context->Rip = *(DWORD64 *)(UINT_PTR)rsp;
      context->Rsp = rsp + 8;
    }
    if (!context->Rip || context->Rsp <= rsp) {
      context->Rip = rip;
      context->Rsp = rsp;
      return;
    }
  }
}
#endif

/* cl.exe keeps the frame pointer with a pragma; clang (clang-cl too) keeps
   it for the frame address asked for above. */
#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_IX86)
#pragma optimize("y", off)
#endif

/* A failure that raised no exception: this thread's context, captured here
   (RtlCaptureContext only stores registers, into this thread's stack). On
   32-bit it is the context this function returns with, in the handler that
   called it; on 64-bit the handler's and the runtime's frames are left. */
static void zcc_made_failure(DWORD code) {
  CONTEXT context;
  ZCC_KEEP_FRAME();
  RtlCaptureContext(&context);
#if defined(_M_X64) || defined(__x86_64__)
  zcc_leave_runtime_frames(&context);
#endif
  zcc_fail(NULL, code, &context);
}

static LONG WINAPI zcc_unhandled_exception(EXCEPTION_POINTERS *pointers) {
  if (pointers && pointers->ExceptionRecord) {
    const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
    if ((record->ExceptionCode & ZCC_GCC_EXCEPTION_MASK) == ZCC_GCC_EXCEPTION &&
        !(record->ExceptionFlags & EXCEPTION_NONCONTINUABLE)) {
      return EXCEPTION_CONTINUE_EXECUTION;
    }
  }
  if (pointers && pointers->ExceptionRecord && pointers->ContextRecord) {
    zcc_fail(pointers, pointers->ExceptionRecord->ExceptionCode, NULL);
  } else {
    zcc_made_failure(ZARN_CRASH_CLIENT_ABORT_CODE);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

/* abort() raises SIGABRT first; std::terminate and GCC's pure virtual call
   end in abort(). */
static void __cdecl zcc_abort_signal(int sig) {
  (void)sig;
  zcc_made_failure(ZARN_CRASH_CLIENT_ABORT_CODE);
}

#if defined(_MSC_VER) || defined(__MINGW32__)
static void __cdecl zcc_invalid_parameter(const wchar_t *expression, const wchar_t *function,
                                          const wchar_t *file, unsigned int line, uintptr_t reserved) {
  (void)expression;
  (void)function;
  (void)file;
  (void)line;
  (void)reserved;
  zcc_made_failure(ZARN_CRASH_CLIENT_INVALID_PARAMETER_CODE);
}

static void __cdecl zcc_pure_call(void) {
  zcc_made_failure(ZARN_CRASH_CLIENT_PURE_CALL_CODE);
}
#endif

/* --- Install, ReportNow, Uninstall: a healthy process. --- */

#define ZCC_RUNNING_KEY L"SOFTWARE\\ZarnBrowser\\Running"
/* The browser's keys live in the 32-bit view, where the 32-bit browser and
   reporter keep them; a 64-bit process names that view (a 32-bit one is in
   it already). */
#define ZCC_BROWSER_VIEW KEY_WOW64_32KEY

static void zcc_write_running_value(void) {
  HKEY key;
  FILETIME created, exited, kernel, user;
  ULONGLONG stamp = 0;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, ZCC_RUNNING_KEY, 0, NULL, 0, KEY_SET_VALUE | ZCC_BROWSER_VIEW, NULL,
                      &key, NULL) != ERROR_SUCCESS) {
    return;
  }
  /* The process's start, so a reader can tell this process from a later
     one that was given the same id. */
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    stamp = ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
  }
  RegSetValueExW(key, g_zcc.running_name, 0, REG_QWORD, (const BYTE *)&stamp, sizeof(stamp));
  RegCloseKey(key);
}

static void zcc_remove_running_value(void) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, ZCC_RUNNING_KEY, 0, KEY_SET_VALUE | ZCC_BROWSER_VIEW, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  RegDeleteValueW(key, g_zcc.running_name);
  RegCloseKey(key);
}

/* A manual-reset event under a name no other process can have taken first:
   a name that exists already is never used. */
/* Sixteen hexadecimal digits nobody can guess. */
static void zcc_put_random(ZccText *t, int attempt) {
  unsigned char random[8];
  int i;
  if (!SystemFunction036(random, sizeof(random))) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    for (i = 0; i < 8; ++i) random[i] = (unsigned char)(now.QuadPart >> (8 * i)) ^ (unsigned char)attempt;
  }
  for (i = 0; i < 8; ++i) {
    zcc_put(t, L"0123456789abcdef"[random[i] >> 4]);
    zcc_put(t, L"0123456789abcdef"[random[i] & 15]);
  }
}

static HANDLE zcc_create_named_event(wchar_t *name, const wchar_t *kind) {
  int attempt;
  for (attempt = 0; attempt < 8; ++attempt) {
    ZccText t;
    HANDLE event;
    zcc_text(&t, name, ZCC_EVENT_NAME_MAX);
    zcc_put_text(&t, L"ZarnCrashClient-");
    zcc_put_unsigned(&t, g_zcc.process_id);
    zcc_put(&t, L'-');
    zcc_put_text(&t, kind);
    zcc_put(&t, L'-');
    zcc_put_random(&t, attempt);
    zcc_put(&t, L'\0');
    event = CreateEventW(NULL, TRUE, FALSE, name);
    if (!event) return NULL;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return event;
    CloseHandle(event);
  }
  return NULL;
}

/* `file_name` beside the running program, or the given path made full. */
static wchar_t *zcc_program_path(const wchar_t *given, const wchar_t *file_name) {
  HANDLE heap = GetProcessHeap();
  wchar_t *path;
  DWORD n;
  if (given) {
    n = GetFullPathNameW(given, 0, NULL, NULL);
    if (n == 0 || n > ZCC_COMMAND_MAX) return NULL;
    path = (wchar_t *)HeapAlloc(heap, 0, (n + 1) * sizeof(wchar_t));
    if (!path) return NULL;
    if (GetFullPathNameW(given, n + 1, path, NULL) - 1u >= n) {
      HeapFree(heap, 0, path);
      return NULL;
    }
    return path;
  }
  path = (wchar_t *)HeapAlloc(heap, 0, (ZCC_COMMAND_MAX + 1) * sizeof(wchar_t));
  if (!path) return NULL;
  n = GetModuleFileNameW(NULL, path, ZCC_COMMAND_MAX);
  if (n == 0 || n >= ZCC_COMMAND_MAX - 32) {
    HeapFree(heap, 0, path);
    return NULL;
  }
  while (n > 0 && path[n - 1] != L'\\' && path[n - 1] != L'/') --n;
  {
    ZccText t;
    zcc_text(&t, path + n, ZCC_COMMAND_MAX + 1 - n);
    zcc_put_text(&t, file_name);
    zcc_put(&t, L'\0');
  }
  return path;
}

static void zcc_release(void) {
  HANDLE *handles[12];
  int i;
  handles[0] = &g_zcc.helper;
  handles[1] = &g_zcc.request;
  handles[2] = &g_zcc.live_done;
  handles[3] = &g_zcc.fatal_event;
  handles[4] = &g_zcc.live_event;
  handles[5] = &g_zcc.block_request;
  handles[6] = &g_zcc.fatal_answer;
  handles[7] = &g_zcc.live_answer;
  handles[8] = &g_zcc.setup_done;
  handles[9] = &g_zcc.watcher_process;
  handles[10] = &g_zcc.install_done;
  handles[11] = NULL;
  for (i = 0; handles[i]; ++i) {
    if (*handles[i]) CloseHandle(*handles[i]);
    *handles[i] = NULL;
  }
  if (g_zcc.block) VirtualFree(g_zcc.block, 0, MEM_RELEASE);
  g_zcc.block = NULL;
  if (g_zcc.crash_block) VirtualFree(g_zcc.crash_block, 0, MEM_RELEASE);
  g_zcc.crash_block = NULL;
  if (g_zcc.watcher_command) HeapFree(GetProcessHeap(), 0, g_zcc.watcher_command);
  g_zcc.watcher_command = NULL;
  if (g_zcc.registration) HeapFree(GetProcessHeap(), 0, g_zcc.registration);
  g_zcc.registration = NULL;
}

/* A clean exit: the watcher lets this process go (and says so, so the
   block is not freed under its reads), and the pipe of a watcher of this
   process's own is no longer handed to children. */
static void zcc_leave_watcher(void) {
  if (g_zcc.watcher_process) {
    HANDLE objects[2];
    objects[0] = g_zcc.fatal_answer;
    objects[1] = g_zcc.watcher_process;
    InterlockedExchange(&g_zcc.crash_block->failure.leaving, 1);
    SetEvent(g_zcc.block_request);
    WaitForMultipleObjects(2, objects, FALSE, ZCC_LEAVE_MS);
  }
  if (g_zcc.own_pipe_published) SetEnvironmentVariableW(ZCC_WATCHER_VARIABLE, NULL);
  g_zcc.own_pipe_published = 0;
}

static void zcc_copy_settings(ZarnCrashClientSettings *out, const ZarnCrashClientSettings *in) {
  const unsigned char *from = (const unsigned char *)in;
  unsigned char *to = (unsigned char *)out;
  size_t n = in->size < sizeof(*out) ? in->size : sizeof(*out);
  size_t i;
  for (i = 0; i < sizeof(*out); ++i) to[i] = 0;
  for (i = 0; i < n; ++i) to[i] = from[i];
}

/* Lays out the block: path, head, tail and value name read-only, then the
   command being made. */
static int zcc_prepare_block(const ZccPlan *plan) {
  size_t lengths[ZCC_PARTS], fixed = 0, writable, page, fixed_bytes;
  const wchar_t *starts[ZCC_PARTS];
  SYSTEM_INFO system;
  DWORD old_protection;
  wchar_t *at;
  ZccText t;
  int i;

  for (i = 0; i < ZCC_PARTS; ++i) {
    zcc_text(&t, NULL, 0);
    zcc_parts[i](&t, plan);
    lengths[i] = t.length;
    fixed += t.length;
  }
  writable = lengths[ZCC_HEAD] + ZCC_FAILURE_PART_MAX + lengths[ZCC_TAIL] + ZCC_EVENT_NAME_MAX + 1;
  if (writable > ZCC_COMMAND_MAX) return 0;

  GetSystemInfo(&system);
  page = system.dwPageSize;
  fixed_bytes = (fixed * sizeof(wchar_t) + page - 1) / page * page;
  g_zcc.block = VirtualAlloc(NULL, fixed_bytes + writable * sizeof(wchar_t), MEM_RESERVE | MEM_COMMIT,
                             PAGE_READWRITE);
  if (!g_zcc.block) return 0;
  at = (wchar_t *)g_zcc.block;
  for (i = 0; i < ZCC_PARTS; ++i) {
    zcc_text(&t, at, lengths[i]);
    zcc_parts[i](&t, plan);
    starts[i] = at;
    at += lengths[i];
  }
  g_zcc.reporter = starts[ZCC_REPORTER];
  g_zcc.head = starts[ZCC_HEAD];
  g_zcc.head_length = lengths[ZCC_HEAD];
  g_zcc.tail = starts[ZCC_TAIL];
  g_zcc.tail_length = lengths[ZCC_TAIL];
  g_zcc.running_name = starts[ZCC_RUNNING_NAME];
  g_zcc.command = (wchar_t *)((unsigned char *)g_zcc.block + fixed_bytes);
  g_zcc.command_capacity = writable;
  /* A stray write of the browser's into what every report reuses faults
     at once instead of spoiling the report. */
  VirtualProtect(g_zcc.block, fixed_bytes, PAGE_READONLY, &old_protection);
  return 1;
}

/* 32 random hex digits, into the report's text and the block's copy. */
static void zcc_choose_id(wchar_t *id, char *block_copy) {
  unsigned char random[ZCC_ID_DIGITS / 2];
  unsigned i;
  if (!SystemFunction036(random, sizeof(random))) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    for (i = 0; i < sizeof(random); ++i) {
      random[i] = (unsigned char)(now.QuadPart >> (8 * (i % 8))) ^ (unsigned char)(GetTickCount() >> i);
    }
  }
  for (i = 0; i < ZCC_ID_DIGITS; ++i) {
    unsigned nibble = i % 2 ? random[i / 2] & 15u : random[i / 2] >> 4;
    id[i] = L"0123456789abcdef"[nibble];
    block_copy[i] = "0123456789abcdef"[nibble];
  }
  id[ZCC_ID_DIGITS] = L'\0';
}

/* The crash block and its events, made at install for the watcher. */
static int zcc_make_crash_block(void) {
  ZarnCrashBlock *block = (ZarnCrashBlock *)VirtualAlloc(NULL, sizeof(ZarnCrashBlock), MEM_RESERVE | MEM_COMMIT,
                                                         PAGE_READWRITE);
  if (!block) return 0;
  g_zcc.crash_block = block;
  g_zcc.block_request = CreateEventW(NULL, FALSE, FALSE, NULL);
  g_zcc.fatal_answer = CreateEventW(NULL, TRUE, FALSE, NULL);
  g_zcc.live_answer = CreateEventW(NULL, FALSE, FALSE, NULL);
  g_zcc.setup_done = CreateEventW(NULL, TRUE, FALSE, NULL);
  g_zcc.install_done = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (!g_zcc.block_request || !g_zcc.fatal_answer || !g_zcc.live_answer || !g_zcc.setup_done ||
      !g_zcc.install_done) {
    return 0;
  }
  /* VirtualAlloc hands over zeroed pages: only what is not 0 is written. */
  zcc_choose_id(g_zcc.fatal.id, block->annotations.fatal_id);
  block->header.magic = ZARN_CRASH_BLOCK_MAGIC;
  block->header.size = (zcb_u32)sizeof(ZarnCrashBlock);
  block->header.layout = ZARN_CRASH_BLOCK_LAYOUT;
  block->header.process_id = g_zcc.process_id;
  block->failure.request = (zcb_u64)(UINT_PTR)g_zcc.block_request;
  block->failure.fatal_answer = (zcb_u64)(UINT_PTR)g_zcc.fatal_answer;
  block->failure.live_answer = (zcb_u64)(UINT_PTR)g_zcc.live_answer;
  return 1;
}

/* What the helper needs to find a watcher: the pipe the browser or the
   environment names, the name of a pipe of its own, the watcher's command
   line and the registration. */
static int zcc_prepare_watcher(const ZccPlan *plan, const wchar_t *given_pipe) {
  ZccText t;
  size_t units;
  ZarnCrashRegistration head;
  DWORD n;
  g_zcc.found_pipe[0] = L'\0';
  if (given_pipe) {
    zcc_text(&t, g_zcc.found_pipe, ZCC_PIPE_NAME_MAX);
    zcc_put_text(&t, given_pipe);
    zcc_put(&t, L'\0');
    if (t.length > ZCC_PIPE_NAME_MAX) g_zcc.found_pipe[0] = L'\0';
  } else {
    n = GetEnvironmentVariableW(ZCC_WATCHER_VARIABLE, g_zcc.found_pipe, ZCC_PIPE_NAME_MAX);
    if (n == 0 || n >= ZCC_PIPE_NAME_MAX) g_zcc.found_pipe[0] = L'\0';
  }
  zcc_text(&t, g_zcc.own_pipe, ZCC_PIPE_NAME_MAX);
  zcc_put_text(&t, L"\\\\.\\pipe\\ZarnCrashWatcher-");
  zcc_put_unsigned(&t, g_zcc.process_id);
  zcc_put(&t, L'-');
  zcc_put_random(&t, 0);
  zcc_put(&t, L'\0');

  zcc_text(&t, NULL, 0);
  zcc_put_watcher_command(&t, plan);
  if (t.length > ZCC_COMMAND_MAX) return 0;
  g_zcc.watcher_command = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, t.length * sizeof(wchar_t));
  if (!g_zcc.watcher_command) return 0;
  zcc_text(&t, g_zcc.watcher_command, t.length);
  zcc_put_watcher_command(&t, plan);

  zcc_text(&t, NULL, 0);
  zcc_put_switches(&t, plan);
  units = t.length;
  if (units > ZARN_CRASH_REGISTER_MAX_UNITS) return 0;
  g_zcc.registration_bytes = (DWORD)(sizeof(head) + units * sizeof(wchar_t));
  g_zcc.registration = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, g_zcc.registration_bytes);
  if (!g_zcc.registration) return 0;
  ZeroMemory(&head, sizeof(head));
  head.magic = ZARN_CRASH_REGISTER_MAGIC;
  head.process_id = g_zcc.process_id;
  head.block = (zcb_u64)(UINT_PTR)g_zcc.crash_block;
  head.pointer_bits = ZCC_POINTER_BITS;
  head.switches_units = (zcb_u32)units;
  CopyMemory(g_zcc.registration, &head, sizeof(head));
  zcc_text(&t, (wchar_t *)(g_zcc.registration + sizeof(head)), units);
  zcc_put_switches(&t, plan);
  return 1;
}

/* --- The failures no handler in the process sees. --- */

typedef HRESULT(WINAPI *ZccModuleRegistration)(PCWSTR, PVOID);

static struct {
  PVOID vectored;
  wchar_t *module_path; /* registered with the system's error reporting; NULL: none */
} g_zcc_unseen;

/* The system ends a process with these codes without calling its handlers,
   and hands them to the exception module instead. Where one arrives as an
   exception all the same (a program raising it itself, a system or a
   debugger that dispatches it), it is a failure like any other, caught
   first in line, before a handler of the program's could swallow it. The
   claim keeps it to one report. */
static LONG WINAPI zcc_unseen_failure(EXCEPTION_POINTERS *pointers) {
  DWORD code;
  if (!pointers || !pointers->ExceptionRecord || !pointers->ContextRecord) return EXCEPTION_CONTINUE_SEARCH;
  code = pointers->ExceptionRecord->ExceptionCode;
  if (code == ZARN_CRASH_CLIENT_FAST_FAIL_CODE || code == ZARN_CRASH_CLIENT_FAIL_FAST_CODE ||
      code == ZARN_CRASH_CLIENT_HEAP_CORRUPTION_CODE) {
    zcc_fail(pointers, code, NULL);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

/* The system's registration call, looked up: Windows 7 has none. */
static ZccModuleRegistration zcc_module_call(const char *name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel ? (ZccModuleRegistration)(void (*)(void))GetProcAddress(kernel, name) : NULL;
}

/* The module beside the program (or where the settings say; an empty path:
   none), registered with the block as its context. */
static void zcc_register_module(const wchar_t *given) {
  ZccModuleRegistration registration = zcc_module_call("WerRegisterRuntimeExceptionModule");
  wchar_t *path;
  DWORD attributes;
  g_zcc_unseen.module_path = NULL;
  if (!registration || (given && !*given)) return;
  path = zcc_program_path(given, ZARN_CRASH_MODULE_NAME);
  if (!path) return;
  attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      FAILED(registration(path, g_zcc.crash_block))) {
    HeapFree(GetProcessHeap(), 0, path);
    return;
  }
  g_zcc_unseen.module_path = path;
}

static void zcc_watch_unseen_failures(const ZarnCrashClientSettings *s) {
  /* The module's longest wait for the watcher's answer: the process's own. */
  g_zcc.crash_block->hand_over.wait_ms = g_zcc.wait_ms;
  g_zcc_unseen.vectored = AddVectoredExceptionHandler(1, zcc_unseen_failure);
  zcc_register_module(s->exception_module);
}

static void zcc_unwatch_unseen_failures(void) {
  if (g_zcc_unseen.vectored) RemoveVectoredExceptionHandler(g_zcc_unseen.vectored);
  g_zcc_unseen.vectored = NULL;
  if (g_zcc_unseen.module_path) {
    ZccModuleRegistration unregistration = zcc_module_call("WerUnregisterRuntimeExceptionModule");
    if (unregistration) unregistration(g_zcc_unseen.module_path, g_zcc.crash_block);
    HeapFree(GetProcessHeap(), 0, g_zcc_unseen.module_path);
    g_zcc_unseen.module_path = NULL;
  }
}

int ZarnCrashClientInstall(const ZarnCrashClientSettings *settings) {
  ZarnCrashClientSettings s;
  ZccPlan plan;
  wchar_t *reporter;
  ZccText pid;
  int ok;

  if (!settings || settings->size < ZARN_CRASH_CLIENT_SETTINGS_SIZE_V1) return 0;
  if (InterlockedCompareExchange(&g_zcc.installed, 1, 0) != 0) return 0;
  zcc_copy_settings(&s, settings);

  g_zcc.process_id = GetCurrentProcessId();
  g_zcc.wait_ms = s.wait_ms ? s.wait_ms : ZCC_DEFAULT_WAIT_MS;
  g_zcc.failure_output = s.failure_output;
  g_zcc.stop = 0;
  g_zcc.fatal_claim = 0;
  g_zcc.fatal_ready = 0;
  g_zcc.live_pending = 0;

  reporter = zcc_program_path(s.reporter_path, L"reporter.exe");
  if (!reporter) {
    g_zcc.installed = 0;
    return 0;
  }
  plan.reporter = reporter;
  plan.version = s.version;
  plan.process_type = s.process_type ? s.process_type : L"browser";
  plan.log_file = s.log_file;
  plan.browser_info = s.browser_info;
  plan.stats_url = s.stats_url;
  plan.full_dump = s.full_dump;
  plan.attachments = s.attachments;
  zcc_text(&pid, plan.pid, sizeof(plan.pid) / sizeof(plan.pid[0]));
  zcc_put_unsigned(&pid, g_zcc.process_id);
  zcc_put(&pid, L'\0');

  ok = zcc_make_crash_block() && zcc_prepare_block(&plan) && zcc_prepare_watcher(&plan, s.watcher_pipe);
  HeapFree(GetProcessHeap(), 0, reporter);
  if (ok) {
    g_zcc.fatal_event = zcc_create_named_event(g_zcc.fatal_event_name, L"failure");
    g_zcc.live_event = zcc_create_named_event(g_zcc.live_event_name, L"live");
    g_zcc.request = CreateEventW(NULL, FALSE, FALSE, NULL);
    g_zcc.live_done = CreateEventW(NULL, FALSE, FALSE, NULL);
    ok = g_zcc.fatal_event && g_zcc.live_event && g_zcc.request && g_zcc.live_done;
  }
  if (ok) {
    g_zcc.startup.cb = sizeof(g_zcc.startup);
    /* No standard handles: the reporter outlives the process, and must not
       keep a pipe of its (say, to whoever reads the browser's output) open
       while it packs and uploads. */
    g_zcc.startup.dwFlags = STARTF_USESTDHANDLES;
    g_zcc.startup.hStdInput = NULL;
    g_zcc.startup.hStdOutput = NULL;
    g_zcc.startup.hStdError = NULL;
    /* A watcher already there takes this process before install returns;
       starting one of its own is left to the helper. */
    if (g_zcc.found_pipe[0]) zcc_register(g_zcc.found_pipe);
    g_zcc.helper = CreateThread(NULL, ZCC_HELPER_STACK, zcc_help, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 &g_zcc.helper_id);
    ok = g_zcc.helper != NULL;
  }
  if (!ok) {
    zcc_release();
    g_zcc.installed = 0;
    return 0;
  }
  /* Made once and kept for the process's life, so a ReportNow that waits
     for it while Uninstall runs never meets a lock that is gone. */
  if (!g_zcc.live_lock_made) {
    InitializeCriticalSection(&g_zcc.live_lock);
    g_zcc.live_lock_made = 1;
  }
  /* While the helper starts. */
  zcc_write_running_value();
  {
    /* A new thread's start allocates from the process heap (the system's
       and the runtimes' per-thread data). A failure that breaks the heap
       while the helper still starts would fault in that start, where no
       filter runs, and end the process unreported: the filters are set
       only once the helper runs. Its first signal of live_done is taken
       here, before any ReportNow can wait for one. */
    HANDLE started[2];
    started[0] = g_zcc.live_done;
    started[1] = g_zcc.helper;
    if (WaitForMultipleObjects(2, started, FALSE, INFINITE) != WAIT_OBJECT_0) {
      zcc_remove_running_value();
      zcc_release();
      g_zcc.installed = 0;
      return 0;
    }
  }

  g_zcc.previous_filter = SetUnhandledExceptionFilter(zcc_unhandled_exception);
  g_zcc.previous_abort = signal(SIGABRT, zcc_abort_signal);
  if (g_zcc.previous_abort == SIG_ERR) g_zcc.previous_abort = SIG_DFL;
#if defined(_MSC_VER)
  /* No message box before SIGABRT is raised: nobody may be there to close it. */
  _set_abort_behavior(0, _WRITE_ABORT_MSG);
#endif
#if defined(_MSC_VER) || defined(__MINGW32__)
  g_zcc.previous_invalid_parameter = _set_invalid_parameter_handler(zcc_invalid_parameter);
  g_zcc.previous_pure_call = _set_purecall_handler(zcc_pure_call);
#endif
  zcc_watch_unseen_failures(&s);
  /* Before ready: no Uninstall can begin until the helper may go on. */
  SetEvent(g_zcc.install_done);
  InterlockedExchange(&g_zcc.ready, 1);
  return 1;
}

/* A live report through the watcher; 0 when there is none (or it went
   meanwhile), for the old way. The ids are written either way. */
static int zcc_report_live_through_watcher(void) {
  ZarnCrashBlockFailure *failure = &g_zcc.crash_block->failure;
  ZccOutcome outcome;
  long sequence;
  WaitForSingleObject(g_zcc.setup_done, g_zcc.wait_ms);
  if (!g_zcc.watcher_process || WaitForSingleObject(g_zcc.watcher_process, 0) != WAIT_TIMEOUT) {
    zcc_write_ids(&g_zcc.live, g_zcc.live_line);
    return 0;
  }
  failure->live_thread_id = g_zcc.live.thread_id;
  failure->live_code = g_zcc.live.code;
  failure->live_exception_pointers = (zcb_u64)(UINT_PTR)g_zcc.live.pointers;
  sequence = InterlockedIncrement(&failure->live_sequence);
  SetEvent(g_zcc.block_request);
  zcc_write_ids(&g_zcc.live, g_zcc.live_line);
  outcome = zcc_wait_watcher(g_zcc.live_answer, g_zcc.live.start_tick, &failure->live_answer_value,
                             &failure->live_answer_sequence, sequence);
  if (outcome == ZCC_WATCHER_GONE) return 0;
  zcc_write_outcome(outcome, g_zcc.live_line);
  if (outcome == ZCC_EVENT_SET) zcc_write_report_id(&g_zcc.live, g_zcc.live_line);
  g_zcc.live_outcome = outcome;
  return 1;
}

/* A live report's first step, in ReportNow itself: the lock, once the
   client is ready. */
static int zcc_live_enter(wchar_t *id, size_t id_count) {
  if (id && id_count) id[0] = L'\0';
  if (!g_zcc.ready || g_zcc.fatal_claim) return 0;
  EnterCriticalSection(&g_zcc.live_lock);
  if (!g_zcc.ready) {
    LeaveCriticalSection(&g_zcc.live_lock);
    return 0;
  }
  return 1;
}

/* The rest, with the context captured: the report, then the lock let go.
   Nonzero when the report was written; its id then goes into `id`. */
static int zcc_live_report(unsigned long code, wchar_t *id, size_t id_count) {
  HANDLE waits[2];
  int written;
  size_t i;
  g_zcc.live.thread_id = GetCurrentThreadId();
  g_zcc.live.start_tick = GetTickCount();
  zcc_choose_id(g_zcc.live.id, g_zcc.crash_block->annotations.live_id);
  g_zcc.live_outcome = ZCC_NOT_STARTED;
  zcc_fill_made(&g_zcc.live, (DWORD)code, 0, &g_zcc.live.context);
  if (!zcc_report_live_through_watcher()) {
    InterlockedExchange(&g_zcc.live_pending, 1);
    SetEvent(g_zcc.request);
    waits[0] = g_zcc.live_done;
    waits[1] = g_zcc.helper;
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  }
  /* The reporter tidies the Running record as for a failed process; this
     one goes on running. */
  zcc_write_running_value();
  /* Served: no later report may take this id. */
  for (i = 0; i < ZCC_ID_DIGITS; ++i) g_zcc.crash_block->annotations.live_id[i] = 0;
  written = g_zcc.live_outcome == ZCC_EVENT_SET;
  if (written && id && id_count > ZCC_ID_DIGITS) {
    for (i = 0; i <= ZCC_ID_DIGITS; ++i) id[i] = g_zcc.live.id[i];
  }
  LeaveCriticalSection(&g_zcc.live_lock);
  return written;
}

/* Each of the two captures its own context: the context it returns with,
   so the report's stack starts in its caller. */
void ZarnCrashClientReportNow(unsigned long code) {
  ZCC_KEEP_FRAME();
  if (!zcc_live_enter(NULL, 0)) return;
  RtlCaptureContext(&g_zcc.live.context);
  zcc_live_report(code, NULL, 0);
}

int ZarnCrashClientReportNowWithId(unsigned long code, wchar_t *id, size_t id_count) {
  ZCC_KEEP_FRAME();
  if (!zcc_live_enter(id, id_count)) return 0;
  RtlCaptureContext(&g_zcc.live.context);
  return zcc_live_report(code, id, id_count);
}

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_IX86)
#pragma optimize("", on)
#endif

void ZarnCrashClientUninstall(void) {
  if (InterlockedCompareExchange(&g_zcc.ready, 0, 1) != 1) return;
  /* A SetAnnotation that saw the client ready finishes before the table
     goes. */
  while (g_zcc.annotation_users) Sleep(0);
  EnterCriticalSection(&g_zcc.live_lock);
  SetUnhandledExceptionFilter(g_zcc.previous_filter);
  zcc_unwatch_unseen_failures();
  signal(SIGABRT, g_zcc.previous_abort);
#if defined(_MSC_VER) || defined(__MINGW32__)
  _set_invalid_parameter_handler(g_zcc.previous_invalid_parameter);
  _set_purecall_handler(g_zcc.previous_pure_call);
#endif
  /* A failure claimed meanwhile is reported first: the helper then ends
     the process and this wait never returns. */
  InterlockedExchange(&g_zcc.stop, 1);
  SetEvent(g_zcc.request);
  WaitForSingleObject(g_zcc.helper, INFINITE);
  zcc_leave_watcher();
  zcc_remove_running_value();
  LeaveCriticalSection(&g_zcc.live_lock);
  zcc_release();
  InterlockedExchange(&g_zcc.installed, 0);
}

/* --- The hang watch: the watcher reads the block, the thread only beats. --- */

void ZarnCrashClientWatchThread(unsigned hang_ms) {
  ZarnCrashBlock *block = g_zcc.crash_block;
  if (!g_zcc.ready || !block) return;
  block->hang.hang_ms = hang_ms;
  /* A beat first, so the watch starts from now. */
  InterlockedIncrement(&block->hang.heartbeat);
  InterlockedExchange((volatile LONG *)&block->hang.thread_id, hang_ms ? (LONG)GetCurrentThreadId() : 0);
  SetEvent(g_zcc.block_request);
}

void ZarnCrashClientHeartbeat(void) {
  ZarnCrashBlock *block = g_zcc.crash_block;
  if (block) InterlockedIncrement(&block->hang.heartbeat);
}

/* --- Annotations: any thread of a healthy process. --- */

#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(ZARN_CRASH_CLIENT_ANNOTATION_KEYS == ZARN_CRASH_ANNOTATION_SLOTS, "the table's bounds");
_Static_assert(ZARN_CRASH_CLIENT_ANNOTATION_KEY_MAX == ZARN_CRASH_ANNOTATION_KEY_MAX, "the table's bounds");
_Static_assert(ZARN_CRASH_CLIENT_ANNOTATION_VALUE_MAX == ZARN_CRASH_ANNOTATION_VALUE_MAX, "the table's bounds");
#else
typedef char zcc_annotation_bounds_match[(ZARN_CRASH_CLIENT_ANNOTATION_KEYS == ZARN_CRASH_ANNOTATION_SLOTS &&
                                          ZARN_CRASH_CLIENT_ANNOTATION_KEY_MAX == ZARN_CRASH_ANNOTATION_KEY_MAX &&
                                          ZARN_CRASH_CLIENT_ANNOTATION_VALUE_MAX ==
                                              ZARN_CRASH_ANNOTATION_VALUE_MAX)
                                             ? 1
                                             : -1];
#endif

/* The length of `s`, counted no further than `bound` + 1. */
static size_t zcc_bounded_length(const char *s, size_t bound) {
  size_t n = 0;
  while (n <= bound && s[n]) ++n;
  return n;
}

/* Well-formed UTF-8: no stray or missing continuation byte, no overlong
   form, no surrogate, nothing past U+10FFFF. */
static int zcc_is_utf8(const unsigned char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i], need, min, code, k;
    if (c < 0x80u) {
      ++i;
      continue;
    }
    if (c >= 0xC2u && c <= 0xDFu) {
      need = 1, min = 0x80u, code = c & 0x1Fu;
    } else if (c >= 0xE0u && c <= 0xEFu) {
      need = 2, min = 0x800u, code = c & 0x0Fu;
    } else if (c >= 0xF0u && c <= 0xF4u) {
      need = 3, min = 0x10000u, code = c & 0x07u;
    } else {
      return 0;
    }
    if (n - i <= need) return 0;
    for (k = 1; k <= need; ++k) {
      if ((s[i + k] & 0xC0u) != 0x80u) return 0;
      code = (code << 6) | (s[i + k] & 0x3Fu);
    }
    if (code < min || code > 0x10FFFFu || (code >= 0xD800u && code <= 0xDFFFu)) return 0;
    i += need + 1;
  }
  return 1;
}

/* The bytes of `s` (n of them) that fit in `max`, ending before the start
   of the first character that does not fit whole. */
static size_t zcc_cut_length(const unsigned char *s, size_t n, size_t max) {
  size_t k;
  if (n <= max) return n;
  k = max;
  while (k > 0 && (s[k] & 0xC0u) == 0x80u) --k;
  return k;
}

static int zcc_same_bytes(const char *a, const char *b, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

static ZarnCrashBlockAnnotation *zcc_find_annotation(ZarnCrashBlockAnnotations *table, long from, long to,
                                                     const char *key, size_t key_length) {
  long i;
  for (i = from; i < to; ++i) {
    ZarnCrashBlockAnnotation *slot = &table->slots[i];
    if (slot->key_length == key_length && zcc_same_bytes(slot->key, key, key_length)) return slot;
  }
  return NULL;
}

/* The slot of `key`, given one (its key written, then counted) when it has
   none yet; NULL when the table is full. Only adding a key takes the
   table's word, and only from another thread adding one. */
static ZarnCrashBlockAnnotation *zcc_annotation_slot(const char *key, size_t key_length, int add) {
  ZarnCrashBlockAnnotations *table = &g_zcc.crash_block->annotations;
  long seen = table->count, count;
  ZarnCrashBlockAnnotation *slot = zcc_find_annotation(table, 0, seen, key, key_length);
  size_t i;
  if (slot || !add) return slot;
  while (InterlockedCompareExchange(&table->adding, 1, 0) != 0) Sleep(0);
  count = table->count;
  slot = zcc_find_annotation(table, seen, count, key, key_length);
  if (!slot && count < (long)ZARN_CRASH_ANNOTATION_SLOTS) {
    slot = &table->slots[count];
    for (i = 0; i < key_length; ++i) slot->key[i] = key[i];
    slot->key_length = (zcb_u32)key_length;
    /* Counted only once its key is in place. */
    InterlockedExchange(&table->count, count + 1);
  }
  InterlockedExchange(&table->adding, 0);
  return slot;
}

int ZarnCrashClientSetAnnotation(const char *key, const char *value) {
  static const char reserved[] = "reporter.";
  char bytes[ZARN_CRASH_ANNOTATION_VALUE_MAX];
  size_t key_length, given = 0, length = 0, i;
  ZarnCrashBlockAnnotation *slot;
  ZarnCrashBlockAnnotationValue *target;
  long sequence;
  int result = ZARN_CRASH_CLIENT_ANNOTATION_REFUSED;

  /* Counted before `ready` is read, so Uninstall, which clears `ready`
     before it waits for the count, never frees the table under us. */
  InterlockedIncrement(&g_zcc.annotation_users);
  if (!g_zcc.ready || !key) goto done;
  key_length = zcc_bounded_length(key, ZARN_CRASH_ANNOTATION_KEY_MAX);
  if (key_length == 0 || key_length > ZARN_CRASH_ANNOTATION_KEY_MAX) goto done;
  if (!zcc_is_utf8((const unsigned char *)key, key_length)) goto done;
  if (key_length >= sizeof(reserved) - 1 && zcc_same_bytes(key, reserved, sizeof(reserved) - 1)) goto done;
  if (value) {
    given = zcc_bounded_length(value, ZARN_CRASH_ANNOTATION_VALUE_MAX);
    length = zcc_cut_length((const unsigned char *)value, given, ZARN_CRASH_ANNOTATION_VALUE_MAX);
    /* Copied before the slot is taken: a value that cannot be read faults
       here, with the slot still whole and free. */
    for (i = 0; i < length; ++i) bytes[i] = value[i];
  }
  slot = zcc_annotation_slot(key, key_length, value != NULL);
  if (!slot) {
    /* Removing a key that was never set leaves nothing to do. */
    if (!value) result = ZARN_CRASH_CLIENT_ANNOTATION_SET;
    goto done;
  }
  /* Taking the slot makes its sequence odd; a second writer of the same
     key waits for the first, which is only ever copying bytes. */
  for (;;) {
    sequence = slot->sequence;
    if (!(sequence & 1) &&
        InterlockedCompareExchange(&slot->sequence, (long)((unsigned long)sequence + 1u), sequence) == sequence) {
      break;
    }
    Sleep(0);
  }
  /* The value not published: no reader reads it now. */
  target = &slot->values[((unsigned long)sequence / 2u + 1u) & 1u];
  target->present = value != NULL;
  target->cut = given > length;
  target->length = (zcb_u32)length;
  for (i = 0; i < length; ++i) target->bytes[i] = bytes[i];
  InterlockedExchange(&slot->sequence, (long)((unsigned long)sequence + 2u));
  result = given > length ? ZARN_CRASH_CLIENT_ANNOTATION_CUT : ZARN_CRASH_CLIENT_ANNOTATION_SET;
done:
  InterlockedDecrement(&g_zcc.annotation_users);
  return result;
}
