#!/usr/bin/python3
"""Runs the system's Orca with no sound: what it speaks is written, one line an utterance, to the
file named first ("SPEECH OUTPUT: '...'", Orca's own debug line), line by line so a test can read
it as it comes. Orca's preferences are read from the folder named second, made by the caller.
usage: orca_speak.py SPEECH_LOG PREFS_DIR"""

import runpy
import sys

ORCA = "/usr/bin/orca"


def main():
    speech_log, prefs = sys.argv[1:3]
    from orca import debug, settings  # the system's Orca, which ORCA imports as well

    # No speech server: nothing is sounded and no speech service is started for the run.
    settings.speechServerFactory = "no-speech-server"
    settings.speechFactoryModules = []

    # Orca's --debug-file writes everything at its most detailed level through a buffered file:
    # its informational level is enough to hold what it speaks, and each line is flushed.
    debug.debugLevel = debug.LEVEL_INFO
    debug.debugFile = open(speech_log, "w", buffering=1, encoding="utf-8")
    sys.argv = [ORCA, "--user-prefs", prefs]
    runpy.run_path(ORCA, run_name="__main__")


if __name__ == "__main__":
    main()
