#!/usr/bin/python3
"""Runs a program under the system-call sandbox that a systemd unit asks for, without systemd.

    filtro-unidad.py [--estricto] UNIT -- PROGRAM [ARG...]

The filter is the one systemd builds for the unit's [Service] section, with libseccomp
(python3-seccomp):
  SystemCallFilter=        allow lists and ~deny lists, groups expanded by
                           `systemd-analyze syscall-filter` (the systemd that reads the unit)
  SystemCallErrorNumber=   what a call outside the list gets (default: the process is killed);
                           --estricto kills the process on any such call whatever the unit says,
                           so a call the program needs and the unit forbids cannot go unseen
  SystemCallArchitectures=native
  RestrictAddressFamilies= socket() of another family fails with EAFNOSUPPORT
  MemoryDenyWriteExecute=  no writable and executable mapping, no mprotect to executable
  RestrictNamespaces=yes   no unshare/setns, no clone with a namespace flag, clone3 ENOSYS
  NoNewPrivileges=         always (a filter needs it without privileges)
Then PROGRAM is executed in its place. User=, the file-system settings and the rest are not
applied here: scripts/ci-package.sh runs this under setpriv and a read-only mount namespace.
"""
import errno
import os
import re
import subprocess
import sys

import seccomp


def lee_servicio(ruta):
    claves = []
    seccion = None
    with open(ruta, encoding="utf-8") as f:
        for linea in f:
            linea = linea.strip()
            if not linea or linea[0] in "#;":
                continue
            if linea.startswith("["):
                seccion = linea
                continue
            if seccion == "[Service]" and "=" in linea:
                clave, valor = linea.split("=", 1)
                claves.append((clave.strip(), valor.strip()))
    return claves


def grupos_systemd():
    salida = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                            text=True, check=True).stdout
    grupos = {}
    actual = None
    for linea in salida.splitlines():
        if linea.startswith("@"):
            actual = grupos.setdefault(linea.split()[0], [])
        elif actual is not None and linea.startswith("    ") and not linea.strip().startswith("#"):
            nombre = linea.strip()
            if nombre:
                actual.append(nombre)
    return grupos


def expande(nombres, grupos, vistos=None):
    vistos = set() if vistos is None else vistos
    res = set()
    for n in nombres:
        if n.startswith("@"):
            if n in vistos:
                continue
            vistos.add(n)
            if n not in grupos:
                sys.exit(f"filtro-unidad: unknown group {n}")
            res |= expande(grupos[n], grupos, vistos)
        else:
            res.add(n)
    return res


def numero_errno(texto):
    if texto.isdigit():
        return int(texto)
    if not hasattr(errno, texto):
        sys.exit(f"filtro-unidad: unknown errno {texto}")
    return getattr(errno, texto)


def existe(llamada):
    """A call of this architecture (libseccomp gives -1 for none, below that for another
    architecture's calls that it emulates)."""
    return seccomp.resolve_syscall(seccomp.Arch.NATIVE, llamada) >= 0


