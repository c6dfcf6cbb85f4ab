#!/usr/bin/env bash
# The Debian package, one STEP at a time:
#   build     cpack -G DEB into OUT_DIR (the programs must be built already)
#   contents  dpkg-deb -I / -c: name, version, dependencies, files, the
#             crash-log directory with its owner and mode
#   extracted dpkg -x into a temporary root: the programs run from there
#             (--version, a real session) and name no build path
# Usage: package.sh STEP OUT_DIR BUILD_DIR VERSION [CORECLIENT]
source "$(dirname "$0")/common.sh"
step=$1 out=$2 build=$3 version=$4 coreclient=${5:-}

deb="$out/transcoder_${version}_$(dpkg --print-architecture).deb"
case "$step" in
  build)
    rm -rf "$out"
    mkdir -p "$out"
    (cd "$out" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out") \
      >"$out/cpack.log" 2>&1 || fail "cpack: $(cat "$out/cpack.log")"
    [ -f "$deb" ] || fail "no $deb: $(cat "$out/cpack.log")"
    echo "built $deb"
    ;;
  contents)
    [ -f "$deb" ] || fail "no package at $deb"
    info=$(dpkg-deb -I "$deb")
    grep -q "^ Package: transcoder$" <<<"$info" || fail "package name: $info"
    grep -q "^ Version: $version$" <<<"$info" || fail "package version: $info"
    depends=$(sed -n 's/^ Depends: //p' <<<"$info")
    # Derived from the programs' and libraries' own needs by dpkg-shlibdeps.
    for needed in libc6 libzmq5 libczmq4 libprotobuf libavcodec libswscale libopenh264 libx264; do
      grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
    done
    files=$(dpkg-deb -c "$deb")
    for f in ./usr/bin/transcoder ./usr/lib/libframepool.so ./usr/lib/libhostdec.so \
             ./usr/lib/libhostenc.so ./usr/lib/libx264enc_layer.so ./usr/lib/liblockhub.so \
             ./usr/include/transcoder/BufferProvider.h \
             ./usr/lib/cmake/transcoder/transcoderConfig.cmake \
             ./usr/lib/pkgconfig/framepool.pc ./usr/share/java/hostdec_java.jar; do
      grep -q " $f$" <<<"$files" || fail "$f is not in the package"
    done
    grep -q "^drwxr-xr-x root/root .* ./usr/local/QuorvantHub/logs/transcoder/$" <<<"$files" \
      || fail "the crash-log directory is missing or has the wrong owner or mode: $files"
    if grep -v " root/root " <<<"$files" | grep -q .; then fail "files not owned by root: $files"; fi
    echo "package contents: ok"
    ;;
  extracted)
    [ -f "$deb" ] || fail "no package at $deb"
    root="$work/root"
    dpkg -x "$deb" "$root"
    check_run_paths "$root" "$build"
    unset LD_LIBRARY_PATH
    [ "$("$root/usr/bin/transcoder" --version | cut -d' ' -f1-2)" = "transcoder $version" ] \
      || fail "version: $("$root/usr/bin/transcoder" --version)"
    run_session "$root/usr/bin/transcoder" "$coreclient"
    ;;
  *) fail "unknown step $step" ;;
esac
