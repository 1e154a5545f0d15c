"""Very large and very deep input, each case in its own interpreter, most under
an address-space ceiling: size is bounded only by memory, depth only by memory
or `depth_limit`, and nothing recurses on the machine stack.

The heaviest cases (several GB, tens of seconds) run only with
TAVRIK_HEAVY_TESTS=1 in the environment."""
import os
import resource
import subprocess
import sys
import textwrap

import pytest

MB = 1 << 20

# Under AddressSanitizer (tools/asan.sh) the shadow memory needs terabytes of
# address space, so no ceiling can be set, and failed allocations are the
# sanitizer's to report.
SANITIZED = bool(os.environ.get("TAVRIK_SANITIZED"))
# qemu's user-mode emulation (make test-aarch64 sets TAVRIK_EMULATED) takes
# the guest's RLIMIT_AS without applying it: a ceiling set there holds nothing.
EMULATED = bool(os.environ.get("TAVRIK_EMULATED"))

heavy = pytest.mark.skipif(
    not os.environ.get("TAVRIK_HEAVY_TESTS"), reason="set TAVRIK_HEAVY_TESTS=1 for the multi-GB cases"
)


def run_limited(code, address_space_mb=None, timeout=600):
    """Runs `code` in a fresh interpreter whose address space is capped."""

    def cap():
        if address_space_mb is not None and not SANITIZED:
            limit = address_space_mb * MB
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run(
        [sys.executable, "-c", "import tavrik\n" + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=cap,
    )


def assert_ok(result):
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip().endswith("ok"), result.stdout[-3000:]


def test_million_levels_decode_and_validate():
    assert_ok(
        run_limited(
            """
            depth = 1_000_000
            text = "[" * depth + "]" * depth
            value = tavrik.loads(text)
            for _ in range(depth - 1):
                (value,) = value
            assert value == []
            assert tavrik.dumps(tavrik.loadb(text.encode())) == text
            tavrik.Fragment(text.encode())

            # depth_limit counts every level: one short of the depth stops at
            # the innermost "[", the depth itself admits the document.
            assert tavrik.dumps(tavrik.loadb(text.encode(), depth_limit=depth)) == text
            for call, data in ((tavrik.loads, text), (tavrik.Fragment, text.encode())):
                try:
                    call(data, depth_limit=depth - 1)
                except ValueError as e:
                    assert str(e) == "depth limit exceeded", e
                    assert e.__notes__ == [f"at input location {depth - 1}"], e.__notes__
                else:
                    raise AssertionError("depth limit not enforced")

            # Objects, with the hook called once per level, innermost first.
            seen = []
            obj = tavrik.loads('{"a":' * depth + "{}" + "}" * depth,
                               object_hook=lambda d: seen.append(len(d)) or d)
            assert seen == [0] + [1] * depth
            del obj
            tavrik.Fragment(('{"a":' * depth + "null" + "}" * depth).encode())

            # A failure at the bottom releases every open level.
            for data in ('[{"a":' * depth + "x", "[" * depth + "1,]"):
                try:
                    tavrik.loads(data)
                except ValueError as e:
                    assert e.__notes__ == [f"at input location {len(data) - 1}"]
                else:
                    raise AssertionError("accepted")
            try:
                tavrik.Fragment(b"[" * depth)
            except ValueError as e:
                assert str(e) == "unexpected EOF", e
                assert e.__notes__ == [f"at input location {depth}"], e.__notes__
            else:
                raise AssertionError("accepted")
            print("ok")
            """,
            address_space_mb=2048,
        )
    )


def test_depth_limit_stops_hostile_depth_early():
    """100 MB of '[' under a small ceiling: with a limit, the decoder gives up at
    the limit instead of building a hundred million lists."""
    assert_ok(
        run_limited(
            """
            data = b"[" * (100 << 20)
            for call in (tavrik.loadb, tavrik.Fragment):
                try:
                    call(data, depth_limit=1000)
                except ValueError as e:
                    assert str(e) == "depth limit exceeded", e
                    assert e.__notes__ == ["at input location 1000"], e.__notes__
                else:
                    raise AssertionError("accepted")
            # Validation keeps one byte per level: even without a limit it
            # reaches the end of the input under the same ceiling.
            try:
                tavrik.Fragment(data)
            except ValueError as e:
                assert str(e) == "unexpected EOF"
                assert e.__notes__ == [f"at input location {len(data)}"]
            print("ok")
            """,
            address_space_mb=600,
        )
    )


def test_hundreds_of_megabytes_in_one_string():
    """A 256 MB string through every entry point under a ceiling of about four
    times its size: the string, the output buffer after its last doubling
    (one byte past the string makes it double) and the result object."""
    assert_ok(
        run_limited(
            """
            size = 256 << 20
            data = b'"' + b"a" * size + b'"'
            tavrik.Fragment(data)                 # validated in place
            s = tavrik.loadb(data)                # input + result
            assert len(s) == size
            del data
            out = tavrik.dumpb(s)                 # result + output buffer
            assert len(out) == size + 2
            del out
            assert len(tavrik.dumps([s])) == size + 4
            print("ok")
            """,
            address_space_mb=256 * 4 + 200,
        )
    )


@pytest.mark.skipif(SANITIZED or EMULATED, reason="needs an address-space ceiling")
def test_output_beyond_memory_ends_the_process_with_a_message():
    """Running out of memory for the module's own storage is not a MemoryError:
    the process ends with the allocation size on standard error."""
    result = run_limited(
        """
        s = "a" * (64 << 20)
        tavrik.dumps([s] * 16)
        print("not reached")
        """,
        address_space_mb=400,
    )
    assert result.returncode != 0 and "not reached" not in result.stdout
    assert "memory allocation of" in result.stderr and "bytes failed" in result.stderr, result.stderr[-2000:]


@pytest.mark.skipif(SANITIZED or EMULATED, reason="needs an address-space ceiling")
def test_dumps_room_beyond_memory_falls_back_to_what_is_needed():
    """The str of dumps is sized from an estimate of the whole text, here far
    too large (the first element is nearly all of it); room that cannot be had
    is not needed."""
    assert_ok(
        run_limited(
            """
            s = "\u4e2d" * (40 << 20)
            out = tavrik.dumps([s, *({"k": i} for i in range(30))])
            assert out == "[" + tavrik.dumps(s) + "".join(',{"k":%d}' % i for i in range(30)) + "]"
            print("ok")
            """,
            address_space_mb=600,
        )
    )


@heavy
def test_ten_million_levels():
    assert_ok(
        run_limited(
            """
            depth = 10_000_000
            text = "[" * depth + "]" * depth
            value = tavrik.loads(text)
            assert tavrik.dumps(value) == text
            del value
            tavrik.Fragment(text.encode())
            print("ok")
            """,
            timeout=1800,
        )
    )


@heavy
def test_hundreds_of_megabytes_of_small_values():
    assert_ok(
        run_limited(
            """
            doc = b"[" + b",".join([b'{"k":[1,2.5,"x\\\\n",null,true]}'] * 9_000_000) + b"]"
            assert len(doc) > 256 << 20
            tavrik.Fragment(doc)
            value = tavrik.loadb(doc)
            assert len(value) == 9_000_000 and value[-1] == {"k": [1, 2.5, "x\\n", None, True]}
            assert tavrik.dumpb(value) == doc.replace(b"\\\\n", b"\\\\u000a")
            print("ok")
            """,
            timeout=1800,
        )
    )
