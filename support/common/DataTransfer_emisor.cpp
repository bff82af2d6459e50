// Bulk engine, sender: 'S', the data in 'D' packages, 'E' (or 'A'), then the receiver's
// answer. docs/PROTOCOL.md, section 2.2.
#include <algorithm>

#include "C_log.h"
#include "Cb_file.h"
#include "Csock_cl.h"
#include "DataTransfer_impl.h"
#include "IdataTransfer.h"
#include "resumenes.h"

using namespace flujo;

// A source of n bytes that goes in one piece (unicoMax), read block by block into the
// one-piece buffer behind the 'S' package, each block in the slot behind its 'D' header (so
// that no 'D' is longer than a block, and a receiver's resting buffer holds each): the
// packages leave in a single write. 1: the whole stream was sent ('E' last); 2: the source
// failed, and 'A' was sent instead; 0: a write failed.
int DataTransfer_impl::enviaUnico(std::int64_t n) {
  XXH3_64bits_reset(estadoResumen);
  char* p = unico.data() + kCabecera + kLargoNumero;   // after 'S'
  for (std::int64_t hecho = 0; hecho < n;) {
    const std::int64_t k = std::min<std::int64_t>(bloque, n - hecho);
    char* datosBloque = p + kCabeceraDatos;
    if (datos->getNext_it(datosBloque, k) != k) {
      C_log::log(kTag, "Fallo al leer los datos");
      return enviaTipo(kAbandona) ? 2 : 0;
    }
    XXH3_64bits_update(estadoResumen, datosBloque, static_cast<std::size_t>(k));
    p = ponPaquete(p, kDatos, nullptr, k);   // the data stand in place already
    hecho += k;
  }
  char num[kLenLe64];
  ponLe64(num, static_cast<std::uint64_t>(n));
  ponPaquete(unico.data(), kTamano, num, kLenLe64);
  ponLe64(num, XXH3_64bits_digest(estadoResumen));
  p = ponPaquete(p, kFin, num, kLenLe64);
  if (sock->enviaCrudo(unico.data(), static_cast<int>(p - unico.data())) != 1) return 0;
  hechos.store(n);
  return 1;
}

// On the owner's thread, within start(): a source that goes in one piece leaves at once, with
// no hand-over before it. kPendiente: sent ('E' or 'A'); what is left is the receiver's
// answer (pasoTerminal). kSigue: nothing sent, the engine's thread does everything (a larger
// source, or one that cannot be read); kRoto: the write failed.
DataTransfer_impl::Final DataTransfer_impl::enviaEnLinea() {
  enviado = 0;
  const std::int64_t n = datos->getNB_it();
  if (n < 0 || n > unicoMax() || !preparaUnico() || !datos->setPosition_it(0)) return kSigue;
  total.store(n);
  enviado = enviaUnico(n);
  if (!enviado) return kRoto;
  progreso();
  return kPendiente;
}

// 'A' in place of the data, then the receiver's answer.
DataTransfer_impl::Final DataTransfer_impl::abandona() {
  if (!enviaTipo(kAbandona)) return kRoto;
  return esperaTerminal(false);
}

DataTransfer_impl::Final DataTransfer_impl::envia() {
  const std::int64_t n = datos->getNB_it();
  if (n < 0 || !datos->setPosition_it(0) || !preparaUnico()) {
    C_log::log(kTag, "Fallo al leer los datos");
    return abandona();
  }
  total.store(n);

  if (n <= unicoMax()) {   // one piece: no hand-off, and one write for the whole stream
    const int e = enviaUnico(n);
    return e ? esperaTerminal(e == 1) : kRoto;
  }

  // A file whose digest is kept goes straight from the system's cache: no ring, no disk
  // thread, no read here.
  Cb_file* fichero = dynamic_cast<Cb_file*>(datos);
  VersionFichero version;
  const bool conVersion = fichero && versionDe(fichero->handle, &version) && version.tamano == n;
  std::uint64_t conocido = 0;
  if (conVersion && resumenes::busca(version, &conocido)) {
    const Final f = enviaConocido(fichero->handle, n, conocido);
    if (f != kCompleto) resumenes::olvida(version);   // refused: perhaps for a stale digest
    return f;
  }

  // No room in the process's budget: refused before the data.
  if (!reservaAnillo()) return abandona();
  if (!enviaConNumero(kTamano, static_cast<std::uint64_t>(n))) return kRoto;
  progreso();
  // A file's data may leave straight from the system's cache (the buffer is still read:
  // the digest is taken from it).
  ficheroFuente = fichero ? fichero->handle : MK_FILE_CERRADO;
  posEnvio = 0;

  if (!lanzaDisco()) {
    C_log::log(kTag, "Fallo al leer los datos");
    return abandona();
  }
  return enviaAnillo(conVersion ? fichero : nullptr, version);
}

DataTransfer_impl::Final DataTransfer_impl::enviaAnillo(const Cb_file* fichero,
                                                        const VersionFichero& version) {
  for (;;) {
    Final f = kRoto;
    if (!entreBloques(&f)) return f;
    int i = -1;
    switch (tomaLleno(kRodajaMotorMs, &i)) {
      case Toma::kEspera:
        if (estancado()) {
          C_log::log(kTag, "Transferencia estancada");
          paraDisco();
          return kRoto;
        }
        continue;
      case Toma::kAbortado:   // the source failed or shrank
        C_log::log(kTag, "Fallo al leer los datos");
        esperaDisco();
        return abandona();
      case Toma::kAgotado:
        return terminaAnillo(fichero, version);
      case Toma::kHueco:
        f = enviaHueco(i);
        if (f != kPendiente) return f;
        break;
    }
  }
}

