/* A host's own kill test, built from the package alone: a backup agent
 * (the journal's cycle, as the host's guide gives it) is started against a
 * simulated machine's driver and killed at random moments while the volume
 * is written, again and again: at a random moment in most rounds, and in
 * every third just after the agent recorded the bitmap it was handed, before
 * its copy (the agent stops there and says so through an event). After the
 * last round one agent runs to its end, and its backup must equal the
 * volume byte for byte. The driver lives
 * in the machine folder, so each new agent finds it as the killed one left
 * it, as a kernel driver outlives its callers.
 *
 *   kill_test MACHINE WORK ROUNDS SEED [--ack-first]
 *
 * MACHINE is a folder made by `kestrovan machine init`, whose root folder is
 * drive M:; the agent's journal and backup go into WORK. --ack-first makes
 * the agent acknowledge before its copy is durable (a broken agent): the
 * test should then find the backup short of some writes. Prints one line,
 * "kill test: ..."; exits 0 when the backup matches. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrovan/hostkit.h"
#include "kestrovan/kestrovan.h"
#include "kestrovan/testkit.h"

#define TAG 0x4B494C4C54455354ull /* any tag of the host's own */

static char machine_dir[MAX_PATH], work_dir[MAX_PATH];

static void in_folder(char *out, const char *folder, const char *name) {
    snprintf(out, MAX_PATH, "%s\\%s", folder, name);
}

static HMODULE load_module(void) {
    HMODULE dll = LoadLibraryA("Kestrovan.dll");
    if (dll == NULL || !kvtk_attach_machine(dll, machine_dir, "M:")) {
        printf("kill test: cannot attach the kit to the machine %s on M:\n", machine_dir);
        exit(3);
    }
    return dll;
}

/* `bytes` of the image from `offset` into the backup at the same place. */
static int copy_range(HANDLE from, HANDLE to, uint64_t offset, uint64_t bytes) {
    static unsigned char buffer[1 << 16];
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    if (!SetFilePointerEx(from, at, NULL, FILE_BEGIN) || !SetFilePointerEx(to, at, NULL, FILE_BEGIN)) return 0;
    while (bytes > 0) {
        DWORD n = bytes < sizeof buffer ? (DWORD)bytes : (DWORD)sizeof buffer, got = 0, put = 0;
        if (!ReadFile(from, buffer, n, &got, NULL) || got != n) return 0;
        if (!WriteFile(to, buffer, n, &put, NULL) || put != n) return 0;
        bytes -= n;
    }
    return 1;
}

/* One backup: the cycle of the host's guide, with a full copy whenever the
 * journal cannot vouch for the changes. */
