#!/usr/bin/env bash
# Installs what the build needs (Debian packages only) when it is missing, then
# configures and builds dera. Idempotent.
#   tools/setup.sh [--sanitize=address|thread] [--fuzz] [--build-dir=DIR]
# Prints the build folder on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
fuzz=0
build_dir=""
for arg in "$@"; do
    case "$arg" in
        --sanitize=*) sanitize="${arg#--sanitize=}" ;;
        --fuzz) fuzz=1 ;;
        --build-dir=*) build_dir="${arg#--build-dir=}" ;;
        *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

packages=(build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git
          libgtest-dev libgmock-dev libbenchmark-dev libutf8proc-dev liblz4-dev libzstd-dev
          nlohmann-json3-dev curl)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    echo "setup.sh: installing ${missing[*]}" >&2
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >&2
fi

cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ "${DERA_WERROR:-0}" = "1" ] && cmake_args+=(-DDERA_WERROR=ON)
if [ "$fuzz" = 1 ]; then
    [ -n "$build_dir" ] || build_dir=build/fuzz
    cmake_args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDERA_FUZZ=ON
                 -DDERA_SANITIZE=address -DDERA_BENCH=OFF)
elif [ -n "$sanitize" ]; then
    [ -n "$build_dir" ] || build_dir="build/$sanitize"
    cmake_args+=(-DDERA_SANITIZE="$sanitize" -DDERA_BENCH=OFF)
else
    [ -n "$build_dir" ] || build_dir=build/release
fi

cmake -S . -B "$build_dir" "${cmake_args[@]}" >&2
cmake --build "$build_dir" >&2
echo "$build_dir"
