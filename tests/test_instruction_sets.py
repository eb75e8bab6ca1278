"""The baseline path of each module runs on every x86-64 processor: no code
reachable from a baseline kernel table uses an instruction wider than SSE.
And the float32 SSIM kernels round every product on its own: no fused
multiply-add anywhere in their module.

Each instruction set's kernels are compiled in a unit of their own; were a
function of external linkage compiled differently by two units, the linker
would keep one copy for both, and the baseline path could end up running
AVX code, which no test on a processor that has AVX would notice otherwise.
Read from the disassembly of the built modules."""

import importlib
import platform
import re
import shutil
import subprocess
from bisect import bisect_right

import pytest

from conftest import DIFFERENCE, KERNELS, STRUCTURE

pytestmark = [
    pytest.mark.skipif(platform.machine() != "x86_64", reason="x86-64 instruction sets"),
    pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump (binutils)"),
]

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s+[0-9a-f]+:\s+(\S.*)$")
TARGET = re.compile(r"\b([0-9a-f]+) <[^>]+>")
# AVX and wider: VEX/EVEX mnemonics (all start with "v"), 256- and 512-bit
# registers, AVX-512 mask registers.
WIDE = re.compile(r"^v|\b[yz]mm\d+\b|\bk[0-7]\b")
FUSED = re.compile(r"^vfn?m(add|sub)")


def disassembly(path):
    """{start address: (demangled name, [instruction text])} of the file's code."""
    listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", "-M", "intel", path],
                             capture_output=True, text=True, check=True).stdout
    functions = {}
    instructions = None
    for line in listing.splitlines():
        if match := FUNCTION.match(line):
            instructions = []
            functions[int(match.group(1), 16)] = (match.group(2), instructions)
        elif (match := INSTRUCTION.match(line)) and instructions is not None:
            instructions.append(match.group(1))
    return functions


def reachable_from(functions, roots):
    """The functions that `roots` call, jump to or take the address of, and so on."""
    starts = sorted(functions)
    seen, pending = set(), list(roots)
    while pending:
        start = pending.pop()
        if start in seen:
            continue
        seen.add(start)
        for text in functions[start][1]:
            for target in TARGET.findall(text):
                owner = starts[bisect_right(starts, int(target, 16)) - 1]
                if not functions[owner][0].endswith("@plt"):
                    pending.append(owner)
    return seen


# The kernel families of each module: one baseline table function each.
@pytest.mark.parametrize("module_name, families", [(STRUCTURE, 1), (DIFFERENCE, 1), (KERNELS, 4)])
def test_baseline_kernels_use_no_avx(module_name, families):
    functions = disassembly(importlib.import_module(module_name).__file__)
    roots = [start for start, (name, _) in functions.items()
             if re.search(r"::baseline_\w+\(\)$", name)]
    assert len(roots) == families, "one baseline table function per kernel family"
    wide = [(functions[start][0], text)
            for start in reachable_from(functions, roots)
            for text in functions[start][1]
            if WIDE.search(text.split("<")[0])]
    assert wide == []


def test_float32_kernels_fuse_no_multiply_add():
    # The AVX2 units are compiled with -mfma for the float64 kernels, which
    # fuse on purpose; only -ffp-contract=off keeps the compiler from fusing
    # the float32 kernels' products and sums.
    def fused(module_name):
        functions = disassembly(importlib.import_module(module_name).__file__)
        return [(name, text) for name, instructions in functions.values()
                for text in instructions if FUSED.match(text)]

    assert fused(STRUCTURE) == []
    assert fused(KERNELS) != []  # the pattern finds the float64 kernels' ones
