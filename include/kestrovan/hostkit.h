/* Kestrovan host library: the bitmap work every backup host does, in C, and
 * the change journal. Two parts, two headers, included both here:
 *
 *   kestrovan/hostkit_bits.h     the bit kernels: sizes, extents, unions,
 *                                granularity, counts; freestanding, they
 *                                allocate nothing (libkestrovan_hostkit_bits.a,
 *                                kestrovan_hostkit_bits.lib)
 *   kestrovan/hostkit_journal.h  the change journal, on the platform's files
 *                                and heap
 *
 * The combined library (libkestrovan_hostkit.a, kestrovan_hostkit.lib) holds
 * both; a host that needs only the kernels links theirs and inherits no
 * platform call. */
#ifndef KESTROVAN_HOSTKIT_H
#define KESTROVAN_HOSTKIT_H

#include "kestrovan/hostkit_bits.h"
#include "kestrovan/hostkit_journal.h"

#endif /* KESTROVAN_HOSTKIT_H */