static int agent(int ack_first, const char *stop) {
    HMODULE dll = load_module();
    VXCreateObjectFn create = (VXCreateObjectFn)(void (*)(void))GetProcAddress(dll, "VXCreateObject");
    char path[MAX_PATH];
    VxCreator *creator = NULL;
    VxDiskMonitor *m;
    MonitorBitmapInfo info;
    kvhk_journal *j;
    kvhk_pending p;
    unsigned char *bitmap;
    HANDLE image, backup;
    uint32_t epoch;
    ResultCode code;
    int ok = 1;

    in_folder(path, work_dir, "volume.kvj");
    if (kvhk_journal_open(path, &j) != KVHK_OK) return printf("agent: journal: error %lu\n", GetLastError()), 1;
    if (create(VX_VERSION, VX_IID_DISK_MONITOR, (void **)&creator) != VX_OK) return 1;
    m = VxCreator_CreateInstance(creator);
    if (m == NULL || VxDiskMonitor_OpenVolume(m, "M:\\") != VX_OK) return printf("agent: cannot open M:\n"), 1;
    if (VxDiskMonitor_GetMonitorBitmapInfo(m, &info) != VX_OK) return 1;
    if (info.driverQword1 != TAG || !(info.driverDword2 & 1u)) { /* no epoch of ours runs */
        if (VxDiskMonitor_MonitorRequest1(m, (uint32_t)TAG, (uint32_t)(TAG >> 32), &epoch) != VX_OK) return 1;
        if (VxDiskMonitor_GetMonitorBitmapInfo(m, &info) != VX_OK) return 1;
    }
    bitmap = (unsigned char *)malloc((size_t)info.bitmapSize);
    if (bitmap == NULL || kvhk_journal_begin(j) != KVHK_OK) return 1;
    code = VxDiskMonitor_GetMonitorBitmap(m, bitmap, (uint32_t)info.bitmapSize);
    if (code == VX_OK) ok = kvhk_journal_record(j, &info, bitmap, (uint32_t)info.bitmapSize) == KVHK_OK;
    else if (KVHK_NOTHING_HANDED_BACK(code)) ok = kvhk_journal_cancel(j) == KVHK_OK;
    if (!ok || kvhk_journal_pending(j, &p) != KVHK_OK) return 1;
    if (ack_first && kvhk_journal_acknowledge(j, p.sequence) != KVHK_OK) return 1;
    if (stop != NULL) { /* the test kills it here */
        HANDLE reached = OpenEventA(EVENT_MODIFY_STATE, FALSE, stop);
        if (reached == NULL || !SetEvent(reached)) return 1;
        Sleep(INFINITE);
    }

    in_folder(path, machine_dir, "volume.img");
    image = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    in_folder(path, work_dir, "backup.img");
    backup = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_ALWAYS, 0, NULL);
    if (image == INVALID_HANDLE_VALUE || backup == INVALID_HANDLE_VALUE) return 1;
    if (p.reason != KVHK_REASON_NONE) {
        LARGE_INTEGER size;
        printf("agent: full copy: %s\n", kvhk_reason_text(p.reason));
        ok = GetFileSizeEx(image, &size) && copy_range(image, backup, 0, (uint64_t)size.QuadPart);
    } else {
        kvhk_extents it;
        kvhk_extent e[64];
        size_t n, i;
        kvhk_extents_begin(&it, p.bitmap, p.bitmap_bytes, p.info.driverDword1,
                           p.info.driverQword2 * KVHK_SECTOR_BYTES, 8);
        while (ok && (n = kvhk_extents_next(&it, e, 64)) != 0)
            for (i = 0; i < n && ok; ++i) ok = copy_range(image, backup, e[i].offset, e[i].length);
    }
    /* Durable first, acknowledged after: only now may the journal forget. */
    if (ok && FlushFileBuffers(backup) && !ack_first) ok = kvhk_journal_acknowledge(j, p.sequence) == KVHK_OK;
    CloseHandle(image);
    CloseHandle(backup);
    kvhk_journal_close(j);
    VxDiskMonitor_CloseVolume(m);
    VxDiskMonitor_Release(m);
    VxCreator_Release(creator);
    kvtk_detach();
    FreeLibrary(dll);
    return ok ? 0 : 1;
}

static unsigned long long rng;
static unsigned next_random(void) {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return (unsigned)(rng >> 33);
}

/* A write of 1 to 16 sectors of random bytes at a random sector. */
static void write_volume(uint64_t volume_bytes) {
    static unsigned char data[16 * 512];
    unsigned long length = (1 + next_random() % 16) * 512, i;
    uint64_t offset = (uint64_t)(next_random() % (unsigned)(volume_bytes / 512)) * 512;
    if (offset + length > volume_bytes) offset = volume_bytes - length;
    for (i = 0; i < length; ++i) data[i] = (unsigned char)next_random();
    if (!kvtk_machine_write(offset, data, length)) {
        printf("kill test: the write at %llu failed\n", (unsigned long long)offset);
        exit(3);
    }
}

static PROCESS_INFORMATION start_agent(int ack_first, const char *stop) {
    char self[MAX_PATH], line[4 * MAX_PATH + 64];
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    GetModuleFileNameA(NULL, self, sizeof self);
    snprintf(line, sizeof line, "\"%s\" --agent \"%s\" \"%s\"%s%s%s", self, machine_dir, work_dir,
             ack_first ? " --ack-first" : "", stop != NULL ? " --stop " : "", stop != NULL ? stop : "");
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        printf("kill test: cannot start the agent: error %lu\n", GetLastError());
        exit(3);
    }
    return pi;
}

