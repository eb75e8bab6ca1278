"""What the installed package says about itself."""

import pathlib
import re

import pytest

import morvane
from conftest import run_python

MESON_BUILD = pathlib.Path(__file__).resolve().parent.parent / "meson.build"


def test_version_is_the_project_version_of_meson_build():
    project_version = re.search(r"^project\(.*?^\s*version: '([^']+)'", MESON_BUILD.read_text(),
                                re.MULTILINE | re.DOTALL)
    assert morvane.__version__ == project_version.group(1)


def test_everything_runs_with_docstrings_stripped(tmp_path):
    # PYTHONOPTIMIZE=2 is python -OO: no docstrings, no asserts.
    output = run_python(f"""
        import contextlib, io, pathlib
        import numpy as np
        import dask
        import morvane, morvane.dask
        from morvane.cli import main

        assert morvane.ssim.__doc__ is None and morvane.dask.ssim.__doc__ is None
        images = np.random.default_rng(0).integers(0, 256, (2, 161, 161), dtype=np.uint8)
        for name in morvane.__all__:
            getattr(morvane, name)(images, images[::-1])
        for name in morvane.dask.__all__:
            function = getattr(morvane.dask, name)
            if name == "threads_per_task":
                function()
            else:
                dask.compute(function(images, images[::-1]))
        folder = pathlib.Path({str(tmp_path)!r})
        np.save(folder / "a.npy", images)
        np.save(folder / "b.npy", images[::-1])
        with contextlib.redirect_stdout(io.StringIO()):
            for arguments in (["--help"], ["--version"], [], ["compare", "--json",
                              str(folder / "a.npy"), str(folder / "b.npy")],
                              ["duplicates", str(folder), "--min-psnr", "40"]):
                try:
                    status = main(arguments)
                except SystemExit as exit:
                    status = exit.code
                assert status == 0, (arguments, status)
        print("ran")
    """, PYTHONOPTIMIZE="2")
    assert output == "ran\n"


def test_installed_package_holds_every_python_file_of_the_tree_and_no_sources():
    # meson.build installs the tree's *.py files without naming them: a module
    # left out, or a C++ source let in, shows here (the wheel job runs this
    # against the installed wheel, from outside the tree).
    installed = pathlib.Path(morvane.__file__).resolve().parent
    tree = MESON_BUILD.parent / "morvane"
    if installed == tree:
        pytest.skip("an editable install: the package is the tree itself")

    def python_files(root):
        return {path.relative_to(root) for path in root.rglob("*.py")}

    assert python_files(installed) == python_files(tree)
    assert [path for path in installed.rglob("*") if path.suffix in {".cpp", ".hpp", ".map"}] == []
