# What the odds module imports when it runs: nothing yet.
hiddenimports: list[str] = []
