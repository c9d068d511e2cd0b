/* The change journal: an append-only file of checksummed records
 * (journal_format.h), rewritten whole (to PATH.new, then moved over the
 * file) when it has grown or when a backup is acknowledged.
 *
 * Reading back, the first record that is cut short or fails a checksum ends
 * the file. Bytes after it that are all zero are a write that never reached
 * the disk; anything else is a torn record: a RECORD torn after its BEGIN is
 * the unrecorded hand-back it was, anything else damage. Either way the
 * journal then rewrites itself, so appending never follows garbage. */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include "hostkit/journal_calls.h"
#include "hostkit/journal_format.h"
#include "kestrovan/hostkit_journal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if !defined(_WIN32)
#include <time.h>
#endif

_Static_assert(KVJ_HEADER_SUM_AT + 8 <= KVJ_HEADER_USED && KVJ_HEADER_USED <= 512, "a header lies in one sector");
_Static_assert(KVJ_INFO_AT + 48 <= KVJ_BITMAP_BYTES_AT, "the info record's 48 bytes fit before the bitmap's size");

/* BEGIN and RECORD appends after the STATE before the journal rewrites itself. */
enum { kAppendsBeforeRewrite = 32 };

struct kvhk_journal {
    kvhk_file_calls io;
    HANDLE heap;
    HANDLE file;
    char *path;
    char *temp; /* path + ".new" */
    uint32_t error;
    int broken;

    uint64_t latest;         /* sequence of the newest record or lost hand-back */
    int reason;              /* why a full copy is required, or KVHK_REASON_NONE */
    uint64_t reason_sequence; /* acknowledging this far clears it */
    int has_info;
    MonitorBitmapInfo info; /* the last recorded */
    int begun;              /* a BEGIN with no RECORD yet */
    unsigned appends;       /* records after the file's STATE */

    /* The pending bitmap (every unacknowledged record) and, after a pending
     * read, the records since it (`since`, empty while since_empty). */
    uint8_t *pending;
    uint8_t *since;
    uint32_t bytes;    /* of both, the last recorded geometry */
    uint32_t capacity; /* allocated for each */
    int has_cut;
    uint64_t cut; /* the sequence the last pending read handed out */
    int since_empty;

    uint8_t header[KVJ_BLOCK];
    uint8_t scratch[KVJ_BLOCK]; /* padding read back */
};

static kvhk_file_calls g_hooked;
static int g_use_hooked;

#if defined(_WIN32)
#define PLATFORM_SLEEP Sleep
#else
/* The stand-in has no Sleep: the host's own. */
static void platform_sleep(DWORD milliseconds) {
    struct timespec wait;
    wait.tv_sec = (time_t)(milliseconds / 1000);
    wait.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    nanosleep(&wait, NULL);
}
#define PLATFORM_SLEEP platform_sleep
#endif

void kvhk_journal_platform_calls(kvhk_file_calls *calls) {
    calls->CreateFileA = CreateFileA;
    calls->ReadFile = ReadFile;
    calls->WriteFile = WriteFile;
    calls->FlushFileBuffers = FlushFileBuffers;
    calls->SetFilePointerEx = SetFilePointerEx;
    calls->GetFileSizeEx = GetFileSizeEx;
    calls->MoveFileExA = MoveFileExA;
    calls->CloseHandle = CloseHandle;
    calls->GetProcessHeap = GetProcessHeap;
    calls->HeapAlloc = HeapAlloc;
    calls->HeapFree = HeapFree;
    calls->GetLastError = GetLastError;
    calls->Sleep = PLATFORM_SLEEP;
}

void kvhk_journal_use_calls(const kvhk_file_calls *calls) {
    g_use_hooked = calls != NULL;
    if (calls != NULL) g_hooked = *calls;
}

const char *kvhk_reason_text(int reason) {
    switch (reason) {
    case KVHK_REASON_NONE: return "the journal vouches for the pending changes";
#define KVHK_REASON(name, value, text) \
    case value: return text;
#include "kestrovan/hostkit_reasons.def"
#undef KVHK_REASON
    default: return "unknown reason";
    }
}

/* ---- bytes ------------------------------------------------------------- */

static void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
static uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

static void zero(void *p, size_t n) {
    uint8_t *b = (uint8_t *)p;
    for (size_t i = 0; i < n; ++i) b[i] = 0;
}

