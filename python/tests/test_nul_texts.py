"""Every text a binding takes is refused whole when it holds a NUL byte (cut there, it would be
another text): each function and method the module registers, found through the signatures
pybind11 writes into its __doc__ (each overload), is called with a NUL in one text argument at a
time, the others harmless, and must raise the ValueError naming that argument before it does
anything. A binding added later is walked too: nothing here lists them.

Left out: the strategy's callbacks (IStrategy's methods: the engine calls them with its own
texts), and the classes' properties: those whose text is sent on refuse a NUL themselves
(ExDataAttr's category and name, test_auxd.py), the others keep what they are given (a record's
fixed text field is cut to its width by design) and hand nothing on."""
import re

import numpy as np

import tactic_link as tl

SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\) -> .*$")
CALLBACKS = (tl.IStrategy,)
TAIL = '" holds a NUL byte, which would cut the text there'


def top_level_split(text):
    """The comma-separated items of text, commas inside brackets kept."""
    items, depth, item = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            items.append(item.strip())
            item = ""
        else:
            item += ch
    return items + [item.strip()] if item.strip() else items


def signatures(doc):
    """[(name, annotation)] of each signature line in doc (an overloaded function has several)."""
    for line in (doc or "").splitlines():
        m = SIGNATURE.match(line.strip())
        if m and "*args" not in m.group(2):
            yield [(p.partition(":")[0].strip(), p.partition(":")[2].split("=")[0].strip())
                   for p in top_level_split(m.group(2))]


def bindings():
    """(label, its class or None, the callable) of every module function and every method of every
    class of the module."""
    for name in sorted(dir(tl)):
        v = getattr(tl, name)
        if isinstance(v, type) and v.__module__ == "tactic_link" and not issubclass(v, CALLBACKS):
            for key in sorted(vars(v)):
                if key == "__init__" or not key.startswith("__"):
                    f = getattr(v, key)
                    if type(f).__name__ in ("builtin_function_or_method", "instancemethod"):
                        yield f"{name}.{key}", v, f
        elif type(v).__name__ == "builtin_function_or_method":
            yield name, None, v


def an_object_of(cls):
    """An object of cls: its own, a concrete class's of the module, or a Python subclass's."""
    for c in [cls] + [getattr(tl, n) for n in dir(tl)]:
        if isinstance(c, type) and issubclass(c, cls):
            try:
                return c()
            except TypeError:
                continue
    return type("Sub", (cls,), {})()


def harmless(annotation):
    """A value of the annotated type that passes every check."""
    plain = {"str": "x", "int": 0, "float": 0.0, "bool": False, "list": [], "dict": {}, "object": None,
             "List[str]": ["x"], "List[int]": [0], "List[float]": [0.0], "Dict[str, str]": {"k": "v"},
             "List[Dict[str, str]]": [{"name": "v", "type": "f8"}]}
    if annotation in plain:
        return plain[annotation]
    if annotation == "buffer":
        return np.zeros(1, dtype=np.float32)
    t = getattr(tl, re.split(r"\.|::", annotation)[-1])
    return next(iter(t.__members__.values())) if hasattr(t, "__members__") else an_object_of(t)


def with_nul(annotation, tag):
    """(value holding a NUL in one text, the name its refusal gives after "argument N") for each
    text of a value of the annotated type: tag tells the arguments apart in the refusal."""
    bad = tag + "\0"
    return {"str": [(bad, "")],
            "List[str]": [([bad], "[0]")],
            "Dict[str, str]": [({"k": bad}, '["k"]'), ({bad: "v"}, "'s key")],
            "List[Dict[str, str]]": [([{"name": bad}], '[0]["name"]'), ([{bad: "v"}], "[0]'s key")]}.get(annotation, [])


def cases():
    for label, cls, f in bindings():
        for params in signatures(f.__doc__):
            method = bool(params) and params[0][0] == "self"
            texts = params[1:] if method else params
            for k, (_, annotation) in enumerate(texts, 1):
                for value, place in with_nul(annotation, chr(ord("a") + k - 1)):
                    yield label, cls if method else None, f, [a for _, a in texts], k, value, place


def test_every_text_argument_holding_a_nul_is_refused_naming_it(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a binding that would make a file by a cut name makes it here
    # A text type the walk cannot fill would leave its bindings out unseen.
    unknown = {(label, a) for label, _, f in bindings() for params in signatures(f.__doc__) for _, a in params
               if re.search(r"\bstr\b", a) and not with_nul(a, "a")}
    assert unknown == set()
    walked, faults = set(), []
    for label, cls, f, annotations, k, value, place in cases():
        args = [harmless(a) for a in annotations]
        args[k - 1] = value
        shown = chr(ord("a") + k - 1) + "\\0"
        try:
            f(*([an_object_of(cls)] if cls else []), *args)
            faults.append(f"{label} argument {k}{place}: no error")
            continue
        except ValueError as e:
            said = str(e)
        except Exception as e:  # any other error is a fault of the check
            faults.append(f"{label} argument {k}{place}: {type(e).__name__}: {e}")
            continue
        # The refusal's wording, the text as given (which tells the argument), and its name: by
        # its place ("argument N..."), or a name of its own ("security code", "offset (f283)").
        m = re.match(r'^(?:[\w.]+: )?(.+?) "' + re.escape(shown) + re.escape(TAIL), said)
        if not m or (m.group(1).startswith("argument ") and m.group(1) != f"argument {k}{place}"):
            faults.append(f"{label} argument {k}{place}: {said}")
        walked.add((label, tuple(annotations)))
    assert faults == []
    # The walk reached the bindings (each overload, methods): those of the last fixes among them.
    labels = {label for label, _ in walked}
    assert {"get_price_new", "TradeOrderBat3", "SetCPartDb", "getAuxdContents", "IRPCMessage.SetParam",
            "TradeOrderB"} <= labels and len(labels) > 90, sorted(labels)
    assert {("CountDiffTradeDays", ("str", "str", "str", "int")),
            ("CountDiffTradeDays", ("List[str]", "List[str]", "List[str]", "int"))} <= walked
    assert list(tmp_path.iterdir()) == []

