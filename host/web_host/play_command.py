"""`python -m web_host.play_command`: the session command (`cli.play_session`)."""

import sys

from web_host.cli.play_session import play_main

sys.exit(play_main())
