"""Pictures of the SSIM map of each item, drawn by matplotlib (the `plots`
extra, imported only when a map is asked for)."""

import os
from pathlib import Path

import numpy as np

import morvane
from morvane.cli.errors import InputError, UsageError
from morvane.cli.plot import check_plot_path, figure_class

OPTION = "--map"
# matplotlib's perceptually uniform colour map: equal steps of SSIM look
# like equal steps of colour, also in grey and to colour-blind eyes.
COLOUR_MAP = "viridis"
# Width of a picture in inches; its height follows the map's aspect, the
# map taking about this share of the width (the colour bar the rest) and
# the titles and the axis labels this many inches.
PICTURE_WIDTH = 8
MAP_SHARE = 0.8
TITLES_HEIGHT = 1.1


class MapWriter:
    """Writes the SSIM map of each item of a comparison as a picture: to a
    file for a single pair of images, else one PNG per item in a folder."""

    def __init__(self, text, comparison, reference, distorted, num_threads):
        """Checks where ``--map TEXT`` writes before anything is computed.

        :raises UsageError: if matplotlib is missing, the file's format is
            unknown, or a single file is named for many items.
        :raises InputError: if the folder cannot be made.
        """
        self.path = Path(text)
        self.folder = text.endswith(("/", os.sep)) or self.path.is_dir()
        self.kind = comparison.kind
        self.names = f"{distorted} against {reference}"
        self.num_threads = num_threads
        if not self.folder:
            if comparison.kind != "images" or comparison.expected != 1:
                raise UsageError(f"{OPTION} {text}: {reference} and {distorted} hold many items, "
                                 f"a picture each: name a folder, as in {OPTION} {text}/")
            check_plot_path(self.path, OPTION)
            return
        figure_class(OPTION)
        try:
            self.path.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise InputError(f"{OPTION} {text}: {error}") from None

    def write(self, item):
        """Saves the picture of `item`'s map; returns why there is none (the
        images are smaller than the window) or None."""
        reference, distorted = item.reference.parts[0], item.distorted.parts[0]
        channel_axis = item.reference.channel_axis
        try:
            score, ssim_map = morvane.ssim(reference, distorted, data_range=item.data_range,
                                           channel_axis=channel_axis, full=True,
                                           num_threads=self.num_threads)
        except ValueError as error:
            return f"no SSIM map of {item.name}: {error}"
        if channel_axis is not None:
            ssim_map = ssim_map.mean(axis=channel_axis)
        if not self.folder:
            path, title = self.path, self.names
        elif self.kind == "folders":
            path, title = self.path / f"{item.name}.png", f"{item.name}: {self.names}"
        else:
            path, title = self.path / f"frame-{item.position}.png", f"{item.name} of {self.names}"
        path.parent.mkdir(parents=True, exist_ok=True)
        height, width = (reference.shape[axis] for axis in _row_axes(reference, channel_axis))
        _draw(ssim_map, score, title, (height, width), path)
        return None


def _row_axes(image, channel_axis):
    """The axes of rows and columns of an image of 2 axes and maybe channels."""
    axes = [axis for axis in range(image.ndim)
            if channel_axis is None or axis != channel_axis % image.ndim]
    return axes[-2:]


def _draw(ssim_map, score, title, image_shape, path):
    """Saves the map as a picture in the image's pixel coordinates (each
    value at the centre of its window), with a colour bar and the mean."""
    height, width = image_shape
    margin_rows = (height - ssim_map.shape[0]) // 2
    margin_columns = (width - ssim_map.shape[1]) // 2
    figure = figure_class(OPTION)(
        figsize=(PICTURE_WIDTH, MAP_SHARE * PICTURE_WIDTH * ssim_map.shape[0] / ssim_map.shape[1]
                 + TITLES_HEIGHT),
        layout="constrained")
    figure.suptitle(f"SSIM map, mean {score:.6f}")
    axis = figure.subplots()
    axis.set_title(title, fontsize="small")
    extent = (margin_columns - 0.5, width - margin_columns - 0.5,
              height - margin_rows - 0.5, margin_rows - 0.5)
    picture = axis.imshow(ssim_map, cmap=COLOUR_MAP, vmin=min(0.0, np.nanmin(ssim_map)),
                          vmax=1.0, extent=extent, interpolation="nearest")
    axis.set_xlabel("column")
    axis.set_ylabel("row")
    figure.colorbar(picture, ax=axis, label="SSIM of the window centred here")
    try:
        figure.savefig(path)
    except OSError as error:
        raise InputError(f"{path}: {error}") from None
