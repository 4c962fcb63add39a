#!/usr/bin/env bash
# Sets up and builds Duetline, then starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build"
exec "$root/build/duetline"