static int same_files(const char *a, const char *b, uint64_t *differs) {
    static unsigned char x[1 << 16], y[1 << 16];
    FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
    uint64_t at = 0;
    int same = fa != NULL && fb != NULL;
    while (same) {
        size_t na = fread(x, 1, sizeof x, fa), nb = fread(y, 1, sizeof y, fb), i;
        for (i = 0; i < na && i < nb && x[i] == y[i]; ++i) {}
        if (na != nb || i < na) same = 0, at += i;
        else if (na == 0) break;
        else at += na;
    }
    *differs = at;
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

int main(int argc, char **argv) {
    int ack_first = 0, rounds, r, kills = 0, i;
    const char *stop = NULL;
    char image[MAX_PATH], backup[MAX_PATH];
    uint64_t volume_bytes, differs;
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    PROCESS_INFORMATION pi;
    DWORD status;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--ack-first") == 0) ack_first = 1;
        if (strcmp(argv[i], "--stop") == 0 && i + 1 < argc) stop = argv[i + 1];
    }
    if (argc >= 4 && strcmp(argv[1], "--agent") == 0) {
        snprintf(machine_dir, sizeof machine_dir, "%s", argv[2]);
        snprintf(work_dir, sizeof work_dir, "%s", argv[3]);
        return agent(ack_first, stop);
    }
    if (argc < 5) return printf("usage: kill_test MACHINE WORK ROUNDS SEED [--ack-first]\n"), 2;
    snprintf(machine_dir, sizeof machine_dir, "%s", argv[1]);
    snprintf(work_dir, sizeof work_dir, "%s", argv[2]);
    rounds = atoi(argv[3]);
    rng = strtoull(argv[4], NULL, 10);
    in_folder(image, machine_dir, "volume.img");
    in_folder(backup, work_dir, "backup.img");
    if (!GetFileAttributesExA(image, GetFileExInfoStandard, &attributes)) return printf("kill test: no %s\n", image), 3;
    volume_bytes = ((uint64_t)attributes.nFileSizeHigh << 32) | attributes.nFileSizeLow;
    load_module(); /* this process writes the volume through the machine's driver */

    for (r = 0; r < rounds; ++r) {
        DWORD end = GetTickCount() + next_random() % 80;
        char name[64];
        HANDLE reached = NULL;
        for (i = 0; i < 4; ++i) write_volume(volume_bytes);
        if (r % 3 == 1) {
            snprintf(name, sizeof name, "kvkill-%lu-%d", GetCurrentProcessId(), r);
            reached = CreateEventA(NULL, TRUE, FALSE, name);
        }
        pi = start_agent(ack_first, reached != NULL ? name : NULL);
        /* Writes while the agent runs, until its moment to die comes. */
        if (reached != NULL) {
            HANDLE either[2] = {reached, pi.hProcess};
            WaitForMultipleObjects(2, either, FALSE, 30000);
            CloseHandle(reached);
        } else {
            while (WaitForSingleObject(pi.hProcess, 5) == WAIT_TIMEOUT && (LONG)(GetTickCount() - end) < 0)
                write_volume(volume_bytes);
        }
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pi.hProcess, 9);
            ++kills;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    /* The volume stops; one agent runs to its end. */
    pi = start_agent(ack_first, NULL);
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (status != 0) return printf("kill test: the last agent failed (exit %lu)\n", status), 1;
    if (!same_files(image, backup, &differs)) {
        printf("kill test: %d rounds, %d agents killed: the backup differs from the volume at byte %llu\n", rounds,
               kills, (unsigned long long)differs);
        return 1;
    }
    printf("kill test: %d rounds, %d agents killed: the backup matches the volume\n", rounds, kills);
    return 0;
}
