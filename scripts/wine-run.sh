#!/bin/sh
# Runs a Windows program under Wine; the cross build's test emulator.
. "$(dirname "$0")/wine-env.sh"
exec wine "$@"