def main(argv):
    estricto = False
    if argv and argv[0] == "--estricto":
        estricto = True
        argv = argv[1:]
    if len(argv) < 3 or argv[1] != "--":
        sys.exit(__doc__)
    unidad, programa = argv[0], argv[2:]
    claves = lee_servicio(unidad)
    grupos = grupos_systemd()

    # systemd: the first list decides the mode (an allow list unless it starts with ~); later
    # lines add to it or take from it.
    permitidas = None
    for clave, valor in claves:
        if clave != "SystemCallFilter" or not valor:
            continue
        negada = valor.startswith("~")
        nombres = expande(valor.lstrip("~").split(), grupos)
        if permitidas is None:
            if negada:
                sys.exit("filtro-unidad: a deny list alone is not what this unit is checked for")
            permitidas = set()
        permitidas = permitidas - nombres if negada else permitidas | nombres
    if permitidas is None:
        sys.exit(f"filtro-unidad: {unidad} has no SystemCallFilter=")
    valores = dict(claves)
    if estricto or "SystemCallErrorNumber" not in valores:
        rechazo = seccomp.KILL_PROCESS
    else:
        rechazo = seccomp.ERRNO(numero_errno(valores["SystemCallErrorNumber"]))
    if valores.get("SystemCallArchitectures", "native") != "native":
        sys.exit("filtro-unidad: only SystemCallArchitectures=native is checked")

    f = seccomp.SyscallFilter(defaction=rechazo)   # native architecture only; no_new_privs
    condicionadas = set()

    def regla(accion, llamada, *args):
        # libseccomp takes no rule whose action is the default one: nothing to add then.
        if accion != rechazo:
            f.add_rule(accion, llamada, *args)

    familias = valores.get("RestrictAddressFamilies", "")
    if familias and "socket" in permitidas:
        if familias.startswith("~"):
            sys.exit("filtro-unidad: only an allow list of address families is checked")
        import socket
        dadas = {int(getattr(socket, n)) for n in familias.split()}
        condicionadas.add("socket")
        for fam in range(0, 64):
            accion = seccomp.ALLOW if fam in dadas else seccomp.ERRNO(errno.EAFNOSUPPORT)
            regla(accion, "socket", seccomp.Arg(0, seccomp.EQ, fam))
        regla(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.GE, 64))

    if valores.get("MemoryDenyWriteExecute") == "yes":
        w, x = 0x2, 0x4   # PROT_WRITE, PROT_EXEC
        for llamada in ("mmap", "mprotect", "pkey_mprotect"):
            if llamada not in permitidas or not existe(llamada):
                continue
            condicionadas.add(llamada)
            if llamada == "mmap":
                for v in (0, w, x):
                    regla(seccomp.ALLOW, llamada, seccomp.Arg(2, seccomp.MASKED_EQ, w | x, v))
                regla(seccomp.ERRNO(errno.EPERM), llamada,
                      seccomp.Arg(2, seccomp.MASKED_EQ, w | x, w | x))
            else:
                regla(seccomp.ALLOW, llamada, seccomp.Arg(2, seccomp.MASKED_EQ, x, 0))
                regla(seccomp.ERRNO(errno.EPERM), llamada,
                      seccomp.Arg(2, seccomp.MASKED_EQ, x, x))
        if "shmat" in permitidas and existe("shmat"):
            shm_exec = 0o100000
            condicionadas.add("shmat")
            regla(seccomp.ALLOW, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, shm_exec, 0))
            regla(seccomp.ERRNO(errno.EPERM), "shmat",
                      seccomp.Arg(2, seccomp.MASKED_EQ, shm_exec, shm_exec))

    if valores.get("RestrictNamespaces") == "yes":
        # CLONE_NEWNS, NEWCGROUP, NEWUTS, NEWIPC, NEWUSER, NEWPID, NEWNET (and NEWTIME)
        espacios = 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 \
            | 0x20000000 | 0x40000000 | 0x00000080
        for llamada in ("unshare", "setns"):
            if llamada in permitidas and existe(llamada):
                condicionadas.add(llamada)
                regla(seccomp.ERRNO(errno.EPERM), llamada)
        if "clone" in permitidas:
            condicionadas.add("clone")
            # x86-64 and most others: the flags are the first argument.
            regla(seccomp.ALLOW, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, espacios, 0))
            for bit in range(32):
                b = 1 << bit
                if espacios & b:
                    regla(seccomp.ERRNO(errno.EPERM), "clone",
                          seccomp.Arg(0, seccomp.MASKED_EQ, b, b))
        if "clone3" in permitidas and existe("clone3"):
            # Its flags sit in memory a filter cannot read: systemd answers ENOSYS, and the C
            # library falls back to clone.
            condicionadas.add("clone3")
            regla(seccomp.ERRNO(errno.ENOSYS), "clone3")

    # Names this architecture does not have (another one's calls in the groups) are left out.
    for llamada in sorted(permitidas - condicionadas):
        if re.fullmatch(r"[a-z0-9_]+", llamada) and existe(llamada):
            f.add_rule(seccomp.ALLOW, llamada)
    f.load()
    os.execvp(programa[0], programa)


if __name__ == "__main__":
    main(sys.argv[1:])
