#!/usr/bin/env bash
# The first thing to run on a fresh machine: installs the dependencies
# (tools/bootstrap.sh), builds the plug-in and the example host without the
# tests, and runs the host's demo, which drives the plug-in through its
# scripted fake transport, so no Emby server is needed.
#
# The build goes to build/demo (LVEMBY_DEMO_BUILD_DIR overrides it).
# Arguments are handed to the host, e.g. --json.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${LVEMBY_DEMO_BUILD_DIR:-build/demo}

bash tools/bootstrap.sh >/dev/null
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLVEMBY_BUILD_TESTS=OFF -DLVEMBY_BUILD_TOOLS=ON >/dev/null
cmake --build "$dir" --target lvemby-host
echo
exec "$dir/examples/host/lvemby-host" demo "$@"
