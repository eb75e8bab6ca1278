"""What the installed package says about itself."""

import pathlib
import re

import morvane

MESON_BUILD = pathlib.Path(__file__).resolve().parent.parent / "meson.build"


def test_version_is_the_project_version_of_meson_build():
    project_version = re.search(r"^project\(.*?^\s*version: '([^']+)'", MESON_BUILD.read_text(),
                                re.MULTILINE | re.DOTALL)
    assert morvane.__version__ == project_version.group(1)
