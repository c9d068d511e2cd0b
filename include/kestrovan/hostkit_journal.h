/* Kestrovan host library, its change journal: the changes a host received
 * kept on its own storage until a backup that holds them is durable
 * (kestrovan/hostkit.h includes this header and the bit kernels').
 *
 * Unlike the kernels, the journal sits on the platform: its file calls and
 * its memory (HeapAlloc) are kernel32's, natively the Win32 stand-in's. It is
 * in the combined library, libkestrovan_hostkit.a and kestrovan_hostkit.lib,
 * which a host links with kernel32. */
#ifndef KESTROVAN_HOSTKIT_JOURNAL_H
#define KESTROVAN_HOSTKIT_JOURNAL_H

#include <stdint.h>

#include "kestrovan/hostkit_bits.h"  /* KVHK_OK, KVHK_E_ARGUMENT */
#include "kestrovan/kestrovan.h"     /* MonitorBitmapInfo */

#ifdef __cplusplus
extern "C" {
#endif

/* GetMonitorBitmap hands the driver's record back inside the call: from the
 * moment it returns, the host's buffer is the only record of those changes.
 * The change journal keeps them on the host's own storage until a backup that
 * holds them is durable. One journal file per volume, one open journal per
 * file (a second open fails with the platform's sharing violation, 32); a
 * journal is used by one thread at a time.
 *
 * The cycle:
 *   kvhk_journal_open(path, &j);               once; makes the file if missing
 *   GetMonitorBitmapInfo(m, &info);
 *   no epoch of the host's tag runs:            (the driver restarted)
 *     kvhk_journal_start_run(j);               durable before MonitorRequest1
 *     MonitorRequest1(m, tag, ...); GetMonitorBitmapInfo(m, &info);
 *   kvhk_journal_begin(j);                     durable before the hand-back
 *   GetMonitorBitmap(m, buffer, info.bitmapSize);
 *     (failed: kvhk_journal_cancel(j) when KVHK_NOTHING_HANDED_BACK(code))
 *   kvhk_journal_record(j, &info, buffer, n);  durable before anything is copied
 *   kvhk_journal_pending(j, &p);               the changes, or a full copy and why
 *   ... copy p.bitmap's blocks (or everything), make the copy durable ...
 *   kvhk_journal_acknowledge(j, p.sequence);   only now are they forgotten
 *   kvhk_journal_close(j);
 *
 * Every call that changes the journal returns once the change is on the disk
 * (FlushFileBuffers; a rewrite goes to PATH.new and replaces the file with
 * MoveFileExA(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)). A failed
 * file call leaves the journal refusing every call but close (KVHK_E_BROKEN):
 * open it again, and it reads back what reached the disk. The journal holds
 * two bitmaps of the volume's size in memory and its file stays below 20
 * times the bitmap's size plus 128 KiB, however many bitmaps are recorded. */

/* Statuses of the journal's calls, besides KVHK_OK and KVHK_E_ARGUMENT. */
#define KVHK_E_MEMORY 16   /* no memory for the journal (HeapAlloc failed) */
#define KVHK_E_IO 17       /* a file call failed: kvhk_journal_error gives the platform's error */
#define KVHK_E_BROKEN 18   /* an earlier file call failed: only kvhk_journal_close is taken */
#define KVHK_E_ORDER 19    /* kvhk_journal_record without kvhk_journal_begin before it */
#define KVHK_E_SEQUENCE 20 /* acknowledge of a sequence the journal never handed out */

/* The reference driver's state flag (MonitorBitmapInfo.driverDword2) that
 * says it missed writes since its last hand-back. */
#define KVHK_DRIVER_MISSED_WRITES (1u << 3)

/* Why a full copy is required (kestrovan/hostkit_reasons.def). */
#define KVHK_REASON_NONE 0 /* the journal vouches for the pending changes */
enum kvhk_reason {
#define KVHK_REASON(name, value, text) KVHK_REASON_##name = value,
#include "kestrovan/hostkit_reasons.def"
#undef KVHK_REASON
    KVHK_REASON_END
};

/* The reason's text; "unknown reason" for a value not in the list. */
const char *kvhk_reason_text(int reason);

/* Whether two info records (GetMonitorBitmapInfo) are of the same tracking:
 * KVHK_REASON_NONE when their tag, epoch, granularity and volume length are
 * equal, else the reason of the first of those, in that order, that differs
 * (KVHK_REASON_TAG_CHANGED, _EPOCH_CHANGED, _GRANULARITY_CHANGED,
 * _LENGTH_CHANGED): bits of the one and of the other then stand for
 * different blocks or different changes, and merging them would lose some.
 * The journal asks it of every record; a host asks it before trusting an
 * older bitmap. A NULL `last` (no record yet) is KVHK_REASON_NO_JOURNAL;
 * `now` must not be NULL. */
int kvhk_tracking_change(const MonitorBitmapInfo *last, const MonitorBitmapInfo *now);

typedef struct kvhk_journal kvhk_journal;

typedef struct kvhk_pending {
    /* Acknowledge with this once the backup is durable. */
    uint64_t sequence;
    /* KVHK_REASON_NONE: `bitmap` holds every change no acknowledged backup
     * holds. Otherwise a full copy is required, for this reason. */
    int reason;
    /* The union of the unacknowledged bitmaps, in the last recorded info's
     * geometry; valid until the next call on the journal. NULL when nothing
     * was ever recorded. */
    const uint8_t *bitmap;
    uint32_t bitmap_bytes;
    /* The last recorded info record (granularity, volume length), if any. */
    int has_info;
    MonitorBitmapInfo info;
} kvhk_pending;

/* Opens the journal at `path` (a Win32 file name), reading back what it
 * holds, or makes it (then its pending read says KVHK_REASON_NO_JOURNAL).
 * A damaged file opens: its pending read says why. On KVHK_E_IO the
 * platform's last error (GetLastError) tells which call failed how.
 *
 * A file that another handle holds (ERROR_SHARING_VIOLATION, 32) is tried
 * again KVHK_JOURNAL_OPEN_TRIES times in all, KVHK_JOURNAL_OPEN_WAIT_MS
 * apart: under Windows the handle of an agent that was just killed lives on
 * for a moment. 32 after that: the journal is open elsewhere. */
#define KVHK_JOURNAL_OPEN_TRIES 20
#define KVHK_JOURNAL_OPEN_WAIT_MS 50
int kvhk_journal_open(const char *path, kvhk_journal **journal);

/* The platform calls the journal makes, one table: a host's test puts its
 * own entries in (one that fails the nth write, a recorder of the writes
 * and flushes for a crash test) and opens the journal with it. The entries
 * have kernel32's types and meanings; natively (our Win32 stand-in, not a
 * host's case) the stand-in's. The journal takes the platform's last error
 * from the table's GetLastError, so an entry that fails sets it (SetLastError
 * or an own GetLastError): kvhk_journal_error then gives it, and the call
 * that failed returns KVHK_E_IO (HeapAlloc: KVHK_E_MEMORY). Fill the table
 * with kvhk_journal_platform_calls first, then replace what you hook. */
#if defined(_WIN32)
#define KVHK_WINAPI __stdcall /* WINAPI */
typedef unsigned long kvhk_dword; /* DWORD */
#if defined(_WIN64)
typedef unsigned long long kvhk_size; /* SIZE_T */
#else
typedef unsigned long kvhk_size;
#endif
#define KVHK_LARGE_INTEGER union _LARGE_INTEGER
#define KVHK_OVERLAPPED struct _OVERLAPPED
#define KVHK_SECURITY_ATTRIBUTES struct _SECURITY_ATTRIBUTES
#else /* the Win32 stand-in */
#define KVHK_WINAPI
typedef uint32_t kvhk_dword;
typedef size_t kvhk_size;
#define KVHK_LARGE_INTEGER union LARGE_INTEGER
#define KVHK_OVERLAPPED struct OVERLAPPED
#define KVHK_SECURITY_ATTRIBUTES struct SECURITY_ATTRIBUTES
#endif
KVHK_LARGE_INTEGER;
KVHK_OVERLAPPED;
KVHK_SECURITY_ATTRIBUTES;

typedef struct kvhk_journal_calls {
    void *(KVHK_WINAPI *CreateFileA)(const char *name, kvhk_dword access, kvhk_dword share,
                                     KVHK_SECURITY_ATTRIBUTES *security, kvhk_dword disposition,
                                     kvhk_dword attributes, void *template_file);
    int(KVHK_WINAPI *ReadFile)(void *file, void *buffer, kvhk_dword bytes, kvhk_dword *done,
                               KVHK_OVERLAPPED *overlapped);
    int(KVHK_WINAPI *WriteFile)(void *file, const void *buffer, kvhk_dword bytes, kvhk_dword *done,
                                KVHK_OVERLAPPED *overlapped);
    int(KVHK_WINAPI *FlushFileBuffers)(void *file);
    int(KVHK_WINAPI *SetFilePointerEx)(void *file, KVHK_LARGE_INTEGER distance, KVHK_LARGE_INTEGER *position,
                                       kvhk_dword method);
    int(KVHK_WINAPI *GetFileSizeEx)(void *file, KVHK_LARGE_INTEGER *size);
    int(KVHK_WINAPI *MoveFileExA)(const char *from, const char *to, kvhk_dword flags);
    int(KVHK_WINAPI *CloseHandle)(void *handle);
    void *(KVHK_WINAPI *GetProcessHeap)(void);
    void *(KVHK_WINAPI *HeapAlloc)(void *heap, kvhk_dword flags, kvhk_size bytes);
    int(KVHK_WINAPI *HeapFree)(void *heap, kvhk_dword flags, void *block);
    kvhk_dword(KVHK_WINAPI *GetLastError)(void);
    void(KVHK_WINAPI *Sleep)(kvhk_dword milliseconds); /* only between the tries of an open */
} kvhk_journal_calls;

/* The platform's entries (kernel32's). */
void kvhk_journal_platform_calls(kvhk_journal_calls *calls);

/* kvhk_journal_open with `calls` (copied; NULL: the platform's) for every
 * call of this journal, its memory included. */
int kvhk_journal_open_with(const char *path, const kvhk_journal_calls *calls, kvhk_journal **journal);

/* Call before every GetMonitorBitmap: marks the hand-back on the disk, so
 * that a host that stops before kvhk_journal_record is answered with
 * KVHK_REASON_UNRECORDED rather than a silent gap. A second begin with no
 * record between counts the first hand-back as unrecorded. */
int kvhk_journal_begin(kvhk_journal *journal);

/* Records the bitmap GetMonitorBitmap gave, with the info record
 * GetMonitorBitmapInfo gave just before it; returns once it is on the disk.
 * Compares the info with the last one recorded: a different tag, epoch,
 * granularity or volume length, the driver's missed-writes flag or a bitmap
 * whose size does not match makes a full copy required. */
int kvhk_journal_record(kvhk_journal *journal, const MonitorBitmapInfo *info, const void *bitmap,
                        uint32_t bytes); /* bytes: at most 64 MiB */

/* Call before a MonitorRequest1 that starts a tracking run: the info record
 * read just before shows no epoch of the host's tag running (bit 0 of
 * driverDword2 clear, or driverQword1 another tag). A driver that restarted
 * (a crash, a reload, an unclean shutdown) starts its epochs again from 1
 * with the host's tag, so the records after it can look like a continue of
 * the ones before; only the host knows it had to start the run. The next
 * pending read says KVHK_REASON_DRIVER_RESTARTED until a backup after this
 * call is acknowledged. On the disk before it returns: an agent that stops
 * between this call and its first record still owes the full copy. Not
 * needed on a new journal (it asks for a full copy anyway), and harmless
 * when repeated. */
int kvhk_journal_start_run(kvhk_journal *journal);

/* Undoes the last kvhk_journal_begin when the GetMonitorBitmap after it
 * failed before the driver could take its bitmap back: nothing was handed
 * back, so nothing is owed for it (without this call the next pending read
 * asks for a full copy, KVHK_REASON_UNRECORDED). Call it only for a result
 * code of GetMonitorBitmap that the module returns before it sends request 3
 * (KVHK_NOTHING_HANDED_BACK): VX_E_BITMAP_NO_BUFFER, _NOT_OPEN, _SHORT_REPLY,
 * _MAGIC, _LENGTH and _STATUS. Never after success, nor after
 * VX_E_BITMAP_RETURN (request 3 went out and the driver may have cleared its
 * bits), nor for a code you do not know. KVHK_E_ORDER when no begin is open
 * (a record or a cancel followed it). On the disk before it returns; a crash
 * before that leaves the begin open, which is a full copy, never a loss. */
int kvhk_journal_cancel(kvhk_journal *journal);

/* Whether a result code of GetMonitorBitmap proves that nothing was handed
 * back (the codes above). */
#define KVHK_NOTHING_HANDED_BACK(code) \
    ((code) == VX_E_BITMAP_NO_BUFFER || (code) == VX_E_BITMAP_NOT_OPEN || (code) == VX_E_BITMAP_SHORT_REPLY || \
     (code) == VX_E_BITMAP_MAGIC || (code) == VX_E_BITMAP_LENGTH || (code) == VX_E_BITMAP_STATUS)

/* The pending changes. Writes nothing. */
int kvhk_journal_pending(kvhk_journal *journal, kvhk_pending *pending);

/* Forgets the changes of every record up to `sequence`, which a pending read
 * handed out, and a full copy's reason that arose by then; returns once that
 * is on the disk. Records made after that pending read stay pending. An
 * older sequence than the last pending read's clears only the reason (the
 * journal no longer tells those records apart): nothing is ever forgotten by
 * mistake, at worst copied again. */
int kvhk_journal_acknowledge(kvhk_journal *journal, uint64_t sequence);

/* The platform's error code of the file call that failed last (KVHK_E_IO,
 * KVHK_E_BROKEN), 0 if none. */
uint32_t kvhk_journal_error(const kvhk_journal *journal);

/* Closes the file and frees the journal; NULL is allowed. */
void kvhk_journal_close(kvhk_journal *journal);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVAN_HOSTKIT_JOURNAL_H */
