#!/usr/bin/env python3
"""Writes kestrovan/codes.h, the hosts' view of frame/codes.def.

    codes_header.py CODES_DEF OUT_HEADER

One VX_E_* constant per code and a header-only lookup (code -> name,
operation, text), so that a host needs no extra DLL export for the texts.
The output is rewritten only when its content changes, so that a configure
run does not rebuild everything that includes the header.
"""
import os
import sys

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from codes_list import constant, read  # noqa: E402


def main():
    source, out = sys.argv[1], sys.argv[2]
    codes = [(c.name, c.value, c.literal("operation"), c.literal("text")) for c in read(source)[1]]
    width = max(len(constant(n)) for n, _, _, _ in codes)
    lines = [
        "/* Kestrovan result codes for hosts. Generated from frame/codes.def by",
        " * scripts/codes_header.py: edit the list, not this file.",
        " *",
        " * VX_E_* names every code the module returns; VxFindResult, VxResultText and",
        " * VxResultOperation turn a code into words without a call into the DLL.",
        " * Included by kestrovan.h. */",
        "#ifndef KESTROVAN_CODES_H",
        "#define KESTROVAN_CODES_H",
        "",
        '#include "kestrovan/kestrovan.h"',
        "",
        f"#define {'VX_OK'.ljust(width)} 0x0u",
    ]
    for name, value, operation, _ in codes:
        lines.append(f"#define {constant(name).ljust(width)} 0x{value:X}u /* {operation[1:-1]} */")
    lines += [
        "",
        f"#define VX_RESULT_COUNT {len(codes)}",
        "",
        "typedef struct VxResultInfo {",
        "    ResultCode code;",
        "    const char *name;      /* the constant's name, \"VX_E_...\" */",
        "    const char *operation; /* the operation that returns it */",
        "    const char *text;      /* what happened, what to check */",
        "} VxResultInfo;",
        "",
        "/* Every code, in the order of the list; *count receives VX_RESULT_COUNT. */",
        "static VX_INLINE const VxResultInfo *VxResultTable(unsigned *count) {",
        "    static const VxResultInfo table[VX_RESULT_COUNT] = {",
    ]
    for name, value, operation, text in codes:
        lines.append(f'        {{0x{value:X}u, "{constant(name)}", {operation},')
        lines.append(f"         {text}}},")
    lines += [
        "    };",
        "    if (count != VX_NULL) *count = VX_RESULT_COUNT;",
        "    return table;",
        "}",
        "",
        "/* The entry of a failure code; null for 0 and for values the module never",
        " * returns. */",
        "static VX_INLINE const VxResultInfo *VxFindResult(ResultCode code) {",
        "    unsigned count = 0, i;",
        "    const VxResultInfo *table = VxResultTable(&count);",
        "    for (i = 0; i < count; ++i)",
        "        if (table[i].code == code) return &table[i];",
        "    return VX_NULL;",
        "}",
        "",
        "/* Never null: \"success\" for 0, a fixed text for an unknown value. */",
        "static VX_INLINE const char *VxResultText(ResultCode code) {",
        "    const VxResultInfo *info = VxFindResult(code);",
        "    if (code == VX_OK) return \"success\";",
        "    return info != VX_NULL ? info->text : \"not a result code of Kestrovan\";",
        "}",
        "",
        "/* The operation that returns the code; \"\" for 0 and unknown values. */",
        "static VX_INLINE const char *VxResultOperation(ResultCode code) {",
        "    const VxResultInfo *info = VxFindResult(code);",
        "    return info != VX_NULL ? info->operation : \"\";",
        "}",
        "",
        "#endif /* KESTROVAN_CODES_H */",
        "",
    ]
    text = "\n".join(lines)
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
