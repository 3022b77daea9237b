"""The README's examples run as printed: each ```python block runs in a fresh
interpreter, and every line it prints is the comment written after its
print() call (on the same line or alone below it; a comment may add a remark
after the printed text, set off by whitespace)."""

import ast
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def examples():
    text = README.read_text(encoding="utf-8")
    out = []
    for m in re.finditer(r"^## (.*?)\n(?:(?!^## ).)*?^```python\n(.*?)^```", text, re.S | re.M):
        out.append(pytest.param(m.group(2), id=m.group(1).removeprefix("Example: ")))
    return out


def promised_lines(code):
    """The comment after each print() call (on its last line, or alone on the
    line below it), in the order of the source."""
    lines = code.splitlines() + [""]
    promised = []
    for node in ast.walk(ast.parse(code)):
        if (isinstance(node, ast.Expr) and isinstance(node.value, ast.Call)
                and getattr(node.value.func, "id", None) == "print"):
            line, below = lines[node.end_lineno - 1], lines[node.end_lineno]
            if "#" not in line and below.lstrip().startswith("#"):
                line = below
            assert "#" in line, f"print() without its output: {line!r}"
            promised.append((node.lineno, line.split("#", 1)[1].strip()))
    return [text for _, text in sorted(promised)]


def test_the_readme_has_its_examples():
    names = [p.id for p in examples()]
    assert "a CCSDS CADU, built and checked" in names and len(names) >= 4


@pytest.mark.parametrize("code", examples())
def test_example_runs_as_printed(code, isolated):
    r = isolated(code)
    assert r.returncode == 0, r.stderr
    printed = r.stdout.splitlines()
    promised = promised_lines(code)
    assert len(printed) == len(promised), (printed, promised)
    for got, want in zip(printed, promised):
        assert want == got or (want.startswith(got) and want[len(got)].isspace()), (got, want)
