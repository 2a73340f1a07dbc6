#!/usr/bin/env bash
# Builds the Debian packages of this build with cpack and checks them as a user
# gets them:
#  - exactly the packages of debian_files.txt, each named <package>_<version>_<arch>.deb
#    with the release's version, the library packages
#    with their shlibs file and libc's ldconfig trigger (python3-quillmere
#    with its prerm only), Depends from
#    dpkg-shlibdeps and between the packages;
#  - installed together with `dpkg --root` into a throwaway root (the host's
#    dpkg status copied in, so Depends are checked against a real system):
#    every file where debian_files.txt says, the doc files Debian wants, each
#    library's SONAME matching its package, and every file `cmake --install`
#    puts down inside some package;
#  - used from that root: the command-line host (the commands below and a whole
#    update against the simulated device), the Python module (its version, the
#    installed session library, an update), a C program built against the
#    installed -dev package through pkg-config and through find_package(Quillmere
#    VERSION EXACT), the README's session example built with pkg-config
#    quillmere-session and through the CMake package's Quillmere::session and
#    run, the version the same everywhere;
#  - purged: every package removed with `dpkg --purge`, nothing of theirs left
#    (the Python module's byte-compiled files included);
#  - the web page (quillmere-web, when the build has it; WEB_PAGE is ON): exactly
#    its files, each as the build made it, index.html's files and the engine's
#    .wasm in the folder, at most 500 KiB with gzip, and the installed folder
#    served by Python's http.server as the package description says, every
#    file fetched whole and the .wasm as application/wasm;
#  - lintian on every package: no error, with overrides ignored (--no-override),
#    so that none can hide an error.
# Usage: deb_test.sh CPACK BUILD_DIR VERSION DEBIAN_VERSION LIBDIR WORK_DIR WEB_PAGE WEB_SITE_DIR
set -u
cpack=$1 build=$2 version=$3 debversion=$4 libdir=$5 work=$6 web_page=$7 web_site=$8
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

# --- What the installed command-line host must do; extend as it grows ---------
# Commands run from the installed tree (PATH and LD_LIBRARY_PATH point into it);
# each must exit 0.
installed_commands=(
  "quillmere --help"
  "quillmere list"
  "quillmere list --simulate"
)
# Commands whose standard output must contain the release's version.
version_commands=(
  "quillmere --version"
)
# A whole update against the simulated device, from the installed tree.
simulated_update() {
  quillmere make-example "$work/example.hex" &&
    quillmere update --simulate --virtual-clock "$work/example.hex"
}

