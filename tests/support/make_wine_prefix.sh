#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes a new wine prefix at $1 for one test run, with wine's own programs for the console only,
# and starts the one wine server that serves the whole run, already up. The first start takes a
# few seconds. Wine's menu builder is left out: it would write desktop menus and file types
# into the user's home.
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
# A server that starts or ends while the tests run races the runs that meet it: one that reaches
# a server in its start or its end may be ended by wine before the program runs. So the run's
# server starts here, detached, and lasts until the test windows.wine_stop ends it (or, should
# that never run, a quarter of an hour after its last run); one program brings up wine's own
# services, which the first run would otherwise start beside the tests.
wineserver --persistent=900 </dev/null >/dev/null 2>&1
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
