"""What the callgrind benchmark drivers share: a build measured side by side with another (the
reference build a flag or QMX_BENCH_AGAINST names), the source tree its CMake cache names, and the
total of a callgrind output file."""
import os


class Build:
    def __init__(self, label, binary, source):
        self.label, self.binary, self.source = label, binary, source
        self.lib = os.path.join(binary, "lib")
        self.inst = {}


def source_of(binary):
    """The source tree a build's CMake cache names, or None."""
    try:
        with open(os.path.join(binary, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
                    return line.split("=", 1)[1].strip()
    except OSError:
        return None
    return None


def total_instructions(path):
    """The total of a callgrind output file ("summary:" or "totals:"), or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        return None
    return None


def builds_to_measure(source, reference):
    """This build (QMX_BINARY_DIR, else SOURCE/build) and, when `reference` or QMX_BENCH_AGAINST
    names one, the reference build after it; None (said on standard output) when that names no
    build."""
    binary = os.environ.get("QMX_BINARY_DIR") or os.path.join(source, "build")
    builds = [Build("this build", binary, source)]
    reference = reference or os.environ.get("QMX_BENCH_AGAINST")
    if reference:
        reference = os.path.abspath(reference)
        ref_source = source_of(reference)
        if not ref_source or not os.path.exists(os.path.join(reference, "lib")):
            print(f"{reference}: no build there (its CMakeCache.txt names no source tree)")
            return None
        builds.append(Build("reference", reference, ref_source))
        print(f"side by side against the build at {reference}")
    return builds
