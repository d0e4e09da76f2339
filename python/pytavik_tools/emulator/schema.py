"""A small declarative checker: JSON values into frozen dataclasses.

A record class declares each key it reads as a dataclass field made by
:func:`key`, with the :class:`Rule` that checks and converts the key's
value.  :func:`build` reads a JSON object into such a class: unknown keys,
missing required keys and every rule's complaint raise :class:`Invalid`
with the key path (``devices[2].commands.setpoint.kind``) and what is
wrong.  A class may check what involves several of its fields in a method
``check(self, where, raw)``, called once the fields are built; it may return
a replacement record.

Nothing here recurses deeper than the classes declared: the depth of a
document never reaches Python's recursion limit through this module.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple, Type, TypeVar

T = TypeVar("T")


class Invalid(Exception):
    """A value that breaks its rule: where (a key path) and what is wrong."""

    def __init__(self, where: str, what: str):
        super().__init__("%s: %s" % (where, what))
        self.where = where
        self.what = what


def join(where: str, name: str) -> str:
    return "%s.%s" % (where, name) if where else name


def type_name(v: Any) -> str:
    if isinstance(v, bool):
        return "a boolean"
    if isinstance(v, int):
        return "an integer"
    if isinstance(v, float):
        return "a number"
    if isinstance(v, str):
        return "a string"
    if isinstance(v, list):
        return "a list"
    if isinstance(v, dict):
        return "an object"
    return "null"


# ------------------------------------------------------------------- rules

class Rule:
    """Checks one JSON value and returns what the record holds."""

    def __call__(self, v: Any, where: str) -> Any:
        raise NotImplementedError


class Int(Rule):
    def __init__(self, lo: int, hi: Optional[int] = None):
        self.lo, self.hi = lo, hi

    def __call__(self, v: Any, where: str) -> int:
        if isinstance(v, bool) or not isinstance(v, int):
            raise Invalid(where, "expected an integer, got %s" % type_name(v))
        if v < self.lo or (self.hi is not None and v > self.hi):
            rng = "%d..%d" % (self.lo, self.hi) if self.hi is not None else ">= %d" % self.lo
            raise Invalid(where, "%d out of range (%s)" % (v, rng))
        return v


class Number(Rule):
    """A finite number; ``positive``: above 0; ``lo``/``hi``: bounds."""

    def __init__(self, lo: Optional[float] = None, hi: Optional[float] = None, positive: bool = False):
        self.lo, self.hi, self.positive = lo, hi, positive

    def __call__(self, v: Any, where: str) -> float:
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise Invalid(where, "expected a number, got %s" % type_name(v))
        try:
            value = float(v)
        except OverflowError:
            value = math.inf
        if not math.isfinite(value):
            raise Invalid(where, "%s is not a finite number" % (v if isinstance(v, float) else "a huge integer"))
        if self.positive and not value > 0:
            raise Invalid(where, "must be greater than 0")
        if self.lo is not None and value < self.lo:
            raise Invalid(where, "must be at least %g" % self.lo)
        if self.hi is not None and value > self.hi:
            raise Invalid(where, "must be at most %g" % self.hi)
        return value


class Bool(Rule):
    def __call__(self, v: Any, where: str) -> bool:
        if not isinstance(v, bool):
            raise Invalid(where, "expected true or false, got %s" % type_name(v))
        return v


class Str(Rule):
    """A string; ``choices``: one of these; ``nonempty``: not ""."""

    def __init__(self, choices: Optional[Sequence[str]] = None, nonempty: bool = False):
        self.choices, self.nonempty = choices, nonempty

    def __call__(self, v: Any, where: str) -> str:
        if not isinstance(v, str):
            raise Invalid(where, "expected a string, got %s" % type_name(v))
        if self.choices is not None and v not in self.choices:
            raise Invalid(where, "%r is not one of: %s" % (v, ", ".join(self.choices)))
        if self.nonempty and not v:
            raise Invalid(where, "must not be empty")
        return v


NAME = Str(nonempty=True)


class Bytes(Rule):
    """Bytes given as a list of 0..255, or as text (UTF-8; ``hex``: hex digits)."""

    def __init__(self, limit: int, hex: bool = False):
        self.limit, self.hex = limit, hex

    def __call__(self, v: Any, where: str) -> bytes:
        if isinstance(v, str):
            if self.hex:
                try:
                    data = bytes.fromhex(v)
                except ValueError:
                    raise Invalid(where, "not a hex string: %r" % v) from None
            else:
                data = v.encode("utf-8")
        elif isinstance(v, list):
            if len(v) > self.limit:
                raise Invalid(where, "%d bytes, at most %d allowed" % (len(v), self.limit))
            byte = Int(0, 255)
            data = bytes(byte(b, "%s[%d]" % (where, i)) for i, b in enumerate(v))
        else:
            raise Invalid(where, "expected a list of bytes or a string, got %s" % type_name(v))
        if len(data) > self.limit:
            raise Invalid(where, "%d bytes, at most %d allowed" % (len(data), self.limit))
        return data


class ListOf(Rule):
    def __init__(self, item: Rule, nonempty: str = ""):
        self.item, self.nonempty = item, nonempty

    def __call__(self, v: Any, where: str) -> Tuple[Any, ...]:
        if not isinstance(v, list):
            raise Invalid(where, "expected a list, got %s" % type_name(v))
        if self.nonempty and not v:
            raise Invalid(where, self.nonempty)
        return tuple(self.item(x, "%s[%d]" % (where, i)) for i, x in enumerate(v))


class MapOf(Rule):
    """An object whose keys are names of the caller's choosing."""

    def __init__(self, item: Callable[[str, Any, str], Any]):
        self.item = item

    def __call__(self, v: Any, where: str) -> Dict[str, Any]:
        if not isinstance(v, dict):
            raise Invalid(where, "expected an object, got %s" % type_name(v))
        return {name: self.item(name, x, join(where, name)) for name, x in v.items()}


