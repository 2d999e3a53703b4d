"""Who may do what. Two Basic credentials, each the Base64 text of
user:password: the upload credentials, which every reporter.exe carries
(so anyone who has the program can take them out), may only upload reports;
the operator credentials, kept apart, read the pages and the archives and
file symbols. Statistics GETs need neither."""
from __future__ import annotations

import hmac
import os
from dataclasses import dataclass
from pathlib import Path

UPLOAD_VARIABLE = "REPORT_RECEIVER_CREDENTIALS"
OPERATOR_VARIABLE = "REPORT_RECEIVER_OPERATOR_CREDENTIALS"
UPLOADER, OPERATOR = "upload", "operator"
# Longer than any credentials a person sets; a longer header is not compared.
MAX_TOKEN_CHARS = 4096


@dataclass(frozen=True)
class Credentials:
    upload: str
    operator: str

    def role(self, authorization: str | None) -> str | None:
        """OPERATOR, UPLOADER, or None for a header that is missing or
        carries neither. The scheme is matched in any case, as HTTP has it;
        the credentials are compared in constant time, each of them."""
        scheme, _, token = (authorization or "").strip().partition(" ")
        token = token.strip()
        if scheme.lower() != "basic" or not token or len(token) > MAX_TOKEN_CHARS:
            return None
        given = token.encode("utf-8", "replace")
        is_operator = hmac.compare_digest(given, self.operator.encode("utf-8"))
        is_uploader = hmac.compare_digest(given, self.upload.encode("utf-8"))
        return OPERATOR if is_operator else UPLOADER if is_uploader else None


def read_one(file_name: str | None, variable: str) -> str | None:
    """From the file when one is named, else from the variable; None when
    neither holds any text. OSError when the file cannot be read."""
    if file_name:
        value = Path(file_name).read_text(encoding="utf-8").strip()
    else:
        value = os.environ.get(variable, "").strip()
    return value or None


def read(upload_file: str | None, operator_file: str | None) -> Credentials | str:
    """Both credentials, or why the receiver cannot start."""
    try:
        upload = read_one(upload_file, UPLOAD_VARIABLE)
        operator = read_one(operator_file, OPERATOR_VARIABLE)
    except (OSError, UnicodeDecodeError) as e:
        return f"the credentials cannot be read: {e}"
    if not upload:
        return f"set {UPLOAD_VARIABLE} or give --credentials-file (the upload credentials)"
    if not operator:
        return (f"set {OPERATOR_VARIABLE} or give --operator-credentials-file (the operator "
                "credentials, which read the pages and file symbols)")
    if hmac.compare_digest(upload.encode("utf-8"), operator.encode("utf-8")):
        return ("the operator credentials must differ from the upload credentials, which every "
                "reporter.exe carries")
    return Credentials(upload=upload, operator=operator)