static void copy(void *dst, const void *src, size_t n) {
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, s + i, 8);
        __builtin_memcpy(d + i, &w, 8);
    }
    for (; i < n; ++i) d[i] = s[i];
}

static void put_info(uint8_t *p, const MonitorBitmapInfo *info) {
    put64(p + 0, info->driverQword1);
    put64(p + 8, info->driverQword2);
    put32(p + 16, info->driverDword1);
    put32(p + 20, 0);
    put64(p + 24, info->driverQword3);
    put64(p + 32, info->bitmapSize);
    put32(p + 40, info->driverDword2);
    put32(p + 44, info->driverDword3);
}

static void get_info(const uint8_t *p, MonitorBitmapInfo *info) {
    info->driverQword1 = get64(p + 0);
    info->driverQword2 = get64(p + 8);
    info->driverDword1 = get32(p + 16);
    info->filler = 0;
    info->driverQword3 = get64(p + 24);
    info->bitmapSize = get64(p + 32);
    info->driverDword2 = get32(p + 40);
    info->driverDword3 = get32(p + 44);
}

/* ---- checksums --------------------------------------------------------- */

/* Fletcher's sums over 64-bit words in four lanes: a lost, stale or moved
 * sector changes them, and the loop runs at the speed of reading memory.
 * Optionally ORs the words into `into` (and `also`) on the way, so that a
 * recorded bitmap is read once. */
typedef struct sums {
    uint64_t a[4], b[4];
} sums;

static void sums_start(sums *s) {
    for (int i = 0; i < 4; ++i) s->a[i] = s->b[i] = 0;
}

static uint64_t sums_end(const sums *s, uint64_t bytes) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes;
    for (int i = 0; i < 4; ++i) {
        h = (h ^ s->a[i]) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h = (h ^ s->b[i]) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
    }
    return h;
}

#if defined(__SSE2__)
/* The same sums two lanes to a register (lanes 0 and 1, then 2 and 3), with
 * the OR on the way: the pass runs at the speed of memory. */
static size_t sums_add_sse2(sums *s, const uint8_t *src, size_t n, uint8_t *into, uint8_t *also) {
    __m128i a01 = _mm_set_epi64x((long long)s->a[1], (long long)s->a[0]);
    __m128i a23 = _mm_set_epi64x((long long)s->a[3], (long long)s->a[2]);
    __m128i b01 = _mm_set_epi64x((long long)s->b[1], (long long)s->b[0]);
    __m128i b23 = _mm_set_epi64x((long long)s->b[3], (long long)s->b[2]);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i w01 = _mm_loadu_si128((const __m128i *)(src + i));
        const __m128i w23 = _mm_loadu_si128((const __m128i *)(src + i + 16));
        a01 = _mm_add_epi64(a01, w01);
        a23 = _mm_add_epi64(a23, w23);
        b01 = _mm_add_epi64(b01, a01);
        b23 = _mm_add_epi64(b23, a23);
        if (into != NULL) {
            __m128i *d = (__m128i *)(into + i);
            _mm_storeu_si128(d, _mm_or_si128(_mm_loadu_si128(d), w01));
            _mm_storeu_si128(d + 1, _mm_or_si128(_mm_loadu_si128(d + 1), w23));
            if (also != NULL) {
                __m128i *e = (__m128i *)(also + i);
                _mm_storeu_si128(e, _mm_or_si128(_mm_loadu_si128(e), w01));
                _mm_storeu_si128(e + 1, _mm_or_si128(_mm_loadu_si128(e + 1), w23));
            }
        }
    }
    uint64_t lanes[8];
    _mm_storeu_si128((__m128i *)lanes, a01);
    _mm_storeu_si128((__m128i *)(lanes + 2), a23);
    _mm_storeu_si128((__m128i *)(lanes + 4), b01);
    _mm_storeu_si128((__m128i *)(lanes + 6), b23);
    for (int k = 0; k < 4; ++k) s->a[k] = lanes[k], s->b[k] = lanes[4 + k];
    return i;
}
#endif

