#!/usr/bin/env bash
# The main job: build the driver image and show what it is.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

ensure_packages "${PACKAGES_BUILD[@]}"
configure_and_build --target LegacyRegion2Bridge
ctest --test-dir "$BUILD_DIR" -R '^image_check\.LegacyRegion2Bridge$' --verbose | sed -n 's/^[0-9]*: //p'
