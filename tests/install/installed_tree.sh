#!/usr/bin/env bash
# Checks of the tree `cmake --install` made at PREFIX, one per CHECK:
#   run-paths   every installed ELF file runs from its own tree only
#   session     a copy of the tree moved elsewhere serves a real session
#   find-package / pkg-config   a small program builds and runs against the
#               moved copy through the CMake package / the pkg-config file
# Usage: installed_tree.sh CHECK PREFIX BUILD_DIR CORECLIENT CONSUMER_SOURCE [CXXFLAGS]
# CXXFLAGS: the sanitizer flags the installed libraries were built with,
# which a program linking them needs too (its runtime must load first).
source "$(dirname "$0")/common.sh"
check=$1 prefix=$2 build=$3 coreclient=$4 consumer=$5 cxxflags=${6:-}

[ -x "$prefix/bin/transcoder" ] || fail "nothing installed at $prefix"
# A copy elsewhere: nothing may lead back to the install prefix or the build
# tree.
moved="$work/moved"
cp -a "$prefix" "$moved"
unset LD_LIBRARY_PATH

case "$check" in
  run-paths)
    for f in bin/transcoder lib/libframepool.so lib/libhostdec.so lib/libhostenc.so \
             lib/libx264enc_layer.so include/transcoder/BufferProvider.h \
             lib/cmake/transcoder/transcoderConfig.cmake lib/pkgconfig/framepool.pc \
             share/java/hostdec_java.jar; do
      [ -e "$moved/$f" ] || fail "$f is not installed"
    done
    check_run_paths "$moved" "$build"
    resolved=$(ldd "$moved/bin/transcoder")
    grep -q "libframepool.so => $moved/bin/../lib/libframepool.so" <<<"$resolved" \
      || fail "transcoder does not load its libraries from its own tree: $resolved"
    if grep -q "not found" <<<"$resolved"; then fail "unresolved: $resolved"; fi
    ;;
  session)
    run_session "$moved/bin/transcoder" "$coreclient"
    ;;
  find-package)
    cmake -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$moved" \
      -DCMAKE_BUILD_RPATH="$moved/lib" -DCMAKE_CXX_FLAGS="$cxxflags" >"$work/configure.log" 2>&1 \
      || fail "configure against the package: $(cat "$work/configure.log")"
    cmake --build "$work/consumer" >"$work/build.log" 2>&1 \
      || fail "build against the package: $(cat "$work/build.log")"
    [ "$("$work/consumer/framepool_consumer" | tail -1)" = "framepool ok 4608" ] || fail "consumer output"
    echo "find_package consumer: ok"
    ;;
  pkg-config)
    export PKG_CONFIG_PATH="$moved/lib/pkgconfig"
    flags=$(pkg-config --cflags --libs framepool) || fail "pkg-config does not know framepool"
    # shellcheck disable=SC2086  # the flags are words
    c++ -std=c++17 $cxxflags "$consumer/main.cpp" -o "$work/consumer_pc" $flags \
      -Wl,-rpath,"$(pkg-config --variable=libdir framepool)" || fail "build with pkg-config flags"
    [ "$("$work/consumer_pc" | tail -1)" = "framepool ok 4608" ] || fail "consumer output"
    echo "pkg-config consumer: ok"
    ;;
  *) fail "unknown check $check" ;;
esac
