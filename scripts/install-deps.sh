#!/usr/bin/env bash
# Installs what the build and the agent need, from Debian packages; with --tests also what the
# tests and benchmarks need (their libraries, Xvfb and AT-SPI, the browsers, the TPM simulator,
# Node.js and the browser tests' npm modules). scripts/run.sh installs the first, scripts/test.sh
# both. Idempotent: when every package is present it only checks and returns.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
with_tests=0
[[ ${1:-} == --tests ]] && with_tests=1

# The build, the agent and its demo token.
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libwebsockets-dev libssl-dev openssl nlohmann-json3-dev
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libgl-dev
  libnss3-dev libnss3-tools libp11-kit-dev libpsl-dev libfontconfig-dev
  softhsm2 opensc fonts-dejavu-core fonts-wqy-microhei
)
if ((with_tests)); then
  packages+=(
    curl clang libclang-rt-14-dev lld ccache clang-format-14 clang-tidy-14 faketime
    libtpm2-pkcs11-1 libtpm2-pkcs11-tools swtpm tpm2-tools tpm2-abrmd libtss2-tcti-tabrmd0 dbus
    dpkg-dev lintian
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    xvfb xauth xdotool x11-utils imagemagick
    at-spi2-core python3-pyatspi gir1.2-atspi-2.0 dbus-daemon
    chromium firefox-esr nodejs npm
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from outside Debian on this machine: accept any working node and npm.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) == 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core drives the system Chromium and puppeteer-core the system Firefox ESR in the
# browser tests, and TypeScript checks the JavaScript client's declarations (versions pinned in
# tests/browser/package.json; no browser is downloaded).
# An npm failure shows npm's own error (no --silent).
browser_modules=$here/tests/browser/node_modules
if ((with_tests)) && [[ -f $here/tests/browser/package.json && ( ! -d $browser_modules/playwright-core ||
      ! -d $browser_modules/puppeteer-core || ! -d $browser_modules/typescript ) ]]; then
  echo "install-deps: npm install in tests/browser"
  (cd "$here/tests/browser" &&
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error)
fi
echo "install-deps: ok"
