/* The crash client: the browser's half of crash reporting.
 *
 * Compile zarn_crash_client.c into the program (C99 or later, C or C++, any
 * Windows compiler, 32- or 64-bit; it needs kernel32 and advapi32 only) and
 * call ZarnCrashClientInstall early in the program's start. Install starts
 * the watcher (reporter.exe --type=watcher) while the process is healthy, or
 * registers with the one its parent's client started. When the process then
 * fails, the client tells the watcher, waits until the dump is written (at
 * most wait_ms) and ends the process with the failure's exception code. With
 * no watcher (none could be started, or it has gone) the client starts
 * reporter.exe --type=dump-process instead. docs/integrating.md is the guide.
 *
 * Everything the failure needs is made at install: the crash block the
 * watcher reads, the events, the helper thread. Through the watcher, what
 * runs after a failure creates no process, allocates nothing, loads nothing
 * and takes no lock another thread may hold. */
#ifndef ZARN_CRASH_CLIENT_H
#define ZARN_CRASH_CLIENT_H

#include <stddef.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the failures that raise no exception of their own. */
#define ZARN_CRASH_CLIENT_ABORT_CODE 0x40000015UL             /* abort(), std::terminate: STATUS_FATAL_APP_EXIT */
#define ZARN_CRASH_CLIENT_INVALID_PARAMETER_CODE 0xC0000417UL /* STATUS_INVALID_CRUNTIME_PARAMETER */
#define ZARN_CRASH_CLIENT_PURE_CALL_CODE 0xE0000001UL         /* a pure virtual call (a code of the client's own) */
/* Codes of the failures the system ends a process with without calling its
   handlers; they reach the report through the exception module. */
#define ZARN_CRASH_CLIENT_FAST_FAIL_CODE 0xC0000409UL       /* __fastfail, a stack-cookie failure: STATUS_STACK_BUFFER_OVERRUN */
#define ZARN_CRASH_CLIENT_FAIL_FAST_CODE 0xC0000602UL       /* RaiseFailFastException: STATUS_FAIL_FAST_EXCEPTION */
#define ZARN_CRASH_CLIENT_HEAP_CORRUPTION_CODE 0xC0000374UL /* STATUS_HEAP_CORRUPTION */
/* The code of a hang report of a watched thread (a code of the client's own;
   pass it to ReportNow too for a hang the browser finds itself). */
#define ZARN_CRASH_CLIENT_HANG_CODE 0xE0000002UL

typedef struct ZarnCrashClientSettings {
  unsigned size;                 /* sizeof(ZarnCrashClientSettings) */
  const wchar_t *reporter_path;  /* NULL: reporter.exe beside the running program */
  const wchar_t *version;        /* --version */
  const wchar_t *process_type;   /* NULL: browser */
  const wchar_t *log_file;       /* NULL: none */
  const wchar_t *browser_info;   /* NULL: none */
  unsigned wait_ms;              /* longest wait for the report's event; 0: 60000 */
  /* Later fields: a caller built against a shorter struct passes a smaller
     size, and the fields past it count as zero. */
  int full_dump;                 /* nonzero: --fulldump, a full-memory dump beside the report */
  const wchar_t *stats_url;      /* --stats-url, pinged by the reporter first; NULL: none */
  HANDLE failure_output;         /* NULL: none. A file, pipe or console the client writes two lines
                                    to per report: "pid=N tid=N exptr=N code=N address=N" once the
                                    watcher has been told (or before it starts the reporter, with no
                                    watcher), "reporter=OUTCOME" after the wait, and "id=ID" (the
                                    report's id) once the report is written */
  const wchar_t *watcher_pipe;   /* the pipe of a watcher to register with, handed over by the
                                    browser; NULL: the one the environment names, which a child of a
                                    watched process inherits (none: start a watcher of its own) */
  const wchar_t *exception_module; /* the exception module registered with the system's error reporting;
                                      NULL: zarn_crash_module.dll beside the program, when it is there;
                                      "": none */
  const wchar_t *const *attachments; /* NULL: none. Files copied into every report (the last
                                        ZARN_CRASH_CLIENT_ATTACHMENT_MAX bytes of each), a list
                                        that ends with NULL; the paths are copied at install */
} ZarnCrashClientSettings;

