"""Accurate, fast image similarity: SSIM, MS-SSIM and PSNR for batches of images."""

import importlib.metadata

from morvane.pixelwise.nearest import psnr_nearest
from morvane.pixelwise.psnr import psnr, psnr_matrix
from morvane.structural.ssim import ms_ssim, ssim

__all__ = ["ms_ssim", "psnr", "psnr_matrix", "psnr_nearest", "ssim"]
# The project version of meson.build, its one place, as the installation recorded it.
__version__ = importlib.metadata.version("morvane")
