/* Kestrovan test kit for hosts: runs a host's own tests against the real
 * Kestrovan.dll without the kernel driver.
 *
 * The kit rewrites the loaded DLL's imports of KERNEL32.dll (CreateFileA,
 * ReadFile, WriteFile, SetFilePointer, DeleteFileA, CloseHandle,
 * DeviceIoControl, GetDiskFreeSpaceA, OutputDebugStringA, HeapAlloc,
 * HeapFree): the reference monitor driver answers the driver requests on
 * every volume device the DLL opens, and the host's tests can fail or deny
 * the DLL's calls, read its trace lines and count the handles and heap blocks
 * it holds. Calls made by any other module of the process, the host's own
 * included, are not touched. The DLL carries no test hooks.
 *
 * Plain C, for 32- and 64-bit Windows hosts alike (the win32 and win64
 * packages each carry their own build). Link libkestrovan_testkit.a (CMake:
 * Kestrovan::TestKit; pkg-config: kestrovan-testkit); it carries everything
 * it needs, so a C host links it with the C compiler driver.
 *
 * One DLL at a time. Attach after LoadLibrary and detach before FreeLibrary.
 * Each volume has a driver of its own, so a host may run one thread per
 * volume with no lock of its own. The controls may be called from any
 * thread; a fault set while the DLL is inside a call applies from its next
 * request.
 *
 * Volumes are named as "Q", "Q:", "Q:\", "\\.\Q:" or by their volume GUID
 * name ("\\?\Volume{...}\").
 */
#ifndef KESTROVAN_TESTKIT_H
#define KESTROVAN_TESTKIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- attaching --------------------------------------------------------- */

/* Takes over the imports of `dll` (the HMODULE of Kestrovan.dll) and puts a
 * new reference driver behind the device of each volume the DLL opens, one
 * per volume (the first volume named, by the DLL or by a kvtk_volume_ call,
 * gets the driver that the calls without a volume argument reach). Each
 * reports a volume of `volumeSectors` 512-byte sectors. Attaching again
 * replaces the drivers and forgets faults, counts and trace lines. Nonzero
 * on success; 0, with nothing patched, for a handle that is no longer loaded
 * (a module freed since) or a module that does not export VXCreateObject and
 * VXCanUnloadNow. */
int kvtk_attach(void *dll, unsigned long long volumeSectors);
/* Restores the imports and drops the driver and every control. */
void kvtk_detach(void);

/* ---- the reference driver ---------------------------------------------- */

/* A write of bytes [offset, offset + length) on the volume, as the driver
 * would see it: marks the blocks it touches while tracking runs. The first
 * volume's driver; kvtk_record_volume_write names the volume (nonzero when
 * the name is one). */
void kvtk_record_write(unsigned long long offset, unsigned long long length);
int kvtk_record_volume_write(const char *volume, unsigned long long offset, unsigned long long length);

/* Requests the first volume's driver has received since attaching. */
unsigned long kvtk_driver_log_count(void);
/* Request `index` (0: the first): its request number (1 to 8) and the record
 * exactly as the DLL sent it. The bytes stay valid until kvtk_attach or
 * kvtk_detach. Nonzero when there is such a request; null out pointers are
 * skipped. */
int kvtk_driver_log_entry(unsigned long index, unsigned *request, const unsigned char **record,
                          unsigned long *size);

/* Spoils the first volume's driver's next `count` replies to request
 * `request` (1 to 8; count < 0: every reply until cleared). The driver still
 * acts on the request; only what the DLL sees changes. Several faults on one
 * request apply one after the other. Nonzero when the request number is
 * valid. The kvtk_volume_ forms act on the named volume's driver. */
#define KVTK_REPLY_FAIL_CALL 0x1u  /* the call fails (last error 31, ERROR_GEN_FAILURE) with a count of 0 bytes */
#define KVTK_REPLY_NO_MAGIC 0x2u   /* the reply's first four bytes are cleared */
#define KVTK_REPLY_SHORT 0x4u      /* the bytes-returned count is 0 */
#define KVTK_REPLY_KEEP_COUNT 0x8u /* the call fails, the count left as the caller had it (Wine) */
int kvtk_driver_fault(int request, unsigned flags, int count);
/* The same, with bytes 4 to 7 of the reply (the status) set to `status`. */
int kvtk_driver_status(int request, unsigned long status, int count);
/* A real refusal: the driver does not act on the request (no epoch starts,
 * no snapshot is taken, no bit is cleared). With status 0 the call fails
 * (last error 31, ERROR_GEN_FAILURE); otherwise the record comes back as the
 * DLL sent it with `status` in bytes 4 to 7 (request 3, which has no reply,
 * then fails the call). */
