#!/usr/bin/env python3
"""The export list of the test kit's DLL, from its header: every function the
C API declares (kvtk_...), so that the DLL, its import libraries and
kestrovan/testkit.h cannot drift apart.

usage: testkit_def.py TESTKIT_H DLL_NAME OUT_DEF

The output is rewritten only when its content changes.
"""
import re
import sys

header, dll, out = sys.argv[1:4]
with open(header, encoding="utf-8") as f:
    text = f.read()
# Comments out, then every identifier of the API followed by its argument list.
text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
text = re.sub(r"//[^\n]*", " ", text)
text = re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)
names = []
for name in re.findall(r"\b(kvtk_[A-Za-z0-9_]+)\s*\(", text):
    if name not in names:
        names.append(name)
if not names:
    sys.exit(f"testkit_def.py: no kvtk_ functions in {header}")
content = f"; The test kit's C API, from kestrovan/testkit.h (testkit/testkit_def.py).\nLIBRARY {dll}\nEXPORTS\n"
content += "".join(f"    {name}\n" for name in names)
try:
    with open(out, encoding="utf-8") as f:
        if f.read() == content:
            sys.exit(0)
except FileNotFoundError:
    pass
with open(out, "w", encoding="utf-8") as f:
    f.write(content)
