# Type information for the tavrik extension module. A compiled module cannot
# carry inline annotations, so they ship as this stub-only package (PEP 561),
# installed next to the module by the same wheel.
from collections.abc import Callable
from typing import Any, final

__all__ = ["loads", "loadb", "dumps", "dumpb", "Fragment"]

def dumps(
    value: Any,
    *,
    object_hook: Callable[[Any], Any] | None = None,
    check_circular: bool = True,
) -> str:
    """Serialize a value into a JSON `str`."""

def dumpb(
    value: Any,
    *,
    object_hook: Callable[[Any], Any] | None = None,
    check_circular: bool = True,
) -> bytes:
    """Serialize a value into a UTF-8 encoded JSON `bytes`."""

def loads(
    json: str | bytes,
    *,
    object_hook: Callable[[dict[str, Any]], Any] | None = None,
    depth_limit: int | None = None,
) -> Any:
    """Deserialize a JSON-encoded value."""

def loadb(
    json: str | bytes,
    *,
    object_hook: Callable[[dict[str, Any]], Any] | None = None,
    depth_limit: int | None = None,
) -> Any:
    """Deserialize a JSON-encoded value."""

@final
class Fragment:
    """Already-encoded JSON that dumps and dumpb copy into their output unchanged."""

    def __new__(cls, bytes: bytes, *, validate: bool = True, depth_limit: int | None = None) -> Fragment: ...
