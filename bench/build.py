"""Builds the benchmark's helper module into the folder given: `tandem_cython`,
the plain-Python transcription compiled with Cython 3. (`_rounding_probe`, the
checker of the native round(x, 2), comes from the main build, in probe/.)"""

import shutil
import sys
from pathlib import Path

from Cython.Build import cythonize
from setuptools import Distribution, Extension

HERE = Path(__file__).resolve().parent


def main(out):
    out = Path(out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    source = out / "tandem_cython.py"
    shutil.copyfile(HERE / "tandem_reference.py", source)
    extensions = cythonize(
        [Extension("tandem_cython", [str(source)], extra_compile_args=["-O3"])],
        compiler_directives={"language_level": 3},
        build_dir=str(out / "cython"),
        quiet=True,
    )
    distribution = Distribution({"ext_modules": extensions})
    command = distribution.get_command_obj("build_ext")
    command.build_lib = str(out)
    command.build_temp = str(out / "temp")
    distribution.run_command("build_ext")


if __name__ == "__main__":
    main(sys.argv[1])
