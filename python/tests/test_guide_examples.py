"""The worked examples of python/GUIDE.md, run as the guide prints them: each block marked
"guide-example: NAME" is written to a file and run on a fresh installation in a process of its own,
and what it prints ends with the lines of the block marked "guide-example-output: NAME"."""
import os
import re
import subprocess
import sys

import pytest

from conftest import make_install

GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "GUIDE.md")
GUARD = 120  # seconds: a hang guard, not a measurement


def blocks(marker):
    """NAME -> the text of the first fenced block after each "<!-- MARKER: NAME" line."""
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for m in re.finditer(r"^<!-- " + marker + r": (\S+)", text, re.M):
        block = re.compile(r"^```\w*\n(.*?)^```", re.S | re.M).search(text, m.end())
        found[m.group(1)] = block.group(1)
    return found


EXAMPLES = blocks("guide-example")
OUTPUTS = blocks("guide-example-output")


def test_every_example_shows_its_output():
    assert EXAMPLES and set(EXAMPLES) == set(OUTPUTS)


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_the_example_prints_what_the_guide_shows(tmp_path, name):
    inst = make_install(tmp_path)
    script = tmp_path / name
    script.write_text(EXAMPLES[name], encoding="utf-8")
    run = subprocess.run([sys.executable, str(script), str(inst)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=GUARD)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    shown = OUTPUTS[name].splitlines()
    printed = run.stdout.splitlines()
    assert printed[-len(shown):] == shown, run.stdout[-2000:] + run.stderr[-2000:]
