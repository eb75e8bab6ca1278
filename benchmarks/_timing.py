"""Timing and table printing shared by the benchmark scripts, which import
it from their own folder when run as ``python benchmarks/bench_*.py``."""

import re
import resource
import time


def wall_times(run, repeats):
    """Wall times, in seconds, of `repeats` calls of run()."""
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - start)
    return seconds


def best_and_spread(run, repeats):
    """(best seconds, worst / best) over `repeats` calls of run()."""
    seconds = wall_times(run, repeats)
    return min(seconds), max(seconds) / min(seconds)


def print_table(headers, rows):
    """Prints rows of cells under their headers, right-aligned in columns."""
    widths = [max(len(str(cell)) for cell in column) for column in zip(headers, *rows)]
    for line in (headers, ["-" * width for width in widths], *rows):
        print("  ".join(str(cell).rjust(width) for cell, width in zip(line, widths)))
    print()


def clock_hz():
    """The clock of the first processor as /proc/cpuinfo states it, or nan: the
    nominal clock, for turning processor seconds into cycles."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            match = re.search(r"^cpu MHz\s*:\s*([\d.]+)", cpuinfo.read(), re.MULTILINE)
    except OSError:
        return float("nan")
    return float(match.group(1)) * 1e6 if match else float("nan")


def processor_seconds():
    """Processor time so far, all threads, of this process and its finished
    children (a program it ran, such as ffmpeg)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed_rounds(cases, repeats, cpu_clock=processor_seconds):
    """{name: [(wall seconds, processor seconds)]} of the runs of {name:
    run}: the cases run in turn, once per round, so that a change of the
    machine's load falls on all of them alike. `cpu_clock` may be
    `time.thread_time` for single-threaded runs: it counts nanoseconds,
    where the process's clock advances in scheduler ticks."""
    times = {name: [] for name in cases}
    for _ in range(repeats):
        for name, run in cases.items():
            cpu, start = cpu_clock(), time.perf_counter()
            run()
            times[name].append((time.perf_counter() - start, cpu_clock() - cpu))
    return times
