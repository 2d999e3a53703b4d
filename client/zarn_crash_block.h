/* The crash block: one block of memory the crash client makes at install in
 * its own process (VirtualAlloc, kept until Uninstall), which the watcher
 * (reporter.exe --type=watcher) reads and writes from outside with
 * ReadProcessMemory and WriteProcessMemory. This header is the only
 * definition of its layout; the client (C), the exception module (C) and
 * reporter.exe (C++) all include it.
 *
 * Fields have fixed widths, addresses and handle values carried in 64 bits;
 * only the hand-over holds the system's own record and context, whose size
 * is the owner's width's, so a watcher reads blocks of its own width only
 * (a process of the other width gets a watcher of its own). A reader
 * trusts nothing in a block until the header checks out (magic, layout, a
 * size at least as large as the sections it reads, the owner's process id),
 * and even then treats every address, length and handle in it as untrusted.
 *
 * Sections follow the header in this order; a later section never moves an
 * earlier one, and a new one is only ever appended (the header's size says
 * how much the owner built). */
#ifndef ZARN_CRASH_BLOCK_H
#define ZARN_CRASH_BLOCK_H

#include <stddef.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_MSC_VER) && _MSC_VER < 1600
typedef unsigned __int32 zcb_u32;
typedef unsigned __int64 zcb_u64;
#else
#include <stdint.h>
typedef uint32_t zcb_u32;
typedef uint64_t zcb_u64;
#endif

#define ZARN_CRASH_BLOCK_MAGIC 0x4B4C425AUL /* "ZBLK" in memory order */
#define ZARN_CRASH_BLOCK_LAYOUT 1u

typedef struct ZarnCrashBlockHeader {
  zcb_u32 magic;      /* ZARN_CRASH_BLOCK_MAGIC */
  zcb_u32 size;       /* bytes the owner built, header included */
  zcb_u32 layout;     /* ZARN_CRASH_BLOCK_LAYOUT */
  zcb_u32 process_id; /* the owner's id */
} ZarnCrashBlockHeader;

/* What the watcher answers through `answer` (written before it sets the
   event). */
#define ZARN_CRASH_ANSWER_NONE 0u
#define ZARN_CRASH_ANSWER_DUMPED 1u /* the dump and the log copy are in place */
#define ZARN_CRASH_ANSWER_FAILED 2u /* no dump could be written */

/* 1. The failure, and a live report (ReportNow). The events are the owner's
   handles, made at install; the watcher duplicates them out of the owner
   (so it can only ever set an object the owner has). `request` is
   auto-reset and set by the owner once the fields of a failure or a live
   report are in place; `fatal_answer` and `live_answer` are auto-reset and
   set by the watcher. */
typedef struct ZarnCrashBlockFailure {
  volatile long claim;        /* the first failing thread's id; 0: none */
  zcb_u32 thread_id;          /* the failed thread */
  zcb_u64 exception_pointers; /* address of its EXCEPTION_POINTERS in the owner */
  zcb_u32 code;               /* the failure's code, which ends the process */
  volatile long ready;        /* 1 once the four fields above are in place */
  zcb_u32 fatal_answer_value; /* ZARN_CRASH_ANSWER_* */
  volatile long leaving;      /* 1: a clean exit, the watcher lets the owner go */

  /* A live report: the same three fields, and a sequence the owner bumps
     for each one; the watcher answers the sequence it served. */
  zcb_u32 live_thread_id;
  zcb_u32 live_code;
  zcb_u64 live_exception_pointers;
  volatile long live_sequence;
  zcb_u32 live_answer_sequence;
  zcb_u32 live_answer_value;
  zcb_u32 reserved1;

  zcb_u64 request;      /* HANDLE in the owner */
  zcb_u64 fatal_answer; /* HANDLE in the owner */
  zcb_u64 live_answer;  /* HANDLE in the owner */
} ZarnCrashBlockFailure;

/* 2. The hand-over from the system's error reporting, for the failures no
   filter in the process sees: a record and a context inside the block, the
   pointers to them, and a sequence word written last, so a torn hand-over
   is told from a whole one. The owner fills in `wait_ms` at install; the
   exception module fills in the rest while the owner is frozen: `sequence`
   odd first, then the fields, then `sequence` even and nonzero, and only
   then the failure section's fields, which point at `pointers`. */
typedef struct ZarnCrashBlockHandOver {
  volatile long sequence; /* 0: none; odd: being written; even: whole */
  zcb_u32 code;
  zcb_u32 thread_id;
  zcb_u32 wait_ms;            /* the module's longest wait for the answer */
  zcb_u64 exception_pointers; /* address of `pointers` below, in the owner */
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS pointers;
} ZarnCrashBlockHandOver;

/* 3. The hang watch. The owner writes `hang_ms`, then `thread_id` (0: no
   watch) and sets `request`; `heartbeat` is bumped by
   ZarnCrashClientHeartbeat. The watcher writes the rest for each hang it
   reports: the hung thread's record and context and the pointers to them,
   which the report reads as a failure's. */
typedef struct ZarnCrashBlockHangWatch {
  zcb_u32 thread_id;          /* the watched thread; 0: no watch */
  zcb_u32 hang_ms;            /* a heartbeat older than this is a hang */
  volatile long heartbeat;    /* bumped by ZarnCrashClientHeartbeat */
  volatile long reports;      /* hangs reported, counted by the watcher */
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS pointers;
} ZarnCrashBlockHangWatch;

