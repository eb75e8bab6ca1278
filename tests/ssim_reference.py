"""A float64 NumPy evaluation of SSIM and MS-SSIM, the oracle of the accurate path.

It follows the definition as directly as NumPy allows rather than the
kernel's route: every window's variances and covariance are weighted sums
of the deviations from that window's own mean, so no large moment cancels
against another (with sample covariance, then scaled by n / (n - 1) for the
n pixels of the window); the taps are the Gaussian normalised in float64, or
uniform; the map is
the "valid" one; MS-SSIM halves by 2 x 2 means in float64 (an odd last row or
column paired with itself). Slow and memory-hungry (a copy of every window),
so meant for planes of up to a few hundred pixels a side; it works through
the map a few rows at a time.
"""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

MS_SSIM_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
_ROWS_PER_CHUNK = 16


def gaussian_taps(win_size=11, sigma=1.5):
    offsets = np.arange(win_size) - (win_size - 1) / 2
    weights = np.exp(-0.5 * (offsets / sigma) ** 2)
    return weights / weights.sum()


def _window(win_size, sigma, gaussian_weights):
    """The taps and the size the window takes by default, as morvane.ssim has them."""
    if win_size is None:
        win_size = 11 if gaussian_weights else 7
    return gaussian_taps(win_size, sigma) if gaussian_weights else np.full(win_size, 1 / win_size)


def _maps(x, y, taps, c1, c2, use_sample_covariance=False):
    """The SSIM and contrast-structure maps of two float64 planes."""
    k = len(taps)
    weights = np.outer(taps, taps)
    out_h = x.shape[0] - k + 1
    ssim_rows, cs_rows = [], []
    for top in range(0, out_h, _ROWS_PER_CHUNK):
        rows = slice(top, min(top + _ROWS_PER_CHUNK, out_h) + k - 1)
        wx = sliding_window_view(x[rows], (k, k))
        wy = sliding_window_view(y[rows], (k, k))
        mu_x = np.einsum("ijkl,kl->ij", wx, weights)
        mu_y = np.einsum("ijkl,kl->ij", wy, weights)
        dx = wx - mu_x[..., None, None]
        dy = wy - mu_y[..., None, None]
        var_x = np.einsum("ijkl,kl->ij", dx * dx, weights)
        var_y = np.einsum("ijkl,kl->ij", dy * dy, weights)
        cov = np.einsum("ijkl,kl->ij", dx * dy, weights)
        if use_sample_covariance:
            pixels = k * k
            var_x, var_y, cov = (m * (pixels / (pixels - 1)) for m in (var_x, var_y, cov))
        lum = (2 * mu_x * mu_y + c1) / (mu_x**2 + mu_y**2 + c1)
        cs = (2 * cov + c2) / (var_x + var_y + c2)
        ssim_rows.append(lum * cs)
        cs_rows.append(cs)
    return np.concatenate(ssim_rows), np.concatenate(cs_rows)


def _map_means(x, y, taps, c1, c2, use_sample_covariance=False):
    """Means of the SSIM and contrast-structure maps of two float64 planes."""
    ssim_map, cs_map = _maps(x, y, taps, c1, c2, use_sample_covariance)
    return ssim_map.mean(), cs_map.mean()


def halve(plane):
    """2 x 2 means in float64, an odd last row or column paired with itself."""
    height, width = plane.shape
    padded = np.pad(plane, ((0, height % 2), (0, width % 2)), mode="edge")
    rows = padded[0::2] + padded[1::2]
    return (rows[:, 0::2] + rows[:, 1::2]) * 0.25


def _planes(image, channel_axis):
    image = np.asarray(image, dtype=np.float64)
    if channel_axis is not None:
        image = np.moveaxis(image, channel_axis, -3)
    else:
        image = image[..., None, :, :]
    return image.reshape(-1, *image.shape[-2:]), image.shape[:-2]


def _per_image(values, grid):
    values = np.asarray(values).reshape(grid).mean(axis=-1)
    return float(values) if values.ndim == 0 else values


def ssim(a, b, data_range, win_size=None, sigma=1.5, k1=0.01, k2=0.03, channel_axis=None,
         gaussian_weights=True, use_sample_covariance=False):
    taps = _window(win_size, sigma, gaussian_weights)
    c1, c2 = (k1 * data_range) ** 2, (k2 * data_range) ** 2
    x, grid = _planes(a, channel_axis)
    y, _ = _planes(b, channel_axis)
    return _per_image([_map_means(p, q, taps, c1, c2, use_sample_covariance)[0]
                       for p, q in zip(x, y)], grid)


