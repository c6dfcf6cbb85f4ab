#!/usr/bin/env bash
# Checks of the tree `cmake --install` made at PREFIX, one per CHECK:
#   run-paths   every installed ELF file runs from its own tree only
#   session     a copy of the tree moved elsewhere serves a real session,
#               driven by the installed client
#   find-package / pkg-config   a small program builds and runs against the
#               moved copy through the CMake package / the pkg-config file
# Usage: installed_tree.sh CHECK PREFIX LIBDIR BUILD_DIR CONSUMER_SOURCE [CXXFLAGS]
# LIBDIR: the library directory under PREFIX (GNUInstallDirs' libdir).
# CXXFLAGS: the sanitizer flags the installed libraries were built with,
# which a program linking them needs too (its runtime must load first).
source "$(dirname "$0")/common.sh"
check=$1 prefix=$2 libdir=$3 build=$4 consumer=$5 cxxflags=${6:-}

[ -x "$prefix/bin/transcoder" ] || fail "nothing installed at $prefix"
# A copy elsewhere: nothing may lead back to the install prefix or the build
# tree.
moved="$work/moved"
cp -a "$prefix" "$moved"
unset LD_LIBRARY_PATH

case "$check" in
  run-paths)
    for f in bin/transcoder bin/transcoder-client "$libdir/libframepool.so" \
             "$libdir/transcoder/libhostdec.so" "$libdir/transcoder/libhostenc.so" \
             "$libdir/transcoder/libx264enc_layer.so" "$libdir/transcoder/liblockhub.so" \
             include/transcoder/BufferProvider.h "$libdir/cmake/transcoder/transcoderConfig.cmake" \
             "$libdir/pkgconfig/framepool.pc" share/java/hostdec_java.jar \
             share/man/man1/transcoder.1 share/man/man1/transcoder-client.1; do
      [ -e "$moved/$f" ] || fail "$f is not installed"
    done
    # The layer libraries' generic names stay out of the library directory.
    for f in "$moved/$libdir"/lib*.so*; do
      case "$(basename "$f")" in
        libframepool.so* | libgpuresize.so*) ;;
        *) fail "$f is in the library directory" ;;
      esac
    done
    check_run_paths "$moved" "$build"
    resolved=$(ldd "$moved/bin/transcoder")
    grep -q "libframepool.so.1 => $moved/bin/../$libdir/libframepool.so.1" <<<"$resolved" \
      || fail "transcoder does not load libframepool from its own tree: $resolved"
    grep -q "liblockhub.so => $moved/bin/../$libdir/transcoder/liblockhub.so" <<<"$resolved" \
      || fail "transcoder does not load the private libraries from its own tree: $resolved"
    ;;
  session)
    run_session "$moved/bin/transcoder" "$moved/bin/transcoder-client"
    ;;
  find-package)
    cmake -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$moved" \
      -DCMAKE_BUILD_RPATH="$moved/$libdir" -DCMAKE_CXX_FLAGS="$cxxflags" >"$work/configure.log" 2>&1 \
      || fail "configure against the package: $(cat "$work/configure.log")"
    cmake --build "$work/consumer" >"$work/build.log" 2>&1 \
      || fail "build against the package: $(cat "$work/build.log")"
    [ "$("$work/consumer/framepool_consumer" | tail -1)" = "framepool ok 4608" ] || fail "consumer output"
    echo "find_package consumer: ok"
    ;;
  pkg-config)
    export PKG_CONFIG_PATH="$moved/$libdir/pkgconfig"
    flags=$(pkg-config --cflags --libs framepool) || fail "pkg-config does not know framepool"
    # shellcheck disable=SC2086  # the flags are words
    c++ -std=c++17 $cxxflags "$consumer/main.cpp" -o "$work/consumer_pc" $flags \
      -Wl,-rpath,"$(pkg-config --variable=libdir framepool)" || fail "build with pkg-config flags"
    [ "$("$work/consumer_pc" | tail -1)" = "framepool ok 4608" ] || fail "consumer output"
    echo "pkg-config consumer: ok"
    ;;
  *) fail "unknown check $check" ;;
esac