failures=0
passed=0
ok() { echo "ok   $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
expect() {  # description command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
finish() {
  echo "$passed passed, $failures failed"
  [ "$failures" -eq 0 ]
  exit
}

rm -rf "$work"
mkdir -p "$work"

# --- Build the packages ----------------------------------------------------------
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack builds the Debian packages"
  finish
fi
ok "cpack builds the Debian packages"
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb' | sort)

# The expected files, placeholders filled in.
mapfile -t expected < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' \
  -e "s|@LIBDIR@|$libdir|g" -e "s|@VERSION@|$version|g" "$here/debian_files.txt" | awk '{print $1, $2}' |
  if [ "$web_page" = ON ]; then cat; else grep -v '^quillmere-web '; fi)
[ "$web_page" = ON ] || echo "skip quillmere-web: this build has no web page (QM_WEB_PAGE off, or no emcmake when it was configured)"
mapfile -t packages < <(printf '%s\n' "${expected[@]}" | awk '{print $1}' | sort -u)

# --- Each package as built ---------------------------------------------------------
host_arch=$(dpkg --print-architecture)
declare -A deb_of
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  deb_of[$name]=$deb
done
expect "cpack built exactly: ${packages[*]} (got: ${!deb_of[*]})" \
  test "$(printf '%s\n' "${!deb_of[@]}" | sort | tr '\n' ' ')" = "$(printf '%s\n' "${packages[@]}" | tr '\n' ' ')"

for pkg in "${packages[@]}"; do
  deb=${deb_of[$pkg]:-}
  [ -n "$deb" ] || { fail "$pkg: no package built"; continue; }
  arch=$(dpkg-deb -f "$deb" Architecture)
  expect "$pkg: version $debversion" test "$(dpkg-deb -f "$deb" Version)" = "$debversion"
  expect "$pkg: file name ${pkg}_${debversion}_${arch}.deb" test "$(basename "$deb")" = "${pkg}_${debversion}_${arch}.deb"
  expect "$pkg: architecture $host_arch or all" test "$arch" = "$host_arch" -o "$arch" = all
  members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
  case "$(dpkg-deb -f "$deb" Section)" in
    libs)
      expect "$pkg: control member holds control, md5sums, shlibs, triggers only (has: $members)" \
        test "$members" = "control md5sums shlibs triggers "
      expect "$pkg: activates the ldconfig trigger" \
        sh -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'"
      expect "$pkg: its shlibs file names it for this version or later" \
        sh -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./shlibs | grep -q ' $pkg (>= $debversion)\$'"
      ;;
    python)
      expect "$pkg: control member holds control, md5sums and its prerm only (has: $members)" \
        test "$members" = "control md5sums prerm "
      ;;
    *)
      expect "$pkg: control member holds control and md5sums only (has: $members)" test "$members" = "control md5sums "
      ;;
  esac
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "     $pkg Depends: $depends"
  mkdir -p "$work/unpacked/$pkg"
  dpkg-deb -x "$deb" "$work/unpacked/$pkg"
  if find "$work/unpacked/$pkg" -type f -exec file {} + | grep -q 'ELF.*dynamically linked'; then
    expect "$pkg: Depends from dpkg-shlibdeps (libc6)" grep -q 'libc6 (>= ' <<<"$depends"
  fi
done
dep() { grep -q "$2 (= $debversion)" <<<"$(dpkg-deb -f "${deb_of[$1]}" Depends)"; }
[ -n "${deb_of[quillmere]:-}" ] && expect "quillmere depends on quillmere-udev of its version" dep quillmere quillmere-udev
# The production line's store: the program links SQLite and libpq, and dpkg-shlibdeps must have found both.
[ -n "${deb_of[quillmere]:-}" ] && expect "quillmere depends on the record store's engines (libsqlite3-0, libpq5)" \
  sh -c "dpkg-deb -f '${deb_of[quillmere]:-}' Depends | grep -q 'libsqlite3-0 (>= ' && dpkg-deb -f '${deb_of[quillmere]:-}' Depends | grep -q 'libpq5 (>= '"
for pkg in "${packages[@]}"; do
  [[ $pkg == lib*-dev ]] || [[ $pkg != lib* ]] || [ -z "${deb_of[libquillmere-dev]:-}" ] ||
    expect "libquillmere-dev depends on $pkg of its version" dep libquillmere-dev "$pkg"
done

# --- Installed into a throwaway root --------------------------------------------
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/available"
# The packages ours depend on are copied from the host's dpkg status, so that
# dpkg checks the Depends against the versions of a real system (their files
# are not in the root; their file lists are left empty). Only those of the
# host's own architecture: the root knows no foreign one.
deps=" $(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; echo; done |
  tr ',|' '\n\n' | sed -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u | tr '\n' ' ')"
