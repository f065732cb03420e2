#!/usr/bin/env bash
# Builds the agent and runs it on its embedded default: the demo SoftHSM token in the user's data
# folder, certificates made for this installation, the endpoint on the first free port of
# 35441..35445. Installs what is missing first. Extra arguments go to the agent.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# Only what the agent needs (no test libraries, browsers or npm modules), built apart from the
# test tree.
bash scripts/install-deps.sh
cmake -S . -B build-agent -G Ninja -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF >/dev/null
cmake --build build-agent --target KestoXHRService

data=${XDG_DATA_HOME:-$HOME/.local/share}/KestoXHRService
export SOFTHSM2_CONF=$(bash scripts/make-demo-token.sh "$data")
echo "Demo token: SoftHSM, label KestoDemo, user PIN ${KESTO_DEMO_PIN:-123456} (model \"eToken\" in LoadLib)."
exec ./build-agent/app/KestoXHRService --resources "$data/resources" "$@"
