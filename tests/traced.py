"""The memory that tracemalloc traces for the code under test. A
pytest-xdist worker has a thread that takes messages from the controller
(work stolen from it, for one) whenever they come; what it allocates is not
the module's, so traces made under its frames are left out. Start tracing
with start_tracing(), which keeps enough frames for the filter to see them."""
import tracemalloc

NOT_OURS = [tracemalloc.Filter(False, f"*/{package}/*", all_frames=True) for package in ("execnet", "xdist")]


def start_tracing():
    tracemalloc.start(8)


def traced_memory():
    return sum(trace.size for trace in tracemalloc.take_snapshot().filter_traces(NOT_OURS).traces)


def _warm_up():
    # The first filtering compiles the patterns and fills caches that then
    # stay allocated; done here, before any measurement starts, they cannot
    # show as growth between two measurements.
    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start()
    try:
        traced_memory()
    finally:
        if not tracing:
            tracemalloc.stop()


_warm_up()
