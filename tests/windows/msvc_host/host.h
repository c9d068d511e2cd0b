/* The MSVC-ABI host's own declarations: no Microsoft headers or libraries,
 * so the few Win32 functions it calls are declared here, and output, checks
 * and the stack-pointer test are written out. Shared by the C and the C++
 * half of the host. */
#ifndef MSVC_HOST_H
#define MSVC_HOST_H

#include "kestrovan/kestrovan.h"

#if !defined(_MSC_VER) || !(defined(_M_IX86) || (defined(_M_X64) && !defined(_M_ARM64EC)))
#error "the MSVC-ABI host is built by clang --target=i686-pc-windows-msvc or x86_64-pc-windows-msvc"
#endif

/* The Win32 functions are stdcall on i386; VX_STDCALL is that, and nothing
 * on x86-64. Sizes are pointer-sized (SIZE_T). */
VX_EXTERN_C __declspec(dllimport) __declspec(noreturn) void VX_STDCALL ExitProcess(uint32_t code);
VX_EXTERN_C __declspec(dllimport) void *VX_STDCALL GetStdHandle(uint32_t which);
VX_EXTERN_C __declspec(dllimport) int VX_STDCALL WriteFile(void *file, const void *bytes, uint32_t count,
                                                           uint32_t *written, void *overlapped);

VX_EXTERN_C __declspec(dllimport) void *VX_STDCALL GetModuleHandleA(const char *name);
VX_EXTERN_C __declspec(dllimport) int VX_STDCALL VirtualProtect(void *at, size_t size, uint32_t protect,
                                                                uint32_t *old);
VX_EXTERN_C __declspec(dllimport) void *VX_STDCALL VirtualAlloc(void *at, size_t size, uint32_t type,
                                                                uint32_t protect);
VX_EXTERN_C __declspec(dllimport) int VX_STDCALL DeleteFileA(const char *path);

VX_EXTERN_C void host_out(const char *text);
VX_EXTERN_C void host_out_hex(uint32_t value);
VX_EXTERN_C void host_out_dec(uint32_t value);

#ifdef __cplusplus
extern "C" unsigned host_checks, host_failures;
#else
extern unsigned host_checks, host_failures;
#endif
VX_EXTERN_C void host_failed(const char *file, int line, const char *what);
VX_EXTERN_C void host_code_failed(const char *file, int line, const char *what, uint32_t got, uint32_t want);
VX_EXTERN_C __declspec(noreturn) void host_stack_moved(const char *file, int line, const char *call, uint32_t before, uint32_t after);

/* The C view's checks, from host_c.c. */
VX_EXTERN_C void check_c_view(VxCreator *creator);
VX_EXTERN_C void check_c_view_with_driver(VxCreator *creator);

/* host_driver.c: a stand-in driver behind the DLL's DeviceIoControl import. */
#define FAKE_VOLUME_SECTORS 0x10000u /* 32 MiB: granularity 1, 8 KiB of bitmap */
#define FAKE_REPLY_VALUE 0x5EC0u     /* request 1's answer */
#define FAKE_BITMAP_BYTES 96u
typedef struct FakeDriver {
    unsigned sent[9];      /* requests received, by number */
    unsigned last;         /* the last request's number */
    uint64_t tag;          /* request 1's tag */
    uint32_t granularity;  /* request 1's granularity */
    uint32_t invertedFlag; /* request 7's */
    uint32_t returnedAddress; /* request 3's bitmapAddress */
    unsigned char *bitmap;    /* FAKE_BITMAP_BYTES at a 32-bit address */
} FakeDriver;
#ifdef __cplusplus
extern "C" FakeDriver fake_driver;
#else
extern FakeDriver fake_driver;
#endif
VX_EXTERN_C int attach_fake_driver(void);

#define CHECK(cond)                                                          \
    do {                                                                     \
        ++host_checks;                                                       \
        if (!(cond)) host_failed(__FILE__, __LINE__, #cond);                 \
    } while (0)

#define CHECK_CODE(expr, expected)                                           \
    do {                                                                     \
        uint32_t got_ = (expr), want_ = (expected);                          \
        ++host_checks;                                                       \
        if (got_ != want_) host_code_failed(__FILE__, __LINE__, #expr, got_, want_); \
    } while (0)

/* A call into the module with ESP compared before and after: a slot called
 * with a convention other than the one it has leaves ESP off by the bytes
 * that nobody, or both sides, removed. Built -O0 with a frame pointer, so the
 * compiler neither hides nor repairs a difference; host_stack_moved stops the
 * program, since the frame's locals are no longer where the code expects.
 * x86-64 has one convention, the caller removing what it pushed: there a
 * wrong slot shows in the answers alone. */
#if defined(_M_IX86)
#define READ_ESP(v) __asm__ __volatile__("movl %%esp, %0" : "=r"(v))
#define CALL(call)                                                           \
    __extension__({                                                          \
        uint32_t esp0_, esp1_;                                               \
        READ_ESP(esp0_);                                                     \
        __typeof__(call) result_ = (call);                                   \
        READ_ESP(esp1_);                                                     \
        ++host_checks;                                                       \
        if (esp0_ != esp1_) host_stack_moved(__FILE__, __LINE__, #call, esp0_, esp1_); \
        result_;                                                             \
    })
#else
#define CALL(call) (call)
#endif

#endif
