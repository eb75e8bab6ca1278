"""Accurate, fast image similarity: SSIM, MS-SSIM, PSNR and MSE for batches of images."""

import importlib
import importlib.metadata

# The functions, by the module that defines them. They are imported when
# first used, so that importing the package loads no compiled module: the
# command sets the OpenMP environment of its process before the kernels'
# runtime reads it.
_MODULES = {
    "ms_ssim": "morvane.structural.ssim",
    "mse": "morvane.pixelwise.mse",
    "psnr": "morvane.pixelwise.psnr",
    "psnr_matrix": "morvane.pixelwise.psnr",
    "psnr_nearest": "morvane.pixelwise.nearest",
    "ssim": "morvane.structural.ssim",
}
__all__ = sorted(_MODULES)
# The project version of meson.build, its one place, as the installation recorded it.
__version__ = importlib.metadata.version("morvane")


def __getattr__(name):
    if name not in _MODULES:
        raise AttributeError(f"module 'morvane' has no attribute {name!r}")
    function = getattr(importlib.import_module(_MODULES[name]), name)
    globals()[name] = function
    return function


def __dir__():
    return sorted({*globals(), *__all__})
