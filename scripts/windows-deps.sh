#!/usr/bin/env bash
# Builds static libcurl (Schannel), libarchive and libsodium for Windows x64 from Debian's own source
# packages (with Debian's patches applied) into a cache under the user's home, keyed by the
# source versions, the compiler and the flags below, and prints the prefix. A cache hit takes a
# second; a cold build takes several minutes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${TAVRIN_JOBS:-2}"

curl_flags=(
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF
  -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON
  # Otherwise this machine's CA file is compiled in as the default, a path that exists under
  # Wine and nowhere on Windows.
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
)
archive_flags=(
  -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF
  -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LibGCC=OFF
  -DENABLE_CNG=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_XATTR=OFF
  -DENABLE_ACL=OFF -DENABLE_ICONV=OFF -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_WERROR=OFF
  -DENABLE_ZLIB=ON -DPOSIX_REGEX_LIB=NONE -DBUILD_SHARED_LIBS=OFF
)
# CMake 3.25 aborts on run checks of a cross-build whose results are not preset.
tryrun=(
  -DHAVE_POLL_FINE_EXITCODE=1 -DHAVE_POLL_FINE_EXITCODE__TRYRUN_OUTPUT=
  -DHAVE_WORKING_FS_IOC_GETFLAGS_EXITCODE=1 -DHAVE_WORKING_FS_IOC_GETFLAGS_EXITCODE__TRYRUN_OUTPUT=
  -DHAVE_WORKING_EXT2_IOC_GETFLAGS_EXITCODE=1 -DHAVE_WORKING_EXT2_IOC_GETFLAGS_EXITCODE__TRYRUN_OUTPUT=
)

# libsodium's own configure (autotools): the static library alone.
sodium_flags=(--host=x86_64-w64-mingw32 --disable-shared --enable-static)

# The static zlib: with the DLL import library found, libarchive's configure would declare
# zlib's functions as DLL imports, which the static library then cannot satisfy.
zlib=(-DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
      -DZLIB_USE_STATIC_LIBS=ON)

