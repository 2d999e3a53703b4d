"""The statistics pings: the close ping after the browser has ended, then
the numbered pings in order up to the first gap."""
import threading

import pytest

import servers
import winrun


class PingServer(servers.RecordingServer):
    """Records, at the moment each request arrives, whether the stand-in
    browser had ended by then (its marker file exists) and whether its
    process was still running."""

    def __init__(self, marker=None, standin=None):
        self.seen = []
        self._marker, self._standin = marker, standin
        self._seen_lock = threading.Lock()
        super().__init__(self._answer)

    def _answer(self, req):
        with self._seen_lock:
            self.seen.append((req.target,
                              self._marker.exists() if self._marker else None,
                              self._standin.proc.poll() is None if self._standin else None))
        return servers.http_response(200, b"pong")

    def targets(self):
        return [t for t, _, _ in self.seen]


@pytest.fixture
def server():
    with PingServer() as s:
        yield s


class Standin:
    """A stand-in browser that lives `ms` (or forever) and leaves a marker
    file as its last act."""

    def __init__(self, tmp_path, ms):
        self.marker = tmp_path / f"ended-{ms}"
        self.background = winrun.Background(
            winrun.BIN / "standin.exe", ["live", str(ms), winrun.win_path(self.marker)])
        self.proc = self.background.proc
        self.pid = int(self.background.readline())

    def stop(self):
        self.background.stop()


@pytest.fixture
def standin_factory(tmp_path):
    made = []

    def make(ms):
        made.append(Standin(tmp_path, ms))
        return made[-1]
    yield make
    for s in made:
        s.stop()


def run_pings(reporter, *args, timeout=40):
    reporter.run_job(*args, timeout=timeout)


def test_close_ping_then_numbered_pings_in_order(reporter, server):
    u = server.url
    run_pings(reporter, f"--normal-stats2={u}/n2", f"--close-browser-stats={u}/close",
              f"--normal-stats1={u}/n1", f"--normal-stats3={u}/n3?a=1&b=%20")
    assert server.targets() == ["/close", "/n1", "/n2", "/n3?a=1&b=%20"]
    for request in server.requests:
        assert request.method == "GET"
        assert request.header("User-Agent") == "http"


def test_numbering_stops_at_the_first_gap(reporter, server):
    u = server.url
    run_pings(reporter, f"--normal-stats1={u}/n1", f"--normal-stats3={u}/n3",
              "--normal-stats2=", f"--normal-stats01={u}/leading-zero")
    assert server.targets() == ["/n1"]


def test_a_failing_ping_does_not_stop_the_list(reporter, server):
    with servers.RecordingServer() as closed:
        dead = closed.url
    u = server.url
    run_pings(reporter, f"--close-browser-stats={dead}/close", f"--normal-stats1={dead}/n1",
              f"--normal-stats2={u}/n2", "--normal-stats3=not a url", f"--normal-stats4={u}/n4")
    assert server.targets() == ["/n2", "/n4"]


def test_process_id_without_close_ping_waits_for_nothing(reporter, server, standin_factory):
    browser = standin_factory("forever")
    run_pings(reporter, f"--browser_process_id={browser.pid}", f"--normal-stats1={server.url}/n1")
    assert server.seen == [("/n1", None, None)]
    assert browser.proc.poll() is None


def test_close_ping_goes_out_after_the_browser_ended(reporter, standin_factory, tmp_path):
    # The one test that waits for a real process: it ends after two seconds.
    browser = standin_factory(2000)
    with PingServer(marker=browser.marker) as server:
        run_pings(reporter, f"--close-browser-stats={server.url}/close",
                  f"--browser_process_id={browser.pid}abc", f"--normal-stats1={server.url}/n1")
    assert server.seen == [("/close", True, None), ("/n1", True, None)]


@pytest.mark.parametrize("pid_text", ["x{pid}", "", "-{pid}", "99999999999"],
                         ids=["no-leading-digits", "empty", "negative", "overflow"])
def test_unusable_process_id_means_no_wait(reporter, standin_factory, pid_text):
    browser = standin_factory("forever")
    with PingServer(standin=browser) as server:
        # A wait would hold the job for a minute, past the run's time limit.
        run_pings(reporter, f"--close-browser-stats={server.url}/close",
                  f"--browser_process_id={pid_text.format(pid=browser.pid)}", timeout=30)
    assert server.seen == [("/close", None, True)]


def test_wait_ends_at_its_limit(standin_factory):
    browser = standin_factory("forever")
    with PingServer(standin=browser) as server:
        result = winrun.run(winrun.BIN / "pings.exe",
                            ["--wait-limit=1500", f"--close-browser-stats={server.url}/close",
                             f"--browser_process_id={browser.pid}",
                             f"--normal-stats1={server.url}/n1"], timeout=30)
        assert result.code == 0
    # The browser still ran when the pings went out: the limit ended the wait.
    assert server.seen == [("/close", None, True), ("/n1", None, True)]
    assert browser.proc.poll() is None

