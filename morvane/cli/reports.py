"""The scores of a comparison as text, JSON or CSV.

Every format has one record per item, its name and its scores, then the
means. JSON and CSV carry scores at full precision, so that they equal what
the Python functions return; a score that does not apply is JSON null (an
empty CSV field) and a non-finite one the string "inf" (or "-inf", "nan").
"""

import csv
import json
import math
from typing import NamedTuple

from morvane.cli.scoring import METRIC_LABELS

# Decimals printed in the text report.
TEXT_DECIMALS = {"ssim": 6, "ms_ssim": 6, "psnr": 4}


class Report(NamedTuple):
    """What a comparison found."""

    metrics: tuple  # metric keys, in the order asked for
    items: list  # (name, position, {metric key: score or None})
    mean: dict  # {metric key: mean or None}
    skipped: list  # (name, reason)
    warnings: list  # str


def write_text(report, stream):
    """Scores one per line for a single item, else a table with a row per
    item and one of means."""
    if len(report.items) == 1:
        (_, _, scores), = report.items
        for key in report.metrics:
            unit = " dB" if key == "psnr" and scores[key] is not None else ""
            print(f"{METRIC_LABELS[key]:<8} {_text(key, scores[key])}{unit}", file=stream)
        return
    rows = [(name, scores) for name, _, scores in report.items] + [("mean", report.mean)]
    name_width = max(len(name) for name, _ in rows)
    print(f"{'':<{name_width}}" + "".join(f"  {METRIC_LABELS[key]:>10}" for key in report.metrics),
          file=stream)
    for name, scores in rows:
        print(f"{name:<{name_width}}"
              + "".join(f"  {_text(key, scores[key]):>10}" for key in report.metrics), file=stream)


def write_json(report, stream):
    """`{"items": [{"name": ..., <metric>: ...}], "mean": {...}, "skipped":
    [{"name": ..., "reason": ...}], "warnings": [...]}`."""
    document = {
        "items": [{"name": name, **_json_scores(scores)} for name, _, scores in report.items],
        "mean": _json_scores(report.mean),
        "skipped": [{"name": name, "reason": reason} for name, reason in report.skipped],
        "warnings": report.warnings,
    }
    json.dump(document, stream, indent=2, allow_nan=False)
    stream.write("\n")


def write_csv(report, stream):
    """A header `name,<metrics>`, a row per item, and a last row named `mean`."""
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(["name", *report.metrics])
    rows = [(name, scores) for name, _, scores in report.items] + [("mean", report.mean)]
    for name, scores in rows:
        writer.writerow([name, *("" if scores[key] is None else repr(scores[key])
                                 for key in report.metrics)])


def _text(key, value):
    if value is None:
        return "n/a"
    return f"{value:.{TEXT_DECIMALS[key]}f}" if math.isfinite(value) else repr(value)


def json_number(value):
    """A score as JSON takes it: a non-finite float as a string."""
    return value if value is None or math.isfinite(value) else repr(value)


def _json_scores(scores):
    return {key: json_number(value) for key, value in scores.items()}
