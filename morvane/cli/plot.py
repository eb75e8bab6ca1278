"""Scores against item, one panel per metric, drawn by matplotlib (the
`plots` extra, imported only when a plot is asked for)."""

import math

from morvane.cli.errors import InputError, UsageError
from morvane.cli.reports import TEXT_DECIMALS
from morvane.cli.scoring import METRIC_LABELS

# Up to this many items, the x axis names each one.
NAMED_TICKS = 20


def figure_class():
    """matplotlib's Figure, which draws without a display or pyplot's state.

    :raises UsageError: if matplotlib is not installed.
    """
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise UsageError("--plot needs matplotlib; install it with "
                         "pip install 'morvane[plots]'") from None
    return Figure


def write_plot(report, path, x_label):
    """Saves a figure of each metric's scores against the items' positions
    (frame indices for frames), its mean marked by a dashed line.

    Infinite PSNRs (identical images) have no place on the axis and are
    left out of the curve; the mean is marked where it is finite.
    """
    figure = figure_class()(figsize=(8, 2.4 * len(report.metrics)), layout="constrained")
    axes = figure.subplots(len(report.metrics), 1, sharex=True, squeeze=False)[:, 0]
    positions = [position for _, position, _ in report.items]
    for axis, key in zip(axes, report.metrics):
        points = [(position, scores[key]) for _, position, scores in report.items
                  if scores[key] is not None and math.isfinite(scores[key])]
        axis.plot(*zip(*points) if points else ([], []), marker="." if len(points) <= 100 else None,
                  linewidth=1)
        mean = report.mean[key]
        if mean is not None and math.isfinite(mean):
            axis.axhline(mean, linestyle="--", color="grey",
                         label=f"mean {mean:.{TEXT_DECIMALS[key]}f}")
            axis.legend()
        axis.set_ylabel(METRIC_LABELS[key] + (" (dB)" if key == "psnr" else ""))
        axis.grid(alpha=0.3)
    if x_label == "item" and len(positions) <= NAMED_TICKS:
        axes[-1].set_xticks(positions, [name for name, _, _ in report.items], rotation=45,
                            ha="right")
    axes[-1].set_xlabel(x_label)
    try:
        figure.savefig(path)
    except OSError as error:
        raise InputError(f"{path}: {error}") from None
