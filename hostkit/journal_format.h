/* The change journal's file: its record layout, magic, sizes and checksums,
 * in one place for the journal that writes and reads it (journal.c) and for
 * the tests that take it apart.
 *
 * The file is a run of records, each starting on a KVJ_BLOCK boundary (a
 * page: a bitmap written at a page's start costs no partial pages): a block
 * holding the record's header (its first KVJ_HEADER_USED bytes used, the
 * rest zero), then the payload, zero-padded to the next boundary. The first
 * record is a STATE (the whole journal: pending bitmap, last info, reason,
 * sequence); BEGIN and RECORD records follow, one pair per hand-back (a
 * CANCEL in place of the RECORD: the hand-back never happened). A
 * header lies in one 512-byte sector, so a crash leaves it whole or absent;
 * a payload sector may be missing or reordered until the flush, which the
 * payload's checksum shows.
 *
 * Integers are little-endian. The checksums are journal.c's checksum():
 * Fletcher's sums over the bytes read as the host's 64-bit words in four
 * lanes, mixed with the byte count (x86 only, like the module). The header's
 * covers its bytes [0, KVJ_HEADER_SUM_AT); the payload's, stored in the
 * header, covers the payload without its padding. */
#ifndef KESTROVAN_HOSTKIT_JOURNAL_FORMAT_H
#define KESTROVAN_HOSTKIT_JOURNAL_FORMAT_H

enum {
    KVJ_BLOCK = 4096,      /* a record's alignment, and the size of its header block */
    KVJ_HEADER_USED = 128, /* bytes of the header block that hold fields */
};

#define KVJ_MAGIC 0x314A564Bu            /* "KVJ1" */
#define KVJ_LARGEST_PAYLOAD 0x4000000u   /* 64 MiB: a longer one is damage, not a bitmap */

/* Record types (the header's type field). */
enum { KVJ_STATE = 1, KVJ_BEGIN = 2, KVJ_RECORD = 3, KVJ_CANCEL = 4 };
/* A STATE's flags. */
enum { KVJ_STATE_HAS_INFO = 1, KVJ_STATE_BEGUN = 2 };

/* Header fields, by byte offset. */
enum {
    KVJ_MAGIC_AT = 0,            /* 32 bits */
    KVJ_TYPE_AT = 4,             /* 32 bits */
    KVJ_SEQUENCE_AT = 8,         /* 64 bits: a RECORD's; a STATE's newest record or lost hand-back */
    KVJ_PAYLOAD_BYTES_AT = 16,   /* 32 bits, at most KVJ_LARGEST_PAYLOAD */
    KVJ_FLAGS_AT = 20,           /* 32 bits: a STATE's flags */
    KVJ_PAYLOAD_SUM_AT = 24,     /* 64 bits */
    KVJ_REASON_AT = 32,          /* 32 bits: a STATE's reason for a full copy */
    KVJ_REASON_SEQUENCE_AT = 40, /* 64 bits: acknowledging this far clears it */
    KVJ_INFO_AT = 48,            /* 48 bytes, MonitorBitmapInfo's layout (its filler 0) */
    KVJ_BITMAP_BYTES_AT = 96,    /* 32 bits: a STATE's bitmap size; its payload is empty when no bit is set */
    KVJ_HEADER_SUM_AT = 120,     /* 64 bits, the header's last field */
};

/* Zero bytes after a payload of `bytes`, to the next record. */
#define KVJ_PADDING(bytes) ((KVJ_BLOCK - (bytes) % KVJ_BLOCK) % KVJ_BLOCK)

#endif
