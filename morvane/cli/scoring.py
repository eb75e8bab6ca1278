"""The scores of an item, by the package's metric functions, and their means."""

import math
from typing import NamedTuple

import numpy as np

import morvane

# The metrics as the command names them, and their keys in the reports.
METRIC_KEYS = {"ssim": "ssim", "ms-ssim": "ms_ssim", "psnr": "psnr"}
METRIC_LABELS = {"ssim": "SSIM", "ms_ssim": "MS-SSIM", "psnr": "PSNR"}


class Scoring(NamedTuple):
    """How to score: the metric keys, and the options the user gave."""

    metrics: tuple
    num_threads: int | None = None
    precision: str = "float64"


def score(item, scoring, notes):
    """{metric key: score} of an item; None where a metric does not apply to
    its images (smaller than the window, or too small for MS-SSIM), the
    reason then added to the set `notes`.

    A frame of several parts (a video's planes) scores the mean SSIM and
    MS-SSIM of its parts, like the channels of an image, and the PSNR of the
    mean squared error over the samples of every part.
    """
    scores = {}
    for key in scoring.metrics:
        try:
            per_part = [_metric(key, first, second, item, scoring) for first, second
                        in zip(item.reference.parts, item.distorted.parts)]
        except ValueError as error:
            # The pair was checked for shape and data range: what is left is
            # a size the metric cannot score.
            notes.add(f"{METRIC_LABELS[key]} not computed: {error}")
            scores[key] = None
            continue
        if key == "psnr":
            scores[key] = _pooled_psnr(per_part, item.reference.parts, item.data_range)
        else:
            scores[key] = float(np.mean(per_part))
    return scores


def means(scores):
    """{metric key: mean} over a list of score dicts, of the scores that
    exist; None for a metric with none."""
    result = {}
    for key in scores[0] if scores else ():
        values = [entry[key] for entry in scores if entry[key] is not None]
        result[key] = float(np.mean(values)) if values else None
    return result


def _metric(key, first, second, item, scoring):
    options = {"data_range": item.data_range, "num_threads": scoring.num_threads,
               "channel_axis": item.reference.channel_axis}
    if key == "psnr":
        return morvane.psnr(first, second, **options)
    options["precision"] = scoring.precision
    function = morvane.ssim if key == "ssim" else morvane.ms_ssim
    return function(first, second, **options)


def _pooled_psnr(per_part, parts, data_range):
    """The PSNR of the mean squared error over every sample of the parts,
    from the PSNR of each."""
    if len(per_part) == 1:
        return per_part[0]
    squared_errors = sum(part.size * data_range**2 * 10 ** (-value / 10)
                         for value, part in zip(per_part, parts))
    mean_squared_error = squared_errors / sum(part.size for part in parts)
    return math.inf if mean_squared_error == 0 else 10 * math.log10(
        data_range**2 / mean_squared_error)
