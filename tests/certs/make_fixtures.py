#!/usr/bin/python3
"""Certificate, PEM and PFX files for the certificate tests, made fresh at test
time with Python's cryptography, and an independent reading of every
certificate (expected.txt): identifier, serial number DER, label bytes,
subject and issuer DER as cryptography sees them.

Usage: make_fixtures.py OUTDIR
"""
import datetime
import hashlib
import os
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
NOW = datetime.datetime(2025, 1, 1)
LATER = datetime.datetime(2035, 1, 1)
PASSWORD = b"pfx-secret"

# A key whose every part has its full length. Wine's PFX reader stops at the
# first part that is one byte short (a leading zero, about one key in 60) and
# leaves the rest of the key unwritten; the program refuses such a key rather
# than write it, so the files the suites import carry keys Wine reads whole.
def rsa_key(bits=2048):
    while True:
        key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        v = key.private_numbers()
        half = bits // 16
        if v.d.bit_length() > bits - 8 and all(x.bit_length() > 8 * half - 8 for x in (v.p, v.q, v.dmp1, v.dmq1, v.iqmp)):
            return key

def name(*attrs):
    return x509.Name([x509.NameAttribute(oid, value, *kind) for oid, value, *kind in attrs])

def cn(value, *kind):
    return name((NameOID.COMMON_NAME, value, *kind))

def certificate(subject, issuer, key, signer, serial, ski=None, ca=False, skip_ski=False):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
         .serial_number(serial).not_valid_before(NOW).not_valid_after(LATER))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    if ski is not None:
        b = b.add_extension(x509.SubjectKeyIdentifier(ski), critical=False)
    elif not skip_ski:
        b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    return b.sign(signer, hashes.SHA256())

def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)

def write(file, data):
    with open(os.path.join(OUT, file), "wb") as f:
        f.write(data)

def der_integer(n):
    body = n.to_bytes((n.bit_length() + 7) // 8 or 1, "big")
    if body[0] & 0x80:
        body = b"\0" + body
    return b"\x02" + der_length(len(body)) + body

def der_length(n):
    if n < 0x80:
        return bytes([n])
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets

def reading(cert):
    try:
        ident = cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
    except x509.ExtensionNotFound:
        ident = x509.SubjectKeyIdentifier.from_public_key(cert.public_key()).digest
    label = None
    for attr in cert.subject:
        if attr.oid == NameOID.COMMON_NAME:
            kind = attr._type
            if kind == _ASN1Type.BMPString:
                label = attr.value.encode("utf-16-le")
            elif kind == _ASN1Type.UTF8String:
                label = attr.value.encode("utf-8")
            else:
                label = attr.value.encode("latin-1")
            break
    hexed = lambda b: "-" if b is None else (b.hex() or "-")
    return " ".join([hexed(ident), der_integer(cert.serial_number).hex(), hexed(label),
                     cert.subject.public_bytes().hex(), cert.issuer.public_bytes().hex()])

expected = []
def cert_file(file, cert):
    write(file, der(cert))
    expected.append(file + " " + reading(cert))

# A CA chain whose root is not in any PFX (Wine drops a self-signed root).
root_key, int1_key, int2_key, leaf_key = rsa_key(), rsa_key(), rsa_key(), rsa_key()
root_name, int1_name, int2_name = cn("Fixture Root"), cn("Fixture CA One"), cn("Fixture CA Two")
int1 = certificate(int1_name, root_name, int1_key, root_key, 0x1001, ca=True)
int2 = certificate(int2_name, int1_name, int2_key, int1_key, 0x1002, ca=True)
leaf_subject = name((NameOID.COUNTRY_NAME, "DE"), (NameOID.ORGANIZATION_NAME, "Quenvar Test"),
                    (NameOID.COMMON_NAME, "Leaf Cert"))
leaf = certificate(leaf_subject, int2_name, leaf_key, int2_key, 0x00C0FFEE00112233)
cert_file("leaf.der", leaf)
cert_file("int1.der", int1)
cert_file("int2.der", int2)
write("leaf.pem", leaf.public_bytes(serialization.Encoding.PEM))
write("leaf_utf16.pem", leaf.public_bytes(serialization.Encoding.PEM).decode().encode("utf-16"))
write("empty.crt", b"")
write("text.crt", b"This is a text file.\r\nIt has no armour at all.\r\n")

# Certificates for the derivation rules, each compared with this reading.
k = rsa_key(1024)
cert_file("no_ski.der", certificate(cn("No SKI"), cn("Issuer"), k, k, 7, skip_ski=True))
cert_file("ski32.der", certificate(cn("Long SKI"), cn("Issuer"), k, k, 8, ski=bytes(range(32))))
cert_file("serial_top.der", certificate(cn("Top Bit"), cn("Issuer"), k, k, 0x80FF00FF00))
cert_file("serial_long.der", certificate(cn("Long Serial"), cn("Issuer"), k, k, (1 << 159) - 12345))
cert_file("printable.der", certificate(cn("Printable CN", _ASN1Type.PrintableString), cn("Issuer"), k, k, 9))
cert_file("bmp.der", certificate(cn("BMP \u4e2d", _ASN1Type.BMPString), cn("Issuer"), k, k, 10))
cert_file("utf8_umlaut.der", certificate(cn("J\u00fcrgen"), cn("Issuer"), k, k, 11))
cert_file("two_cns.der", certificate(name((NameOID.COMMON_NAME, "First CN"), (NameOID.COMMON_NAME, "Second CN")),
                                     cn("Issuer"), k, k, 12))
cert_file("no_cn.der", certificate(name((NameOID.ORGANIZATION_NAME, "Org Only")), cn("Issuer"), k, k, 13))
cert_file("slash.der", certificate(cn("My/Cert"), cn("Issuer"), k, k, 14))
cert_file("my_cert.der", certificate(cn("My Cert"), cn("Issuer"), k, k, 15))
# A subject of more than 7000 DER bytes, taken whole.
big_subject = x509.Name([x509.RelativeDistinguishedName(
    [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "unit %03d " % i + "v" * 56)]) for i in range(110)] +
    [x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COMMON_NAME, "Big Subject")])])
