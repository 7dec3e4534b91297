#!/usr/bin/env bash
# win64-deps-build.sh OUT_DIR [WORK_DIR]
#
# Builds the libraries Orvane links on Windows from Debian 12's own source
# packages, with Debian's patches applied, for x86_64-w64-mingw32 (posix
# threads): Qt 6.4.2 qtbase (Core Gui Widgets Network Test, the windows and
# offscreen platform plugins, the Windows styles), OpenSSL 3.0, libcurl 7.88
# (OpenSSL and Schannel backends; the program picks OpenSSL), nlohmann-json's
# headers and the mingw runtime DLLs. Writes OUT_DIR/orvane-win64-deps.tar.xz
# (one folder, orvane-win64-deps/, unpacked anywhere: the CMake packages are
# relocatable) and OUT_DIR/README.txt.
#
# JOBS (default: the number of cores) sets the parallel jobs; everything runs
# under nice. The host's Qt tools (moc, rcc, uic) must be the same 6.4.2.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
OUT=$(realpath -m "${1:?usage: win64-deps-build.sh OUT_DIR [WORK_DIR]}")
WORK=$(realpath -m "${2:-$OUT/work}")
JOBS=${JOBS:-$(nproc)}
NAME=orvane-win64-deps
PREFIX=/opt/$NAME # recorded in qmake and pkg-config files only; nothing is written there
TRIPLE=x86_64-w64-mingw32
SRC=$WORK/src BUILD=$WORK/build LOGS=$WORK/logs DESTDIR=$WORK/destdir
NICE="nice -n 10"
mkdir -p "$SRC" "$BUILD" "$LOGS" "$OUT"

step() { echo "=== $* ($(date -u +%H:%M:%S))"; }
declare -A SECS
logged() { # logged NAME CMD...: runs CMD with its output in LOGS/NAME.log
  local name=$1 t0; shift; t0=$(date +%s)
  if ! "$@" >"$LOGS/$name.log" 2>&1; then
    echo "FAILED: $name (log: $LOGS/$name.log)"; tail -30 "$LOGS/$name.log"; exit 1
  fi
  SECS[$name]=$(($(date +%s) - t0)); echo "  $name: ${SECS[$name]} s"
}

step "host packages"
bash "$root/scripts/install-deps.sh" --windows
for tool in $TRIPLE-gcc-posix $TRIPLE-g++-posix $TRIPLE-windres $TRIPLE-strip cmake ninja perl patch \
  /usr/lib/qt6/libexec/moc /usr/lib/qt6/libexec/rcc /usr/lib/qt6/libexec/uic; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
HOST_QT=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
case "$HOST_QT" in 6.4.2*) ;; *) echo "the host's Qt tools are $HOST_QT; the target is 6.4.2 and they must match"; exit 1 ;; esac

step "Debian's source packages (through private apt lists; the system's stay untouched)"
APT=$WORK/apt
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial"
printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' >"$APT/src.sources"
A=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APT" -o Dir::State::Lists="$APT/lists"
  -o Dir::Cache="$APT/cache" -o APT::Sandbox::User=root)
logged apt-update apt-get "${A[@]}" update
rm -f "$SRC"/*.dsc "$SRC"/*.tar.* 2>/dev/null || true
logged apt-source env -C "$SRC" apt-get "${A[@]}" source --download-only qt6-base curl openssl

# unpack ORIG DEBIAN_TAR DIR [PATCH_TO_SKIP...]: the upstream tarball with
# Debian's series applied
unpack() {
  local orig=$1 debian=$2 dir=$3 p e skip; shift 3
  rm -rf "${SRC:?}/$dir" "$SRC/$dir.debian"; mkdir -p "$SRC/$dir.debian"
  tar -C "$SRC" -xf "$orig"
  tar -C "$SRC/$dir.debian" -xf "$debian"
  for p in $(grep -v '^#' "$SRC/$dir.debian/debian/patches/series" | awk 'NF{print $1}'); do
    skip=0; for e in "$@"; do [ "$p" = "$e" ] && skip=1; done
    if [ $skip = 1 ]; then echo "  $dir: $p left out"; continue; fi
    patch -d "$SRC/$dir" -p1 -s -N <"$SRC/$dir.debian/debian/patches/$p" || { echo "patch $p failed"; exit 1; }
  done
}
only() { ls "$@" 2>/dev/null | head -1; }
QT_ORIG=$(only "$SRC"/qt6-base_*.orig.tar.xz) QT_DEB=$(only "$SRC"/qt6-base_*.debian.tar.xz)
CURL_ORIG=$(only "$SRC"/curl_*.orig.tar.gz) CURL_DEB=$(only "$SRC"/curl_*.debian.tar.xz)
SSL_ORIG=$(only "$SRC"/openssl_*.orig.tar.gz) SSL_DEB=$(only "$SRC"/openssl_*.debian.tar.xz)
QT_DIR=qtbase-everywhere-src-6.4.2
CURL_DIR=curl-$(basename "$CURL_ORIG" | sed 's/curl_\(.*\)\.orig.*/\1/')
SSL_DIR=openssl-$(basename "$SSL_ORIG" | sed 's/openssl_\(.*\)\.orig.*/\1/')
unpack "$QT_ORIG" "$QT_DEB" $QT_DIR
# These two only make Debian's GnuTLS and NSS flavours of libcurl.
unpack "$CURL_ORIG" "$CURL_DEB" "$CURL_DIR" 90_gnutls.patch 99_nss.patch
unpack "$SSL_ORIG" "$SSL_DEB" "$SSL_DIR"

