"""Certificates made for the tests with openssl, and a TLS server on
127.0.0.1 that presents one of them and records what arrives inside the
connection. Only a prefix of the tests' own ever trusts their authority."""
from __future__ import annotations

import socket
import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path

from servers import RecordingServer

LEAF = """[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:{name}
"""
AUTHORITY = """[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""


@dataclass(frozen=True)
class Certificate:
    cert: Path   # PEM
    key: Path    # PEM, no passphrase


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class CertificateAuthorities:
    """In `folder`: the authority a test prefix trusts (`trusted_der`, for its
    root store) and four server certificates: "trusted" (localhost, by that
    authority), "wrong-name" (another host, by that authority),
    "self-signed" (localhost, by itself) and "untrusted" (localhost, by an
    authority nobody trusts)."""

    def __init__(self, folder: Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        trusted = self._authority("trusted-ca", "Zarn Reporter Test Root")
        untrusted = self._authority("untrusted-ca", "Zarn Reporter Unknown Root")
        self.trusted_der = folder / "trusted-ca.der"
        _openssl("x509", "-in", str(trusted.cert), "-outform", "der", "-out", str(self.trusted_der))
        self.certificates = {
            "trusted": self._leaf("trusted", "localhost", trusted),
            "wrong-name": self._leaf("wrong-name", "other.invalid", trusted),
            "untrusted": self._leaf("untrusted", "localhost", untrusted),
            "self-signed": self._self_signed("self-signed", "localhost"),
        }

    def _config(self, name: str, text: str) -> Path:
        path = self.folder / f"{name}.cnf"
        path.write_text(text)
        return path

    def _authority(self, name: str, subject: str) -> Certificate:
        made = Certificate(self.folder / f"{name}.pem", self.folder / f"{name}.key")
        _openssl("req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", f"/CN={subject}", "-keyout", str(made.key), "-out", str(made.cert),
                 "-config", str(self._config(name, "[req]\ndistinguished_name=dn\n[dn]\n" + AUTHORITY)),
                 "-extensions", "authority")
        return made

    def _leaf(self, name: str, host: str, authority: Certificate) -> Certificate:
        made = Certificate(self.folder / f"{name}.pem", self.folder / f"{name}.key")
        request = self.folder / f"{name}.csr"
        _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}",
                 "-keyout", str(made.key), "-out", str(request))
        _openssl("x509", "-req", "-in", str(request), "-CA", str(authority.cert),
                 "-CAkey", str(authority.key), "-CAcreateserial", "-days", "2",
                 "-out", str(made.cert), "-extfile", str(self._config(name, LEAF.format(name=host))),
                 "-extensions", "leaf")
        return made

    def _self_signed(self, name: str, host: str) -> Certificate:
        made = Certificate(self.folder / f"{name}.pem", self.folder / f"{name}.key")
        _openssl("req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", f"/CN={host}", "-addext", f"subjectAltName=DNS:{host}",
                 "-keyout", str(made.key), "-out", str(made.cert))
        return made


class TlsServer(RecordingServer):
    """A RecordingServer behind TLS with `certificate`. `requests` holds what
    arrived inside each connection (an empty record for a connection the
    client left without a byte); `handshakes` counts the connections whose
    handshake the client began."""

    def __init__(self, certificate: Certificate, respond=None):
        super().__init__(respond)
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(str(certificate.cert), str(certificate.key))
        self.handshakes = 0

    def https_url(self, host: str = "localhost") -> str:
        return f"https://{host}:{self.port}"

    def handle(self, conn: socket.socket) -> None:
        conn.settimeout(30)
        try:
            first = conn.recv(1, socket.MSG_PEEK)
            if first == b"\x16":  # a TLS handshake record
                with self._lock:
                    self.handshakes += 1
            tls = self._context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            conn.close()
            return
        super().handle(tls)
