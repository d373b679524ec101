# What the installer imports: os and sys at import; stat, tempfile and time to
# rewrite a page file, and fcntl for its lock where the platform has one.
import os

hiddenimports = ["os", "sys", "stat", "tempfile", "time"]
if os.name == "posix":
    hiddenimports.append("fcntl")