awk -v wanted="$deps" -v info="$admin/info" -v host="$host_arch" 'BEGIN { RS = ""; ORS = "\n\n" }
  { pkg = ""; arch = ""; ma = ""; n = split($0, l, "\n")
    for (i = 1; i <= n; i++) {
      if (l[i] ~ /^Package: /) pkg = substr(l[i], 10)
      if (l[i] ~ /^Architecture: /) arch = substr(l[i], 15)
      if (l[i] ~ /^Multi-Arch: same/) ma = "same"
    }
    if (index(wanted, " " pkg " ") == 0 || (arch != host && arch != "all")) next
    print
    name = info "/" pkg (ma == "same" ? ":" arch : "")
    printf "" > (name ".list"); close(name ".list")
    printf "" > (name ".md5sums"); close(name ".md5sums") }' /var/lib/dpkg/status >"$admin/status"
# Maintainer scripts run outside a chroot (the root holds no shell), with
# DPKG_ROOT set to the root, as dpkg runs them for such an installation.
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-script-chrootless)
[ "$(id -u)" -eq 0 ] || dpkg_root=(fakeroot dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless)
if "${dpkg_root[@]}" --install "${debs[@]}" >"$work/dpkg.log" 2>&1; then
  ok "dpkg --root installs all packages, their Depends satisfied"
else
  cat "$work/dpkg.log"
  fail "dpkg --root installs all packages, their Depends satisfied"
  finish
fi
for pkg in "${packages[@]}"; do
  expect "$pkg: installed" test "$(dpkg-query --admindir="$admin" -W -f='${Status}' "$pkg")" = "install ok installed"
done
expect "dpkg --verify: every installed file as packaged" "${dpkg_root[@]}" --verify
expect "dpkg --audit: nothing half-installed" test -z "$("${dpkg_root[@]}" --audit)"

for line in "${expected[@]}"; do
  read -r pkg path <<<"$line"
  expect "$pkg: $path" sh -c "test -e '$root$path' && dpkg-query --admindir='$admin' -L '$pkg' | grep -qx '$path'"
done
for pkg in "${packages[@]}"; do
  doc=/usr/share/doc/$pkg
  for f in copyright changelog.gz changelog.Debian.gz; do
    expect "$pkg: $doc/$f" sh -c "dpkg-query --admindir='$admin' -L '$pkg' | grep -qx '$doc/$f'"
  done
  expect "$pkg: changelog.Debian.gz is of $debversion" \
    sh -c "gzip -dc '$root$doc/changelog.Debian.gz' | head -1 | grep -q '^quillmere ($debversion) '"
  expect "$pkg: changelog.gz is the release's changelog" sh -c "gzip -dc '$root$doc/changelog.gz' | cmp -s - '$source_dir/CHANGELOG.md'"
done
expect "the udev rule is the project's" cmp -s "$root/usr/lib/udev/rules.d/70-quillmere.rules" "$source_dir/udev/70-quillmere.rules"

