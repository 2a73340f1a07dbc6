#!/usr/bin/env bash
# Installs what the builds and tests need on Debian 12 (bookworm), from Debian's
# own archive (and the browser tests' npm modules from the npm registry, with
# npm ci), and only what is missing: a second run changes nothing and does not
# touch the network. Needs root (or sudo).
set -euo pipefail

packages=(
  cmake make g++                                     # native build
  googletest libgtest-dev libgmock-dev libbenchmark-dev  # tests, benchmarks
  libcli11-dev nlohmann-json3-dev                    # the command-line host and its gang runner: arguments, --json
  nettle-dev zlib1g-dev libz-mingw-w64-dev            # SHA-256 and CRC-32 of the HEX input (zlib also for mingw)
  python3-jsonschema srecord                         # checks of its --json output and of the HEX files it reads back
  clang libclang-rt-14-dev                           # clang and its sanitizer runtimes
  g++-mingw-w64-i686 g++-mingw-w64-i686-posix binutils-mingw-w64-i686  # Windows cross build
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 abigail-tools  # 64-bit Windows build and its tests; the ABI check
  wine wine32:i386                                   # running the Windows tests
  srecord                                            # srec_cat: the HEX loader's round-trip test
  dpkg-dev file fakeroot lintian pkgconf unzip        # building and checking the packages
  python3-venv python3-pip python3-setuptools python3-pytest python3-intelhex  # the Python module's tests
  chromium emscripten nodejs                         # the web page: its wasm build and its browser tests
  libsqlite3-dev libpq-dev                           # the production line's record store: SQLite's C API (a station's own file), libpq (a line's server)
  postgresql                                         # the line's tests start a PostgreSQL server of their own (a temporary cluster)
  python3-psycopg2                                   # the Python module reads a line's records from PostgreSQL (optional at run time)
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root (or install sudo)" >&2; exit 1; }
  as_root=(sudo)
fi

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = "installed" ]
}

need_update=false
# wine32 is an i386 package; the cross compiler needs no foreign architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
  need_update=true
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# The browser tests' npm modules (tests/web, pinned by its package-lock.json):
# npm ci, only when node_modules is missing or older than the lockfile.
web_test_modules() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/web"
  if [ -f "$dir/node_modules/.package-lock.json" ] && [ ! "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y npm
  fi
  echo "install-deps: npm ci in tests/web"
  (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
}

if [ ${#missing[@]} -eq 0 ] && [ "$need_update" = false ]; then
  web_test_modules
  echo "install-deps: everything is installed"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
web_test_modules
