"""python/GUIDE.md against the module: every name the guide documents (a function entry
`Name(...)` opening a table row, the names of its class table, the callbacks of its "Callbacks"
table) is on the module (the callbacks on `IStrategy`), and every public function and class of the
module and every callback of `IStrategy` is in the guide."""
import inspect
import os
import re

import tactic_link as tl

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "GUIDE.md")
# A function entry: `Name(` at the start of a table cell; the overloads' "also `(...)`" forms and
# methods (`ctx.SetParams(`) do not match.
ENTRY = re.compile(r"^\|\s*`([A-Za-z_][A-Za-z0-9_]*)\(", re.M)


def guide():
    """The guide without its "Callbacks" section, and that section."""
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    head, rest = text.split("\n## Callbacks\n", 1)
    callbacks, _, tail = rest.partition("\n## ")
    return head + "\n## " + tail, callbacks


def class_table(text):
    """The names in the first column of the "## Classes" table."""
    section = text.split("\n## Classes\n", 1)[1].split("\n## ", 1)[0]
    names = set()
    for row in section.splitlines():
        if row.startswith("| `"):
            names.update(re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", row.split("|")[1]))
    return names


def public(kind):
    return {n for n, v in vars(tl).items() if not n.startswith("_") and kind(v)}


def test_every_documented_name_is_on_the_module():
    text, _ = guide()
    documented = set(ENTRY.findall(text)) | class_table(text)
    assert len(documented) > 140
    missing = sorted(n for n in documented if not hasattr(tl, n))
    assert not missing, f"the guide documents names the module lacks: {missing}"


def test_every_public_function_and_class_is_in_the_guide():
    text, _ = guide()
    functions = public(lambda v: callable(v) and not inspect.isclass(v))
    classes = public(inspect.isclass)
    undocumented = sorted(functions - set(ENTRY.findall(text)))
    assert not undocumented, f"module functions missing from the guide: {undocumented}"
    unlisted = sorted(classes - class_table(text))
    assert not unlisted, f"module classes missing from the guide's class table: {unlisted}"


def test_the_callbacks_are_those_of_istrategy():
    _, section = guide()
    documented = set(re.findall(r"`(On[A-Za-z]+)\(self", section))
    methods = {n for n in vars(tl.IStrategy) if not n.startswith("_")}
    assert documented == methods


def test_entries_give_the_module_s_argument_count():
    """Each entry's argument list is as long as the function's (first) signature."""
    text, _ = guide()
    wrong = []
    for m in re.finditer(r"^\|\s*`([A-Za-z_][A-Za-z0-9_]*)\(([^`]*)\)`", text, re.M):
        name, args = m.group(1), m.group(2).strip()
        fn = getattr(tl, name, None)
        doc = (getattr(fn, "__doc__", None) or "").lstrip()
        sig = re.match(re.escape(name) + r"\((.*?)\) ->", doc.splitlines()[0] if doc else "")
        if not sig or "..." in args:
            continue
        # Top-level commas only: types such as dict[str, str] hold commas of their own.
        def count(text):
            depth, n = 0, 1 if text.strip() else 0
            for c in text:
                depth += c in "[(" and 1 or (c in "])" and -1 or 0)
                n += c == "," and depth == 0
            return n
        if count(args) != count(sig.group(1)):
            wrong.append(f"{name}: guide {count(args)}, module {count(sig.group(1))}")
    assert not wrong, wrong
