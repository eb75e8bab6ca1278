"""The two ways the command fails, each with its exit status."""


class UsageError(Exception):
    """The command line asks for something that cannot be done: exit status 2."""

    status = 2


class InputError(Exception):
    """An input cannot be read or compared: exit status 1. The message names
    the file."""

    status = 1