# Each shared library: its SONAME is its package's name, the SONAME link points to it.
while IFS= read -r so; do
  file_name=$(basename "$so")
  soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  owner=$(dpkg-query --admindir="$admin" -S "/${so#"$root"/}" 2>/dev/null | cut -d: -f1)
  base=${soname%%.so.*}
  number=${soname##*.so.}
  [[ $base =~ [0-9]$ ]] && base="$base-"
  expect "$file_name: SONAME $soname, package $owner" test "$owner" = "$base$number"
  expect "$file_name: $soname links to it" test "$(readlink "$(dirname "$so")/$soname")" = "$file_name"
  # Release 1.0.0: libquillmere-session.so.1.0.0 (SONAME libquillmere-session.so.1);
  # the contract library, whose SONAME does not follow the release,
  # libquillmere.so.0.1.0.0 (SONAME libquillmere.so.0).
  expect "$file_name: named after the release ($version)" \
    test "$file_name" = "${soname%.so.*}.so.$version" -o "$file_name" = "$soname.$version"
done < <(find "$root/usr/$libdir" -maxdepth 1 -type f -name 'lib*.so.*')

# Everything a plain `cmake --install` puts down is in some package.
DESTDIR="$work/plain" cmake --install "$build" >/dev/null
while IFS= read -r f; do
  path=${f#"$work/plain"}
  expect "in a package: $path" test -e "$root$path" -o -L "$root$path"
done < <(find "$work/plain" ! -type d)

# --- The web page, installed ---------------------------------------------------------
web_dir=/usr/share/quillmere/web
if [ -n "${deb_of[quillmere-web]:-}" ]; then
  listed=$(printf '%s\n' "${expected[@]}" | awk '$1 == "quillmere-web" {print $2}' | sort)
  packaged=$(dpkg-query --admindir="$admin" -L quillmere-web | grep "^$web_dir/" | sort)
  expect "quillmere-web: exactly the files of debian_files.txt in $web_dir" test "$packaged" = "$listed"
  [ "$packaged" = "$listed" ] || diff <(echo "$listed") <(echo "$packaged")
  for f in $packaged; do
    expect "quillmere-web: $f as the build made it" cmp -s "$root$f" "$web_site/$(basename "$f")"
  done
  expect "quillmere-web: index.html's files and the engine's .wasm are in the package" \
    bash "$here/web_page_check.sh" "$root$web_dir"
  gzip_bytes=0
  for f in $packaged; do gzip_bytes=$((gzip_bytes + $(gzip -9c "$root$f" | wc -c))); done
  echo "     quillmere-web: $(du -cb $(printf "$root%s " $packaged) | tail -1 | cut -f1) bytes, $gzip_bytes with gzip -9"
  expect "quillmere-web: the page with its engine is at most 500 KiB with gzip ($gzip_bytes bytes)" \
    test "$gzip_bytes" -le $((500 * 1024))
  # As the package's description says to serve it, with the server of
  # `python3 -m http.server` on a free port of 127.0.0.1, every request bounded.
  cat >"$work/web-serve.py" <<'PY'
import functools, http.server, os, sys, threading, urllib.request
folder = sys.argv[1]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
handler.func.log_message = lambda *args: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d/" % server.server_address[1]
failed = False
for name in [""] + sorted(os.listdir(folder)):
    with urllib.request.urlopen(base + name, timeout=10) as answer:
        body, kind = answer.read(), answer.headers.get_content_type()
    want = open(os.path.join(folder, name or "index.html"), "rb").read()
    if body != want:
        print("%s: served %d bytes, the file has %d" % (base + name, len(body), len(want))); failed = True
    if name.endswith(".wasm") and kind != "application/wasm":
        print("%s: served as %s, not application/wasm" % (base + name, kind)); failed = True
server.shutdown()
sys.exit(1 if failed else 0)
PY
  expect "quillmere-web: $web_dir served by python3's http.server on 127.0.0.1, every file whole, the .wasm as application/wasm" \
    timeout 60 /usr/bin/python3 "$work/web-serve.py" "$root$web_dir"
fi

# --- Using the installed tree -----------------------------------------------------
export PATH="$root/usr/bin:$PATH" LD_LIBRARY_PATH="$root/usr/$libdir"
expect "quillmere runs from the installed tree" test "$(command -v quillmere)" = "$root/usr/bin/quillmere"
for elf in "$root"/usr/bin/* "$root/usr/$libdir"/lib*.so.*; do
  [ -f "$elf" ] && [ ! -L "$elf" ] || continue
  ldd_out=$(ldd "$elf")
  expect "$(basename "$elf"): every library found" test -z "$(grep 'not found' <<<"$ldd_out")"
  expect "$(basename "$elf"): Quillmere libraries from the installed tree" \
    test -z "$(grep 'libquillmere' <<<"$ldd_out" | grep -v "=> $root/")"
done
# Its advice names only installed places (the udev rule where the package put
# it), never the tree it was built from.
expect "quillmere names no path of the source or build tree" \
  sh -c "! strings '$root/usr/bin/quillmere' | grep -qF -e '$source_dir' -e '$build'"
for cmd in "${installed_commands[@]}"; do
  expect "$cmd" sh -c "$cmd >'$work/out.txt' 2>&1"
done
for cmd in "${version_commands[@]}"; do
  expect "$cmd prints $version" sh -c "$cmd 2>&1 | grep -qF '$version'"
done
if simulated_update >"$work/update.log" 2>&1; then
  ok "a simulated update from the installed tree"
else
  cat "$work/update.log"
  fail "a simulated update from the installed tree"
fi

# The Python module from the installed tree, on the system's Python: its
# version, the session library loaded from the root by the system's search, and
# a whole update of a simulated device with progress.
python_dir="$root/usr/lib/python3/dist-packages"
if [ -n "${deb_of[python3-quillmere]:-}" ]; then
  cat >"$work/python-check.py" <<'PY'
import os, sys
from importlib import metadata
import quillmere
root, version, hex_file = sys.argv[1:4]
assert quillmere.__file__.startswith(root + "/"), quillmere.__file__
assert quillmere.__version__ == version == metadata.version("quillmere"), (quillmere.__version__, version)
stages = set()
with quillmere.open("sim:deb-test?busy-after-erase=3000") as session:
    session.update(hex_file, progress=lambda stage, done, total: stages.add(stage))
    assert session.device_state == quillmere.DeviceState.RESET
assert quillmere.Stage.PROGRAM in stages and quillmere.Stage.VERIFY in stages, stages
loaded = [line.split()[-1] for line in open("/proc/self/maps") if "libquillmere-session" in line]
assert loaded and all(path.startswith(root + "/") for path in loaded), loaded
print("updated through", loaded[0])
PY
  # Debian's Python, the one the package is for.
  # Byte-compiled files written as Python does by default (the purge below must take them).
  if env -u QUILLMERE_SESSION_LIBRARY -u PYTHONDONTWRITEBYTECODE PYTHONPATH="$python_dir" /usr/bin/python3 "$work/python-check.py" "$root" "$version" \
       "$work/example.hex" >"$work/python.log" 2>&1; then
    ok "python3-quillmere: version $version, the installed session library, a simulated update"
  else
    cat "$work/python.log"
    fail "python3-quillmere: version $version, the installed session library, a simulated update"
  fi
  expect "python3-quillmere: no byte-compiled files in the package" \
    test -z "$(dpkg-deb -c "${deb_of[python3-quillmere]}" | grep -E '__pycache__|\.pyc$')"
  expect "python3-quillmere depends on libquillmere-session${version%%.*} of its version" dep python3-quillmere libquillmere-session${version%%.*}
fi

# A program built against the installed -dev package, through pkg-config and
# through the CMake package; it prints the version it was built with.
pc="$root/usr/$libdir/pkgconfig/quillmere.pc"
expect "pkg-config: version $version" test "$(pkg-config --modversion "$pc")" = "$version"
if cc -o "$work/consumer-pc" "$here/consumer/consumer.c" $(pkg-config --cflags --libs "$pc") 2>"$work/cc.log"; then
  expect "built with pkg-config: runs, prints $version" test "$("$work/consumer-pc")" = "$version"
  expect "built with pkg-config: needs libquillmere.so.0" \
    sh -c "readelf -d '$work/consumer-pc' | grep -q 'Shared library: \[libquillmere.so.0\]'"
else
  cat "$work/cc.log"
  fail "a C program builds with pkg-config against the installed tree"
fi
# The README's session-API example, built with the session library's own
# pkg-config file against the installed packages, and run on a simulated device.
session_pc_dir="$root/usr/$libdir/pkgconfig"
expect "pkg-config quillmere-session: version $version" \
  test "$(PKG_CONFIG_PATH="$session_pc_dir" pkg-config --modversion quillmere-session)" = "$version"
expect "pkg-config quillmere-session: links -lquillmere-session" \
  sh -c "PKG_CONFIG_PATH='$session_pc_dir' pkg-config --libs quillmere-session | grep -qw -- -lquillmere-session"
# The README's example as built (`how`): it needs the session library's
# SONAME, and updates a simulated device from the installed packages.
example_runs() {  # program how device
  expect "examples/update.c built with $2: needs libquillmere-session.so.${version%%.*}" \
    sh -c "readelf -d '$1' | grep -q 'Shared library: \[libquillmere-session.so.${version%%.*}\]'"
  if "$1" "$3" "$work/example.hex" >"$1.log" 2>&1 && grep -q '^firmware updated' "$1.log"; then
    ok "examples/update.c built with $2: a simulated update"
  else
    cat "$1.log"
    fail "examples/update.c built with $2: a simulated update"
  fi
}
if cc -o "$work/example-update" "$source_dir/examples/update.c" \
     $(PKG_CONFIG_PATH="$session_pc_dir" pkg-config --cflags --libs quillmere-session) 2>"$work/cc-session.log"; then
  example_runs "$work/example-update" "pkg-config quillmere-session" "sim:deb-example?busy-after-erase=3000"
else
  cat "$work/cc-session.log"
  fail "examples/update.c builds with pkg-config quillmere-session against the installed tree"
fi
if cmake -S "$here/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DQM_EXPECTED_VERSION="$version" -DQM_EXPECTED_PREFIX="$root/usr" \
     >"$work/consumer-cmake.log" 2>&1 &&
   cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" 2>&1; then
  expect "built with find_package(Quillmere $version EXACT): runs, prints $version" \
    test "$("$work/consumer-cmake/consumer")" = "$version"
else
  cat "$work/consumer-cmake.log"
  fail "a C program builds with find_package(Quillmere $version EXACT) against the installed tree"
fi

# The session example through the CMake package: Quillmere::session.
if cmake -S "$here/session_consumer" -B "$work/session-consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DQM_EXAMPLE="$source_dir/examples/update.c" \
     >"$work/session-consumer.log" 2>&1 &&
   cmake --build "$work/session-consumer" >>"$work/session-consumer.log" 2>&1; then
  example_runs "$work/session-consumer/example-update" "find_package(Quillmere) and Quillmere::session" "sim:deb-cmake-example"
else
  cat "$work/session-consumer.log"
  fail "examples/update.c builds with find_package(Quillmere) and Quillmere::session against the installed tree"
fi

# --- Purged: nothing left ---------------------------------------------------------
# After everything above used the installed tree (the Python module imported
# as this user, which writes its byte-compiled files beside it when it may),
# purging every package leaves no file or folder of theirs.
[ -n "${deb_of[python3-quillmere]:-}" ] &&
  expect "python3-quillmere: the import wrote byte-compiled files beside the module" \
    sh -c "ls '$python_dir'/quillmere/__pycache__/*.pyc >/dev/null 2>&1"
if "${dpkg_root[@]}" --purge "${packages[@]}" >"$work/purge.log" 2>&1; then
  ok "dpkg --root purges every package"
else
  cat "$work/purge.log"
  fail "dpkg --root purges every package"
fi
grep -i "warning" "$work/purge.log" && fail "dpkg --purge warned (a folder not empty?)"
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*' | sort)
expect "nothing is left after the purge${left:+ (left: $(echo $left))}" test -z "$left"

# --- lintian ---------------------------------------------------------------------------
lintian_out="$work/lintian.txt"
lintian --fail-on error --no-override --display-info --pedantic --tag-display-limit 0 "${debs[@]}" >"$lintian_out" 2>&1
lintian_rc=$?
cat "$lintian_out"
for severity in E W I P; do
  printf '     lintian %s: %s\n' "$severity" "$(grep -c "^$severity: " "$lintian_out")"
done
expect "lintian: no error (overrides ignored)" test "$lintian_rc" -eq 0 -a "$(grep -c '^E: ' "$lintian_out")" -eq 0

finish
