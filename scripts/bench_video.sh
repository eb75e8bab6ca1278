#!/usr/bin/env bash
# Runs benchmarks/bench_video.py, which times FFmpeg's psnr and ssim filters
# beside `morvane compare`: installs Debian's ffmpeg first if it is missing
# (which needs root; see install_missing_packages.sh). Arguments go to the
# benchmark, e.g. scripts/bench_video.sh --frames 150 --repeats 3.
set -euo pipefail
repository="$(cd "$(dirname "$0")/.." && pwd)"
"$repository/scripts/install_missing_packages.sh" ffmpeg
python="${PYTHON:-$repository/.venv/bin/python}"
exec "$python" "$repository/benchmarks/bench_video.py" "$@"
