#!/usr/bin/env bash
# Serves the demo page and the JavaScript client (web/) on http://localhost:8000, a host the agent
# allows. Run the agent beside it (bash scripts/run.sh), then open the printed address.
#   KESTO_DEMO_PORT=8001 bash scripts/demo.sh    # another port
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
port=${KESTO_DEMO_PORT:-8000}
command -v node >/dev/null 2>&1 || bash "$here/scripts/install-deps.sh" --tests
exec node "$here/scripts/serve-web.mjs" "$here/web" "$port"
