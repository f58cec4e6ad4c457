#!/usr/bin/env bash
# Builds the Debian package: a Release build for /usr in build-package/ (warnings as errors, no
# tests) with the compiler and linker flags dpkg-buildflags gives a Debian package, every
# hardening feature on (stack protector, _FORTIFY_SOURCE, format checks, full RELRO with
# immediate binding, position-independent programs), then CPack's DEB generator over the install
# rules: stripped programs, the dependencies computed from their shared libraries by
# dpkg-shlibdeps, the version of the CMake project. The last line names the package file.
# Installs missing packages first. JOBS sets the parallelism (default: every processor);
# VERSION builds the same package under another version (the upgrade test's next one).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
jobs=${JOBS:-$(nproc)}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flag() {
  dpkg-buildflags --get "$1"
}
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON \
  -DVIEWER_TESTS=OFF -DVIEWER_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$(flag CPPFLAGS) $(flag CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(flag LDFLAGS)" \
  -DVIEWER_PACKAGE_VERSION="${VERSION:-}" >/dev/null
cmake --build build-package -j "$jobs"
rm -f build-package/*.deb
(cd build-package && cpack -G DEB >/dev/null)
package=$(ls build-package/*.deb)
echo "package.sh: built $package"
