"""The parts of pytavik's API reference that Sphinx does not know by itself.

* The extension module ``pytavik`` carries its docstrings at run time, but its
  types, keyword-only options, the attributes of its exceptions and the meaning
  of its module attributes are in its installed stubs
  (``pytavik-stubs/__init__.pyi``).  The stubs are read with :mod:`ast` (never
  imported) and fill in what the run-time objects lack: signatures, docstrings
  of objects that have none (or only their type's), and the stub-only
  attributes of classes, such as ``ErrFatal.errno``.
* The reference of ``pytavik_tools`` is one section per public module, each
  listing the module's public names: its ``__all__`` or, without one, the
  names that it defines at its top level and that do not start with an
  underscore.  A page asks for it with the line ``.. pytavik-tools-modules::``
  (replaced when the page is read), so a new module is documented without
  touching the pages.
"""

from __future__ import annotations

import argparse
import ast
import importlib
import inspect
import os
import pkgutil
import re
import sys
import tomllib
from typing import Dict, List, Optional, Tuple

# ------------------------------------------------------------------ public names

def defined_names(tree: ast.Module) -> List[str]:
    """The public names a module's source defines: its ``__all__`` if it has
    one, else every top-level def, class or assignment (also inside a
    top-level ``if`` or ``try``) whose name does not start with ``_``."""
    names: List[str] = []

    def visit(body: List[ast.stmt]) -> None:
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                names.append(node.name)
            elif isinstance(node, ast.Assign):
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        names.append(target.id)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                names.append(node.target.id)
            elif isinstance(node, ast.If):
                visit(node.body)
                visit(node.orelse)
            elif isinstance(node, ast.Try):
                for part in (node.body, node.orelse, node.finalbody):
                    visit(part)
                for handler in node.handlers:
                    visit(handler.body)

    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__"
                                                for t in node.targets):
            return [str(v) for v in ast.literal_eval(node.value)]
    visit(tree.body)
    seen: Dict[str, None] = {}
    for n in names:
        if not n.startswith("_"):
            seen.setdefault(n, None)
    return list(seen)


def public_modules(package: str) -> List[str]:
    """The package and its modules whose names do not start with ``_``: the
    package first, then a subpackage after its modules, so that a class a
    subpackage hands on is described where it is defined before the
    subpackage names it again."""
    pkg = importlib.import_module(package)
    mods = [package]
    subpackages = set()
    for info in pkgutil.walk_packages(pkg.__path__, package + "."):
        if not any(part.startswith("_") for part in info.name.split(".")):
            mods.append(info.name)
            if info.ispkg:
                subpackages.add(info.name)
    return sorted(mods, key=lambda m: (m != package, m + "~" if m in subpackages else m))


def module_public_names(module: str) -> List[str]:
    mod = importlib.import_module(module)
    with open(inspect.getsourcefile(mod) or "", encoding="utf-8") as f:
        return defined_names(ast.parse(f.read()))


# ------------------------------------------------------------------ the stubs

def find_stubs(module: str = "pytavik") -> Optional[str]:
    """The installed stubs of ``module``, as a type checker finds them."""
    for entry in sys.path:
        for rel in (module + "-stubs/__init__.pyi", module + "/__init__.pyi", module + ".pyi"):
            path = os.path.join(entry or ".", rel)
            if os.path.isfile(path):
                return path
    return None


class Stub:
    """What the stubs say about one name."""

    def __init__(self, kind: str, doc: str = "", annotation: str = "",
                 signature: Optional[Tuple[str, str]] = None, classvar: bool = False):
        self.kind = kind                # "class", "function", "property", "attribute"
        self.doc = doc
        self.annotation = annotation
        self.signature = signature      # (arguments, return annotation)
        self.classvar = classvar


def _comment_above(lines: List[str], lineno: int) -> str:
    """The ``#`` comment lines right above line ``lineno`` (1-based), as text."""
    out: List[str] = []
    i = lineno - 2
    while i >= 0 and lines[i].lstrip().startswith("#"):
        out.insert(0, lines[i].lstrip()[1:].strip())
        i -= 1
    return " ".join(out)


