#!/usr/bin/env bash
# Installs what building and testing zelkor needs and this machine lacks:
# the Debian packages (compiler, FFTW3, cJSON, libfec for the reference
# tests) and the Python packages (build backend, NumPy, test references).
set -euo pipefail

APT_PACKAGES=(build-essential make libfftw3-dev libcjson-dev libfec-dev)
PIP_PACKAGES=("scikit-build-core>=0.10" "numpy>=2" "cmake>=3.24" ninja pytest scipy reedsolo galois mpmath sigmf)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PY=${PYTHON:-python3}
if ! "$PY" - "${PIP_PACKAGES[@]}" <<'PYEOF'
import sys
from importlib.metadata import version, PackageNotFoundError
import re
for req in sys.argv[1:]:
    name = re.split(r"[<>=]", req)[0]
    try:
        version(name)
    except PackageNotFoundError:
        sys.exit(1)
import numpy
sys.exit(0 if int(numpy.__version__.split(".")[0]) >= 2 else 1)
PYEOF
then
  "$PY" -m pip install -q "${PIP_PACKAGES[@]}"
fi
