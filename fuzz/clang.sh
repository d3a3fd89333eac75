# Sourced by fuzz/run.sh: sets `cxx` to clang 16 or newer (libstdc++ 12's
# <expected> needs it), or stops with the packages to install.
cxx=""
for c in clang++-16 clang++-17 clang++-18 clang++; do
  if command -v "$c" >/dev/null 2>&1; then
    major="$("$c" -dumpversion | cut -d. -f1)"
    if [ "$major" -ge 16 ]; then cxx="$c"; break; fi
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: clang 16 or newer is required (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 2
fi
