"""Certificates for TLS tests, made by the openssl command in a test's own folder: CAs, and
certificates they sign with the subject-alternative names a test needs."""

import subprocess


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=120)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2", "-subj", f"/CN={name}", cwd=d)


def make_cert(d, ca, name, san, cn=None, passphrase=None, key_of=None):
    """name.crt and name.key signed by ca; the key encrypted with passphrase when given, or the
    key of the certificate key_of when given."""
    (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
    if key_of is not None:
        (d / f"{name}.key").write_bytes((d / f"{key_of}.key").read_bytes())
        openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={cn or name}", cwd=d)
    else:
        key_args = ["-passout", f"pass:{passphrase}"] if passphrase else ["-nodes"]
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", *key_args,
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={cn or name}", cwd=d)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext", cwd=d)


def loopback_pki(d):
    """A CA and a server certificate it signed for 127.0.0.1, in d; returns d."""
    make_ca(d, "ca")
    make_cert(d, "ca", "server", "IP:127.0.0.1")
    return d
