"""No built module holds a fused multiply-add.  The engines fix their
floating-point operation order bit for bit, and every wide-vector kernel
must give the plain path's bits; a fused instruction rounds once where the
plain path rounds twice.  The build forbids contraction, but the compiler
has fused complex products at the AVX-512 level regardless, which only a
processor with AVX-512 would show in the same-bits tests."""

import pathlib
import re
import shutil
import subprocess

import pytest

import zelkor

FUSED = re.compile(r"\s(vfn?m(add|sub)\w*|vfm(addsub|subadd)\w*)\s")


def built_modules():
    root = pathlib.Path(zelkor.__file__).parent
    return sorted(p for p in root.rglob("*.so") if p.name != "_alloc_counter.so")


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump is not installed")
@pytest.mark.parametrize("path", built_modules(), ids=lambda p: p.name.split(".")[0])
def test_module_has_no_fused_multiply_add(path):
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(path)],
                          capture_output=True, text=True, check=True).stdout
    fused, function = [], None
    for line in text.splitlines():
        if line.endswith(">:"):
            function = line
        elif FUSED.search(line + " "):
            fused.append(f"{function} {line.strip()}")
    assert not fused, "\n".join(fused[:10])