static void sums_add(sums *s, const uint8_t *src, size_t n, uint8_t *into, uint8_t *also) {
    size_t i = 0;
#if defined(__SSE2__)
    i = sums_add_sse2(s, src, n, into, also);
#endif
    uint64_t a0 = s->a[0], a1 = s->a[1], a2 = s->a[2], a3 = s->a[3];
    uint64_t b0 = s->b[0], b1 = s->b[1], b2 = s->b[2], b3 = s->b[3];
    for (; i + 32 <= n; i += 32) {
        uint64_t w[4];
        __builtin_memcpy(w, src + i, 32);
        a0 += w[0], b0 += a0;
        a1 += w[1], b1 += a1;
        a2 += w[2], b2 += a2;
        a3 += w[3], b3 += a3;
        if (into != NULL) {
            uint64_t d[4];
            __builtin_memcpy(d, into + i, 32);
            d[0] |= w[0], d[1] |= w[1], d[2] |= w[2], d[3] |= w[3];
            __builtin_memcpy(into + i, d, 32);
            if (also != NULL) {
                __builtin_memcpy(d, also + i, 32);
                d[0] |= w[0], d[1] |= w[1], d[2] |= w[2], d[3] |= w[3];
                __builtin_memcpy(also + i, d, 32);
            }
        }
    }
    for (; i < n; ++i) { /* the tail, a byte a word */
        a0 += src[i], b0 += a0;
        if (into != NULL) into[i] |= src[i];
        if (also != NULL) also[i] |= src[i];
    }
    s->a[0] = a0, s->a[1] = a1, s->a[2] = a2, s->a[3] = a3;
    s->b[0] = b0, s->b[1] = b1, s->b[2] = b2, s->b[3] = b3;
}

static uint64_t checksum(const uint8_t *p, size_t n) {
    sums s;
    sums_start(&s);
    sums_add(&s, p, n, NULL, NULL);
    return sums_end(&s, n);
}

/* ---- file calls -------------------------------------------------------- */

static int fail_io(kvhk_journal *j) {
    j->error = j->io.GetLastError();
    if (j->error == 0) j->error = ERROR_GEN_FAILURE; /* a short write, say */
    j->broken = 1;
    return KVHK_E_IO;
}

static int write_all(kvhk_journal *j, HANDLE file, const void *bytes, uint32_t n) {
    DWORD done = 0;
    if (n == 0) return 1;
    return j->io.WriteFile(file, bytes, n, &done, NULL) && done == n;
}

static int read_all(kvhk_journal *j, HANDLE file, void *bytes, uint32_t n) {
    DWORD done = 0;
    if (n == 0) return 1;
    return j->io.ReadFile(file, bytes, n, &done, NULL) && done == n;
}

static uint32_t padding(uint32_t bytes) { return KVJ_PADDING(bytes); }

static const uint8_t kZeros[KVJ_BLOCK];

/* Header sector, payload and its padding, at the file's position. */
static int write_record(kvhk_journal *j, HANDLE file, const uint8_t *payload, uint32_t bytes) {
    return write_all(j, file, j->header, KVJ_BLOCK) && write_all(j, file, payload, bytes) &&
           write_all(j, file, kZeros, padding(bytes));
}

static void header_start(kvhk_journal *j, uint32_t type, uint64_t sequence, uint32_t bytes) {
    zero(j->header, KVJ_BLOCK);
    put32(j->header + KVJ_MAGIC_AT, KVJ_MAGIC);
    put32(j->header + KVJ_TYPE_AT, type);
    put64(j->header + KVJ_SEQUENCE_AT, sequence);
    put32(j->header + KVJ_PAYLOAD_BYTES_AT, bytes);
}

static void header_seal(kvhk_journal *j, uint64_t payload_sum) {
    put64(j->header + KVJ_PAYLOAD_SUM_AT, payload_sum);
    put64(j->header + KVJ_HEADER_SUM_AT, checksum(j->header, KVJ_HEADER_SUM_AT));
}

/* ---- memory ------------------------------------------------------------ */

static void *allocate(kvhk_journal *j, size_t bytes) {
    return j->io.HeapAlloc(j->heap, HEAP_ZERO_MEMORY, bytes == 0 ? 1 : bytes);
}

static void release(kvhk_journal *j, void *block) {
    if (block != NULL) j->io.HeapFree(j->heap, 0, block);
}