class ByType(Rule):
    """One rule per JSON type: ``int`` (booleans excluded), ``str``, ``list``, ``dict``."""

    def __init__(self, expected: str, **rules: Rule):
        self.expected, self.rules = expected, rules

    def __call__(self, v: Any, where: str) -> Any:
        kind = None if isinstance(v, bool) else type(v).__name__
        rule = self.rules.get(kind) if kind else None
        if rule is None:
            raise Invalid(where, "expected %s, got %s" % (self.expected, type_name(v)))
        return rule(v, where)


class Section(Rule):
    """An object read into a record class (see :func:`build`)."""

    def __init__(self, cls: type):
        self.cls = cls

    def __call__(self, v: Any, where: str) -> Any:
        return build(self.cls, v, where)


class OneOf(Rule):
    """An object with exactly one of ``options`` (key -> rule), and perhaps
    some ``extra`` keys given to ``make(value, extras, where)``."""

    def __init__(self, options: Mapping[str, Rule], make: Callable[[Any, Dict[str, Any], str], Any],
                 extra: Sequence[str] = ()):
        self.options, self.make, self.extra = options, make, tuple(extra)

    def __call__(self, v: Any, where: str) -> Any:
        allowed = tuple(self.options) + self.extra
        check_keys(v, where, allowed)
        chosen = [k for k in v if k not in self.extra]
        if len(chosen) != 1:
            raise Invalid(where, "give exactly one of: %s" % ", ".join(self.options))
        name = chosen[0]
        value = self.options[name](v[name], join(where, name))
        return self.make(value, {k: v[k] for k in self.extra if k in v}, where)


# ----------------------------------------------------------------- records

_REQUIRED = "required"


def key(rule: Optional[Rule] = None, default: Any = None, *, required: bool = False,
        name: Optional[str] = None, factory: Optional[Callable[[], Any]] = None) -> Any:
    """A field read from the key ``name`` (default: the field's name) by ``rule``.

    Without a rule the key is allowed (a description, say) and not read."""
    metadata = {"rule": rule, _REQUIRED: required, "key": name}
    if factory is not None:
        return dataclasses.field(default_factory=factory, metadata=metadata)
    return dataclasses.field(default=default, metadata=metadata)


def keys_of(cls: type) -> Tuple[Tuple[str, str, Any], ...]:
    """(json key, field name, field) of every field of ``cls`` read from a key."""
    out = []
    for f in dataclasses.fields(cls):
        if "rule" in f.metadata:
            out.append((f.metadata["key"] or f.name, f.name, f))
    return tuple(out)


def check_keys(v: Any, where: str, allowed: Sequence[str], required: Sequence[str] = ()) -> Dict[str, Any]:
    if not isinstance(v, dict):
        raise Invalid(where or "(top level)", "expected an object, got %s" % type_name(v))
    for name in v:
        if name not in allowed:
            raise Invalid(join(where, name), "unknown key (expected one of: %s)" % ", ".join(allowed))
    for name in required:
        if name not in v:
            raise Invalid(join(where, name), "missing")
    return v


def build(cls: Type[T], v: Any, where: str) -> T:
    """Read the JSON object ``v`` into the record class ``cls``."""
    fields = keys_of(cls)
    check_keys(v, where, tuple(k for k, _, _ in fields),
               tuple(k for k, _, f in fields if f.metadata[_REQUIRED]))
    values: Dict[str, Any] = {}
    for json_key, name, f in fields:
        rule = f.metadata["rule"]
        if rule is not None and json_key in v:
            values[name] = rule(v[json_key], join(where, json_key))
    record = cls(**values)
    check = getattr(record, "check", None)
    if check is not None:
        replacement = check(where, v)
        if replacement is not None:
            record = replacement
    return record
