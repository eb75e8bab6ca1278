"""Scores against item, one panel per metric, drawn by matplotlib (the
`plots` extra, imported only when a plot is asked for)."""

import math

from morvane.cli.errors import InputError, UsageError
from morvane.cli.reports import text_score

# Up to this many items, the x axis names each one.
NAMED_TICKS = 20


def figure_class(option="--plot"):
    """matplotlib's Figure, which draws without a display or pyplot's state.

    :raises UsageError: naming `option`, if matplotlib is not installed.
    """
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise UsageError(f"{option} needs matplotlib; install it with "
                         "pip install 'morvane[plots]'") from None
    return Figure


def check_plot_path(path, option="--plot"):
    """Raises a UsageError naming `option` unless matplotlib is installed and
    can save a figure in the format `path`'s suffix names."""
    formats = figure_class(option)().canvas.get_supported_filetypes()
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in formats:
        raise UsageError(f"{option} {path}: {'no' if not suffix else 'unknown'} image format "
                         f"{suffix!r}; name a file ending in one of "
                         f"{', '.join('.' + name for name in sorted(formats))}")


def write_plot(report, path, x_label, title):
    """Saves a figure, titled `title`, of each metric's scores against the
    items' positions (frame indices for frames), one curve per column of
    the metric (per plane, then the whole frame), the mean of the whole
    items marked by a dashed line.

    Infinite PSNRs (identical images) have no place on the axis and are
    left out of the curves; the mean is marked where it is finite.
    """
    metrics = list(dict.fromkeys(column.metric for column in report.columns))
    figure = figure_class()(figsize=(8, 2.4 * len(metrics)), layout="constrained")
    figure.suptitle(title)
    axes = figure.subplots(len(metrics), 1, sharex=True, squeeze=False)[:, 0]
    positions = [position for _, position, _ in report.items]
    for axis, metric in zip(axes, metrics):
        for column in report.columns:
            if column.metric is not metric:
                continue
            points = [(position, scores[column.key]) for _, position, scores in report.items
                      if scores[column.key] is not None and math.isfinite(scores[column.key])]
            axis.plot(*zip(*points) if points else ([], []), linewidth=1, label=column.label,
                      marker="." if len(points) <= 100 else None)
        mean = report.mean[metric.key]
        if mean is not None and math.isfinite(mean):
            axis.axhline(mean, linestyle="--", color="grey",
                         label=f"mean {text_score(metric, mean)}")
        axis.legend()
        axis.set_ylabel(metric.label + (f" ({metric.unit.strip()})" if metric.unit else ""))
        axis.grid(alpha=0.3)
    if x_label == "item" and len(positions) <= NAMED_TICKS:
        axes[-1].set_xticks(positions, [name for name, _, _ in report.items], rotation=45,
                            ha="right")
    axes[-1].set_xlabel(x_label)
    try:
        figure.savefig(path)
    except OSError as error:
        raise InputError(f"{path}: {error}") from None
