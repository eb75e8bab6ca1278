"""The subcommands: their options, and what each runs."""

import argparse
import contextlib
import sys
from pathlib import Path

from morvane._arguments import MOST_THREADS
from morvane.cli.duplicates import run_duplicates
from morvane.cli.errors import InputError, UsageError
from morvane.cli.inputs import open_comparison
from morvane.cli.pipeline import batches, read_ahead
from morvane.cli.progress import Progress
from morvane.cli.reports import Report, write_csv, write_json, write_text
from morvane.cli.scoring import METRICS, METRICS_BY_NAME, Scoring, columns, score_batch, summary
from morvane.structural.ssim import PRECISIONS

# The unit of the progress bar and the x axis of the plot, by input kind.
ITEM_UNITS = {"images": "frames", "videos": "frames", "folders": "items"}
PLOT_X_LABELS = {"images": "frame", "videos": "frame", "folders": "item"}
# A batch of items, scored by one call of each metric, holds up to 16
# items and up to 8 frames of 1080p luma: work enough for every core of a
# call, a few MiB for small images.
BATCH_ITEMS = 16
BATCH_SAMPLES = 1 << 24
# Items read ahead of the scoring.
READ_AHEAD_ITEMS = 16


def add_compare(commands):
    parser = commands.add_parser(
        "compare", help="score two images, multi-frame files, folders or videos",
        description="Score DIST against REF: two image files (every frame of an animated "
                    "GIF or multi-page TIFF), two NumPy .npy arrays, two folders (files "
                    "matched by relative path) or two videos (frame by frame). Each pair of "
                    "images or frames is one item; the report lists every item, then the means.")
    parser.add_argument("reference", metavar="REF", type=Path, help="reference file or folder")
    parser.add_argument("distorted", metavar="DIST", type=Path, help="file or folder to score")
    names = [metric.name for metric in METRICS]
    parser.add_argument("--metrics", type=_metric_list,
                        default=tuple(metric.key for metric in METRICS),
                        help=f"comma-separated metrics among {', '.join(names)} "
                             "(default: all)")
    parser.add_argument("--data-range", type=_positive(float), metavar="L",
                        help="span of the values the samples can take (default: from the "
                             "files' bit depth, 255 for 8 bits; needed for floating point)")
    parser.add_argument("--channel-axis", type=int, metavar="AXIS",
                        help="axis of the colour channels of .npy arrays (default: none, "
                             "every array of shape (..., H, W) is a batch of grey images)")
    parser.add_argument("--planes", choices=("luma", "all"), default="luma",
                        help="video planes to score: luma (default), or all, each at its "
                             "coded resolution, with the whole frame's scores weighted by "
                             "the planes' samples (4:1:1 for 4:2:0)")
    parser.add_argument("--align", choices=("time", "index"), default="time",
                        help="how frames of two videos pair: by presentation time (default), "
                             "or by decoding order for streams without usable timestamps")
    parser.add_argument("--match", choices=("path", "stem"), default="path",
                        help="how files of two folders pair: by relative path (default), or "
                             "by relative path without the suffix (a.png with a.jpg)")
    parser.add_argument("--threads", type=_positive(int, MOST_THREADS), metavar="N",
                        help="threads to compute with, and to decode each video with "
                             "(default: every available core)")
    parser.add_argument("--precision", choices=PRECISIONS, default="float64",
                        help="arithmetic of SSIM and MS-SSIM: float64 (the default, within "
                             "1e-6 of exact) or float32 (the float32 kernel, accurate to "
                             "float32 only)")
    formats = parser.add_mutually_exclusive_group()
    formats.add_argument("--json", dest="format", action="store_const", const="json",
                         help="write a JSON document of every item's scores and the means")
    formats.add_argument("--csv", dest="format", action="store_const", const="csv",
                         help="write CSV: a row per item, then a row of means")
    parser.add_argument("--plot", type=Path, metavar="FILE",
                        help="save a plot of the scores against the items, in the format "
                             "the suffix names (.png, .pdf, .svg, ...; needs matplotlib)")
    parser.add_argument("--map", metavar="FILE|DIR/",
                        help="save the SSIM map (float64, over the window positions inside "
                             "the image; of a video's luma) as a picture: to FILE for two "
                             "images, else one PNG per item in the folder DIR/ (needs "
                             "matplotlib)")
    parser.set_defaults(run=run_compare, format="text")