/* Room for bitmaps of `bytes`; what was there is kept when it fits. */
static int reserve(kvhk_journal *j, uint32_t bytes) {
    if (bytes <= j->capacity && j->pending != NULL) return KVHK_OK;
    uint8_t *pending = (uint8_t *)allocate(j, bytes);
    uint8_t *since = (uint8_t *)allocate(j, bytes);
    if (pending == NULL || since == NULL) {
        release(j, pending);
        release(j, since);
        return KVHK_E_MEMORY;
    }
    if (j->pending != NULL) {
        copy(pending, j->pending, j->bytes);
        copy(since, j->since, j->bytes);
    }
    release(j, j->pending);
    release(j, j->since);
    j->pending = pending;
    j->since = since;
    j->capacity = bytes;
    return KVHK_OK;
}

/* ---- the journal's rules ----------------------------------------------- */

/* The bitmap's bytes for the info's length and granularity, a power of two
 * (any other answers no size; shifts keep 32-bit code free of the C
 * runtime's 64-bit division). */
static uint64_t expected_bitmap_bytes(const MonitorBitmapInfo *info) {
    const uint32_t g = info->driverDword1;
    if (g == 0 || (g & (g - 1)) != 0) return ~(uint64_t)0;
    unsigned shift = 0;
    while ((1u << shift) != g) ++shift;
    return kvhk_bitmap_bytes((info->driverQword2 >> shift) + ((info->driverQword2 & (g - 1)) != 0));
}

int kvhk_tracking_change(const MonitorBitmapInfo *last, const MonitorBitmapInfo *now) {
    if (last == NULL) return KVHK_REASON_NO_JOURNAL;
    if (now->driverQword1 != last->driverQword1) return KVHK_REASON_TAG_CHANGED;
    if (now->driverDword3 != last->driverDword3) return KVHK_REASON_EPOCH_CHANGED;
    if (now->driverDword1 != last->driverDword1) return KVHK_REASON_GRANULARITY_CHANGED;
    if (now->driverQword2 != last->driverQword2) return KVHK_REASON_LENGTH_CHANGED;
    return KVHK_REASON_NONE;
}

/* What this record, after the last one, says about the journal's vouching. */
static int judge(const kvhk_journal *j, const MonitorBitmapInfo *info, uint32_t bytes) {
    if (info->bitmapSize != bytes || expected_bitmap_bytes(info) != bytes) return KVHK_REASON_WRONG_SIZE;
    const int change = kvhk_tracking_change(j->has_info ? &j->info : NULL, info);
    if (change != KVHK_REASON_NONE) return change;
    if (info->driverDword2 & KVHK_DRIVER_MISSED_WRITES) return KVHK_REASON_MISSED_WRITES;
    return KVHK_REASON_NONE;
}

static void raise_reason(kvhk_journal *j, int reason, uint64_t sequence) {
    j->reason = reason;
    j->reason_sequence = sequence;
}

/* A begin while one is open: the first hand-back was never recorded. It
 * takes a sequence of its own, so only a pending read after it clears it. */
static void lose_open_begin(kvhk_journal *j) {
    if (!j->begun) return;
    j->latest += 1;
    raise_reason(j, KVHK_REASON_UNRECORDED, j->latest);
    j->begun = 0;
}

/* A record into memory, the same way when made and when read back. With
 * `sum`, also the bitmap's checksum, from the same pass. Room is reserved. */
static void absorb(kvhk_journal *j, uint64_t sequence, const MonitorBitmapInfo *info, const uint8_t *bitmap,
                   uint32_t bytes, uint64_t *sum) {
    const int reason = judge(j, info, bytes);
    sums s;
    sums_start(&s);
    if (reason == KVHK_REASON_WRONG_SIZE) {
        sums_add(&s, bitmap, bytes, NULL, NULL); /* not merged: its bits mean nothing */
    } else if (bytes != j->bytes || reason == KVHK_REASON_NO_JOURNAL ||
               reason == KVHK_REASON_GRANULARITY_CHANGED || reason == KVHK_REASON_LENGTH_CHANGED) {
        /* Another geometry: the old bits cannot be merged, and the full copy
         * this requires covers them. */
        zero(j->pending, bytes);
        if (j->has_cut) zero(j->since, bytes); /* (while reading back, the bitmap is in `since`) */
        sums_add(&s, bitmap, bytes, j->pending, j->has_cut ? j->since : NULL);
        j->since_empty = !j->has_cut;
        j->bytes = bytes;
    } else if (j->has_cut) {
        if (j->since_empty) zero(j->since, bytes);
        sums_add(&s, bitmap, bytes, j->pending, j->since);
        j->since_empty = 0;
    } else {
        sums_add(&s, bitmap, bytes, j->pending, NULL);
    }
    if (sum != NULL) *sum = sums_end(&s, bytes);
    j->latest = sequence;
    j->info = *info;
    j->info.filler = 0;
    j->has_info = 1;
    j->begun = 0;
    if (reason != KVHK_REASON_NONE) raise_reason(j, reason, sequence);
}

