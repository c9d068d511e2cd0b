#!/usr/bin/env python3
"""Writes kestrovan/codes.h, the hosts' view of frame/codes.def.

    codes_header.py CODES_DEF OUT_HEADER

One VX_E_* constant per code and a header-only lookup (code -> name,
operation, text), so that a host needs no extra DLL export for the texts.
The output is rewritten only when its content changes, so that a configure
run does not rebuild everything that includes the header.
"""
import re
import sys

TOKEN = re.compile(r'\s+|//[^\n]*|"(?:[^"\\\n]|\\.)*"|[A-Za-z_]\w*|0[xX][0-9A-Fa-f]+[uU]?|\d+[uU]?|[(),]')


def tokens(text):
    pos = 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise SystemExit(f"codes.def: cannot read from {text[pos:pos + 40]!r}")
        pos = m.end()
        t = m.group(0)
        if not t.isspace() and not t.startswith("//"):
            yield t


def entries(text):
    """KV_CODE(name, value, operation, check, text), each string field one or
    more adjacent literals (kept as written, so escapes stay valid C)."""
    toks = list(tokens(text))
    i = 0
    while i < len(toks):
        if toks[i] != "KV_CODE":
            raise SystemExit(f"codes.def: expected KV_CODE, found {toks[i]!r}")
        if toks[i + 1] != "(":
            raise SystemExit("codes.def: expected ( after KV_CODE")
        i += 2
        fields = [[]]
        while toks[i] != ")":
            if toks[i] == ",":
                fields.append([])
            else:
                fields[-1].append(toks[i])
            i += 1
        i += 1
        if len(fields) != 5 or any(not f for f in fields):
            raise SystemExit(f"codes.def: {fields[0]} needs five fields")
        (name,), (value,) = fields[0], fields[1]
        for f in fields[2:]:
            if not all(t.startswith('"') for t in f):
                raise SystemExit(f"codes.def: {name}: string fields must be literals")
        yield name, int(value.rstrip("uU"), 0), " ".join(fields[2]), " ".join(fields[4])


def constant(name):
    """kOpenNoGranularity -> VX_E_OPEN_NO_GRANULARITY."""
    if not re.fullmatch(r"k[A-Z]\w*", name):
        raise SystemExit(f"codes.def: {name}: names are kCamelCase")
    words = re.findall(r"[A-Z][a-z0-9]*", name[1:])
    return "VX_E_" + "_".join(w.upper() for w in words)


def main():
    source, out = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        codes = list(entries(f.read()))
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
