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
 * Plain C, Windows (32-bit) only. Link libkestrovan_testkit.a (CMake:
 * Kestrovan::TestKit; pkg-config: kestrovan-testkit); it carries everything
 * it needs, so a C host links it with the C compiler driver.
 *
 * One DLL at a time. Attach after LoadLibrary and detach before FreeLibrary.
 * The controls are meant to be used between the DLL's calls.
 */
#ifndef KESTROVAN_TESTKIT_H
#define KESTROVAN_TESTKIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- attaching --------------------------------------------------------- */

/* Takes over the imports of `dll` (the HMODULE of Kestrovan.dll) and puts a
 * new reference driver behind the device of every volume the DLL opens. The
 * driver reports a volume of `volumeSectors` 512-byte sectors. Attaching again
 * replaces the driver and forgets faults, counts and trace lines. Nonzero on
 * success. */
int kvtk_attach(void *dll, unsigned long long volumeSectors);
/* Restores the imports and drops the driver and every control. */
void kvtk_detach(void);

/* ---- the reference driver ---------------------------------------------- */

/* A write of bytes [offset, offset + length) on the volume, as the driver
 * would see it: marks the blocks it touches while tracking runs. */
void kvtk_record_write(unsigned long long offset, unsigned long long length);

/* Requests the driver has received since attaching. */
unsigned long kvtk_driver_log_count(void);
/* Request `index` (0: the first): its request number (1 to 8) and the record
 * exactly as the DLL sent it. The bytes stay valid until kvtk_attach or
 * kvtk_detach. Nonzero when there is such a request; null out pointers are
 * skipped. */
int kvtk_driver_log_entry(unsigned long index, unsigned *request, const unsigned char **record,
                          unsigned long *size);

/* Spoils the driver's next `count` replies to request `request` (1 to 8;
 * count < 0: every reply until cleared). The driver still acts on the
 * request; only what the DLL sees changes. Several faults on one request apply
 * one after the other. Nonzero when the request number is valid. */
#define KVTK_REPLY_FAIL_CALL 0x1u /* the call fails (last error 31, ERROR_GEN_FAILURE) */
#define KVTK_REPLY_NO_MAGIC 0x2u  /* the reply's first four bytes are cleared */
#define KVTK_REPLY_SHORT 0x4u     /* the bytes-returned count is 0 */
int kvtk_driver_fault(int request, unsigned flags, int count);
/* The same, with bytes 4 to 7 of the reply (the status) set to `status`. */
int kvtk_driver_status(int request, unsigned long status, int count);
void kvtk_driver_clear_faults(void);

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