cert_file("big_subject.der", certificate(big_subject, cn("Issuer"), k, k, 16))

# PFX files: the leaf's key with the leaf and the two CA certificates.
legacy = (serialization.PrivateFormat.PKCS12.encryption_builder().kdf_rounds(2048)
          .key_cert_algorithm(pkcs12.PBES.PBESv1SHA1And3KeyTripleDESCBC).hmac_hash(hashes.SHA1()).build(PASSWORD))
modern = (serialization.PrivateFormat.PKCS12.encryption_builder().kdf_rounds(2048)
          .key_cert_algorithm(pkcs12.PBES.PBESv2SHA256AndAES256CBC).hmac_hash(hashes.SHA256()).build(PASSWORD))
write("chain_legacy.pfx", pkcs12.serialize_key_and_certificates(b"leaf", leaf_key, leaf, [int2, int1], legacy))
write("chain_modern.pfx", pkcs12.serialize_key_and_certificates(b"leaf", leaf_key, leaf, [int2, int1], modern))
write("cas_only.pfx", pkcs12.serialize_key_and_certificates(None, None, None, [int2, int1], legacy))
write("key_only.pfx", pkcs12.serialize_key_and_certificates(b"key", leaf_key, None, None, legacy))
# The leaf's key beside CA certificates only: a key that no certificate takes.
write("key_and_cas.pfx", pkcs12.serialize_key_and_certificates(b"key", leaf_key, None, [int2, int1], legacy))
wide_password = "ab\u4e2dcd".encode("utf-8")
write("wide_password.pfx", pkcs12.serialize_key_and_certificates(
    b"leaf", leaf_key, leaf, None, serialization.BestAvailableEncryption(wide_password)))
ec_key = ec.generate_private_key(ec.SECP256R1())
ec_cert = certificate(cn("EC Leaf"), cn("EC Issuer"), ec_key, ec_key, 21)
write("ec_leaf.der", der(ec_cert))
write("ec.pfx", pkcs12.serialize_key_and_certificates(b"ec", ec_key, ec_cert, None, legacy))
# An RSA leaf under EC CA certificates: a P-256 CA under the RSA root, and a
# self-signed P-256 root. Each PFX holds the RSA leaf's key and one EC CA.
ec_ca_key, ec_root_key, ec_issued_key = ec.generate_private_key(ec.SECP256R1()), \
    ec.generate_private_key(ec.SECP256R1()), rsa_key()
ec_ca = certificate(cn("Fixture EC CA"), root_name, ec_ca_key, root_key, 0x2001, ca=True)
ec_root = certificate(cn("Fixture EC Root"), cn("Fixture EC Root"), ec_root_key, ec_root_key, 0x2002, ca=True)
ec_issued = certificate(cn("EC Issued Leaf"), cn("Fixture EC CA"), ec_issued_key, ec_ca_key, 0x2003)
ec_root_issued = certificate(cn("EC Root Leaf"), cn("Fixture EC Root"), ec_issued_key, ec_root_key, 0x2004)
write("ec_ca.der", der(ec_ca))
write("ec_root.der", der(ec_root))
write("ec_issued_leaf.der", der(ec_issued))
write("ec_root_leaf.der", der(ec_root_issued))
write("rsa_under_ec_ca.pfx", pkcs12.serialize_key_and_certificates(b"leaf", ec_issued_key, ec_issued, [ec_ca], legacy))
write("rsa_under_ec_root.pfx",
      pkcs12.serialize_key_and_certificates(b"leaf", ec_issued_key, ec_root_issued, [ec_root], legacy))
# The leaf's public numbers, for the key objects' attributes.
numbers = leaf_key.private_numbers()
with open(os.path.join(OUT, "leaf_key.txt"), "w") as f:
    f.write("%x\n%x\n" % (numbers.public_numbers.n, numbers.public_numbers.e))
# The leaf's key as the platform exports it (PRIVATEKEYBLOB), made by OpenSSL,
# for the tests that put a fake PFX source in place.
key_pem = os.path.join(OUT, "leaf_key.pem")
write("leaf_key.pem", leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))
subprocess.run(["openssl", "rsa", "-in", key_pem, "-outform", "MSBLOB", "-out", os.path.join(OUT, "leaf_key.blob")],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.remove(key_pem)
with open(os.path.join(OUT, "expected.txt"), "w") as f:
    f.write("\n".join(expected) + "\n")