# Build paths stay out of the DLLs.
TOOLCHAIN=$WORK/toolchain.cmake
cat >"$TOOLCHAIN" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $TRIPLE-gcc-posix)
set(CMAKE_CXX_COMPILER $TRIPLE-g++-posix)
set(CMAKE_RC_COMPILER $TRIPLE-windres)
set(CMAKE_AR $TRIPLE-ar CACHE FILEPATH "")
set(CMAKE_RANLIB $TRIPLE-ranlib CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=$SRC=/usr/src -ffile-prefix-map=$BUILD=/usr/src/build")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=$SRC=/usr/src -ffile-prefix-map=$BUILD=/usr/src/build")
set(CMAKE_FIND_ROOT_PATH /usr/$TRIPLE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

step "qtbase 6.4.2"
# -no-feature-tabletevent: the dfsg tarball drops src/3rdparty/wintab, which
#   the windows plugin's tablet support includes.
# direct2d stays on: Qt 6.4 compiles its DirectWrite font database only with
#   it, and the windows plugin needs that class (it fails to link without).
# -no-feature-androiddeployqt: Debian's cross patch would build it.
# -no-openssl -schannel: Orvane's own TLS goes through libcurl, not Qt.
QT_OPTS=(-prefix "$PREFIX" -release -shared -xplatform win32-g++ -qt-host-path /usr
  -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-glib -no-openssl -schannel
  -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-harfbuzz -qt-freetype
  -no-feature-sql -no-feature-printsupport -no-feature-concurrent -no-feature-xml
  -no-feature-tabletevent -no-feature-zstd -no-feature-brotli -no-feature-vulkan
  -no-feature-androiddeployqt -no-feature-testlib_selfcover)
rm -rf "$BUILD/qt" "$DESTDIR"; mkdir -p "$BUILD/qt"
logged qt-configure env -C "$BUILD/qt" $NICE "$SRC/$QT_DIR/configure" "${QT_OPTS[@]}" -- -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
logged qt-build $NICE ninja -C "$BUILD/qt" -j"$JOBS"
logged qt-install env DESTDIR="$DESTDIR" cmake --install "$BUILD/qt"

step "OpenSSL"
# libcrypto for the update signature (Ed25519), libssl for libcurl and the
# tests' TLS server.
logged openssl-configure env -C "$SRC/$SSL_DIR" ./Configure mingw64 shared no-tests \
  --prefix="$PREFIX" --libdir=lib "-ffile-prefix-map=$SRC=/usr/src" \
  CC="$TRIPLE-gcc-posix" CXX="$TRIPLE-g++-posix" RC="$TRIPLE-windres" AR="$TRIPLE-ar" RANLIB="$TRIPLE-ranlib"
# One goal: build_libs and build_programs given together race under -j.
logged openssl-build env -C "$SRC/$SSL_DIR" $NICE make -j"$JOBS" build_sw
logged openssl-install env -C "$SRC/$SSL_DIR" make DESTDIR="$DESTDIR" install_sw

step "curl"
# Both TLS backends (MultiSSL). Orvane chooses OpenSSL with curl_global_sslset
# and trusts the Windows certificate store through CURLSSLOPT_NATIVE_CA: Schannel
# in curl 7.88 checks host names but not IP addresses, and Wine's Schannel
# accepts unknown CAs, so the tests could not hold it to the checks.
# No CA file is built in: the store or CURLOPT_CAINFO say whom to trust.
OSSL=$DESTDIR$PREFIX
CURL_OPTS=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=ON
  -DBUILD_CURL_EXE=ON -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=ON -DCURL_WINDOWS_SSPI=ON
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DENABLE_UNICODE=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_MANUAL=OFF
  # FindOpenSSL's MinGW branch looks for LIB_EAY and SSL_EAY: the import libraries.
  -DOPENSSL_INCLUDE_DIR="$OSSL/include" -DLIB_EAY="$OSSL/lib/libcrypto.dll.a" -DSSL_EAY="$OSSL/lib/libssl.dll.a")
