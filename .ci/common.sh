# Sourced by the CI jobs: where they work, and how they find interpreters and
# make virtual environments.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Every job's virtual environments and builds, under the ignored build/.
ci_dir="$repo_root/build/ci"

# The path of a CPython X.Y interpreter: pythonX.Y on PATH, else pyenv's.
python_of() {
    local candidate
    for candidate in "$(command -v "python$1" || true)" \
                     "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/"python$1"; do
        # A pyenv shim is on PATH even when its version is not selected.
        if [ -x "$candidate" ] && "$candidate" -c '' 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
    echo "No CPython $1 found (python$1 on PATH, or under pyenv)." >&2
    return 1
}

# new_venv PYTHON DIR [PACKAGE...]: a fresh virtual environment in DIR with a
# pip that takes config settings (-C), and PACKAGEs installed.
new_venv() {
    local python="$1" dir="$2"
    shift 2
    rm -rf "$dir"
    "$python" -m venv "$dir"
    "$dir/bin/pip" install --quiet --upgrade pip
    if [ "$#" -gt 0 ]; then
        "$dir/bin/pip" install --quiet "$@"
    fi
}

# install_in_place VENV BUILD_DIR [MESON SETUP ARGUMENT...]: an editable
# install of the package with its test extra, built in BUILD_DIR by the
# venv's own meson (VENV needs meson-python, meson, ninja and numpy).
install_in_place() {
    local venv="$1" build_dir="$2"
    shift 2
    local setup_args=()
    for argument in "$@"; do
        setup_args+=("-Csetup-args=$argument")
    done
    PATH="$venv/bin:$PATH" "$venv/bin/pip" install --quiet --no-build-isolation \
        -Cbuild-dir="$build_dir" "${setup_args[@]}" --editable "$repo_root[test]"
}

BUILD_TOOLS=(meson-python meson ninja numpy)

# The Debian unstable root of the CPython 3.14 and 3.15 jobs, kept between
# runs (.ci/debian_unstable_root.sh).
unstable_root="${MORVANE_UNSTABLE_ROOT:-/var/cache/morvane-ci/unstable-root}"

# Requirements added to the test extra's on a CPython version for which a test
# dependency has so far published wheels only in a release candidate (in
# December 2026 scikit-image on 3.15, whose sources need more than the minimal
# root to build): that candidate. pip takes a pre-release only when asked.
prerelease_requirements() {
    case "$1" in
        3.15) echo "scikit-image>=0.27.0rc1" ;;
    esac
}
