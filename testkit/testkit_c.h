/* The test kit for hosts written in C: the reference driver behind a loaded
 * Kestrovan.dll's volume handles, through the DLL's import table. */
#ifndef KESTROVAN_TESTKIT_C_H
#define KESTROVAN_TESTKIT_C_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes over the DLL's imports and puts a new reference driver reporting
 * volumeSectors behind the device of every volume the DLL opens. Attaching
 * again replaces the driver. Nonzero on success. */
int kvtk_attach(HMODULE dll, unsigned long long volumeSectors);
/* Restores the imports and drops the driver. */
void kvtk_detach(void);

/* A write of bytes [offset, offset + length) on the volume, as the driver
 * would see it. */
void kvtk_record_write(unsigned long long offset, unsigned long long length);
/* Requests the driver has received since attaching. */
unsigned long kvtk_driver_log_count(void);

/* Handles the DLL opened and holds; heap blocks it allocated and holds. */
unsigned long kvtk_open_handle_count(void);
unsigned long kvtk_live_allocations(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVAN_TESTKIT_C_H */
