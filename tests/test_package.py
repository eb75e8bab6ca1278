"""What the installed package says about itself."""

import pathlib
import re

import morvane

MESON_BUILD = pathlib.Path(__file__).resolve().parent.parent / "meson.build"


def test_version_is_the_project_version_of_meson_build():
    project_version = re.search(r"^project\(.*?^\s*version: '([^']+)'", MESON_BUILD.read_text(),
                                re.MULTILINE | re.DOTALL)
    assert morvane.__version__ == project_version.group(1)


def test_installed_package_holds_every_python_file_of_the_tree_and_no_sources():
    # meson.build installs the tree's *.py files without naming them: a module
    # left out, or a C++ source let in, shows here (the wheel job runs this
    # against the installed wheel, from outside the tree).
    installed = pathlib.Path(morvane.__file__).resolve().parent
    tree = MESON_BUILD.parent / "morvane"

    def python_files(root):
        return {path.relative_to(root) for path in root.rglob("*.py")}

    assert python_files(installed) == python_files(tree)
    assert [path for path in installed.rglob("*") if path.suffix in {".cpp", ".hpp", ".map"}] == []
