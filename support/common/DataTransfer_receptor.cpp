// Bulk engine, receiver: takes 'S', the 'D' packages and 'E' (or 'A'), stores the data and
// answers 'K' or 'C'. docs/PROTOCOL.md, section 2.3. leeRegistro does the waiting and the
// framing; recibe's switch reads as the format, one method per record type.
#include <algorithm>
#include <chrono>

#include "C_log.h"
#include "Csock_cl.h"
#include "DataTransfer_impl.h"
#include "IdataTransfer.h"

using namespace flujo;
using flujo::Receptor;

namespace {

const char* const kInesperado = "Mensaje inesperado en la transferencia";
const char* const kFalloGuardar = "Fallo al guardar los datos";
const char* const kCancelada = "Transferencia cancelada";
const char* const kEstancada = "Transferencia estancada";

}   // namespace

// enLinea: on the owner's thread, within start(). Only what has already arrived is taken,
// and only the plain course of a stream in one piece is handled there; at the first package
// that is missing or needs more, the result is kSigue and the engine's thread goes on from
// the same point (a package taken but not handled stays current on the socket). The owner
// is not made to wait here: it may have other work before it polls (a receiver's owner
// that also feeds the sender, say).
DataTransfer_impl::Final DataTransfer_impl::recibe(bool enLinea) {
  if (!preparaUnico()) {
    if (enLinea) return kSigue;
    C_log::log(kTag, kFalloGuardar);
    if (!enviaTipo(kCancela)) return kRoto;
    return drena();
  }
  for (;;) {
    Final f = kRoto;
    if (!leeRegistro(enLinea, &f)) return f;
    const Receptor::Paso paso = rx.alimenta(sock->buf(), sock->len(), sock->resto());
    switch (paso) {
      case Receptor::Paso::kSigue:
        f = alTamano();
        break;
      case Receptor::Paso::kGuarda:
        f = alDatos();
        break;
      case Receptor::Paso::kBien:
      case Receptor::Paso::kMal:
        f = alFin(paso);
        break;
      case Receptor::Paso::kFueraDePaso:
        f = cancelaPronto(rx.motivo());
        break;
    }
    if (f != kPendiente) return f;
  }
}

// Waits for the next package of the stream. true: it is at sock->buf(). false: the
// transfer ends (or, enLinea, goes to the engine's thread) with *f.
bool DataTransfer_impl::leeRegistro(bool enLinea, Final* f) {
  for (;;) {
    if (cancelPedido.load()) {
      *f = enLinea ? kSigue : cancelaPronto(kCancelada);
      return false;
    }
    int r = 1;
    if (hayActual)
      hayActual = false;
    else if (porDisco)   // a 'D' may come begun: its data go straight into the ring
      r = recibeRodaja(kRodajaMotorMs, kLargoNumero);
    else
      r = recibeRodaja(enLinea ? 0 : kRodajaMotorMs);
    if (enLinea && r <= 0) {
      *f = kSigue;
      return false;
    }
    if (r < 0) {
      *f = rompe("Conexion perdida en la transferencia");
      return false;
    }
    if (r == 0) {
      if (estancado()) {
        *f = rompe(kEstancada);
        return false;
      }
      if (porDisco && falloDisco()) {
        *f = cancelaPronto(kFalloGuardar);
        return false;
      }
      continue;
    }
    progreso();
    if (enLinea && !sencilloEnLinea(sock->buf(), sock->len())) {
      hayActual = true;
      *f = kSigue;
      return false;
    }
    return true;
  }
}

// The packages that the owner's thread handles: the 'S' of a stream in one piece,
// its 'D' and its well-formed 'E'.
bool DataTransfer_impl::sencilloEnLinea(const char* p, int len) const {
  const char tipo = len > 0 ? p[0] : 0;
  if (tipo == kTamano) {
    if (tamAnunciado >= 0 || len != kLargoNumero) return false;
    const std::int64_t v = static_cast<std::int64_t>(leeLe64(p + 1));
    return v >= 0 && v <= unicoMax();
  }
  if (tipo == kDatos)
    return tamAnunciado >= 0 && !porDisco && len > 1 && len - 1 <= tamAnunciado - recibidos;
  if (tipo == kFin) return tamAnunciado >= 0 && len == kLargoNumero && !porDisco;
  return false;
}

DataTransfer_impl::Final DataTransfer_impl::alTamano() {
  tamAnunciado = rx.tamano();
  total.store(tamAnunciado);
  if (tamAnunciado > unicoMax()) {
    if (!lanzaDisco()) return cancelaPronto(kFalloGuardar);
    porDisco = true;
  }
  return kPendiente;
}

// A 'D' package, checked and digested by rx; on the disk thread's path it may have come
// begun (the socket holds the rest of its data).
DataTransfer_impl::Final DataTransfer_impl::alDatos() {
  recibidos = rx.recibidos();
  const char* p = rx.datos();
  const std::int64_t n = rx.nDatos();
  if (!porDisco) {
    std::memcpy(unico.data() + enUnico, p, static_cast<std::size_t>(n));
    enUnico += n;
    return kPendiente;
  }
  if (n > 0) {
    const Final f = llenaAnillo(p, n);
    if (f != kPendiente) return f;
  }
  return recibeResto();
}