/* ---- writing ----------------------------------------------------------- */

static int flush(kvhk_journal *j) { return j->io.FlushFileBuffers(j->file) ? KVHK_OK : fail_io(j); }

/* Opens `name` as the journal does, trying again while another handle holds
 * it (a killed process's, which the system closes a moment later). */
static HANDLE open_shared(const kvhk_file_calls *io, const char *name, DWORD share, DWORD disposition) {
    for (int tries = 1;; ++tries) {
        const HANDLE file =
            io->CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE || tries >= KVHK_JOURNAL_OPEN_TRIES ||
            io->GetLastError() != ERROR_SHARING_VIOLATION)
            return file;
        io->Sleep(KVHK_JOURNAL_OPEN_WAIT_MS);
    }
}

/* The whole journal as one STATE, in PATH.new, flushed, then moved over the
 * file with the move on the disk before this returns. */
static int rewrite(kvhk_journal *j) {
    /* After a backup nothing is pending, as a rule: the STATE then holds only
     * the bitmap's size, so an acknowledgement writes one block. */
    const uint32_t payload = kvhk_bitmap_clear(j->pending, j->bytes) ? 0 : j->bytes;
    header_start(j, KVJ_STATE, j->latest, payload);
    put32(j->header + KVJ_BITMAP_BYTES_AT, j->bytes);
    put32(j->header + KVJ_FLAGS_AT, (j->has_info ? KVJ_STATE_HAS_INFO : 0u) | (j->begun ? KVJ_STATE_BEGUN : 0u));
    put32(j->header + KVJ_REASON_AT, (uint32_t)j->reason);
    put64(j->header + KVJ_REASON_SEQUENCE_AT, j->reason_sequence);
    if (j->has_info) put_info(j->header + KVJ_INFO_AT, &j->info);
    header_seal(j, checksum(j->pending, payload));

    HANDLE temp = open_shared(&j->io, j->temp, 0, CREATE_ALWAYS);
    if (temp == INVALID_HANDLE_VALUE) return fail_io(j);
    if (!write_record(j, temp, j->pending, payload) || !j->io.FlushFileBuffers(temp)) {
        const int status = fail_io(j);
        j->io.CloseHandle(temp);
        return status;
    }
    if (!j->io.CloseHandle(temp)) return fail_io(j);
    /* The platform replaces only a file nobody holds. */
    if (j->file != INVALID_HANDLE_VALUE) {
        const HANDLE old = j->file;
        j->file = INVALID_HANDLE_VALUE;
        if (!j->io.CloseHandle(old)) return fail_io(j);
    }
    if (!j->io.MoveFileExA(j->temp, j->path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return fail_io(j);
    j->file = j->io.CreateFileA(j->path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (j->file == INVALID_HANDLE_VALUE) return fail_io(j);
    LARGE_INTEGER end;
    end.QuadPart = 0;
    if (!j->io.SetFilePointerEx(j->file, end, NULL, FILE_END)) return fail_io(j);
    j->appends = 0;
    return KVHK_OK;
}

int kvhk_journal_begin(kvhk_journal *j) {
    if (j == NULL) return KVHK_E_ARGUMENT;
    if (j->broken) return KVHK_E_BROKEN;
    lose_open_begin(j);
    j->begun = 1;
    if (j->appends + 1 >= kAppendsBeforeRewrite) return rewrite(j);
    header_start(j, KVJ_BEGIN, 0, 0);
    header_seal(j, checksum(NULL, 0));
    if (!write_record(j, j->file, NULL, 0)) return fail_io(j);
    j->appends += 1;
    return flush(j);
}

int kvhk_journal_cancel(kvhk_journal *j) {
    if (j == NULL) return KVHK_E_ARGUMENT;
    if (j->broken) return KVHK_E_BROKEN;
    if (!j->begun) return KVHK_E_ORDER;
    j->begun = 0;
    if (j->appends + 1 >= kAppendsBeforeRewrite) return rewrite(j);
    header_start(j, KVJ_CANCEL, 0, 0);
    header_seal(j, checksum(NULL, 0));
    if (!write_record(j, j->file, NULL, 0)) return fail_io(j);
    j->appends += 1;
    return flush(j);
}

/* A run the host starts is continuous with nothing before it. It takes a
 * sequence of its own, so that only a pending read after it clears it; a
 * journal that never recorded asks for a full copy anyway. */
int kvhk_journal_start_run(kvhk_journal *j) {
    if (j == NULL) return KVHK_E_ARGUMENT;
    if (j->broken) return KVHK_E_BROKEN;
    if (!j->has_info && j->reason == KVHK_REASON_NO_JOURNAL) return KVHK_OK;
    j->latest += 1;
    raise_reason(j, KVHK_REASON_DRIVER_RESTARTED, j->latest);
    return rewrite(j);
}

int kvhk_journal_compact(kvhk_journal *j) {
    if (j == NULL) return KVHK_E_ARGUMENT;
    if (j->broken) return KVHK_E_BROKEN;
    return rewrite(j);
}

int kvhk_journal_record(kvhk_journal *j, const MonitorBitmapInfo *info, const void *bitmap, uint32_t bytes) {
    if (j == NULL || info == NULL || (bitmap == NULL && bytes != 0) || bytes > KVJ_LARGEST_PAYLOAD)
        return KVHK_E_ARGUMENT;
    if (j->broken) return KVHK_E_BROKEN;
    if (!j->begun) return KVHK_E_ORDER;
    const int room = reserve(j, bytes);
    if (room != KVHK_OK) return room;
    const uint64_t sequence = j->latest + 1;
    uint64_t sum = 0;
    /* Memory first, in the pass that sums the bitmap: should the write fail,
     * the journal refuses every further call, so nothing reads it. */
    absorb(j, sequence, info, (const uint8_t *)bitmap, bytes, &sum);
    if (j->appends + 1 >= kAppendsBeforeRewrite) return rewrite(j);
    header_start(j, KVJ_RECORD, sequence, bytes);
    put_info(j->header + KVJ_INFO_AT, info);
    header_seal(j, sum);
    if (!write_record(j, j->file, (const uint8_t *)bitmap, bytes)) return fail_io(j);
    j->appends += 1;
    return flush(j);
}

int kvhk_journal_pending(kvhk_journal *j, kvhk_pending *p) {
    if (j == NULL || p == NULL) return KVHK_E_ARGUMENT;
    if (j->broken) return KVHK_E_BROKEN;
    p->sequence = j->latest;
    p->reason = j->reason;
    p->bitmap = j->has_info ? j->pending : NULL;
    p->bitmap_bytes = j->has_info ? j->bytes : 0;
    p->has_info = j->has_info;
    if (j->has_info) p->info = j->info;
    else zero(&p->info, sizeof p->info);
    j->has_cut = 1;
    j->cut = j->latest;
    j->since_empty = 1;
    return KVHK_OK;
}

int kvhk_journal_acknowledge(kvhk_journal *j, uint64_t sequence) {
    if (j == NULL) return KVHK_E_ARGUMENT;
    if (j->broken) return KVHK_E_BROKEN;
    if (sequence > j->latest) return KVHK_E_SEQUENCE;
    int changed = 0;
    if (sequence == j->latest) {
        zero(j->pending, j->bytes);
        j->has_cut = 0;
        changed = 1;
    } else if (j->has_cut && sequence == j->cut) {
        /* Only the records since that pending read stay. */
        if (j->since_empty) zero(j->pending, j->bytes);
        else copy(j->pending, j->since, j->bytes);
        j->has_cut = 0;
        changed = 1;
    }
    /* With nothing recorded there is no baseline yet: "no journal" stays. */
    const int baseline = j->has_info || j->reason != KVHK_REASON_NO_JOURNAL;
    if (j->reason != KVHK_REASON_NONE && j->reason_sequence <= sequence && baseline) {
        j->reason = KVHK_REASON_NONE;
        j->reason_sequence = 0;
        changed = 1;
    }
    return changed ? rewrite(j) : KVHK_OK;
}

uint32_t kvhk_journal_error(const kvhk_journal *j) { return j != NULL ? j->error : 0; }

/* ---- opening ----------------------------------------------------------- */

static int header_valid(const uint8_t *h) {
    if (get32(h + KVJ_MAGIC_AT) != KVJ_MAGIC) return 0;
    if (get64(h + KVJ_HEADER_SUM_AT) != checksum(h, KVJ_HEADER_SUM_AT)) return 0;
    const uint32_t type = get32(h + KVJ_TYPE_AT);
    return (type == KVJ_STATE || type == KVJ_BEGIN || type == KVJ_RECORD || type == KVJ_CANCEL) &&
           get32(h + KVJ_PAYLOAD_BYTES_AT) <= KVJ_LARGEST_PAYLOAD;
}

static int header_valid(const uint8_t *h);

/* Whether the file holds only zeros from `at` on; *later: a whole header
 * follows in a later sector, so what failed is not the last record. */
static int rest_is_zero(kvhk_journal *j, HANDLE file, uint64_t at, uint64_t remaining, int *later, int *ok) {
    LARGE_INTEGER back;
    back.QuadPart = (LONGLONG)at;
    if (!j->io.SetFilePointerEx(file, back, NULL, FILE_BEGIN)) {
        *ok = 0;
        return 0;
    }
    int zeros = 1;
    for (uint64_t sector = 0; remaining > 0; ++sector) {
        const uint32_t n = remaining < KVJ_BLOCK ? (uint32_t)remaining : KVJ_BLOCK;
        if (!read_all(j, file, j->header, n)) {
            *ok = 0;
            return 0;
        }
        for (uint32_t i = 0; i < n && zeros; ++i) zeros = j->header[i] == 0;
        if (sector > 0 && n == KVJ_BLOCK && header_valid(j->header)) *later = 1;
        remaining -= n;
    }
    return zeros;
}

/* Reads the journal back into memory. *tidy is cleared when the file must
 * be rewritten: its end was torn or damaged, or a hand-back was lost. */
static int replay(kvhk_journal *j, HANDLE file, int *tidy) {
    LARGE_INTEGER size;
    if (!j->io.GetFileSizeEx(file, &size)) return fail_io(j);
    const uint64_t total = (uint64_t)size.QuadPart;
    uint64_t at = 0;
    int first = 1, damaged = 0;
    *tidy = 1;
    while (at < total) {
        const uint64_t left = total - at;
        int readable = 1, whole = left >= KVJ_BLOCK;
        if (whole && !read_all(j, file, j->header, KVJ_BLOCK)) return fail_io(j);
        if (whole) whole = header_valid(j->header);
        uint32_t type = 0, bytes = 0;
        if (whole) {
            type = get32(j->header + KVJ_TYPE_AT);
            bytes = get32(j->header + KVJ_PAYLOAD_BYTES_AT);
            whole = (uint64_t)KVJ_BLOCK + bytes + padding(bytes) <= left && (type == KVJ_STATE) == first;
            if (type == KVJ_STATE) { /* the geometry, with its bits or none */
                const uint32_t geometry = get32(j->header + KVJ_BITMAP_BYTES_AT);
                whole = whole && geometry <= KVJ_LARGEST_PAYLOAD && (bytes == 0 || bytes == geometry);
            }
        }
        if (whole) {
            const int room = reserve(j, bytes);
            if (room != KVHK_OK) return room;
            /* The payload goes to `since`, unused until a pending read. */
            if (!read_all(j, file, j->since, bytes) || !read_all(j, file, j->scratch, padding(bytes)))
                return fail_io(j);
            whole = checksum(j->since, bytes) == get64(j->header + KVJ_PAYLOAD_SUM_AT);
        }
        if (whole && type == KVJ_RECORD) whole = j->begun && get64(j->header + KVJ_SEQUENCE_AT) == j->latest + 1;
        if (whole && type == KVJ_CANCEL) whole = j->begun;
        if (!whole) {
            /* The end of what reached the disk whole. */
            int later = 0;
            const int zeros = rest_is_zero(j, file, at, left, &later, &readable);
            if (!readable) return fail_io(j);
            /* Torn after its BEGIN, at the end: the hand-back it held is
             * lost, which the open BEGIN says below. Anything else is damage. */
            if (later || (!zeros && !j->begun) || first) damaged = 1;
            *tidy = 0;
            break;
        }
        if (type == KVJ_STATE) {
            const uint32_t flags = get32(j->header + KVJ_FLAGS_AT);
            j->latest = get64(j->header + KVJ_SEQUENCE_AT);
            j->reason = (int)get32(j->header + KVJ_REASON_AT);
            j->reason_sequence = get64(j->header + KVJ_REASON_SEQUENCE_AT);
            j->has_info = (flags & KVJ_STATE_HAS_INFO) != 0;
            if (j->has_info) get_info(j->header + KVJ_INFO_AT, &j->info);
            j->begun = (flags & KVJ_STATE_BEGUN) != 0;
            const uint32_t geometry = get32(j->header + KVJ_BITMAP_BYTES_AT);
            const int room = reserve(j, geometry);
            if (room != KVHK_OK) return room;
            j->bytes = geometry;
            if (bytes != 0) copy(j->pending, j->since, bytes);
            else zero(j->pending, geometry);
        } else if (type == KVJ_BEGIN) {
            if (j->begun) *tidy = 0;
            lose_open_begin(j);
            j->begun = 1;
            j->appends += 1;
        } else if (type == KVJ_CANCEL) {
            j->begun = 0;
            j->appends += 1;
        } else {
            MonitorBitmapInfo info;
            get_info(j->header + KVJ_INFO_AT, &info);
            absorb(j, j->latest + 1, &info, j->since, bytes, NULL);
            j->appends += 1;
        }
        first = 0;
        at += (uint64_t)KVJ_BLOCK + bytes + padding(bytes);
    }
    if (first) damaged = 1; /* an empty file: a journal never is */
    if (damaged) {
        /* Past any sequence the lost part could have handed out, so that no
         * acknowledgement from before the damage ever matches a later one. */
        j->begun = 0;
        j->latest += (uint64_t)1 << 32;
        raise_reason(j, KVHK_REASON_DAMAGED, j->latest);
        *tidy = 0;
    } else if (j->begun) { /* the process that began stopped before recording */
        lose_open_begin(j);
        *tidy = 0;
    }
    zero(j->since, j->capacity);
    return KVHK_OK;
}

static size_t text_length(const char *s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

int kvhk_journal_open(const char *path, kvhk_journal **out) {
    kvhk_file_calls io;
    if (g_use_hooked) io = g_hooked;
    else kvhk_journal_platform_calls(&io);
    return kvhk_journal_open_with(path, &io, out);
}

int kvhk_journal_open_with(const char *path, const kvhk_journal_calls *calls, kvhk_journal **out) {
    if (out != NULL) *out = NULL;
    if (path == NULL || out == NULL) return KVHK_E_ARGUMENT;
    kvhk_file_calls io;
    if (calls != NULL) io = *calls;
    else kvhk_journal_platform_calls(&io);
    const HANDLE heap = io.GetProcessHeap();
    if (heap == NULL) return KVHK_E_MEMORY;
    kvhk_journal *j = (kvhk_journal *)io.HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof *j);
    if (j == NULL) return KVHK_E_MEMORY;
    j->io = io;
    j->heap = heap;
    j->file = INVALID_HANDLE_VALUE;
    const size_t length = text_length(path);
    j->path = (char *)allocate(j, length + 1);
    j->temp = (char *)allocate(j, length + 5);
    int status = reserve(j, 0);
    if (j->path == NULL || j->temp == NULL || status != KVHK_OK) {
        kvhk_journal_close(j);
        return KVHK_E_MEMORY;
    }
    copy(j->path, path, length + 1);
    copy(j->temp, path, length);
    copy(j->temp + length, ".new", 5);

    const HANDLE file = open_shared(&io, path, FILE_SHARE_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        if (io.GetLastError() != ERROR_FILE_NOT_FOUND) {
            status = fail_io(j);
        } else {
            raise_reason(j, KVHK_REASON_NO_JOURNAL, 0);
            status = rewrite(j);
        }
    } else {
        int tidy = 1;
        status = replay(j, file, &tidy);
        j->file = file;
        if (status == KVHK_OK && !tidy) status = rewrite(j);
    }
    if (status != KVHK_OK) {
        kvhk_journal_close(j); /* leaves the platform's last error as the failed call set it */
        return status;
    }
    *out = j;
    return KVHK_OK;
}

void kvhk_journal_close(kvhk_journal *j) {
    if (j == NULL) return;
    if (j->file != INVALID_HANDLE_VALUE) j->io.CloseHandle(j->file);
    release(j, j->pending);
    release(j, j->since);
    release(j, j->path);
    release(j, j->temp);
    const HANDLE heap = j->heap;
    const kvhk_file_calls io = j->io;
    io.HeapFree(heap, 0, j);
}
