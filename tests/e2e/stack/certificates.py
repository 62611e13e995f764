"""Certificates the HTTPS part of the stack makes at run time with the openssl command:
the interception CA Squid signs its minted certificates with, and a test CA with the
loopback origin's server certificate. Nothing here is ever trusted outside the stack."""
import base64
import grp
import hashlib
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

from processes import StackError

# The extensions a CA needs for OpenSSL, Squid and Chromium to accept what it signs.
CA_EXTENSIONS = ["-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"]


@dataclass
class KeyPair:
    certificate: Path
    key: Path


def _openssl(*args):
    result = subprocess.run(["openssl", *args], capture_output=True, timeout=60)
    if result.returncode != 0:
        raise StackError(f"openssl {args[0]} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout


def make_ca(folder, common_name):
    """A self-signed CA, written as <folder>/ca.crt and <folder>/ca.key (the way the
    docs/operations.md makes the interception CA)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    pair = KeyPair(folder / "ca.crt", folder / "ca.key")
    _openssl("req", "-x509", "-new", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
             "-subj", f"/CN={common_name}", *CA_EXTENSIONS,
             "-keyout", str(pair.key), "-out", str(pair.certificate))
    return pair


def make_server_certificate(ca, folder, address):
    """A server certificate for an IP address, signed by the CA: <folder>/server.crt
    and <folder>/server.key."""
    folder = Path(folder)
    pair = KeyPair(folder / "server.crt", folder / "server.key")
    request = folder / "server.csr"
    _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={address}",
             "-keyout", str(pair.key), "-out", str(request))
    extensions = folder / "server.ext"
    extensions.write_text(f"subjectAltName = IP:{address}\n"
                          "extendedKeyUsage = serverAuth\n"
                          "basicConstraints = critical,CA:FALSE\n")
    _openssl("x509", "-req", "-in", str(request), "-CA", str(ca.certificate),
             "-CAkey", str(ca.key), "-CAcreateserial", "-sha256", "-days", "2",
             "-extfile", str(extensions), "-out", str(pair.certificate))
    return pair


def share_key_with_proxy(pair):
    """Squid's user reads the key, nobody else (root:proxy 0640, as in docs/operations.md)."""
    os.chown(pair.key, 0, grp.getgrnam("proxy").gr_gid)
    os.chmod(pair.key, 0o640)


def spki_pin(certificate):
    """Base64 of the SHA-256 of the certificate's public key (SubjectPublicKeyInfo), the
    form Chromium's --ignore-certificate-errors-spki-list takes."""
    public_key = _openssl("x509", "-in", str(certificate), "-noout", "-pubkey")
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public_key,
                         capture_output=True, check=True, timeout=60).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")
