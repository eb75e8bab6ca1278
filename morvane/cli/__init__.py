"""The ``morvane`` command.

    morvane compare REF DIST      SSIM, MS-SSIM and PSNR of two images, two
                                  multi-frame files, two folders or two videos
    morvane duplicates FOLDER     groups of near-duplicate images in a folder
    morvane REF DIST              the same as ``morvane compare REF DIST``
    morvane                       score a built-in example and time the kernels

Exit status: 0 on success, 1 when a comparison fails (an input cannot be
read or compared), 2 on a usage error.

The command runs OpenMP with a passive wait policy unless OMP_WAIT_POLICY
says otherwise: between its many short parallel calls, idle threads sleep
instead of spinning, which would take the cores from the decoding threads
and from other processes.
"""

import argparse
import os
import sys
import warnings

import morvane
from morvane.cli.errors import InputError, UsageError

COMMANDS = ("compare", "duplicates")
# The exit status of a process ended by SIGPIPE, as a shell reports it.
BROKEN_PIPE_STATUS = 141
INTERRUPTED_STATUS = 130


def main(argv=None):
    """Runs the command on `argv` (default: the process arguments, and then
    a passive OpenMP wait policy unless one is set); returns the exit status."""
    if argv is None:
        # Read by the OpenMP runtime when the first compiled module loads,
        # which importing this package does not do.
        os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _print_warning
            status = _run(argv)
        # Written out here, where a closed pipe is still caught, rather than
        # at the interpreter's exit.
        sys.stdout.flush()
        return status
    except (InputError, UsageError) as error:
        print(f"morvane: error: {error}", file=sys.stderr)
        return error.status
    except BrokenPipeError:
        # The reader of standard output is gone (`morvane ... | head`): stop
        # quietly, and keep the interpreter's final flush from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return BROKEN_PIPE_STATUS
    except KeyboardInterrupt:
        return INTERRUPTED_STATUS


def _run(argv):
    if not argv:
        from morvane.cli.demo import run_demo

        run_demo()
        return 0
    if argv[0] not in (*COMMANDS, "-h", "--help", "--version"):
        argv = ["compare", *argv]
    arguments = _parser().parse_args(argv)
    return arguments.run(arguments)


def _print_warning(message, category, filename, lineno, file=None, line=None):
    """Shows a warning of the metrics (a nan score, ...) as the command's own
    messages are shown, without the source line that issued it."""
    print(f"morvane: warning: {message}", file=sys.stderr)


def _parser():
    from morvane.cli.commands import add_compare, add_duplicates

    parser = argparse.ArgumentParser(
        prog="morvane",
        description="Image similarity: SSIM, MS-SSIM and PSNR of images, folders and "
                    "videos. Without arguments, score a built-in example and time the "
                    "kernels.")
    parser.add_argument("--version", action="version", version=f"morvane {morvane.__version__}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)
    add_compare(commands)
    add_duplicates(commands)
    return parser
