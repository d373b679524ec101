import sys

from web_host.cli.run_host import main

sys.exit(main())
