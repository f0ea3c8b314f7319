"""The byte notation of the test tables.

A value is a sequence of items separated by blanks:
  "text"   the bytes of the text, with the escapes \\n \\t \\r \\v \\f \\0 \\\\ \\" \\' \\xHH
  'c'      one byte, with the same escapes
  u8:N u16:N u32:N
           an unsigned integer of that width, in the byte order asked for
  u16be:N u32le:N ...
           the same in the byte order named
A string or byte item may be followed by *N to repeat it N times: "x"*255.
"""

import re

_ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "v": b"\v", "f": b"\f",
            "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'"}

_ITEM = re.compile(r"""
    \s*(?:
      "(?P<string>(?:[^"\\]|\\.)*)"(?:\*(?P<srepeat>\d+))?
    | '(?P<char>(?:[^'\\]|\\.)+)'(?:\*(?P<crepeat>\d+))?
    | u(?P<width>8|16|32)(?P<order>be|le)?:(?P<number>0x[0-9a-fA-F]+|\d+)
    )""", re.VERBOSE)


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += _ESCAPES[text[i + 1]]
            i += 2
    return bytes(out)


def render(value, order="little"):
    """The bytes that a value in the notation stands for."""
    out = bytearray()
    pos = 0
    value = value.rstrip()
    while pos < len(value):
        m = _ITEM.match(value, pos)
        if not m or m.end() == pos:
            raise ValueError("cannot read %r" % value[pos:])
        pos = m.end()
        if m.group("width"):
            width = int(m.group("width")) // 8
            number = int(m.group("number"), 0)
            if number >= 1 << (8 * width):
                raise ValueError("%s does not fit in %d bytes" % (m.group("number"), width))
            named = {"be": "big", "le": "little"}.get(m.group("order"), order)
            out += number.to_bytes(width, named)
        elif m.group("char") is not None:
            byte = unescape(m.group("char"))
            if len(byte) != 1:
                raise ValueError("'%s' is not one byte" % m.group("char"))
            out += byte * int(m.group("crepeat") or 1)
        else:
            out += unescape(m.group("string")) * int(m.group("srepeat") or 1)
    return bytes(out)
