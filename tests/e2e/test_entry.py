"""The entry point: which job runs, and the exit codes of the dispatch."""
import pytest

from servers import FirstBytesServer


@pytest.fixture
def listener():
    """Counts the connections that reach a loopback port."""
    with FirstBytesServer() as lst:
        yield lst


def test_no_switches_exits_zero(reporter):
    reporter.run_job()


@pytest.mark.parametrize("args", [
    ["--type=jank-process"],
    ["--type"],
    ["--type="],
    ["--type=no-such-job"],
    ["--type=Dump-Process"],
    ["--type=dump-proc\u00e9ss"],
    ["/TYPE=jank-process", "-x=1"],
], ids=["jank", "no-value", "empty-value", "unknown", "case-differs", "non-ascii", "upper-name"])
def test_type_values_that_run_nothing_exit_zero(reporter, listener, args):
    sync = f"--sync=http://127.0.0.1:{listener.port}/status"
    result = reporter.run(args + [sync])
    assert result.code == 0
    assert listener.connections == 0
    # Nothing is made beside the executable.
    assert sorted(p.name for p in reporter.folder.iterdir()) == ["reporter.exe"]


def test_type_with_sync_sends_no_request(reporter, listener):
    result = reporter.run(["--type=jank-process", f"--sync=http://127.0.0.1:{listener.port}/"])
    assert result.code == 0
    assert listener.connections == 0