class _ExpandAliases(ast.NodeTransformer):
    """Replaces the stubs' private type aliases (``_Path``) by what they stand for."""

    def __init__(self, aliases: Dict[str, ast.expr]):
        self.aliases = aliases

    def visit_Name(self, node: ast.Name) -> ast.AST:
        return self.aliases.get(node.id, node)


def _signature(fn: ast.FunctionDef, method: bool) -> Tuple[str, str]:
    args = fn.args
    if method and (args.posonlyargs or args.args):
        args = ast.arguments(posonlyargs=args.posonlyargs[1:] if args.posonlyargs else [],
                             args=args.args if args.posonlyargs else args.args[1:],
                             vararg=args.vararg, kwonlyargs=args.kwonlyargs, kw_defaults=args.kw_defaults,
                             kwarg=args.kwarg, defaults=args.defaults)
    ret = ast.unparse(fn.returns) if fn.returns is not None else ""
    return "(%s)" % ast.unparse(args), ret


def read_stubs(path: str, module: str) -> Dict[str, Stub]:
    """Every name the stubs declare, by its full name (``pytavik.RS485.timeout``)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.splitlines()
    out: Dict[str, Stub] = {}

    def assignment(node: ast.stmt, prefix: str) -> None:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            ann = ast.unparse(node.annotation)
            classvar = ann.startswith("ClassVar")
            if classvar and isinstance(node.annotation, ast.Subscript):
                ann = ast.unparse(node.annotation.slice)
            out[prefix + node.target.id] = Stub("attribute", _comment_above(lines, node.lineno), ann,
                                                classvar=classvar)

    tree = ast.parse(text)
    aliases = {t.id: node.value for node in tree.body if isinstance(node, ast.Assign)
               for t in node.targets if isinstance(t, ast.Name) and t.id.startswith("_")}
    tree = ast.fix_missing_locations(_ExpandAliases(aliases).visit(tree))
    for node in tree.body:
        assignment(node, module + ".")
        if isinstance(node, ast.FunctionDef):
            out[module + "." + node.name] = Stub("function", ast.get_docstring(node) or "",
                                                 signature=_signature(node, False))
        if not isinstance(node, ast.ClassDef):
            continue
        cls = module + "." + node.name
        out[cls] = Stub("class", ast.get_docstring(node) or "")
        for item in node.body:
            assignment(item, cls + ".")
            if not isinstance(item, ast.FunctionDef):
                continue
            decorators = [ast.unparse(d) for d in item.decorator_list]
            name = cls + "." + item.name
            if "property" in decorators:
                out[name] = Stub("property", ast.get_docstring(item) or "",
                                 ast.unparse(item.returns) if item.returns is not None else "")
            elif not any(d.endswith(".setter") or d.endswith(".deleter") for d in decorators):
                out[name] = Stub("function", ast.get_docstring(item) or "", signature=_signature(item, True))
                if item.name == "__init__":
                    out[cls].signature = out[name].signature
    return out


# ------------------------------------------------------------------ the hooks

_stubs: Dict[str, Stub] = {}


def _own_doc(obj: object) -> str:
    """The object's docstring unless it is only its type's (an int's, a dict's)."""
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str) or doc == getattr(type(obj), "__doc__", None):
        return ""
    return doc


def process_signature(app, what, name, obj, options, signature, return_annotation):
    stub = _stubs.get(name)
    if stub is None or stub.signature is None:
        return None
    if what in ("method", "function", "class"):
        args, ret = stub.signature
        return args, (ret if what != "class" and ret else None)
    return None


def _source_comment(name: str) -> str:
    """The comment above the assignment of module data ``name`` in its source."""
    module, _, attr = name.rpartition(".")
    mod = sys.modules.get(module)
    try:
        with open(inspect.getsourcefile(mod) or "", encoding="utf-8") as f:  # type: ignore[arg-type]
            text = f.read()
    except (TypeError, OSError):
        return ""
    for node in ast.parse(text).body:
        targets = node.targets if isinstance(node, ast.Assign) else \
            [node.target] if isinstance(node, ast.AnnAssign) else []
        if any(isinstance(t, ast.Name) and t.id == attr for t in targets):
            return _comment_above(text.splitlines(), node.lineno)
    return ""


def process_docstring(app, what, name, obj, options, lines):
    stub = _stubs.get(name)
    if stub is not None and not "".join(lines).strip():
        lines[:] = stub.doc.splitlines()
    if what in ("data", "attribute") and not _own_doc(obj):
        # Not the docstring of its value's type (an int's, a dict's), but what
        # the stubs or the source say about it.
        lines[:] = (stub.doc if stub is not None else _source_comment(name)).splitlines()
    if what in ("class", "exception"):
        # The instances' attributes (the exceptions' errno, code...) are
        # declared in the stubs, with their types: document them from there
        # (_entries keeps autodoc from documenting them again).
        extra: List[str] = []
        for full, s in _stubs.items():
            owner, _, attr = full.rpartition(".")
            if owner != name or s.kind != "attribute" or s.classvar:
                continue
            extra += ["", ".. py:attribute:: " + attr]
            if s.annotation:
                extra.append("   :type: " + s.annotation)
            if s.doc:
                extra += ["", "   " + s.doc]
        if extra:
            lines.extend(extra + [""])


# Special methods worth their own entry when a class defines them.
SPECIAL_MEMBERS = "__enter__, __exit__, __iter__, __next__, __call__, __len__, __contains__, __getitem__"


def _docstring_attributes(obj: object) -> List[str]:
    """The names a numpy-style "Attributes" section of ``obj``'s docstring
    lists: napoleon makes them entries, so autodoc must not repeat them."""
    lines = inspect.cleandoc(getattr(obj, "__doc__", None) or "").splitlines()
    names: List[str] = []
    for i, line in enumerate(lines[:-1]):
        if line.strip() == "Attributes" and set(lines[i + 1].strip()) == {"-"}:
            for entry in lines[i + 2:]:
                if not entry.strip():
                    if names:
                        break
                    continue
                if not entry[0].isspace():
                    if set(entry.strip()) == {"-"}:       # the next section's underline
                        names.pop()
                        break
                    names.append(entry.split(":")[0].strip())
    return names


def _entries(module: str, names: List[str]) -> List[str]:
    """autodoc directives for the public ``names`` of ``module``."""
    mod = importlib.import_module(module)
    out: List[str] = []
    for name in names:
        obj = getattr(mod, name)
        full = module + "." + name
        if inspect.isclass(obj):
            directive = "autoexception" if issubclass(obj, BaseException) else "autoclass"
            out += [".. %s:: %s" % (directive, full), "   :members:", "   :undoc-members:",
                    "   :special-members: " + SPECIAL_MEMBERS]
            if any(b.__name__ not in ("object", "pybind11_object") for b in obj.__bases__):
                out.append("   :show-inheritance:")
            documented = _docstring_attributes(obj) + [
                full_attr.rpartition(".")[2] for full_attr, s in _stubs.items()
                if full_attr.rpartition(".")[0] == full and s.kind == "attribute" and not s.classvar]
            if documented:
                out.append("   :exclude-members: " + ", ".join(documented))
            out.append("")
        elif callable(obj) and (inspect.isfunction(obj) or inspect.isbuiltin(obj)
                                or type(obj).__name__ in ("builtin_function_or_method", "function")):
            out += [".. autofunction:: " + full, ""]
        else:
            out += [".. autodata:: " + full]
            value = repr(obj)
            if len(value) > 200 or " at 0x" in value:
                out.append("   :no-value:")
            out.append("")
    return out


def extension_public_names(module: str = "pytavik") -> List[str]:
    """The public names of an extension module: its ``__all__``, or what it
    holds that does not start with ``_``, classes first, then exceptions, then
    the rest; and ``__version__``."""
    mod = importlib.import_module(module)
    names = list(getattr(mod, "__all__", [n for n in dir(mod) if not n.startswith("_")]))

    def rank(n: str) -> Tuple[int, str]:
        obj = getattr(mod, n)
        if inspect.isclass(obj):
            return (1 if issubclass(obj, BaseException) else 0, n)
        return (2, n)

    names.sort(key=rank)
    if hasattr(mod, "__version__") and "__version__" not in names:
        names.append("__version__")
    return names


def _pytavik_reference() -> List[str]:
    return [".. module:: pytavik", ""] + _entries("pytavik", extension_public_names("pytavik"))


def _tools_reference() -> List[str]:
    out: List[str] = []
    for module in public_modules("pytavik_tools"):
        out += ["", module, "-" * len(module), "", ".. automodule:: " + module, ""]
        out += _entries(module, module_public_names(module))
    return out


def _parsers(parser: argparse.ArgumentParser) -> List[argparse.ArgumentParser]:
    """The parser and, depth first, those of its subcommands."""
    out = [parser]
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in dict.fromkeys(action.choices.values()):    # aliases share a parser
                out += _parsers(sub)
    return out


def _command_line_reference() -> List[str]:
    from pytavik_tools import cli

    saved = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "96"     # argparse wraps the help to this width
    try:
        out: List[str] = []
        for parser in _parsers(cli.build_parser()):
            title = "``%s``" % parser.prog
            out += ["", title, "-" * len(title), "", ".. program:: " + parser.prog, "", "::", ""]
            out += ["   " + line if line else "" for line in parser.format_help().splitlines()]
            out.append("")
        return out
    finally:
        if saved is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = saved


_GENERATED = {
    ".. pytavik-module::": _pytavik_reference,
    ".. pytavik-tools-modules::": _tools_reference,
    ".. pytavik-command-line::": _command_line_reference,
}


# ------------------------------------------------------------------ the user guide

DOCS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(DOCS)
README_MARKER = "% pytavik: the README"

# Files of the tree that a page of the site shows.
SHOWN_BY = {
    "examples/bus.json": "reference/emulator-config.md",
    "python/pytavik_tools/default_bus.json": "reference/emulator-config.md",
}

_LINK = re.compile(r"(\[[^\]]*\]\()([^)\s]+)(\))")


def _repository_url() -> str:
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]["urls"]["Repository"].rstrip("/")


def rewrite_links(text: str, origin: str, docname: str) -> str:
    """Markdown written for the tree (README.md, docs/*.md, read where they
    lie, ``origin``) as page ``docname`` of the site: a link to the README
    goes to the guide, a link to a page of docs/ to that page, a link to a
    file that a page shows to that page, and any other file of the tree to the
    repository."""
    here = os.path.dirname(docname)
    repository = _repository_url()

    def target(match: "re.Match[str]") -> str:
        link = match.group(2)
        if re.match(r"[a-z][a-z0-9+.-]*:", link) or link.startswith("#"):
            return match.group(0)
        path, _, anchor = link.partition("#")
        rel = os.path.relpath(os.path.normpath(os.path.join(origin, path)), ROOT)
        if rel == "README.md":
            page = "guide.md"
        elif rel.startswith("docs" + os.sep) and rel.endswith(".md"):
            page = rel[len("docs" + os.sep):]
        elif rel in SHOWN_BY:
            page, anchor = SHOWN_BY[rel], ""
        else:
            return match.group(1) + "%s/tree/main/%s" % (repository, rel) + match.group(3)
        new = os.path.relpath(page, here or ".") + ("#" + anchor if anchor else "")
        return match.group(1) + new + match.group(3)

    return _LINK.sub(target, text)


def source_read(app, docname, source):
    for marker, generate in _GENERATED.items():
        if marker in source[0]:
            source[0] = source[0].replace(marker, "\n".join(generate()))
    if not str(app.env.doc2path(docname)).endswith(".md"):
        return
    if README_MARKER in source[0]:
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = rewrite_links(f.read(), ROOT, docname)
        source[0] = source[0].replace(README_MARKER, readme)
    else:
        source[0] = rewrite_links(source[0], os.path.dirname(str(app.env.doc2path(docname))), docname)


def builder_inited(app):
    path = find_stubs()
    if path is None:
        raise RuntimeError("the stubs of pytavik are not installed beside it (pytavik-stubs/__init__.pyi)")
    _stubs.clear()
    _stubs.update(read_stubs(path, "pytavik"))


def setup(app):
    app.connect("builder-inited", builder_inited)
    app.connect("source-read", source_read)
    app.connect("autodoc-process-signature", process_signature)
    app.connect("autodoc-process-docstring", process_docstring)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
