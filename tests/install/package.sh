#!/usr/bin/env bash
# The Debian packages, one STEP at a time:
#   build      dpkg-buildpackage -b on a copy of the source tree SOURCE_DIR, in
#              OUT_DIR (the packages land there, beside the copy)
#   contents   dpkg-deb -I / -c: names, version, dependencies, what goes where:
#              nothing under /usr/local, no layer library in the system
#              library directory, documentation, man pages, unit, conffile
#   lintian    lintian on the built packages: no error and no warning (each
#              accepted warning has its reason in debian/*.lintian-overrides)
#   extracted  dpkg -x into a temporary root: the programs run from there (a
#              real session) and name no build path
#   installed  as root only (else skipped, status 77): dpkg -i; the system
#              and user units verified by systemd-analyze; a session through the installed
#              router and client; the router started as the unit starts it;
#              then dpkg -r and dpkg --purge leave nothing behind
# Usage: package.sh STEP OUT_DIR SOURCE_DIR VERSION
source "$(dirname "$0")/common.sh"
step=$1 out=$2 source_dir=$3 version=$4

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb="$out/transcoder_${version}_${arch}.deb"
dev_deb="$out/transcoder-dev_${version}_${arch}.deb"
crashlog_dir=/usr/local/QuorvantHub/logs/transcoder

require_packages() {
  [ -f "$deb" ] && [ -f "$dev_deb" ] || fail "no packages in $out (package.build failed?)"
}

# Non-directory entries of a package, without the leading ".".
package_files() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's/^\.//'
}

case "$step" in
  build)
    rm -rf "$out"
    mkdir -p "$out/src"
    # The source without build trees or version control: dpkg-buildpackage
    # builds in place and writes the packages into the parent directory.
    tar -C "$source_dir" --exclude-vcs --exclude='./build*' --exclude=./out --exclude='./obj-*' \
      -cf - . | tar -C "$out/src" -xf -
    jobs=$(nproc)
    # ccache's compiler links, where it is installed, reuse the objects of
    # earlier package builds.
    [ -d /usr/lib/ccache ] && export PATH="/usr/lib/ccache:$PATH"
    (cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$jobs noddebs" \
      dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 \
      || fail "dpkg-buildpackage: $(tail -40 "$out/build.log")"
    require_packages
    rm -rf "$out/src"
    echo "built $(cd "$out" && ls ./*.deb)"
    ;;

  contents)
    require_packages
    info=$(dpkg-deb -I "$deb")
    grep -q "^ Package: transcoder$" <<<"$info" || fail "package name: $info"
    grep -q "^ Version: $version$" <<<"$info" || fail "package version: $info"
    depends=$(sed -n 's/^ Depends: //p' <<<"$info")
    # Derived from the programs' and libraries' own needs by dpkg-shlibdeps.
    for needed in libc6 libzmq5 libczmq4 libprotobuf libavcodec libswscale libopenh264 libx264; do
      grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
    done
    grep -q "^ Depends: transcoder (= $version)" <<<"$(dpkg-deb -I "$dev_deb")" \
      || fail "transcoder-dev does not depend on its transcoder: $(dpkg-deb -I "$dev_deb")"
    [ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/default/transcoder" ] \
      || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"

    files=$(package_files "$deb")
    dev_files=$(package_files "$dev_deb")
    lib=/usr/lib/$multiarch
    for f in /usr/bin/transcoder /usr/bin/transcoder-client "$lib/libframepool.so.1" \
             "$lib/transcoder/libhostdec.so" "$lib/transcoder/libhostenc.so" \
             "$lib/transcoder/libx264enc_layer.so" "$lib/transcoder/liblockhub.so" \
             /usr/share/java/hostdec_java.jar /usr/share/doc/transcoder/copyright \
             /usr/share/doc/transcoder/changelog.gz /usr/share/doc/transcoder/operations.md.gz \
             /usr/share/man/man1/transcoder.1.gz \
             /usr/share/man/man1/transcoder-client.1.gz /etc/default/transcoder \
             /lib/systemd/system/transcoder.service /usr/lib/systemd/user/transcoder.service \
             /usr/lib/sysusers.d/transcoder.conf; do
      grep -qx "$f" <<<"$files" || fail "$f is not in transcoder: $files"
    done
    for f in /usr/include/transcoder/BufferProvider.h "$lib/libframepool.so" \
             "$lib/cmake/transcoder/transcoderConfig.cmake" "$lib/pkgconfig/framepool.pc" \
             /usr/share/doc/transcoder-dev/copyright; do
      grep -qx "$f" <<<"$dev_files" || fail "$f is not in transcoder-dev: $dev_files"
    done
    # Development files only in -dev, and nothing at all under /usr/local.
    if grep -E '^/usr/include/|/cmake/|/pkgconfig/|\.so$' <<<"$files" | grep -v "^$lib/transcoder/"; then
      fail "development files in the runtime package"
    fi
    all=$(dpkg-deb -c "$deb"; dpkg-deb -c "$dev_deb")
    if grep -q ' \./usr/local' <<<"$all"; then fail "something under /usr/local: $all"; fi
    # Only the public libraries in the system library directory.
    if grep "^$lib/lib" <<<"$files$dev_files" | grep -Ev "^$lib/lib(framepool|gpuresize)\.so"; then
      fail "a private library in the system library directory"
    fi
    if grep -v " root/root " <<<"$all" | grep -q .; then fail "files not owned by root: $all"; fi
    echo "package contents: ok"
    ;;

  lintian)
    require_packages
    report=$(lintian --fail-on none "$out"/transcoder_"${version}"_"${arch}".changes 2>&1) \
      || fail "lintian did not run: $report"
    echo "$report"
    if grep -E '^(E|W):' <<<"$report"; then fail "lintian reports errors or warnings"; fi
    echo "lintian: no errors, no warnings"
    ;;

  extracted)
    require_packages
    root="$work/root"
    dpkg -x "$deb" "$root"
    dpkg -x "$dev_deb" "$root"
    unset LD_LIBRARY_PATH
    check_run_paths "$root" "$out/src"
    [ "$("$root/usr/bin/transcoder" --version | cut -d' ' -f1-2)" = "transcoder $version" ] \
      || fail "version: $("$root/usr/bin/transcoder" --version)"
    run_session "$root/usr/bin/transcoder" "$root/usr/bin/transcoder-client"
    ;;

  installed)
    require_packages
    if [ "$(id -u)" -ne 0 ]; then
      echo "installing packages needs root; skipped"
      exit 77
    fi
    source "$(dirname "$0")/installed_package.sh"
    ;;

  *) fail "unknown step $step" ;;
esac