rm -rf "$BUILD/curl"
logged curl-configure $NICE cmake -G Ninja -S "$SRC/$CURL_DIR" -B "$BUILD/curl" \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" "${CURL_OPTS[@]}"
for d in USE_OPENSSL USE_SCHANNEL CURL_WITH_MULTI_SSL; do
  grep -q "^#define $d 1" "$BUILD/curl/lib/curl_config.h" || { echo "curl: $d is not set"; exit 1; }
done
logged curl-build $NICE ninja -C "$BUILD/curl" -j"$JOBS"
logged curl-install env DESTDIR="$DESTDIR" cmake --install "$BUILD/curl"

step "the bundle"
STAGE=$WORK/stage
rm -rf "$STAGE"; mkdir -p "$STAGE"
P=$STAGE/$NAME
mv "$DESTDIR$PREFIX" "$P"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$($TRIPLE-g++-posix -print-file-name=$dll)" "$P/bin/"
done
mkdir -p "$P/share/cmake"
cp -a /usr/include/nlohmann "$P/include/"
cp -a /usr/share/cmake/nlohmann_json "$P/share/cmake/"
for d in qt6-base curl openssl nlohmann-json3 mingw-w64-runtime; do mkdir -p "$P/share/doc/$d"; done
cp -a "$SRC/$QT_DIR/LICENSES" "$P/share/doc/qt6-base/"
cp "$SRC/$QT_DIR.debian/debian/copyright" "$P/share/doc/qt6-base/copyright.debian"
cp "$SRC/$CURL_DIR/COPYING" "$SRC/$CURL_DIR.debian/debian/copyright" "$P/share/doc/curl/"
cp "$SRC/$SSL_DIR/LICENSE.txt" "$SRC/$SSL_DIR.debian/debian/copyright" "$P/share/doc/openssl/"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$P/share/doc/nlohmann-json3/"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$P/share/doc/mingw-w64-runtime/copyright.gcc" 2>/dev/null || true
cp /usr/share/doc/mingw-w64-common/copyright "$P/share/doc/mingw-w64-runtime/copyright.mingw-w64" 2>/dev/null || true
rm -f "$P/lib/libcrypto.a" "$P/lib/libssl.a"
rm -rf "$P/doc"
find "$P" \( -name '*.dll' -o -name '*.exe' \) -exec $TRIPLE-strip --strip-unneeded {} +
# libcurl.pc and curl-config name OpenSSL's import libraries by their staging path.
sed -i "s#$OSSL/lib/lib\(ssl\|crypto\)\.dll\.a#-l\1#g" "$P/lib/pkgconfig/libcurl.pc" "$P/bin/curl-config"
{ grep -rlI --null "$WORK" "$P" || true; } | xargs -0 -r sed -i "s|$WORK|/usr/src/$NAME-build|g"

version_of() { basename "$1" .debian.tar.xz | sed 's/^[^_]*_//'; }
{
  echo "$NAME: built by Orvane's scripts/win64-deps-build.sh on $(date -u +%Y-%m-%d) from Debian 12's"
  echo "source packages with their patches, for $TRIPLE (posix threads)."
  echo
  echo "  qtbase         $(version_of "$QT_DEB")   (host tools: qt6-base-dev-tools $HOST_QT)"
  echo "  curl           $(version_of "$CURL_DEB")   (OpenSSL and Schannel)"
  echo "  openssl        $(version_of "$SSL_DEB")"
  echo "  nlohmann-json  $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
  echo "  mingw-w64      g++ $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
  echo
  echo "qtbase: ${QT_OPTS[*]}"
  echo "curl: ${CURL_OPTS[*]//$WORK/<work>}"
  echo
  echo "Wall times (nice, $JOBS jobs):"
  for k in apt-update apt-source qt-configure qt-build qt-install openssl-configure openssl-build \
    openssl-install curl-configure curl-build curl-install; do
    printf '  %-18s %5s s\n' "$k" "${SECS[$k]:-?}"
  done
} >"$P/README.txt"
tar -C "$STAGE" --owner=0 --group=0 --numeric-owner --sort=name -cJf "$OUT/$NAME.tar.xz.new" "$NAME"
mv "$OUT/$NAME.tar.xz.new" "$OUT/$NAME.tar.xz"
cp "$P/README.txt" "$OUT/README.txt"
echo "$OUT/$NAME.tar.xz"
