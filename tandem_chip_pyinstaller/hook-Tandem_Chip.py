# What importing Tandem_Chip imports: the host's modules and standard ones.
hiddenimports = [
    "Spin_Pilot",
    "Trend_Plot",
    "time",
    "random",
    "datetime",
    "os",
    "json",
    "Odds_Bench",
]
