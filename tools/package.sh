#!/usr/bin/env bash
# Builds the Debian package: a Release build for /usr in build-package/ (warnings as errors, no
# tests), then CPack's DEB generator over the install rules, with the dependencies computed from
# the programs' shared libraries by dpkg-shlibdeps and the version of the CMake project. The
# last line names the package file. Installs missing packages first. JOBS sets the parallelism
# (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
jobs=${JOBS:-$(nproc)}

cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON \
  -DVIEWER_TESTS=OFF -DVIEWER_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-package -j "$jobs"
rm -f build-package/*.deb
(cd build-package && cpack -G DEB >/dev/null)
package=$(ls build-package/*.deb)
echo "package.sh: built $package"
