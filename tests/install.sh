#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the Debian package and
# unpacks it, and checks that each holds working programs, clean man pages and
# the package's documents; where lintian is installed, the package must pass it
# with no error or warning.
# Usage: install.sh BUILD-DIR
set -euo pipefail
build=$1
# The manual pages are checked with groff, which only the tests' packages bring.
if ! command -v groff >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "install.sh: groff is missing, and CI never skips this test (apt-get install groff-base)" >&2; exit 1
  fi
  echo "SKIPPED: groff is missing; install it with: apt-get install groff-base (or tools/packages tests)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check() {  # check ROOT: the programs and pages under ROOT work
  local root=$1
  for page in cmdpack.1 cmdunpack.1 cmdswap.1 cmdlint.1 cmdfmt.1; do
    zcat "$root/share/man/man1/$page.gz" | groff -man -ww -z
  done
  zcat "$root/share/doc/cmdpack/changelog.gz" | cmp - ../NEWS
  test -s "$root/share/doc/cmdpack/copyright"
  test -f "$root/share/nvim/site/ftdetect/cmdscript.vim"
  test -f "$root/share/emacs/site-lisp/cmdscript-mode.el"
  local records
  records=$(printf 'i A 17 12 25 2001 Hello world\np\n' | "$root/bin/cmdpack" | od -An -tx1 | tr -d ' \n')
  test "$records" = 6941110000000c00000048656c6c6f20776f726c64000c19d10770
  test "$(printf 'p' | "$root/bin/cmdpack" | "$root/bin/cmdunpack")" = p
  [[ $("$root/bin/cmdunpack" --version) == "cmdunpack "[0-9]* ]]
  records=$(printf 'a B 3 7 4 2001\n' | "$root/bin/cmdpack" | "$root/bin/cmdswap" | od -An -tx1 | tr -d ' \n')
  test "$records" = 614200000003070407d1
  [[ $("$root/bin/cmdswap" --version) == "cmdswap "[0-9]* ]]
  test "$(printf 'd A x\n' | "$root/bin/cmdlint" --format=gnu || true)" = \
    '<stdin>:1:5: error: the number of "d" (at 1:1) is not a number: found "x" [number]'
  test "$(printf 'aA1  2 3 2001 # c\n' | "$root/bin/cmdfmt")" = 'a A 1 2 3 2001 # c'
  [[ $("$root/bin/cmdfmt" --version) == "cmdfmt "[0-9]* ]]
  echo "ok   $root"
}

# cmake --install lists what it installed in the build's install_manifest.txt,
# with which a user uninstalls: the user's list is put back.
manifest=$build/install_manifest.txt
if [ -e "$manifest" ]; then cp -p "$manifest" "$scratch/manifest"; fi
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
if [ -e "$scratch/manifest" ]; then mv "$scratch/manifest" "$manifest"; else rm "$manifest"; fi
check "$scratch/prefix"
# What only the package holds is not installed.
test ! -e "$scratch/prefix/share/lintian"
test ! -e "$scratch/prefix/share/doc/cmdpack/changelog.Debian.gz"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$scratch"/cmdpack_*.deb)
test "$(dpkg-deb --field "$deb" Package)" = cmdpack
dpkg-deb -x "$deb" "$scratch/deb"
check "$scratch/deb/usr"
test -s "$scratch/deb/usr/share/lintian/overrides/cmdpack"
[[ $(zcat "$scratch/deb/usr/share/doc/cmdpack/changelog.Debian.gz") == "cmdpack ("* ]]
echo "ok   $(basename "$deb")"
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb"
  echo "ok   lintian $(basename "$deb")"
else
  echo "SKIPPED lintian: it is not installed (apt-get install lintian)"
fi
