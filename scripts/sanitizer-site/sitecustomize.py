"""Run by every interpreter of the sanitized suite, which scripts/sanitize.sh starts with this
directory on PYTHONPATH.

The `cryptography` package (the stand-in downloader's AES-128 and its tests) keeps objects from its
import until the process ends, which LeakSanitizer counts as leaks. Their allocations pass through
cffi's backend, which has no frame pointers, so their stacks end in the interpreter and no
suppression could name them without hiding the module's own leaks too. The package is imported
here, once, with leak checking paused.
"""
import ctypes

_runtime = ctypes.CDLL(None)
if hasattr(_runtime, "__lsan_disable"):
    _runtime.__lsan_disable()
    try:
        import cryptography.hazmat.bindings._rust  # noqa: F401
    except ImportError:
        pass  # an interpreter without the package does not import it later either
    finally:
        _runtime.__lsan_enable()