curl_version="$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev 2>/dev/null || true)"
archive_version="$(dpkg-query -W -f='${Version}' libarchive-dev 2>/dev/null || true)"
sodium_version="$(dpkg-query -W -f='${Version}' libsodium-dev 2>/dev/null || true)"
common_key="$(x86_64-w64-mingw32-gcc-posix -dumpversion) $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) $(sha256sum "$here/cmake/mingw-w64-x86_64.cmake" | cut -c1-64) ${zlib[*]}"
hash() { printf '%s\n' "$@" | sha256sum | cut -c1-16; }
archive_key="$(hash "$archive_version" "$common_key" "${archive_flags[*]}")"
curl_key="$(hash "$curl_version" "$common_key" "${curl_flags[*]}")"
sodium_key="$(hash "$sodium_version" "$common_key" "${sodium_flags[*]}")"
cache="${TAVRIN_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin-windows-deps}"
# Each library has a cache entry of its own (a change to one rebuilds only that one); the
# prefix handed to CMake joins them.
archive_prefix="$cache/libarchive-$archive_key"
curl_prefix="$cache/curl-$curl_key"
sodium_prefix="$cache/libsodium-$sodium_key"
prefix="$cache/prefix-$archive_key-$curl_key-$sodium_key"
if [ -f "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi

mkdir -p "$cache"
work="$(mktemp -d "$cache/work.XXXXXX")"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
src_list=/etc/apt/sources.list.d/tavrin-deb-src.sources
cleanup() { "${sudo_cmd[@]}" rm -f "$src_list"; rm -rf "$work"; }
trap cleanup EXIT

sources=()
[ -f "$archive_prefix/.complete" ] || sources+=("libarchive=$archive_version")
[ -f "$curl_prefix/.complete" ] || sources+=("curl=$curl_version")
[ -f "$sodium_prefix/.complete" ] || sources+=("libsodium=$sodium_version")
if ((${#sources[@]})); then
  # apt-get source needs a deb-src entry: a temporary one that mirrors the deb entries, removed
  # again on the way out so the machine's sources stay as they were.
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq >&2
  (cd "$work" && apt-get source -qq --download-only "${sources[@]}" >&2)
  "${sudo_cmd[@]}" rm -f "$src_list"
  "${sudo_cmd[@]}" apt-get update -qq >&2 || true
  # dpkg-source applies Debian's patches (security fixes among them).
  (cd "$work" && for d in *.dsc; do dpkg-source -x "$d" >&2; done)
fi

toolchain="$here/cmake/mingw-w64-x86_64.cmake"
common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release "${zlib[@]}" "${tryrun[@]}")

if [ ! -f "$archive_prefix/.complete" ]; then
  echo "windows-deps: libarchive $archive_version" >&2
  out="$work/archive-prefix"
  cmake -S "$work"/libarchive-*/ -B "$work/build-archive" "${common[@]}" "${archive_flags[@]}" >"$work/archive.log" 2>&1 ||
    { tail -40 "$work/archive.log" >&2; exit 1; }
  cmake --build "$work/build-archive" -j "$jobs" --target archive_static >>"$work/archive.log" 2>&1 ||
    { tail -40 "$work/archive.log" >&2; exit 1; }
  mkdir -p "$out/lib" "$out/include"
  # The static library is named libarchive_static.a on Windows (beside the DLL's import library).
  cp "$(find "$work/build-archive/libarchive" -maxdepth 1 -name 'libarchive*.a' | head -n1)" "$out/lib/libarchive.a"
  cp "$work"/libarchive-*/libarchive/archive.h "$work"/libarchive-*/libarchive/archive_entry.h "$out/include/"
  rm -rf "$archive_prefix"
  mv "$out" "$archive_prefix"
  touch "$archive_prefix/.complete"
fi

if [ ! -f "$curl_prefix/.complete" ]; then
  echo "windows-deps: curl $curl_version" >&2
  out="$work/curl-prefix"
  cmake -S "$work"/curl-*/ -B "$work/build-curl" "${common[@]}" -DCMAKE_INSTALL_PREFIX="$out" "${curl_flags[@]}" \
    >"$work/curl.log" 2>&1 || { tail -40 "$work/curl.log" >&2; exit 1; }
  cmake --build "$work/build-curl" -j "$jobs" --target install >>"$work/curl.log" 2>&1 ||
    { tail -40 "$work/curl.log" >&2; exit 1; }
  rm -rf "$curl_prefix"
  mv "$out" "$curl_prefix"
  touch "$curl_prefix/.complete"
fi

if [ ! -f "$sodium_prefix/.complete" ]; then
  echo "windows-deps: libsodium $sodium_version" >&2
  out="$work/sodium-prefix"
  mkdir -p "$work/build-sodium"
  src="$(cd "$work"/libsodium-*/ && pwd)"
  # The source package has no configure script: generated the way Debian's own build does.
  (cd "$src" && autoreconf -fi) >"$work/sodium.log" 2>&1 || { tail -40 "$work/sodium.log" >&2; exit 1; }
  (cd "$work/build-sodium" &&
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-gcc-ar-posix RANLIB=x86_64-w64-mingw32-gcc-ranlib-posix \
      "$src/configure" --prefix="$out" "${sodium_flags[@]}") >>"$work/sodium.log" 2>&1 ||
    { tail -40 "$work/sodium.log" >&2; exit 1; }
  make -C "$work/build-sodium" -j "$jobs" install >>"$work/sodium.log" 2>&1 ||
    { tail -40 "$work/sodium.log" >&2; exit 1; }
  mkdir -p "$out/keep/lib"
  # The headers and the static library; pkg-config and libtool files name this work folder.
  mv "$out/include" "$out/keep/include"
  cp "$out/lib/libsodium.a" "$out/keep/lib/"
  rm -rf "$sodium_prefix"
  mv "$out/keep" "$sodium_prefix"
  touch "$sodium_prefix/.complete"
fi

rm -rf "$prefix"
mkdir -p "$work/joined"
cp -r "$archive_prefix/." "$curl_prefix/." "$sodium_prefix/." "$work/joined/"
mv "$work/joined" "$prefix"
touch "$prefix/.complete"
echo "$prefix"
