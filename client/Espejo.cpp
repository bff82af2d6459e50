#include "Espejo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "C_consola.h"
#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "Sesion.h"
#include "StrArray.h"
#include "Traza.h"
#include "textos.h"

namespace {

std::string comillas(const std::string& s) { return "'" + visible(s) + "'"; }

void lineaSalida(const std::string& l) {
  std::fputs(l.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Times compared to 100 ns, what every file system that keeps more than seconds keeps (a
// Windows one, the finest of them all, no finer).
bool mismoTiempo(std::int64_t a, std::int64_t b) {
  auto paso = [](std::int64_t t) { return t >= 0 ? t / 100 : -((-t + 99) / 100); };
  return paso(a) == paso(b);
}

std::string minusculas(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether a and b are one file (a name that differs from another only in case, on a file
// system that does not tell them apart).
bool mismoFichero(const std::string& a, const std::string& b) {
  std::uint64_t va, ia, vb, ib;
  return Cb_file::identidad(a.c_str(), &va, &ia) && Cb_file::identidad(b.c_str(), &vb, &ib) &&
         va == vb && ia == ib;
}

std::string conBarra(const std::string& rel, bool directorio) {
  return directorio ? rel + "/" : rel;
}

}   // namespace

Espejo::Espejo(Sesion& sesion, const Pedido& pedido, const OpcionesEspejo& opciones)
    : sesion_(sesion), pedido_(pedido), o_(opciones) {}

void Espejo::error(const std::string& texto) {
  std::string l = "brondel: " + texto + "\n";
  C_consola::escribeError(l.data(), l.size());
}

void Espejo::resumen(const std::string& texto) {
  std::string l = texto + "\n";
  C_consola::escribeError(l.data(), l.size());
}

void Espejo::paso(const std::string& texto) {
  if (traza::nivel() >= 1) traza::paso(texto);
}

void Espejo::dice(const std::string& que, const std::string& rel, bool directorio) {
  if (pedido_.json)
    lineaSalida("{\"path\":" + json(conBarra(rel, directorio)) + ",\"result\":" + json(que) + "}");
  else if (!pedido_.silencio)
    lineaSalida(que + " " + comillas(conBarra(rel, directorio)));
}

void Espejo::sobra(const std::string& local, const std::string& rel, bool bloquea, Plan* p) {
  p->sobran.push_back(Sobra{local, rel, bloquea});
  if (bloquea) ++p->bloqueados;
}

void Espejo::compara(const std::string& rel, const brondel::Entrada& e, Plan* p) {
  const std::string local = une(o_.local, rel);
  Trabajo t{une(o_.remoto, rel), local, "", false};
  if (conAtributos_) {
    t.conTiempo = true;
    t.tiempoNs = e.tiempoNs;
  }
  AtributosEntrada a;
  switch (Cdir_manager::examina(local.c_str(), &a)) {
    case Cdir_manager::kNada:
      p->trae.push_back(t);
      return;
    case Cdir_manager::kFichero:
      break;
    default:
      // A directory or a link where the server has a file: never written through.
      if (o_.borra) {
        sobra(local, rel, true, p);
      } else {
        error("skipped " + comillas(rel) +
              ": a file on the server, and no plain file here; --delete replaces it");
        ++fallos_;
      }
      return;
  }
  if (!conAtributos_ || a.tamano != e.tamano) {
    p->trae.push_back(t);
    return;
  }
  if (o_.resumen) {
    std::uint64_t d = 0;
    if (brondel::resumenLocal(local, &d))
      p->dudosos.emplace_back(t, d);
    else
      p->trae.push_back(t);
    return;
  }
  if (mismoTiempo(a.tiempoNs, e.tiempoNs))
    ++p->iguales;
  else
    p->trae.push_back(t);
}

// The local directory L for rel, made when missing (not in a dry run): *hay when it was
// there, *motivo why it could not be made (told). false when something else is in its way,
// and nothing below it is made.
bool Espejo::preparaDirectorio(const std::string& rel, const std::string& L, Plan* p, bool* hay,
                               std::string* motivo) {
  if (!rel.empty()) {
    switch (Cdir_manager::examina(L.c_str(), nullptr)) {
      case Cdir_manager::kDirectorio:
        break;
      case Cdir_manager::kNada:
        *hay = false;
        if (!o_.simulacro) {
          C_error e;
          if (!Cdir_manager::creaDirectorio(L.c_str(), &e))
            *motivo = "cannot create directory " + comillas(L) + ": " + e.texto();
        }
        break;
      default:
        // A file or a link where the server has a directory: nothing is made below it.
        if (o_.borra) {
          sobra(L, rel, true, p);
        } else {
          error("skipped " + comillas(rel + "/") +
                ": a directory on the server, and none here; --delete replaces what is there");
          ++fallos_;
        }
        return false;
    }
  }
  if (!motivo->empty()) {
    error(*motivo);
    ++fallos_;
  }
  return true;
}

// The server's entries of rel, by name, against L: subdirectories for the walk, files to
// fetch (each failing with motivo when L could not be made). The names taken.
std::set<std::string> Espejo::comparaEntradas(const std::string& rel, const std::string& L,
                                              const std::vector<brondel::Entrada>& remotos,
                                              const std::string& motivo, Plan* p,
                                              std::vector<std::string>* subdirs) {
  std::set<std::string> nombres;
  std::vector<const brondel::Entrada*> orden;
  for (const brondel::Entrada& e : remotos) orden.push_back(&e);
  std::sort(orden.begin(), orden.end(), [](const brondel::Entrada* a, const brondel::Entrada* b) {
    return a->nombre < b->nombre;
  });
  for (const brondel::Entrada* e : orden) {
    if (!nombreSeguro(e->nombre) || !nombres.insert(e->nombre).second) {
      error("skipped " + comillas(e->nombre) + " in the listing of " +
            comillas(rel.empty() ? "/" : rel) + ": not a plain name, or named twice");
      ++fallos_;
      continue;
    }
    const std::string hijo = une(rel, e->nombre);
    if (o_.filtro.excluye(hijo, e->directorio)) continue;
    if (e->directorio) {
      subdirs->push_back(e->nombre);
      if (conAtributos_) p->tiemposDirs.emplace_back(une(L, e->nombre), e->tiempoNs);
      continue;
    }
    if (!motivo.empty()) {
      p->trae.push_back(Trabajo{une(o_.remoto, hijo), une(L, e->nombre), motivo, true});
      continue;
    }
    compara(hijo, *e, p);
  }
  return nombres;
}

// What is in L and not among the server's names of rel: to remove, with --delete.
void Espejo::buscaSobrantes(const std::string& rel, const std::string& L,
                            const std::set<std::string>& nombres, Plan* p) {
  StrArray f, d;
  if (!Cdir_manager::listar_elementos(L.c_str(), &f, &d, nullptr)) {
    if (o_.borra) {
      error("cannot list " + comillas(L) + ": nothing below it is deleted");
      ++fallos_;
    }
    return;
  }
  std::multimap<std::string, std::string> minusculasRemotas;   // made when first needed
  for (const StrArray* lista : {&f, &d}) {
    for (int i = 0; i < lista->count(); ++i) {
      const std::string n = lista->get(i);
      if (nombres.count(n)) continue;
      const std::string hijo = une(rel, n);
      const std::string local = une(L, n);
      const Cdir_manager::Tipo k = Cdir_manager::examina(local.c_str(), nullptr);
      if (k == Cdir_manager::kNada) continue;
      if (o_.filtro.excluye(hijo, k == Cdir_manager::kDirectorio)) continue;
      // A name the server has in another case, on a file system where both are one file.
      if (minusculasRemotas.empty())
        for (const std::string& r : nombres) minusculasRemotas.emplace(minusculas(r), r);
      bool alias = false;
      auto iguales = minusculasRemotas.equal_range(minusculas(n));
      for (auto x = iguales.first; x != iguales.second && !alias; ++x)
        alias = mismoFichero(une(L, x->second), local);
      if (!alias && o_.borra) sobra(local, hijo, false, p);
    }
  }
}

void Espejo::comparaDirectorio(const std::string& rel, const std::vector<brondel::Entrada>& remotos,
                               Plan* p, std::vector<std::string>* subdirs) {
  const std::string L = rel.empty() ? o_.local : une(o_.local, rel);
  std::string motivo;   // why the local directory could not be made
  bool hay = true;      // the local directory exists
  if (!preparaDirectorio(rel, L, p, &hay, &motivo)) return;
  const std::set<std::string> nombres = comparaEntradas(rel, L, remotos, motivo, p, subdirs);
  if (!hay || !motivo.empty()) return;
  buscaSobrantes(rel, L, nombres, p);
}

bool Espejo::planea(Plan* p) {
  Conexion& c = sesion_.conexion();
  // With several connections the tree's listings may come in one answer.
  if (pedido_.conexiones > 1) c.empiezaArbol(o_.remoto);
  struct Fin {
    Conexion& c;
    ~Fin() { c.finArbol(); }
  } fin{c};
  struct Nivel {
    std::string rel;
    int profundidad;
  };
  std::vector<Nivel> pila{{"", 0}};
  while (!pila.empty()) {
    if (interrumpido()) {
      p->cortado = true;
      return true;
    }
    const Nivel n = pila.back();
    pila.pop_back();
    const std::string remoto = n.rel.empty() ? o_.remoto : une(o_.remoto, n.rel);
    const std::string nombre = comillas(remoto.empty() ? "/" : remoto);
    if (n.profundidad > pedido_.limites.profundidad) {
      error("stopped: " + nombre + " is more than " + std::to_string(pedido_.limites.profundidad) +
            " levels below the top of the tree (--max-depth)");
      p->cortado = true;
      return true;
    }
    std::vector<brondel::Entrada> entradas;
    paso("listing " + nombre);
    if (!c.lista(remoto, &entradas)) {
      const brondel::Fallo f = c.fallo();
      if (n.rel.empty()) {
        error(f == brondel::Fallo::kRechazado
                  ? "the server refused to list " + nombre +
                        " (not a directory, or outside the root)"
                  : "no answer from the server to the listing of " + nombre);
        return false;
      }
      ++fallos_;
      if (f == brondel::Fallo::kRechazado) {
        error("the server refused to list " + nombre + "; nothing below it is compared");
        continue;
      }
      error("no answer from the server to the listing of " + nombre);
      p->cortado = true;
      return true;
    }
    entradas_ += static_cast<long>(entradas.size());
    if (static_cast<long>(entradas.size()) > pedido_.limites.porListado ||
        entradas_ > pedido_.limites.total) {
      error("stopped: the listing of " + nombre +
            " passes the bounds of a tree (--max-listing, --max-entries)");
      p->cortado = true;
      return true;
    }
    std::vector<std::string> subdirs;
    comparaDirectorio(n.rel, entradas, p, &subdirs);
    // Depth first, by byte value: the order of the tree's listings.
    for (auto i = subdirs.rbegin(); i != subdirs.rend(); ++i)
      pila.push_back(Nivel{une(n.rel, *i), n.profundidad + 1});
  }
  return true;
}

bool Espejo::decideResumenes(Plan* p) {
  Conexion& c = sesion_.conexion();
  std::vector<std::string> remotos;
  for (const auto& x : p->dudosos) remotos.push_back(x.first.remoto);
  std::vector<brondel::Resumen> r;
  const bool ok = c.resumenes(remotos, &r);
  if (!ok) error("no digests from the server; the files of the same size are fetched");
  for (std::size_t j = 0; j < p->dudosos.size(); ++j) {
    const Trabajo& t = p->dudosos[j].first;
    if (!ok || j >= r.size() || !r[j].ok || r[j].digest != p->dudosos[j].second) {
      p->trae.push_back(t);
      continue;
    }
    ++p->iguales;
    // The same bytes: only the time is the server's, where it differs.
    AtributosEntrada a;
    if (!o_.simulacro && Cdir_manager::examina(t.local.c_str(), &a) == Cdir_manager::kFichero &&
        !mismoTiempo(a.tiempoNs, t.tiempoNs))
      Cdir_manager::poneTiempo(t.local.c_str(), t.tiempoNs, nullptr);
  }
  p->dudosos.clear();
  return ok;
}

bool Espejo::borraArbol(const std::string& local, const std::string& rel) {
  const Cdir_manager::Tipo k = Cdir_manager::examina(local.c_str(), nullptr);
  if (k == Cdir_manager::kNada) return true;
  C_error e;
  if (k == Cdir_manager::kDirectorio) {
    StrArray f, d;
    if (!Cdir_manager::listar_elementos(local.c_str(), &f, &d, &e)) {
      error("cannot list " + comillas(local) + " to delete it: " + e.texto());
      ++fallos_;
      return false;
    }
    bool todo = true;
    for (const StrArray* lista : {&f, &d})
      for (int i = 0; i < lista->count(); ++i) {
        const std::string n = lista->get(i);
        const std::string hijo = une(local, n), hijoRel = une(rel, n);
        // Below a directory only what it holds itself: a link is removed, never followed.
        const bool esDir =
            Cdir_manager::examina(hijo.c_str(), nullptr) == Cdir_manager::kDirectorio;
        if (o_.filtro.excluye(hijoRel, esDir)) {
          todo = false;   // kept, and so is every directory above it
          continue;
        }
        todo = borraArbol(hijo, hijoRel) && todo;
      }
    if (!todo) return false;
    if (!Cdir_manager::borraDirectorio(local.c_str(), &e)) {
      error("cannot delete " + comillas(local) + ": " + e.texto());
      ++fallos_;
      return false;
    }
    ++borrados_;
    dice("deleted", rel, true);
    return true;
  }
  // A file, or a link (to a directory on Windows, removed as one).
  if (!Cb_file::borra(local.c_str()) &&
      !(k == Cdir_manager::kEnlace && Cdir_manager::borraDirectorio(local.c_str(), nullptr))) {
    error("cannot delete " + comillas(local));
    ++fallos_;
    return false;
  }
  ++borrados_;
  dice("deleted", rel, false);
  return true;
}

// The first connection, and what its server gives; kSalidaBien when the mirror can go on.
int Espejo::abreServidor() {
  Conexion& c = sesion_.conexion();
  if (pedido_.conexiones > 1) c.numera(1);
  int r = c.abre(false, true);
  if (r != kSalidaBien) return r;
  conAtributos_ = c.atributos();
  if (!conAtributos_) {
    if (o_.resumen) {
      error("--checksum needs a server that gives the digests of files; " + c.servidor() +
            " does not");
      return kSalidaDescarga;
    }
    error("the server gives no sizes or times in its listings: every file is fetched");
  }
  return kSalidaBien;
}

// The local top, made when missing (not in a dry run); kSalidaBien when it is a directory.
int Espejo::preparaLocal() {
  switch (Cdir_manager::examina(o_.local.c_str(), nullptr)) {
    case Cdir_manager::kDirectorio:
      break;
    case Cdir_manager::kNada: {
      C_error e;
      if (!o_.simulacro && !Cdir_manager::creaDirectorio(o_.local.c_str(), &e)) {
        error("cannot create directory " + comillas(o_.local) + ": " + e.texto());
        return kSalidaLocal;
      }
      break;
    }
    default:
      if (!Cdir_manager::esDirectorio(o_.local.c_str())) {
        error(comillas(o_.local) + " is not a directory");
        return kSalidaLocal;
      }
      break;   // a link to a directory: the user's choice of top
  }
  return kSalidaBien;
}

// --dry-run: what the plan would fetch and delete, and its summary; the exit code.
int Espejo::simula(const Plan& p) {
  for (const Trabajo& t : p.trae)
    dice("would fetch",
         o_.remoto.empty() ? t.remoto
                           : t.remoto.substr(std::min(t.remoto.size(), o_.remoto.size() + 1)),
         false);
  for (const Sobra& s : p.sobran) dice("would delete", s.rel, false);
  if (pedido_.json)
    lineaSalida("{\"fetched\":" + std::to_string(p.trae.size()) + ",\"unchanged\":" +
                std::to_string(p.iguales) + ",\"deleted\":" + std::to_string(p.sobran.size()) +
                ",\"failed\":" + std::to_string(fallos_) + ",\"dry_run\":true}");
  else if (!pedido_.silencio)
    resumen("dry run: " + std::to_string(p.trae.size()) + " to fetch, " +
            std::to_string(p.iguales) + " unchanged, " + std::to_string(p.sobran.size()) +
            " to delete; nothing changed");
  return fallos_ > 0 || p.cortado ? kSalidaDescarga : kSalidaBien;
}

// One pass: the plan's fetches, then (with --delete, when all went well) its removals, then
// the directories' times. *codigo: the fetches' exit code. true when a removal cleared the
// way for what a new pass fetches.
bool Espejo::ejecuta(const Plan& p, int* codigo) {
  paso(std::to_string(p.trae.size()) + " to fetch, " + std::to_string(p.iguales) + " unchanged");
  *codigo = sesion_.traeLista(p.trae);
  const bool limpio = *codigo == kSalidaBien && !p.cortado && fallos_ == 0 &&
                      sesion_.fallidos() == 0 && !sesion_.interrumpida();
  bool otraPasada = false;
  if (o_.borra && !p.sobran.empty()) {
    if (limpio) {
      for (const Sobra& s : p.sobran) borraArbol(s.local, s.rel);
      otraPasada = p.bloqueados > 0 && fallos_ == 0;
    } else {
      error("nothing deleted: not every file of this run was fetched");
    }
  }
  // Last, the directories' times: the fetches and removals above changed them.
  for (auto i = p.tiemposDirs.rbegin(); i != p.tiemposDirs.rend(); ++i)
    if (Cdir_manager::esDirectorio(i->first.c_str()))
      Cdir_manager::poneTiempo(i->first.c_str(), i->second, nullptr);
  return otraPasada;
}

// After the passes: the top's time and the summary; the exit code.
int Espejo::termina(int codigo, int iguales) {
  // The top's own time, from its directory's listing, as rsync -a keeps it.
  std::int64_t tiempo = 0;
  if (!o_.simulacro && conAtributos_ && sesion_.tiempoRemoto(o_.remoto, true, &tiempo))
    Cdir_manager::poneTiempo(o_.local.c_str(), tiempo, nullptr);
  const int traidos = sesion_.traidos();
  const int fallidos = sesion_.fallidos() + fallos_;
  if (pedido_.json)
    lineaSalida("{\"fetched\":" + std::to_string(traidos) + ",\"unchanged\":" +
                std::to_string(std::max(iguales, 0)) + ",\"deleted\":" + std::to_string(borrados_) +
                ",\"failed\":" + std::to_string(fallidos) + "}");
  else if (!pedido_.silencio)
    resumen(std::to_string(traidos) + " fetched, " + std::to_string(std::max(iguales, 0)) +
            " unchanged, " + std::to_string(borrados_) + " deleted, " + std::to_string(fallidos) +
            " failed");
  if (codigo != kSalidaBien) return codigo;
  return fallos_ > 0 ? kSalidaDescarga : kSalidaBien;
}

int Espejo::corre() {
  int r = abreServidor();
  if (r != kSalidaBien) return r;
  r = preparaLocal();
  if (r != kSalidaBien) return r;
  int codigo = kSalidaBien;
  int iguales = -1;
  for (int pasada = 0; pasada < 2; ++pasada) {
    Plan p;
    if (!planea(&p)) return kSalidaDescarga;
    if (!p.dudosos.empty()) decideResumenes(&p);
    if (iguales < 0) iguales = p.iguales;
    if (o_.simulacro) return simula(p);
    const bool otraPasada = ejecuta(p, &codigo);
    if (!otraPasada || codigo != kSalidaBien) break;
    paso("again, for what was in the way");
  }
  return termina(codigo, iguales);
}