def add_duplicates(commands):
    parser = commands.add_parser(
        "duplicates", help="find groups of near-duplicate images in a folder",
        description="Group the 8-bit images of FOLDER (and its subfolders) that are near "
                    "duplicates: images of one size linked by a PSNR of at least --min-psnr.")
    parser.add_argument("folder", metavar="FOLDER", type=Path, help="folder of images")
    parser.add_argument("--min-psnr", type=float, required=True, metavar="DB",
                        help="PSNR in dB from which two images count as near duplicates "
                             "(identical images have an infinite PSNR)")
    parser.add_argument("--threads", type=_positive(int, MOST_THREADS), metavar="N",
                        help="threads to compute with (default: every available core)")
    parser.add_argument("--json", action="store_true",
                        help="write the groups as a JSON document")
    parser.set_defaults(run=run_duplicates)


def run_compare(arguments):
    """Scores every item of the comparison, then writes the report."""
    if arguments.plot is not None:
        from morvane.cli.plot import check_plot_path

        check_plot_path(arguments.plot)  # fails now, not after the scoring
    if arguments.channel_axis is not None and not all(
            path.suffix.lower() == ".npy" or path.is_dir()
            for path in (arguments.reference, arguments.distorted)):
        raise UsageError("--channel-axis applies to .npy arrays; image files and videos "
                         "say how their channels are laid out")
    comparison = open_comparison(arguments.reference, arguments.distorted,
                                 data_range=arguments.data_range,
                                 channel_axis=arguments.channel_axis,
                                 all_planes=arguments.planes == "all",
                                 align=arguments.align, match=arguments.match,
                                 threads=arguments.threads)
    maps = None
    if arguments.map is not None:
        from morvane.cli.ssim_map import MapWriter

        maps = MapWriter(arguments.map, comparison, arguments.reference, arguments.distorted,
                         arguments.threads)
    scoring = Scoring(arguments.metrics, arguments.threads, arguments.precision)
    notes = set()
    items = []
    plane_names = ()
    progress = Progress(comparison.expected, ITEM_UNITS[comparison.kind])
    with contextlib.closing(read_ahead(comparison.items, READ_AHEAD_ITEMS)) as ahead:
        try:
            for batch in batches(ahead, BATCH_ITEMS, BATCH_SAMPLES, _layout):
                plane_names = batch[0].reference.plane_names
                for item, scores in zip(batch, score_batch(batch, scoring, notes)):
                    items.append((item.name, item.position, scores))
                    if maps is not None and (note := maps.write(item)) is not None:
                        notes.add(note)
                progress.step(len(batch))
        finally:
            progress.close()
    report_columns = columns(arguments.metrics, plane_names)
    report = Report(report_columns, items,
                    *summary(report_columns, [scores for _, _, scores in items]),
                    comparison.skipped, comparison.warnings + sorted(notes),
                    tuple(comparison.unmatched))
    for name, reason in report.skipped:
        print(f"morvane: skipped {name}: {reason}", file=sys.stderr)
    for warning in report.warnings:
        print(f"morvane: warning: {warning}", file=sys.stderr)
    if not items:
        raise InputError(f"nothing to compare in {arguments.reference} and {arguments.distorted}")
    {"text": write_text, "json": write_json, "csv": write_csv}[arguments.format](report, sys.stdout)
    if arguments.plot is not None:
        from morvane.cli.plot import write_plot

        write_plot(report, arguments.plot, PLOT_X_LABELS[comparison.kind],
                   f"{arguments.distorted} against {arguments.reference}")
    return 0


def _layout(item):
    """What items must share to be scored in one batch: the shape and
    sample type of each part, the data range and the channels."""
    frames = (item.reference, item.distorted)
    return (tuple((part.shape, part.dtype) for frame in frames for part in frame.parts),
            item.data_range, item.reference.channel_axis, item.reference.plane_names)


def _metric_list(text):
    """The metric keys of a comma-separated list of metric names, in order, once each."""
    names = [name.strip().lower() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in METRICS_BY_NAME]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"expected a comma-separated list of {', '.join(METRICS_BY_NAME)}, got {text!r}")
    return tuple(dict.fromkeys(METRICS_BY_NAME[name].key for name in names))


def _positive(number_type, largest=float("inf")):
    """A parser of a positive number of `number_type`, finite and at most `largest`."""
    def parse(text):
        try:
            value = number_type(text)
        except ValueError:
            value = None
        if value is None or not value > 0 or value == float("inf"):
            raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
        if value > largest:
            raise argparse.ArgumentTypeError(f"expected a number up to {largest}, got {text!r}")
        return value

    parse.__name__ = number_type.__name__
    return parse