/* 4. Annotations: a fixed table of key/value slots in UTF-8, set by
   ZarnCrashClientSetAnnotation and read from outside at a report.
   A slot's key is written once, before `count` counts the slot, and never
   changes; a removed key keeps its slot. Each slot holds two values: the
   published one, values[(sequence >> 1) & 1], is never written; a writer
   takes the slot by making `sequence` odd, writes the other value, and
   publishes it by making `sequence` even again (two steps on from where it
   started). A reader that reads `sequence` as s1, then the published value,
   then `sequence` as s2, has read it whole when s2 - (s1 & ~1) <= 2: no
   writer began writing that value meanwhile. A reader that cannot get a
   whole read while the owner runs reads with the owner's threads suspended,
   when no value can change and the published one is always whole. */
#define ZARN_CRASH_ANNOTATION_SLOTS 64u
#define ZARN_CRASH_ANNOTATION_KEY_MAX 32u    /* bytes */
#define ZARN_CRASH_ANNOTATION_VALUE_MAX 256u /* bytes; a longer value is cut */

typedef struct ZarnCrashBlockAnnotationValue {
  zcb_u32 present; /* 0: the key is not set (removed) */
  zcb_u32 cut;     /* nonzero: the value given was longer and was cut */
  zcb_u32 length;  /* bytes in `bytes`, at most ZARN_CRASH_ANNOTATION_VALUE_MAX */
  zcb_u32 reserved;
  char bytes[ZARN_CRASH_ANNOTATION_VALUE_MAX];
} ZarnCrashBlockAnnotationValue;

typedef struct ZarnCrashBlockAnnotation {
  volatile long sequence;
  zcb_u32 key_length; /* 1 to ZARN_CRASH_ANNOTATION_KEY_MAX */
  char key[ZARN_CRASH_ANNOTATION_KEY_MAX];
  ZarnCrashBlockAnnotationValue values[2];
} ZarnCrashBlockAnnotation;

typedef struct ZarnCrashBlockAnnotations {
  volatile long count;  /* slots with a key, at most ZARN_CRASH_ANNOTATION_SLOTS; only grows */
  volatile long adding; /* held (nonzero) by the thread giving a new key its slot */
  /* The ids (32 lower-case hex digits) the owner chose for its next failure's
     report and for the live report it is asking for. */
  char fatal_id[32];
  char live_id[32];
  ZarnCrashBlockAnnotation slots[ZARN_CRASH_ANNOTATION_SLOTS];
} ZarnCrashBlockAnnotations;

typedef struct ZarnCrashBlock {
  ZarnCrashBlockHeader header;
  ZarnCrashBlockFailure failure;
  ZarnCrashBlockHandOver hand_over;
  ZarnCrashBlockHangWatch hang;
  ZarnCrashBlockAnnotations annotations;
} ZarnCrashBlock;

/* The size a block must have for a reader to use its first N sections. */
#define ZARN_CRASH_BLOCK_SIZE_WITH_FAILURE \
  ((zcb_u32)(offsetof(ZarnCrashBlock, failure) + sizeof(ZarnCrashBlockFailure)))
#define ZARN_CRASH_BLOCK_SIZE_WITH_HAND_OVER \
  ((zcb_u32)(offsetof(ZarnCrashBlock, hand_over) + sizeof(ZarnCrashBlockHandOver)))
#define ZARN_CRASH_BLOCK_SIZE_WITH_HANG \
  ((zcb_u32)(offsetof(ZarnCrashBlock, hang) + sizeof(ZarnCrashBlockHangWatch)))
#define ZARN_CRASH_BLOCK_SIZE_WITH_ANNOTATIONS ((zcb_u32)sizeof(ZarnCrashBlock))

/* The registration a child's client sends down the watcher's pipe: this
   header, then `switches_units` UTF-16 units of switches as on the
   watcher's own command line (--version=..., --process-type=..., ...).
   The watcher answers with a ZarnCrashWatcherReply. */
#define ZARN_CRASH_REGISTER_MAGIC 0x47455A52UL /* "RZEG" */
#define ZARN_CRASH_REGISTER_MAX_UNITS 32768u
typedef struct ZarnCrashRegistration {
  zcb_u32 magic;          /* ZARN_CRASH_REGISTER_MAGIC */
  zcb_u32 process_id;     /* the registering process; checked against the pipe's client */
  zcb_u64 block;          /* the block's address in that process */
  zcb_u32 pointer_bits;   /* 32 or 64: the registering process's width */
  zcb_u32 switches_units; /* UTF-16 units that follow */
} ZarnCrashRegistration;

#define ZARN_CRASH_REPLY_WATCHED 1u     /* watched from now on */
#define ZARN_CRASH_REPLY_REFUSED 2u     /* not the pipe's client, another user, a bad block */
#define ZARN_CRASH_REPLY_OTHER_WIDTH 3u /* a watcher of the other width is needed */
typedef struct ZarnCrashWatcherReply {
  zcb_u32 magic;      /* ZARN_CRASH_REGISTER_MAGIC */
  zcb_u32 status;     /* ZARN_CRASH_REPLY_* */
  zcb_u32 watcher_id; /* the watcher's process id, for the client to wait on */
  zcb_u32 reserved;
} ZarnCrashWatcherReply;

/* The environment variable that hands a watcher's pipe to the children of a
   watched process, one per width (a child of the other width starts its
   own). */
#define ZARN_CRASH_WATCHER_VARIABLE_32 L"ZARN_CRASH_WATCHER_PIPE_32"
#define ZARN_CRASH_WATCHER_VARIABLE_64 L"ZARN_CRASH_WATCHER_PIPE_64"

#ifdef __cplusplus
}
#endif

#endif /* ZARN_CRASH_BLOCK_H */