// Copies n data bytes that the socket already held into the ring; each full buffer goes
// to the disk thread.
DataTransfer_impl::Final DataTransfer_impl::llenaAnillo(const char* p, std::int64_t n) {
  while (n > 0) {
    if (huecoActual < 0) {
      const Final f = tomaHueco();
      if (f != kPendiente) return f;
    }
    Hueco& h = huecos[static_cast<std::size_t>(huecoActual)];
    const std::int64_t k = std::min<std::int64_t>(n, porHueco - h.len);
    std::memcpy(h.mem.get() + h.len, p, static_cast<std::size_t>(k));
    h.len += k;
    p += k;
    n -= k;
    if (h.len == porHueco) {
      entrega(huecoActual);
      huecoActual = -1;
    }
  }
  return kPendiente;
}

// The rest of a begun 'D', read from the socket straight into the ring and digested run by
// run while the bytes are still in the cache.
DataTransfer_impl::Final DataTransfer_impl::recibeResto() {
  while (sock->resto() > 0) {
    if (huecoActual < 0) {
      const Final f = tomaHueco();
      if (f != kPendiente) return f;
    }
    Hueco& h = huecos[static_cast<std::size_t>(huecoActual)];
    const std::int64_t pide =
        std::min<std::int64_t>(std::min<std::int64_t>(sock->resto(), porHueco - h.len), kRun);
    char* destino = h.mem.get() + h.len;
    const int r = sock->recibeResto(destino, static_cast<int>(pide), kRodajaMotorMs);
    if (r < 0 || (r == 0 && leeFlag(sock->flag())))
      return rompe("Conexion perdida en la transferencia");
    if (r == 0) {
      if (cancelPedido.load()) return cancelaPronto(kCancelada);
      if (estancado()) return rompe(kEstancada);
      if (falloDisco()) return cancelaPronto(kFalloGuardar);
      continue;
    }
    progreso();
    rx.masDatos(destino, static_cast<std::size_t>(r));
    h.len += r;
    if (h.len == porHueco) {
      entrega(huecoActual);
      huecoActual = -1;
    }
  }
  return kPendiente;
}

// A free buffer of the ring becomes the one being filled (huecoActual).
DataTransfer_impl::Final DataTransfer_impl::tomaHueco() {
  for (;;) {
    const Toma t = tomaLibre(kRodajaMotorMs, &huecoActual);
    if (t == Toma::kHueco) break;
    if (t == Toma::kAbortado) return cancelaPronto(falloDisco() ? kFalloGuardar : nullptr);
    if (cancelPedido.load()) return cancelaPronto(kCancelada);
    if (estancado()) return rompe(kEstancada);
  }
  huecos[static_cast<std::size_t>(huecoActual)].len = 0;
  return kPendiente;
}

// The sender's terminal, as rx judged it ('E' right or not, 'A'): every byte is stored
// before the answer.
DataTransfer_impl::Final DataTransfer_impl::alFin(Receptor::Paso paso) {
  // A malformed terminal, or an 'A', still ends the sender's part: answer it and stay in
  // step. On the disk thread's path only the record's first bytes were taken (it may have
  // been a 'D'): what the socket still holds of it is skipped by the next receive.
  if (rx.malformado() || rx.abandonado()) return contestaCancela(rx.motivo());
  bool guardado;
  if (!porDisco) {
    guardado = enUnico == 0 || datos->set_it(unico.data(), enUnico);
    if (guardado) hechos.store(enUnico);
  } else {
    guardado = guardaTodo();
  }
  if (!guardado) return contestaCancela(cancelPedido.load() ? kCancelada : kFalloGuardar);
  if (paso != Receptor::Paso::kBien) return contestaCancela(rx.motivo());
  return enviaTipo(kGuardado) ? kCompleto : kRoto;
}

// Hands the last buffer to the disk thread and waits until it has stored everything; the
// wait is bounded like any other. true when every byte is stored.
bool DataTransfer_impl::guardaTodo() {
  if (huecoActual >= 0) {
    entrega(huecoActual);
    huecoActual = -1;
  }
  terminaProductor(true);
  Cierre l(mAnillo);
  auto libre = [&]() REQUIRES(mAnillo) { return !discoOcupado; };
  while (discoOcupado) {
    if (l.esperaMs(cvDisco, kRodajaMotorMs, libre)) break;
    if (cancelPedido.load() || estancado()) {
      abortado = true;
      cvConsumidor.notify_all();
      l.espera(cvDisco, libre);
    }
  }
  return !falloConsumidor && !abortado;
}

bool DataTransfer_impl::falloDisco() {
  Cierre l(mAnillo);
  return falloConsumidor;
}

// Ends the transfer early: 'C', then what the sender still has in flight is discarded.
DataTransfer_impl::Final DataTransfer_impl::cancelaPronto(const char* motivo) {
  if (motivo) C_log::log(kTag, "%s", motivo);
  if (porDisco) paraDisco();
  if (!enviaTipo(kCancela)) return kRoto;
  return drena();
}

// Answers the sender's terminal with 'C': both ends stay in step.
DataTransfer_impl::Final DataTransfer_impl::contestaCancela(const char* motivo) {
  C_log::log(kTag, "%s", motivo);
  if (porDisco) paraDisco();
  return enviaTipo(kCancela) ? kEnPaso : kRoto;
}

// The stream is out of step or the connection is gone.
DataTransfer_impl::Final DataTransfer_impl::rompe(const char* motivo) {
  C_log::log(kTag, "%s", motivo);
  if (porDisco) paraDisco();
  return kRoto;
}
