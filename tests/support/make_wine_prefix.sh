#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes a new wine prefix at $1 for one test run, with wine's own programs for the console only,
# and waits until its server has ended. The first start takes a few seconds. Wine's menu
# builder is left out: it would write desktop menus and file types into the user's home.
set -e
WINEPREFIX=$1
WINEDEBUG=-all
WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# A server of an earlier, broken-off run would serve a prefix that is about to be removed.
wineserver --kill 2>/dev/null || true
rm -rf "$WINEPREFIX"
wineboot --init
wineserver --wait
