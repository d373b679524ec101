"""`python -m web_host.play_command`: the session command (`cli.play_main`)."""

import sys

from web_host.cli.run_host import play_main

sys.exit(play_main())
