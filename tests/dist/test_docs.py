"""The documentation site in build/docs: every public name of pytavik and
pytavik_tools has its entry in the reference, and the generated pages hold
what they are generated from."""

import ast
import importlib
import inspect
import os
import pkgutil
import re
import zlib

import pytest

from conftest import DOCS, ROOT, need

pytavik = pytest.importorskip("pytavik")
import pytavik_tools  # noqa: E402


def inventory(domain="py"):
    """The objects of a domain (py, cpp) the site documents, by full name (from objects.inv)."""
    path = os.path.join(DOCS, "objects.inv")
    need(path, "bash dev.sh docs")
    with open(path, "rb") as f:
        for _ in range(4):                 # the header lines
            f.readline()
        text = zlib.decompress(f.read()).decode()
    names = {}
    for line in text.splitlines():
        name, role = line.split(" ", 2)[:2]
        if role.startswith(domain + ":"):
            names[name] = role
    return names


def stub_attributes():
    """(class, attribute) pairs that the stubs of pytavik declare in class bodies."""
    out = []
    for path in (os.path.join(ROOT, "src", "binding", n) for n in os.listdir(os.path.join(ROOT, "src", "binding"))):
        if not path.endswith(".pyi"):
            continue
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        for node in tree.body:
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                out += [(node.name, item.target.id) for item in node.body
                        if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
                        and not item.target.id.startswith("_")]
    return out


def class_members(cls):
    """The public names a class itself defines: methods, properties, class
    attributes and annotated fields (dataclass and NamedTuple fields)."""
    names = [n for n in vars(cls) if not n.startswith("_")]
    names += [n for n in vars(cls).get("__annotations__", {}) if not n.startswith("_")]
    return sorted(set(names))


def pytavik_names():
    names = ["pytavik", "pytavik.__version__"]
    for n in dir(pytavik):
        if n.startswith("_"):
            continue
        names.append("pytavik." + n)
        obj = getattr(pytavik, n)
        if inspect.isclass(obj):
            names += ["pytavik.%s.%s" % (n, m) for m in class_members(obj)]
    names += ["pytavik.%s.%s" % pair for pair in stub_attributes()]
    return sorted(set(names))


def module_names(module):
    """A module's public names: its __all__, or its top-level definitions
    that do not start with an underscore."""
    mod = importlib.import_module(module)
    if hasattr(mod, "__all__"):
        return list(mod.__all__)
    with open(inspect.getsourcefile(mod), encoding="utf-8") as f:
        body = list(ast.parse(f.read()).body)
    names = []
    while body:
        node = body.pop(0)
        if isinstance(node, (ast.If, ast.Try)):       # conditional definitions count too
            body += node.body + node.orelse + getattr(node, "finalbody", [])
            body += [stmt for handler in getattr(node, "handlers", []) for stmt in handler.body]
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.append(node.name)
        elif isinstance(node, ast.Assign):
            names += [t.id for t in node.targets if isinstance(t, ast.Name)]
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
    return [n for n in names if not n.startswith("_")]


def pytavik_tools_names():
    modules = ["pytavik_tools"] + [m.name for m in pkgutil.walk_packages(pytavik_tools.__path__, "pytavik_tools.")
                                   if not any(p.startswith("_") for p in m.name.split("."))]
    names = []
    for module in modules:
        names.append(module)
        mod = importlib.import_module(module)
        for n in module_names(module):
            names.append(module + "." + n)
            obj = getattr(mod, n)
            if inspect.isclass(obj) and obj.__module__ == module:
                names += ["%s.%s.%s" % (module, n, m) for m in class_members(obj)]
    return sorted(set(names))


@pytest.mark.parametrize("public", [pytavik_names, pytavik_tools_names], ids=["pytavik", "pytavik_tools"])
def test_every_public_name_is_in_the_reference(public):
    documented = inventory()
    names = public()
    assert len(names) > 20
    assert [n for n in names if n not in documented] == []


