"""The scores of a comparison as text, JSON or CSV.

Every format has one record per item, its name and its scores, then the
means, then the overall scores of the metrics that have one (PSNR: that of
the mean squared error over all items). JSON and CSV carry scores at full
precision, so that they equal what the Python functions return; a score
that does not apply is JSON null (an empty CSV field) and a non-finite one
the string "inf" (or "-inf", "nan").
"""

import csv
import json
import math
from typing import NamedTuple



class Unmatched(NamedTuple):
    """A frame of one input that has no partner in the other."""

    side: str  # "reference" or "distorted"
    index: int  # in decoding order
    time: float | None  # presentation time in seconds


class Report(NamedTuple):
    """What a comparison found."""

    columns: tuple  # scoring.Column of each score, in the order asked for
    items: list  # (name, position, {column key: score or None})
    mean: dict  # {column key: mean or None}
    overall: dict  # {column key: overall score or None}, for metrics that have one
    skipped: list  # (name, reason)
    warnings: list  # str
    unmatched: tuple = ()  # Unmatched frames


def write_text(report, stream):
    """Scores one per line for a single item, else a table with a row per
    item and one of means."""
    if len(report.items) == 1 and not report.unmatched:
        (_, _, scores), = report.items
        label_width = max(8, *(len(column.label) for column in report.columns))
        for column in report.columns:
            value = scores[column.key]
            unit = column.metric.unit if value is not None else ""
            print(f"{column.label:<{label_width}} {text_score(column.metric, value)}{unit}",
                  file=stream)
        return
    rows = _rows(report)
    name_width = max(len(name) for name, _ in rows)
    print(f"{'':<{name_width}}" + "".join(f"  {column.label:>10}" for column in report.columns),
          file=stream)
    for name, scores in rows:
        cells = (text_score(column.metric, scores.get(column.key, "")) for column in report.columns)
        print(f"{name:<{name_width}}" + "".join(f"  {cell:>10}" for cell in cells), file=stream)
    if report.unmatched:
        print(f"frames without a partner: {len(report.unmatched)}", file=stream)
        for frame in report.unmatched:
            print(f"  {frame.side} frame {frame.index} at {_text_time(frame.time)}", file=stream)


def write_json(report, stream):
    """`{"items": [{"name": ..., <column>: ...}], "mean": {...}, "overall":
    {...}, "skipped": [{"name": ..., "reason": ...}], "unmatched": [{"side":
    ..., "index": ..., "time": ...}], "warnings": [...]}`."""
    document = {
        "items": [{"name": name, **_json_scores(scores)} for name, _, scores in report.items],
        "mean": _json_scores(report.mean),
        "overall": _json_scores(report.overall),
        "skipped": [{"name": name, "reason": reason} for name, reason in report.skipped],
        "unmatched": [frame._asdict() for frame in report.unmatched],
        "warnings": report.warnings,
    }
    json.dump(document, stream, indent=2, allow_nan=False)
    stream.write("\n")


def write_csv(report, stream):
    """A header `name,<columns>`, a row per item, a row named `mean` and,
    if a metric has an overall score, a last row named `overall`."""
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(["name", *(column.key for column in report.columns)])
    for name, scores in _rows(report):
        writer.writerow([name, *("" if scores.get(column.key) is None else repr(scores[column.key])
                                 for column in report.columns)])


def _rows(report):
    """(name, scores) of the items, the means and the overall scores."""
    rows = [(name, scores) for name, _, scores in report.items] + [("mean", report.mean)]
    return rows + ([("overall", report.overall)] if report.overall else [])


def text_score(metric, value):
    """A score as the text report prints it; "n/a" where it does not apply,
    nothing where the row has no such score."""
    if value is None or value == "":
        return "n/a" if value is None else ""
    return f"{value:.{metric.decimals}f}" if math.isfinite(value) else repr(value)


def _text_time(seconds):
    return "an unknown time" if seconds is None else f"{seconds:.6g} s"


def json_number(value):
    """A score as JSON takes it: a non-finite float as a string."""
    return value if value is None or math.isfinite(value) else repr(value)


def _json_scores(scores):
    return {key: json_number(value) for key, value in scores.items()}
