"""What the benchmarks measure in the process itself: peak resident memory.

tracemalloc does not see the C++ buffers, so the kernel is asked instead:
freed heap pages are handed back first (glibc malloc_trim, so they cannot be
reused unseen), then the resident size is read, the peak is reset through
/proc/self/clear_refs, the call runs, and the new peak (VmHWM) is read.
"""

import contextlib
import ctypes
import gc


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


class PeakExtra:
    """Most resident memory the body added, in bytes (set on exit)."""

    bytes = 0


@contextlib.contextmanager
def peak_extra():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    measured = PeakExtra()
    yield measured
    measured.bytes = (status_kib("VmHWM") - before) * 1024
