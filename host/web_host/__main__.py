import sys

from web_host.cli import main

sys.exit(main())