int kvtk_driver_refuse(int request, unsigned long status, int count);
int kvtk_volume_driver_fault(const char *volume, int request, unsigned flags, int count);
int kvtk_volume_driver_status(const char *volume, int request, unsigned long status, int count);
int kvtk_volume_driver_refuse(const char *volume, int request, unsigned long status, int count);
/* Every volume's faults and refusals. */
void kvtk_driver_clear_faults(void);

/* What becomes of the bitmap that request 2 handed out at bitmapAddress once
 * request 3 brings it back, for every driver: a real driver may reuse or
 * free that memory then, so a host must never read it after the hand-back
 * (the DLL copies it before). Nonzero for a known mode. */
#define KVTK_BITMAP_KEEP 0     /* readable, unchanged, until the next request 2 (the default) */
#define KVTK_BITMAP_SCRAMBLE 1 /* readable, with every bit inverted */
#define KVTK_BITMAP_FREE 2     /* given back to the system: reading it faults */
int kvtk_driver_bitmap_release(int mode);

/* A driver that breaks one rule of the driver's contract that a lossless
 * backup relies on, for every driver: a host's own check of its driver (or
 * `kestrovan check --semantic --break-rule`) must catch each. Nonzero for a
 * known rule; KVTK_RULE_NONE keeps every rule again. */
#define KVTK_RULE_NONE 0
#define KVTK_RULE_CLEAR_AT_SNAPSHOT 1       /* request 2 clears the bits it copies */
#define KVTK_RULE_FORGET_WRITTEN_AGAIN 2    /* request 3 clears bits written again since request 2 */
#define KVTK_RULE_FALSE_CONTINUE 3          /* the running tag's request 1 says 0x158 and drops the bits */
#define KVTK_RULE_NEVER_MISSED 4            /* a write while paused leaves the missed-writes bit clear */
#define KVTK_RULE_ALWAYS_MISSED 5           /* any pause sets it, written or not */
#define KVTK_RULE_REUSE_EPOCH 6             /* every new epoch is number 1 */
#define KVTK_RULE_SNAPSHOT_FOLLOWS_WRITES 7 /* writes after request 2 change the snapshot */
int kvtk_driver_break_rule(int rule);

/* ---- the DLL's platform calls ------------------------------------------ */

/* The nth call of `function` (one of the names above) from now (1: the
 * next) fails with its failure value and last error `error`; with persistent
 * nonzero, that call and every later one. Nonzero for a name the kit takes
 * over. */
int kvtk_fail_call(const char *function, int nth, unsigned long error, int persistent);
void kvtk_clear_faults(void);
/* Calls of `function` the DLL made since attaching, failed ones included. */
unsigned long kvtk_call_count(const char *function);

/* The DLL's CreateFileA of `path` (compared without regard to case, as the DLL
 * spells it, e.g. "\\\\.\\Q:\\QZMONBMP.SYS") fails with ERROR_ACCESS_DENIED. */
void kvtk_deny_access(const char *path);
void kvtk_clear_denials(void);

/* GetDiskFreeSpaceA answers `bytes` per sector for the volume's root. */
void kvtk_set_sector_bytes(unsigned long bytes);

/* ---- what the DLL left behind ------------------------------------------ */

/* Trace lines the DLL wrote with OutputDebugStringA since attaching or
 * kvtk_trace_clear, each as written (with its line end). Line `index` stays
 * valid until kvtk_trace_clear, kvtk_attach or kvtk_detach; null past the
 * last. */
unsigned long kvtk_trace_count(void);
const char *kvtk_trace_line(unsigned long index);
void kvtk_trace_clear(void);

/* Handles the DLL opened and still holds; heap blocks it allocated and still
 * holds. Both are 0 after a correct close and release. */
unsigned long kvtk_open_handle_count(void);
unsigned long kvtk_live_allocations(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVAN_TESTKIT_H */
