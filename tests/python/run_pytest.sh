#!/usr/bin/env bash
# The Python module's tests as a user would run them: a fresh venv on the
# system's Python (its setuptools and pytest from Debian's packages), the module
# installed into it with pip, no network, then pytest against the built session
# library.
#   run_pytest.sh PYTHON SOURCE-DIR WORK-DIR SESSION-LIBRARY
# The tests read QM_TEST_ABI_LAYOUT (the layout program), QM_TEST_PROJECT_VERSION
# and QM_TEST_EXAMPLE (examples/update.py) from the environment.
set -euo pipefail
python=$1 source=$2 work=$3 library=$4

rm -rf "$work"
mkdir -p "$work"
# pip builds in the folder it installs from: a copy keeps the source tree clean.
cp -r "$source" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation --disable-pip-version-check "$work/src"

cd "$work/src"
export QUILLMERE_SESSION_LIBRARY="$library"
export PYTHONDONTWRITEBYTECODE=1
# The tests import the installed module, not the copy beside them.
exec "$work/venv/bin/python" -I -m pytest -p no:cacheprovider -q --import-mode=append \
    --rootdir "$work/src" "$work/src/tests"
