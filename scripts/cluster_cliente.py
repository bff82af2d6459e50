#!/usr/bin/env python3
"""Raw connections for scripts/ci-cluster.sh: logins and probes from a chosen loopback source
address (brondel has no option to bind one), a forged PROXY header, the state of HAProxy's
servers, free ports. Every wait is bounded. Usage:

  cluster_cliente.py puertos N                         N free TCP ports on 127.0.0.1
  cluster_cliente.py login ORIGEN HOST PUERTO USER KEY login; prints ok|no|cerrada SECONDS
  cluster_cliente.py limite HOST PUERTO A B N          N connections from A held, then one
                                                       more from A and one from B; prints
                                                       what each probe got
  cluster_cliente.py forja ORIGEN HOST PUERTO          a PROXY v1 header; prints cerrada|abierta
  cluster_cliente.py estado SOCKET BACKEND             NAME STATUS SESSIONS per server of
                                                       BACKEND
"""
import socket
import struct
import sys
import time

ID_OK = 0
ID_PRESENTA = 1
RESP_OK = 2
RESP_NO = 0
ESPERA = 30.0   # seconds for any one answer: a bound, not a measure


def conecta(origen, host, puerto):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(ESPERA)
    s.bind((origen, 0))
    s.connect((host, int(puerto)))
    return s


def paquete(cuerpo):
    return struct.pack("<I", len(cuerpo)) + cuerpo


def recibe(s, n):
    datos = b""
    while len(datos) < n:
        trozo = s.recv(n - len(datos))
        if not trozo:
            return None
        datos += trozo
    return datos


def respuesta(s):
    """The 4-byte answer: RESP_OK, RESP_NO, another value, or None when closed."""
    try:
        cabecera = recibe(s, 4)
        if cabecera is None or struct.unpack("<I", cabecera)[0] != 4:
            return None
        cuerpo = recibe(s, 4)
        return None if cuerpo is None else struct.unpack("<i", cuerpo)[0]
    except (ConnectionError, socket.timeout, OSError):
        return None


def sonda(s):
    try:
        s.sendall(paquete(struct.pack("<i", ID_OK)))
    except OSError:
        return None
    return respuesta(s)


def presenta(s, user, key):
    registro = bytearray(84)
    registro[20:20 + len(user)] = user.encode()
    registro[52:52 + len(key)] = key.encode()
    s.sendall(paquete(struct.pack("<i", ID_PRESENTA) + bytes(registro)))
    return respuesta(s)


def login(origen, host, puerto, user, key):
    t0 = time.monotonic()
    try:
        s = conecta(origen, host, puerto)
        r = sonda(s)
        if r == RESP_OK:
            r = presenta(s, user, key)
        s.close()
    except OSError:
        r = None
    texto = {RESP_OK: "ok", RESP_NO: "no"}.get(r, "cerrada")
    print("%s %.2f" % (texto, time.monotonic() - t0))
    return 0 if texto == "ok" else 3


def limite(host, puerto, a, b, n):
    abiertas = []
    for _ in range(int(n)):
        s = conecta(a, host, puerto)
        print("%s %s" % (a, "ok" if sonda(s) == RESP_OK else "cerrada"))
        abiertas.append(s)
    for origen in (a, b):
        s = conecta(origen, host, puerto)
        print("%s %s" % (origen, "ok" if sonda(s) == RESP_OK else "cerrada"))
        abiertas.append(s)
    for s in abiertas:
        s.close()
    return 0


def forja(origen, host, puerto):
    s = conecta(origen, host, puerto)
    s.settimeout(10.0)
    try:
        s.sendall(b"PROXY TCP4 198.51.100.7 127.0.0.1 40000 7071\r\n" +
                  paquete(struct.pack("<i", ID_OK)))
        r = s.recv(16)
        print("cerrada" if not r else "abierta")
    except (ConnectionError, OSError):
        print("cerrada")
    s.close()
    return 0


def estado(ruta, backend):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5.0)
    s.connect(ruta)
    s.sendall(b"show stat\n")
    datos = b""
    while True:
        trozo = s.recv(65536)
        if not trozo:
            break
        datos += trozo
    s.close()
    lineas = datos.decode(errors="replace").splitlines()
    if not lineas:
        return 1
    campos = lineas[0].lstrip("# ").split(",")
    nombre, servidor = campos.index("pxname"), campos.index("svname")
    status, sesiones = campos.index("status"), campos.index("scur")
    for linea in lineas[1:]:
        f = linea.split(",")
        if len(f) > status and f[nombre] == backend and f[servidor] not in ("FRONTEND", "BACKEND"):
            print(f[servidor], f[status], f[sesiones])
    return 0


def puertos(n):
    socks = []
    for _ in range(int(n)):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in socks))
    for s in socks:
        s.close()
    return 0


def main(argv):
    ordenes = {"login": login, "limite": limite, "forja": forja, "estado": estado,
               "puertos": puertos}
    if len(argv) < 2 or argv[1] not in ordenes:
        sys.stderr.write(__doc__)
        return 1
    return ordenes[argv[1]](*argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
