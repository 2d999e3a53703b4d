"""The entry point: which job runs, and the exit codes of the dispatch."""
import pytest

from servers import FirstBytesServer


@pytest.fixture
def listener():
    """Counts the connections that reach a loopback port."""
    with FirstBytesServer() as lst:
        yield lst


@pytest.fixture
def pointed(reporter, listener, tmp_path):
    """reporter.exe with its report endpoint on the listener, so that any
    upload would be counted, and an empty working folder for its runs."""
    reporter.point_at(listener.port)
    work = tmp_path / "work"
    work.mkdir()
    return reporter, work


def assert_nothing_made_or_sent(reporter, work, listener):
    assert listener.connections == 0
    # Nothing beside the executable, nor in the folder it ran in.
    assert sorted(p.name for p in reporter.folder.iterdir()) == ["reporter.exe", "reporter.ini"]
    assert list(work.iterdir()) == []


def test_no_switches_exits_zero(pointed, listener):
    reporter, work = pointed
    reporter.run_job(cwd=work)
    assert_nothing_made_or_sent(reporter, work, listener)


@pytest.mark.parametrize("args", [
    ["--type=jank-process"],
    ["--type"],
    ["--type="],
    ["--type=no-such-job"],
    ["--type=Dump-Process"],
    ["--type=dump-proc\u00e9ss"],
    ["/TYPE=jank-process", "-x=1"],
], ids=["jank", "no-value", "empty-value", "unknown", "case-differs", "non-ascii", "upper-name"])
def test_type_values_that_run_nothing_exit_zero(pointed, listener, args):
    reporter, work = pointed
    sync = f"--sync=http://127.0.0.1:{listener.port}/status"
    result = reporter.run(args + [sync], cwd=work)
    assert result.code == 0
    assert_nothing_made_or_sent(reporter, work, listener)


def test_type_with_sync_sends_no_request(pointed, listener):
    reporter, work = pointed
    result = reporter.run(["--type=jank-process", f"--sync=http://127.0.0.1:{listener.port}/"],
                          cwd=work)
    assert result.code == 0
    assert_nothing_made_or_sent(reporter, work, listener)