def ssim_map(a, b, data_range, win_size=None, sigma=1.5, k1=0.01, k2=0.03, channel_axis=None,
             gaussian_weights=True, use_sample_covariance=False):
    """The SSIM maps of two images or batches, the channel axis where the images have it."""
    taps = _window(win_size, sigma, gaussian_weights)
    c1, c2 = (k1 * data_range) ** 2, (k2 * data_range) ** 2
    x, grid = _planes(a, channel_axis)
    y, _ = _planes(b, channel_axis)
    maps = np.stack([_maps(p, q, taps, c1, c2, use_sample_covariance)[0]
                     for p, q in zip(x, y)])
    maps = maps.reshape(*grid, *maps.shape[1:])
    if channel_axis is None:
        return maps[..., 0, :, :]
    return np.moveaxis(maps, -3, channel_axis)


def ms_ssim(a, b, data_range, weights=MS_SSIM_WEIGHTS, win_size=None, sigma=1.5, k1=0.01,
            k2=0.03, channel_axis=None, gaussian_weights=True, use_sample_covariance=False):
    taps = _window(win_size, sigma, gaussian_weights)
    c1, c2 = (k1 * data_range) ** 2, (k2 * data_range) ** 2
    x, grid = _planes(a, channel_axis)
    y, _ = _planes(b, channel_axis)
    scores = []
    for p, q in zip(x, y):
        score = 1.0
        for scale, weight in enumerate(weights):
            if scale > 0:
                p, q = halve(p), halve(q)
            mean_ssim, mean_cs = _map_means(p, q, taps, c1, c2, use_sample_covariance)
            factor = mean_ssim if scale == len(weights) - 1 else mean_cs
            score *= max(factor, 0.0) ** weight
        scores.append(score)
    return _per_image(scores, grid)


def ssim_gradient(x, y, data_range, win_size=7, sigma=1.5, k1=0.01, k2=0.03,
                  gaussian_weights=False, use_sample_covariance=True, dtype=np.float64):
    """scikit-image's gradient of the mean SSIM map of two 2-D planes with
    respect to `y`: the map taken at every pixel under windows over the
    planes mirrored about their edges (d c b a | a b c d),
    ``(2 / size) [W(A1 / D) x + W(-S / B2) y + W((ux (A2 - A1) - uy (B2 - B1) S) / D)]``
    with W the same mirrored window, evaluated as written in `dtype`
    (np.longdouble carries 11 more bits where the terms cancel)."""
    # Taps that sum to 1 in `dtype`: a window that loses a part in 1e16 of
    # the means loses 1e-12 of data offset by 1e4 from zero.
    if gaussian_weights:
        offsets = np.arange(win_size, dtype=dtype) - (win_size - 1) // 2
        taps = np.exp(-offsets**2 / (2 * dtype(sigma) ** 2))
        taps /= taps.sum()
    else:
        taps = np.full(win_size, 1 / dtype(win_size))
    radius = len(taps) // 2
    x, y = np.asarray(x, dtype), np.asarray(y, dtype)
    weights = np.outer(taps, taps)

    def windows(plane):
        return sliding_window_view(np.pad(plane, radius, mode="symmetric"), (len(taps),) * 2)

    def window_means(plane):
        return np.einsum("ijkl,kl->ij", windows(plane), weights)

    wx, wy = windows(x), windows(y)
    ux, uy = window_means(x), window_means(y)
    dx, dy = wx - ux[..., None, None], wy - uy[..., None, None]
    scale = win_size**2 / (win_size**2 - 1) if use_sample_covariance else 1
    vx, vy, vxy = (scale * np.einsum("ijkl,kl->ij", d, weights)
                   for d in (dx * dx, dy * dy, dx * dy))
    c1, c2 = (k1 * data_range) ** 2, (k2 * data_range) ** 2
    a1, a2, b1, b2 = 2 * ux * uy + c1, 2 * vxy + c2, ux**2 + uy**2 + c1, vx + vy + c2
    d = b1 * b2
    s = a1 * a2 / d
    return (2 / x.size) * (window_means(a1 / d) * x + window_means(-s / b2) * y
                           + window_means((ux * (a2 - a1) - uy * (b2 - b1) * s) / d))
