"""The one reader of frame/codes.def, for every script that makes something
from it (codes_header.py, gen-code-tables).

The list's columns are named by its comment line "KV_CODE(name, value, ...)";
every entry has exactly those fields: the name an identifier kCamelCase, the
value a number, every other field one or more adjacent string literals.
Errors end the program with the entry and the fault.
"""
import re
import sys

_TOKEN = re.compile(
    r'(?P<ws>\s+)|(?P<comment>//[^\n]*|/\*.*?\*/)|(?P<string>"(?:[^"\\\n]|\\.)*")'
    r"|(?P<number>0[xX][0-9a-fA-F]+[uUlL]*|\d+[uUlL]*)|(?P<ident>[A-Za-z_]\w*)|(?P<punct>.)",
    re.S,
)


class Code:
    """One entry: name, value (an int), and per string column the literals
    as written (valid C, escapes kept) and the text they stand for."""

    def __init__(self, name, value, literals):
        self.name, self.value, self.literals = name, value, literals

    def literal(self, column):
        return " ".join(self.literals[column])

    def text(self, column):
        return "".join(_unquote(v) for v in self.literals[column])


def _unquote(literal):
    body = literal[1:-1]
    return re.sub(r'\\(["\\\'?abfnrtv])', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def _fail(path, message):
    sys.exit(f"{path}: {message}")


def constant(name):
    """kOpenNoGranularity -> VX_E_OPEN_NO_GRANULARITY: the public header's name."""
    words = re.findall(r"[A-Z][a-z0-9]*", name[1:])
    return "VX_E_" + "_".join(w.upper() for w in words)


def read(path):
    """(columns, codes) of the list at path, in its order."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"KV_CODE\(([A-Za-z_]\w*(?:\s*,\s*[A-Za-z_]\w*)*)\)", text)
    if not m:
        _fail(path, 'no comment line "KV_CODE(name, value, ...)" names the columns')
    columns = [c.strip() for c in m.group(1).split(",")]
    if columns[:2] != ["name", "value"] or "operation" not in columns:
        _fail(path, "the columns begin with name and value and include operation")
    toks = []
    for t in _TOKEN.finditer(text):
        if t.lastgroup == "punct" and t.group() not in "(),":
            _fail(path, f"cannot read from {text[t.start():t.start() + 40]!r}")
        if t.lastgroup not in ("ws", "comment"):
            toks.append((t.lastgroup, t.group()))
    codes, i = [], 0
    while i < len(toks):
        if toks[i] != ("ident", "KV_CODE") or toks[i + 1:i + 2] != [("punct", "(")]:
            _fail(path, f"expected KV_CODE(, found {toks[i][1]!r}")
        i += 2
        fields = [[]]
        while i < len(toks) and toks[i] != ("punct", ")"):
            if toks[i] == ("punct", ","):
                fields.append([])
            else:
                fields[-1].append(toks[i])
            i += 1
        i += 1
        where = "".join(v for _, v in fields[0]) or "an entry"
        if len(fields) != len(columns) or any(not f for f in fields):
            _fail(path, f"{where} needs {len(columns)} fields: {', '.join(columns)}")
        if len(fields[0]) != 1 or not re.fullmatch(r"k[A-Z]\w*", fields[0][0][1]):
            _fail(path, f"{where}: names are kCamelCase")
        if len(fields[1]) != 1 or fields[1][0][0] != "number":
            _fail(path, f"{where}: the value is a number")
        literals = {}
        for column, field in zip(columns[2:], fields[2:]):
            if any(kind != "string" for kind, _ in field):
                _fail(path, f"{where}: {column} must be string literals")
            literals[column] = [v for _, v in field]
        codes.append(Code(where, int(fields[1][0][1].rstrip("uUlL"), 0), literals))
    if not codes:
        _fail(path, "no KV_CODE entries")
    return columns, codes