DataTransfer_impl::Final DataTransfer_impl::terminaAnillo(const Cb_file* fichero,
                                                          const VersionFichero& version) {
  esperaDisco();
  // Read whole and unchanged meanwhile: the next serve of this version reads nothing.
  VersionFichero despues;
  if (fichero && versionDe(fichero->handle, &despues) && despues == version &&
      resumenes::asentada(version))
    resumenes::anota(version, resumen);
  if (!enviaConNumero(kFin, resumen)) return kRoto;
  const Final fin = esperaTerminal(true);
  if (fichero && fin != kCompleto) resumenes::olvida(version);
  return fin;
}

// The stream of a file of n bytes whose digest is kept: 'S', each group of blocks as one
// 'D' whose header leaves with its data sent from the file, 'E' with the kept digest, then
// the receiver's answer. As many bytes per 'D' as the ring's buffers would hold, so the
// bytes on the wire are those of a stream read through the ring.
DataTransfer_impl::Final DataTransfer_impl::enviaConocido(mk_file_t f, std::int64_t n,
                                                          std::uint64_t digest) {
  const std::int64_t grupo =
      std::min<std::int64_t>(std::max(1, kObjetivoGrupo / bloque), (n - 1) / bloque + 1) * bloque;
  Emisor e;
  if (!e.empieza(0, n, grupo)) return kRoto;
  progreso();
  Emisor::Tramo t;
  while (e.siguiente(&t)) {
    Final fin = kRoto;
    if (!entreBloques(&fin)) return fin;
    if (sock->enviaTramaFichero(t.cabecera, t.nCabecera, f, t.pos, t.n) != 1) {
      if (!vigia.lento)
        C_log::log(
            kTag, "%s",
            estancado() ? "Transferencia estancada" : "Conexion perdida en la transferencia");
      return kRoto;
    }
    hechos.fetch_add(t.n);
    progreso();
  }
  if (!enviaConNumero(kFin, digest)) return kRoto;
  return esperaTerminal(true);
}

// Between buffers: has the receiver given up, has the connection gone, or was a cancel
// asked for? false with the outcome in *f when the stream must end (the disk thread is
// then stopped). The socket is asked once per millisecond at most: a 'C' is seen as
// promptly, at a fraction of the calls.
bool DataTransfer_impl::entreBloques(Final* f) {
  const std::int64_t ahora = plat::relojMs();
  const bool mira = ahora != ultimaMirada;
  if (mira) ultimaMirada = ahora;
  if (mira && sock->recibePackageMs(0)) {
    paraDisco();
    if (sock->len() == 1 && sock->buf()[0] == kCancela) {
      C_log::log(kTag, "Transferencia cancelada por el otro extremo");
      *f = enviaTipo(kAbandona) ? kEnPaso : kRoto;
    } else {
      C_log::log(kTag, "Mensaje inesperado en la transferencia");
      *f = kRoto;
    }
    return false;
  }
  if (!sock->conectado() || leeFlag(sock->flag())) {
    C_log::log(kTag, "Conexion perdida en la transferencia");
    paraDisco();
    *f = kRoto;
    return false;
  }
  if (cancelPedido.load()) {
    C_log::log(kTag, "Transferencia cancelada");
    paraDisco();
    *f = enviaTipo(kAbandona) ? esperaTerminal(false) : kRoto;
    return false;
  }
  return true;
}

// Sends full buffer i as one 'D' package: its header stands in front of the data, and the
// two leave in one write; or, for a file where the platform can, the header alone and then
// the same bytes from the file, with no copy of them in this process. kPendiente when sent;
// kRoto when the write failed.
DataTransfer_impl::Final DataTransfer_impl::enviaHueco(int i) {
  Hueco& h = huecos[static_cast<std::size_t>(i)];
  char* p = ponPaquete(h.mem.get(), kDatos, nullptr, h.len);
  bool ok;
  if (ficheroFuente != MK_FILE_CERRADO) {
    const int n = static_cast<int>(h.len);
    ok = sock->enviaCrudo(h.mem.get(), kCabeceraDatos) == 1;
    int r = ok ? sock->enviaFichero(ficheroFuente, posEnvio, n) : 0;
    if (r < 0) {   // not on this platform: from memory, from now on
      ficheroFuente = MK_FILE_CERRADO;
      r = sock->enviaCrudo(h.mem.get() + kCabeceraDatos, n);
    }
    ok = ok && r == 1;
  } else {
    ok = sock->enviaCrudo(h.mem.get(), static_cast<int>(p - h.mem.get())) == 1;
  }
  posEnvio += h.len;
  if (!ok) {
    // A receiver that reads nothing fails the send once the stall limit has passed.
    if (!vigia.lento)   // (a cut for a slow peer is told by the network thread)
      C_log::log(kTag, "%s",
                 estancado() ? "Transferencia estancada" : "Conexion perdida en la transferencia");
    paraDisco();
    return kRoto;
  }
  hechos.fetch_add(h.len);
  progreso();
  devuelve(i);
  return kPendiente;
}
