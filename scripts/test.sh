#!/usr/bin/env bash
# The one test command: installs what is missing, builds both trees and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --test-dir build/native --output-on-failure -j "$(nproc)"
