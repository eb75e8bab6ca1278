"""The metrics of the command, in one table, and the scoring of batches of
items with them.

Items come in batches of images alike (each part of one shape and sample
type, one data range): each part of the batch is stacked into one array and
scored by one call of each metric's function, so that the kernels get work
enough for every core. SSIM and MS-SSIM share one function and come from
one pass of the kernel when both are asked for.
"""

import math
from typing import Callable, NamedTuple

import numpy as np

import morvane
from morvane.structural.ssim import _ssim_and_ms_ssim


def _structural(first, second, keys, options):
    """{key: per-image scores, or the ValueError that refused them} of SSIM
    and MS-SSIM among `keys`; both from one kernel pass where both are asked for."""
    scores = {}
    if "ms_ssim" in keys:
        try:
            ssim, ms_ssim = _ssim_and_ms_ssim(first, second, **options)
            return {key: value for key, value in (("ssim", ssim), ("ms_ssim", ms_ssim))
                    if key in keys}
        except ValueError as error:  # too small for MS-SSIM's scales: SSIM may still apply
            scores["ms_ssim"] = error
    if "ssim" in keys:
        try:
            scores["ssim"] = morvane.ssim(first, second, **options)
        except ValueError as error:
            scores["ssim"] = error
    return scores


def _psnr(first, second, keys, options):
    """{"psnr": per-image scores, or the ValueError that refused them}."""
    options = {name: value for name, value in options.items() if name != "precision"}
    try:
        return {"psnr": morvane.psnr(first, second, **options)}
    except ValueError as error:
        return {"psnr": error}


def _mean(values, weights):
    """The weighted mean of scores (weights summing to 1)."""
    return math.fsum(weight * value for weight, value in zip(weights, values))


def _decibels_of_mean_error(values, weights):
    """The PSNR of the weighted mean of the squared errors that PSNRs in dB
    stand for (weights summing to 1), each taken relative to its data range:
    -10 log10(sum w 10^(-PSNR / 10)); +inf when every error is 0.

    Taken relative to the worst PSNR, so that no power overflows however
    low the scores are.
    """
    if any(math.isnan(value) for value in values):
        return math.nan
    worst = min(values)
    if worst == math.inf:
        return math.inf
    return worst - 10 * math.log10(math.fsum(weight * 10 ** (-(value - worst) / 10)
                                             for weight, value in zip(weights, values)))


class Metric(NamedTuple):
    """A metric of the command: how it is named, printed, computed and pooled."""

    key: str  # in the reports: JSON keys, CSV columns
    name: str  # in --metrics
    label: str  # in the text report and the plot
    unit: str
    decimals: int  # printed in the text report
    # (first, second, keys, options) -> {key: per-image scores or ValueError};
    # metrics that share a function are computed by one call.
    compute: Callable
    # (scores, weights) -> one score: how the planes of a video frame pool,
    # each weighted by its share of the samples.
    pool_planes: Callable
    # (scores, weights) -> one score, or None: a summary over all items
    # beside their mean, where the metric has one.
    overall: Callable | None = None


METRICS = (
    Metric("ssim", "ssim", "SSIM", "", 6, _structural, _mean),
    Metric("ms_ssim", "ms-ssim", "MS-SSIM", "", 6, _structural, _mean),
    # The PSNR of a frame's planes, and over all frames, is that of the mean
    # squared error over their samples, as video tools report it.
    Metric("psnr", "psnr", "PSNR", " dB", 4, _psnr, _decibels_of_mean_error,
           overall=_decibels_of_mean_error),
)
METRICS_BY_KEY = {metric.key: metric for metric in METRICS}
METRICS_BY_NAME = {metric.name: metric for metric in METRICS}


class Column(NamedTuple):
    """A score column of the reports: a metric over one plane (`plane` its
    name), or over the whole item (`plane` None)."""

    key: str
    label: str
    metric: Metric
    plane: str | None = None


def columns(metric_keys, plane_names=()):
    """The report's columns: per metric, one per named plane, then the whole item's."""
    result = []
    for key in metric_keys:
        metric = METRICS_BY_KEY[key]
        result += [Column(f"{key}_{plane}", f"{metric.label} {plane.upper()}", metric, plane)
                   for plane in plane_names]
        result.append(Column(key, metric.label, metric))
    return tuple(result)


class Scoring(NamedTuple):
    """How to score: the metric keys, and the options the user gave."""

    metrics: tuple
    num_threads: int | None = None
    precision: str = "float64"


def score_batch(items, scoring, notes):
    """[{column key: score}] of a batch of items alike; None where a metric
    does not apply to the images (smaller than the window, or too small for
    MS-SSIM), the reason then added to the set `notes`.

    An item of several parts (a video's planes, named by `plane_names` of
    its frames) scores each plane, and the whole frame by pooling the planes
    as `Metric.pool_planes` says, weighted by their numbers of samples.
    """
    first_item = items[0]
    options = {"data_range": first_item.data_range, "num_threads": scoring.num_threads,
               "channel_axis": first_item.reference.channel_axis,
               "precision": scoring.precision}
    per_part = []
    for index in range(len(first_item.reference.parts)):
        first = np.stack([item.reference.parts[index] for item in items])
        second = np.stack([item.distorted.parts[index] for item in items])
        per_part.append(_part_scores(first, second, scoring.metrics, options, notes))
    sizes = [part.size for part in first_item.reference.parts]
    weights = [size / sum(sizes) for size in sizes]
    plane_names = first_item.reference.plane_names
    results = [{} for _ in items]
    for key in scoring.metrics:
        metric = METRICS_BY_KEY[key]
        for position, scores in enumerate(results):
            values = [part[key] if part[key] is None else float(part[key][position])
                      for part in per_part]
            for plane, value in zip(plane_names, values):
                scores[f"{key}_{plane}"] = value
            scores[key] = (None if None in values else
                           values[0] if len(values) == 1 else metric.pool_planes(values, weights))
    return results


def _part_scores(first, second, metric_keys, options, notes):
    """{metric key: per-image scores or None} of two stacked batches of one part."""
    scores = {}
    for compute in dict.fromkeys(METRICS_BY_KEY[key].compute for key in metric_keys):
        keys = [key for key in metric_keys if METRICS_BY_KEY[key].compute is compute]
        for key, values in compute(first, second, keys, options).items():
            if isinstance(values, ValueError):
                # The pair was checked for shape and data range: what is
                # left is a size the metric cannot score.
                notes.add(f"{METRICS_BY_KEY[key].label} not computed: {values}")
                values = None
            scores[key] = values if values is None else np.atleast_1d(values)
    return scores


def summary(report_columns, scores):
    """({column key: mean}, {column key: overall}) over a list of score
    dicts, of the scores that exist (None for a column with none); the
    overall scores only for metrics that have one."""
    means, overall = {}, {}
    for column in report_columns:
        values = [entry[column.key] for entry in scores if entry[column.key] is not None]
        means[column.key] = float(np.mean(values)) if values else None
        if column.metric.overall is not None:
            overall[column.key] = (column.metric.overall(values, [1 / len(values)] * len(values))
                                   if values else None)
    return means, overall