/* The size of the first form of the struct, the smallest one accepted. */
#define ZARN_CRASH_CLIENT_SETTINGS_SIZE_V1 \
  ((unsigned)(offsetof(ZarnCrashClientSettings, wait_ms) + sizeof(unsigned)))

/* The annotation table's bounds: distinct keys over the process's life, and
   bytes of UTF-8 in a key and in a value. */
#define ZARN_CRASH_CLIENT_ANNOTATION_KEYS 64u
#define ZARN_CRASH_CLIENT_ANNOTATION_KEY_MAX 32u
#define ZARN_CRASH_CLIENT_ANNOTATION_VALUE_MAX 256u
/* What ZarnCrashClientSetAnnotation returns. */
#define ZARN_CRASH_CLIENT_ANNOTATION_REFUSED 0 /* not installed, a bad key, or the table is full */
#define ZARN_CRASH_CLIENT_ANNOTATION_SET 1     /* set (or removed) whole */
#define ZARN_CRASH_CLIENT_ANNOTATION_CUT 2     /* set, cut at the last whole character that fits */
/* An attachment's bytes in a report: a longer file gives its last ones. */
#define ZARN_CRASH_CLIENT_ATTACHMENT_MAX (4u * 1024u * 1024u)
/* A report's id: 32 lower-case hex digits and the terminator. */
#define ZARN_CRASH_CLIENT_REPORT_ID_COUNT 33u

/* Makes everything ready and catches failures from then on. Nonzero on
   success; 0 when settings is NULL or too short, the client is installed
   already, the command line would pass the system's 32767 units, or the
   system refuses an event or the thread. Never call it from DllMain. */
int ZarnCrashClientInstall(const ZarnCrashClientSettings *settings);

/* A report of the live program (from a hang detector, say): a made exception
   record of `code` with the calling thread's context, through the watcher.
   Returns once the dump is written (at most wait_ms); the program goes on. */
void ZarnCrashClientReportNow(unsigned long code);

/* Names the calling thread (the UI thread, say) as watched for hangs: when
   it makes no ZarnCrashClientHeartbeat for hang_ms, the watcher writes a
   report of the live process with this thread as the failing one, in its
   context at that moment, with ZARN_CRASH_CLIENT_HANG_CODE. One report per
   hang; after a heartbeat the next hang is reported again. One thread is
   watched at a time: a later call names another, hang_ms 0 ends the watch,
   and so does the thread's end. Needs the watcher (no watch without one). */
void ZarnCrashClientWatchThread(unsigned hang_ms);

/* The watched thread's heartbeat, made in its loop: one interlocked add to
   memory made at install, nothing else. Never call it (nor
   ZarnCrashClientWatchThread) while ZarnCrashClientUninstall runs. */
void ZarnCrashClientHeartbeat(void);

/* ReportNow that also gives the report's id (the 32 hex digits its name
   carries) into `id`, when `id_count` is at least
   ZARN_CRASH_CLIENT_REPORT_ID_COUNT (id may be NULL). Nonzero once the report
   is written; 0, with an empty id, when it was not (not installed, the
   reporter failed or took past wait_ms). */
int ZarnCrashClientReportNowWithId(unsigned long code, wchar_t *id, size_t id_count);

/* Sets `key` to `value` (UTF-8, NUL-terminated) in the table every report
   carries; a NULL value removes the key. Any thread, at any time, while the
   client is installed: it never allocates, never waits for a failure, and a
   report made meanwhile reads the old value or the new one, whole. A key is
   1 to ZARN_CRASH_CLIENT_ANNOTATION_KEY_MAX bytes of valid UTF-8 and must not
   start with "reporter."; a value longer than
   ZARN_CRASH_CLIENT_ANNOTATION_VALUE_MAX bytes is cut at a character's
   start. Returns one of ZARN_CRASH_CLIENT_ANNOTATION_*. */
int ZarnCrashClientSetAnnotation(const char *key, const char *value);

/* A clean exit: the failure handlers go back to what they were, the watcher
   lets the process go (and, with no process left to watch, sends kept
   reports and ends), the process's "Running" value goes, and everything the
   client holds is freed. */
void ZarnCrashClientUninstall(void);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_CRASH_CLIENT_H */
