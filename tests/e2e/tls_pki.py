"""Test certificates made with the openssl command line: a CA, server
certificates it signs for chosen addresses and names, a self-signed one (for
pinning) and a CA nobody trusts."""
import os
import subprocess


def _run(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def _key(path):
    _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", path)
    os.chmod(path, 0o600)


class Pki:
    def __init__(self, directory):
        self.dir = directory
        self.ca = self.authority("ca")

    def path(self, name):
        return os.path.join(self.dir, name)

    def authority(self, name):
        """A CA: returns (certificate, key) paths."""
        key, cert = self.path(name + ".key"), self.path(name + ".pem")
        _key(key)
        _run("req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2", "-subj", "/CN=Test CA " + name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return cert, key

    def server(self, name, alt_names, ca=None):
        """A server certificate for alt_names ("IP:127.0.0.2", "DNS:news.test")
        signed by ca (default: the test CA); None for a self-signed one.
        Returns (certificate, key) paths."""
        key, cert, csr = self.path(name + ".key"), self.path(name + ".pem"), self.path(name + ".csr")
        ext = self.path(name + ".ext")
        _key(key)
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % ",".join(alt_names))
        if ca is False:
            _run("req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                 "-addext", "subjectAltName=" + ",".join(alt_names))
            return cert, key
        ca_cert, ca_key = ca or self.ca
        _run("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + name)
        _run("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
             "-days", "2", "-extfile", ext)
        return cert, key

    @staticmethod
    def fingerprint(cert):
        """The SHA-256 fingerprint as openssl prints it (AB:CD:...)."""
        out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"], check=True,
                             capture_output=True, text=True).stdout
        return out.strip().split("=", 1)[1]
