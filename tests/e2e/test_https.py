"""HTTPS as the program meets it: a TLS server on 127.0.0.1 for "localhost"
with a certificate of an authority that the tests made and that only a
Wine prefix of their own trusts (in its root store, never the machine's).
A trusted certificate carries the report intact; one the program cannot
trust for the host gets no request byte, and the report stays."""
from __future__ import annotations

import pytest

import winrun
from apps import ENDPOINT_PATH, Placed
from tls import CertificateAuthorities, TlsServer
from uploads import read_upload

UNTRUSTED = ["untrusted", "self-signed", "wrong-name"]


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """(the prefix's environment, the authorities) with the tests' trusted
    authority in that prefix's root store for the session."""
    env = winrun.private_prefix("tls")
    authorities = CertificateAuthorities(tmp_path_factory.mktemp("authorities"))
    der = winrun.win_path(authorities.trusted_der)
    added = winrun.run(winrun.BIN / "trust_root.exe", ["add", der], env=env)
    assert added.code == 0 and added.stdout.strip() == b"added", added.stdout
    yield env, authorities
    winrun.run(winrun.BIN / "trust_root.exe", ["remove", der], env=env)


def crash_report(tmp_path, env, endpoint: str) -> Placed:
    app = Placed(tmp_path / "app", endpoint=endpoint)
    dump = tmp_path / "browser.dmp"
    dump.write_bytes(b"MDMP over TLS " * 100)
    log = tmp_path / "browser.log"
    log.write_bytes(b"log line\r\n" * 30)
    app.run_job("--type=dump-process", "--process-type=secure", f"--dump-file={winrun.win_path(dump)}",
                f"--log-file={winrun.win_path(log)}", env=env)
    return app


def test_upload_with_a_trusted_certificate_arrives_intact(tls, tmp_path):
    env, authorities = tls
    with TlsServer(authorities.certificates["trusted"]) as server:
        app = crash_report(tmp_path, env, server.https_url() + ENDPOINT_PATH)
        requests = [r for r in server.requests if r.raw]
    [request] = requests
    upload = read_upload(request)
    dumps = app.folder / "Dumps"
    [archive] = dumps.glob("*.zip")
    assert [p for p in dumps.iterdir() if p.is_dir()] == []  # sent, so the folder went
    assert upload.archive == archive.read_bytes()
    assert upload.filename == winrun.win_path(archive)
    assert upload.fields == {"action": b"upfile"}
    assert request.header("Authorization").startswith("Basic ")
    assert [name for name, _ in upload.entries()] == ["Process.dmp", "browser_info.log",
                                                      "debug.log"]


@pytest.mark.parametrize("certificate", UNTRUSTED)
def test_certificate_not_trusted_for_the_host_gets_no_request(tls, tmp_path, certificate):
    env, authorities = tls
    with TlsServer(authorities.certificates[certificate]) as server:
        app = crash_report(tmp_path, env, server.https_url() + ENDPOINT_PATH)
        handshakes = server.handshakes
        received = [r.raw for r in server.requests if r.raw]
    # The program did speak TLS to the server, and then sent nothing.
    assert handshakes >= 1
    assert received == []
    dumps = app.folder / "Dumps"
    [folder] = [p for p in dumps.iterdir() if p.is_dir()]
    assert (folder / "Process.dmp").is_file()
    assert [p.stem for p in dumps.glob("*.zip")] == [folder.name]


@pytest.mark.parametrize("certificate, code", [("trusted", 200), ("self-signed", -1)])
def test_one_shot_get_over_https(tls, tmp_path, certificate, code):
    env, authorities = tls
    with TlsServer(authorities.certificates[certificate]) as server:
        result = winrun.run(Placed(tmp_path / "app").exe, [f"--sync={server.https_url()}/status"],
                            cwd=tmp_path, env=env)
        received = [r for r in server.requests if r.raw]
    assert result.code == code and result.stdout == b"" and result.stderr == b""
    assert [r.target for r in received] == (["/status"] if code == 200 else [])