def test_reference_covers_the_named_parts_of_the_module():
    documented = inventory()
    expected = {
        "pytavik.RS485": "py:class", "pytavik.ErrFatal": "py:exception", "pytavik.ErrSignal": "py:exception",
        "pytavik.ErrDriver": "py:exception", "pytavik.RS485.askByte": "py:method",
        "pytavik.RS485.sendData": "py:method", "pytavik.RS485.timeout": "py:property",
        "pytavik.RS485.DONE": "py:attribute", "pytavik.ErrFatal.errno": "py:attribute",
        "pytavik.signals": "py:data", "pytavik_tools.running": "py:function",
        "pytavik_tools.Emulator": "py:class", "pytavik_tools.emulator.config": "py:module",
    }
    assert {n: documented.get(n) for n in expected} == expected


def _page_text(page):
    path = os.path.join(DOCS, page)
    need(path, "bash dev.sh docs")
    with open(path, encoding="utf-8") as f:
        import html
        import re
        return html.unescape(re.sub(r"<[^>]+>", "", f.read()))


def test_command_line_reference_shows_every_parser():
    from pytavik_tools import cli

    text = _page_text("reference/cli.html")
    parsers = [cli.build_parser()]
    progs = []
    while parsers:
        p = parsers.pop()
        progs.append(p.prog)
        for action in p._actions:
            if hasattr(action, "choices") and isinstance(action.choices, dict):
                parsers += [c for c in action.choices.values() if hasattr(c, "prog")]
    assert len(progs) > 7
    assert [p for p in progs if "usage: " + p not in text] == []


@pytest.mark.parametrize("page, source", [
    ("reference/emulator-config.html", "examples/bus.json"),
    ("reference/emulator-config.html", "python/pytavik_tools/default_bus.json"),
])
def test_configuration_page_shows_the_descriptions_whole(page, source):
    text = " ".join(_page_text(page).split())
    with open(os.path.join(ROOT, source), encoding="utf-8") as f:
        lines = [" ".join(line.split()) for line in f if line.strip()]
    assert [line for line in lines if line not in text] == []


def test_user_guide_holds_the_readme():
    text = _page_text("guide.html")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        headings = [line.lstrip("#").strip().replace("`", "") for line in f if line.startswith("## ")]
    assert headings and [h for h in headings if h not in text] == []


def cpp_public_functions(header, cls):
    """The public member functions that a class of the core's installed
    headers declares (one declaration a line, four blanks in, as they are
    written), constructors and operators aside."""
    with open(os.path.join(ROOT, "src", "exchange", header), encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"^class (?:PYTAVIK_EXPORT )?%s\b[^{]*\{\n(.*?)^\};" % cls, text, re.S | re.M).group(1)
    access, names = "private", set()
    for line in body.splitlines():
        label = re.match(r"(public|protected|private):", line.strip())
        if label:
            access = label.group(1)
        elif access == "public":
            m = re.match(r"    (?:virtual |static |explicit )*[\w:<>, ]*[\w>][\s*&]+(\w+)\(", line)
            if m and m.group(1) != cls:
                names.add(m.group(1))
    return sorted(names)


CPP_CLASSES = [("exchange.h", "BaseRS485", "BaseRS485"), ("exchange.h", "RS485ImplFactory", "RS485ImplFactory"),
               ("signals.h", "Signal", "Signal"), ("errors.h", "ErrFatal", "link_error::ErrFatal"),
               ("errors.h", "ErrSignal", "link_error::ErrSignal")]


def test_cpp_page_documents_every_public_operation():
    """The C++ page has an entry for each public function of the installed
    headers' classes, and one for each class."""
    documented = inventory("cpp")
    names = [(documented.get(full), full) for full in ("BaseRS485", "RS485ImplFactory", "LinkOptions", "Signal",
                                                       "RS485Mode", "link_error::ErrFatal", "link_error::ErrSignal",
                                                       "link_error::ErrDisconnected", "link_error::ErrDriver")]
    assert [full for role, full in names if role != "cpp:class"] == []
    operations = [full + "::" + n for header, cls, full in CPP_CLASSES for n in cpp_public_functions(header, cls)]
    assert len(operations) > 25 and "BaseRS485::askByte" in operations
    assert [n for n in operations if documented.get(n) != "cpp:function"] == []
    text = _page_text("cpp.html")
    with open(os.path.join(ROOT, "examples", "cpp", "example.cpp"), encoding="utf-8") as f:
        assert "int main(int argc, char** argv)" in f.read() and "int main(int argc, char** argv)" in text
