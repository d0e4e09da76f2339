"""Where each key of a TOML document stands: its line.

The standard TOML readers give values, not positions, so the points file's
own errors (a wrong type, an unknown key, a bus that does not exist) could
not name a line.  :func:`key_lines` walks the text of a document that has
already been read without error and records the line of every key, table
header and array item, by its path in the value: ``("device", 0, "point",
2, "kind")``.  It follows the document's structure (headers, dotted keys,
strings of every kind, arrays and inline tables over several lines), but
does not check it again: the reader has done that.
"""

from __future__ import annotations

from typing import Dict, List, Tuple, Union

Path = Tuple[Union[str, int], ...]

_BARE = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")
_ESCAPES = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


class Lines:
    """The lines of a document's keys; :meth:`of` finds the nearest one known."""

    def __init__(self, lines: Dict[Path, int]):
        self._lines = lines

    def of(self, path: Path) -> int:
        """The line of ``path``, or of its nearest enclosing key or table (1 if none)."""
        while path:
            line = self._lines.get(path)
            if line is not None:
                return line
            path = path[:-1]
        return 1

    def exact(self, path: Path) -> bool:
        """Whether ``path`` itself has a line of its own."""
        return path in self._lines


class _Walker:
    def __init__(self, text: str):
        self.s = text
        self.i = 0
        self.line = 1
        self.lines: Dict[Path, int] = {}
        self.arrays: Dict[Path, int] = {}   # arrays of tables: how many so far

    # -- characters ------------------------------------------------------

    def peek(self, n: int = 1) -> str:
        return self.s[self.i:self.i + n]

    def advance(self, n: int = 1) -> None:
        self.line += self.s.count("\n", self.i, self.i + n)
        self.i += n

    def blanks(self, newlines: bool) -> None:
        """Skip blanks and comments (and line ends, when ``newlines``)."""
        while self.i < len(self.s):
            c = self.s[self.i]
            if c in " \t\r":
                self.i += 1
            elif c == "#":
                end = self.s.find("\n", self.i)
                self.i = len(self.s) if end < 0 else end
            elif c == "\n" and newlines:
                self.advance()
            else:
                return

    # -- keys ------------------------------------------------------------

    def key(self) -> List[str]:
        parts: List[str] = []
        while True:
            self.blanks(False)
            c = self.peek()
            if c == '"':
                parts.append(self.basic_string())
            elif c == "'":
                parts.append(self.literal_string())
            else:
                start = self.i
                while self.i < len(self.s) and self.s[self.i] in _BARE:
                    self.i += 1
                parts.append(self.s[start:self.i])
            self.blanks(False)
            if self.peek() != ".":
                return parts
            self.i += 1

    def basic_string(self) -> str:
        self.i += 1
        out: List[str] = []
        while self.i < len(self.s) and self.s[self.i] not in '"\n':
            c = self.s[self.i]
            if c == "\\":
                e = self.s[self.i + 1:self.i + 2]
                if e in ("u", "U"):
                    width = 4 if e == "u" else 8
                    try:
                        out.append(chr(int(self.s[self.i + 2:self.i + 2 + width], 16)))
                    except ValueError:
                        pass
                    self.i += 2 + width
                    continue
                out.append(_ESCAPES.get(e, e))
                self.i += 2
                continue
            out.append(c)
            self.i += 1
        self.i += 1
        return "".join(out)

    def literal_string(self) -> str:
        end = self.s.find("'", self.i + 1)
        end = len(self.s) if end < 0 else end
        text = self.s[self.i + 1:end]
        self.i = end + 1
        return text

    def multiline(self, quote: str) -> None:
        self.advance(3)
        while self.i < len(self.s):
            if self.s[self.i] == "\\" and quote == '"':
                self.advance(2)
            elif self.peek(3) == quote * 3:
                self.advance(3)
                while self.peek() == quote:   # up to two quotes may close the content
                    self.advance()
                return
            else:
                self.advance()

    # -- values ----------------------------------------------------------

    def value(self, path: Path) -> None:
        c = self.peek()
        if self.peek(3) in ('"""', "'''"):
            self.multiline(c)
        elif c == '"':
            self.basic_string()
        elif c == "'":
            self.literal_string()
        elif c == "[":
            self.array(path)
        elif c == "{":
            self.inline_table(path)
        else:
            while self.i < len(self.s) and self.s[self.i] not in ",]}\n#":
                self.i += 1

    def array(self, path: Path) -> None:
        self.i += 1
        index = 0
        while True:
            self.blanks(True)
            if self.i >= len(self.s) or self.peek() == "]":
                self.i += 1
                return
            self.lines.setdefault(path + (index,), self.line)
            self.value(path + (index,))
            index += 1
            self.blanks(True)
            if self.peek() == ",":
                self.i += 1

    def inline_table(self, path: Path) -> None:
        self.i += 1
        while True:
            self.blanks(True)
            if self.i >= len(self.s) or self.peek() == "}":
                self.i += 1
                return
            self.key_value(path)
            self.blanks(True)
            if self.peek() == ",":
                self.i += 1

    def key_value(self, table: Path) -> None:
        line = self.line
        path = table + tuple(self.key())
        self.lines.setdefault(path, line)
        self.blanks(False)
        if self.peek() == "=":
            self.i += 1
        self.blanks(False)
        self.value(path)

    # -- the document ----------------------------------------------------

    def resolve(self, keys: List[str], array: bool) -> Path:
        """The path of a table header's keys: the latest item of every array of tables on the way."""
        path: Path = ()
        for k in keys[:-1]:
            path += (k,)
            if path in self.arrays:
                path += (self.arrays[path] - 1,)
        path += (keys[-1],)
        if array:
            n = self.arrays.get(path, 0)
            self.arrays[path] = n + 1
            path += (n,)
        return path

    def document(self) -> Dict[Path, int]:
        table: Path = ()
        while True:
            self.blanks(True)
            if self.i >= len(self.s):
                return self.lines
            line = self.line
            if self.peek(2) == "[[":
                self.i += 2
                table = self.resolve(self.key(), True)
                self.i += 2
                self.lines.setdefault(table, line)
            elif self.peek() == "[":
                self.i += 1
                table = self.resolve(self.key(), False)
                self.i += 1
                self.lines.setdefault(table, line)
            else:
                self.key_value(table)
            # The rest of the line is blank or a comment.
            self.blanks(False)
            if self.i < len(self.s) and self.s[self.i] != "\n":
                end = self.s.find("\n", self.i)
                self.i = len(self.s) if end < 0 else end


def key_lines(text: str) -> Lines:
    """The lines of the keys of ``text``, a TOML document that reads without error."""
    return Lines(_Walker(text).document())


def too_deep(text: str, limit: int) -> int:
    """The line where arrays and inline tables of ``text`` first nest deeper
    than ``limit``, or 0.  Any text, valid TOML or not: one pass, no
    recursion, strings and comments skipped, so that a reader which recurses
    is never given a document it cannot finish."""
    depth, line, i, n = 0, 1, 0, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
        elif c == "#":
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        elif c in "\"'":
            quote = text[i:i + 3] if text[i:i + 3] == c * 3 else c
            j = i + len(quote)
            while j < n and text[j:j + len(quote)] != quote and (len(quote) == 3 or text[j] != "\n"):
                j += 2 if c == '"' and text[j] == "\\" else 1
            line += text.count("\n", i, min(j, n))
            i = j + len(quote)
            continue
        elif c in "[{":
            depth += 1
            if depth > limit:
                return line
        elif c in "]}":
            depth = max(0, depth - 1)
        i += 1
    return 0
