// The receiver's checks of a stream (flujo::Receptor) as tables: records in every order and
// of every size, every way out of step, and a stream continued after a prefix held before.
#include "flujo.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Paso = flujo::Receptor::Paso;

std::string num(std::uint64_t v) {
  std::string s(8, '\0');
  ponLe64(&s[0], v);
  return s;
}
std::string S(std::int64_t n) { return "S" + num(static_cast<std::uint64_t>(n)); }
std::string D(const std::string& d) { return "D" + d; }
std::string E(const std::string& todo) { return "E" + num(XXH3_64bits(todo.data(), todo.size())); }

Paso da(flujo::Receptor& rx, const std::string& p) {
  return rx.alimenta(p.data(), static_cast<int>(p.size()));
}

TEST(FlujoTest, EveryOrderAndSizeOfRecords) {
  const std::string a = bytesAzar(70000, 3);
  struct Caso {
    const char* nombre;
    std::vector<std::string> paquetes;
    std::vector<Paso> pasos;
    bool malformado = false;
  };
  const std::string largo(flujo::kMaxDatos + 1, 'x');
  const std::vector<Caso> casos = {
      {"whole", {S(5), D("hola!"), E("hola!")}, {Paso::kSigue, Paso::kGuarda, Paso::kBien}},
      {"empty file", {S(0), E("")}, {Paso::kSigue, Paso::kBien}},
      {"in pieces",
       {S(70000), D(a.substr(0, 1)), D(a.substr(1, 65535)), D(a.substr(65536)), E(a)},
       {Paso::kSigue, Paso::kGuarda, Paso::kGuarda, Paso::kGuarda, Paso::kBien}},
      {"short", {S(5), D("hol"), E("hol")}, {Paso::kSigue, Paso::kGuarda, Paso::kMal}},
      {"wrong digest", {S(5), D("hola!"), E("hola?")}, {Paso::kSigue, Paso::kGuarda, Paso::kMal}},
      {"abandoned", {S(5), D("ho"), "A"}, {Paso::kSigue, Paso::kGuarda, Paso::kMal}},
      {"abandoned first", {"A"}, {Paso::kMal}},
      {"data before size", {D("x")}, {Paso::kFueraDePaso}},
      {"two sizes", {S(1), S(1)}, {Paso::kSigue, Paso::kFueraDePaso}},
      {"negative size", {"S" + num(~0ull)}, {Paso::kFueraDePaso}},
      {"size too short", {"S1234567"}, {Paso::kFueraDePaso}},
      {"data past the size", {S(3), D("hola")}, {Paso::kSigue, Paso::kFueraDePaso}},
      {"empty data", {S(3), "D"}, {Paso::kSigue, Paso::kFueraDePaso}},
      {"data over a megabyte", {S(1 << 21), D(largo)}, {Paso::kSigue, Paso::kFueraDePaso}},
      {"unknown type", {S(3), "Xabc"}, {Paso::kSigue, Paso::kFueraDePaso}},
      {"empty package", {""}, {Paso::kFueraDePaso}},
      {"a receiver's record", {S(3), "K"}, {Paso::kSigue, Paso::kFueraDePaso}},
      {"end before size", {E("")}, {Paso::kMal}, true},
      {"end too long", {S(0), E("") + "x"}, {Paso::kSigue, Paso::kMal}, true},
      {"abandon too long", {"Ax"}, {Paso::kMal}, true},
  };
  flujo::Receptor rx;
  ASSERT_TRUE(rx.valido());
  for (const Caso& c : casos) {
    rx.empieza();
    ASSERT_EQ(c.paquetes.size(), c.pasos.size()) << c.nombre;
    std::string guardado;
    for (std::size_t i = 0; i < c.paquetes.size(); ++i) {
      const Paso p = da(rx, c.paquetes[i]);
      EXPECT_EQ(c.pasos[i], p) << c.nombre << " #" << i;
      if (p == Paso::kGuarda) guardado.append(rx.datos(), static_cast<std::size_t>(rx.nDatos()));
      if (p == Paso::kFueraDePaso) {
        EXPECT_NE(nullptr, rx.motivo()) << c.nombre;
      }
    }
    EXPECT_EQ(c.malformado, rx.malformado()) << c.nombre;
    EXPECT_EQ(static_cast<std::int64_t>(guardado.size()), rx.recibidos()) << c.nombre;
  }
}

TEST(FlujoTest, BegunDataAndAStreamContinuedAfterItsPrefix) {
  const std::string todo = bytesAzar(200000, 4);
  struct Caso {
    std::size_t prefijo;   // bytes held before the stream
    int cabeza;            // bytes of each 'D' that come with it (the rest through masDatos)
  };
  const Caso casos[] = {{0, 9}, {0, 1}, {1, 9}, {65536, 50000}, {199999, 1}, {200000, 9}};
  flujo::Receptor rx;
  for (const Caso& c : casos) {
    rx.empieza();
    rx.prefijo(todo.data(), c.prefijo);
    EXPECT_EQ(XXH3_64bits(todo.data(), c.prefijo), rx.resumen());
    const std::string resto = todo.substr(c.prefijo);
    EXPECT_EQ(Paso::kSigue, da(rx, S(static_cast<std::int64_t>(resto.size()))));
    for (std::size_t i = 0; i < resto.size(); i += 65536) {
      const std::string d = D(resto.substr(i, 65536));
      const int n = std::min<int>(c.cabeza, static_cast<int>(d.size()));
      ASSERT_EQ(Paso::kGuarda, rx.alimenta(d.data(), n, static_cast<std::int64_t>(d.size()) - n));
      rx.masDatos(d.data() + n, d.size() - static_cast<std::size_t>(n));
    }
    EXPECT_EQ(Paso::kBien, da(rx, E(todo))) << c.prefijo;
    // A begun terminal is malformed whatever its head says.
    rx.empieza();
    da(rx, S(0));
    const std::string e = E("");
    EXPECT_EQ(Paso::kMal, rx.alimenta(e.data(), 5, 5));
    EXPECT_TRUE(rx.malformado());
  }
}

// The sender's pieces, with the file's ranges filled in, are the stream the receiver takes
// as right: announcement and 'S' in front of the first, a 'D' per piece, then 'E'.
TEST(FlujoTest, TheSendersPiecesMakeTheStreamTheReceiverTakes) {
  const std::string fichero = bytesAzar(300000, 6);
  struct Caso {
    std::int64_t desde;
    std::int64_t tamano;
    std::int64_t porDatos;
    std::string anuncio;
    std::size_t piezas;
  };
  const Caso casos[] = {
      {0, 300000, 65536, "", 5},
      {0, 0, 65536, "", 1},
      {0, 300000, 300000, "anuncio", 1},
      {100000, 200000, 65536, "12345678", 4},
      {299999, 1, 1, "", 1},
      {0, 65536, 65536, "x", 1},
  };
  for (const Caso& c : casos) {
    flujo::Emisor e;
    ASSERT_TRUE(e.empieza(c.desde, c.tamano, c.porDatos, c.anuncio.data(),
                          static_cast<int>(c.anuncio.size())));
    std::string salida;
    flujo::Emisor::Tramo t;
    std::size_t piezas = 0;
    while (e.siguiente(&t)) {
      ++piezas;
      salida.append(t.cabecera, static_cast<std::size_t>(t.nCabecera));
      salida.append(fichero, static_cast<std::size_t>(t.pos), static_cast<std::size_t>(t.n));
    }
    EXPECT_EQ(c.piezas, piezas) << c.desde << " " << c.tamano;
    EXPECT_TRUE(e.acabado());
    const std::string todo = fichero.substr(0, static_cast<std::size_t>(c.desde + c.tamano));
    salida.append(e.fin(XXH3_64bits(todo.data(), todo.size())), flujo::Emisor::kLenFin);
    // Framed packages back out of the bytes; the announcement first when there is one.
    std::vector<std::string> paquetes;
    for (std::size_t i = 0; i + 4 <= salida.size();) {
      const std::size_t n = leeLe32(&salida[i]);
      paquetes.push_back(salida.substr(i + 4, n));
      i += 4 + n;
    }
    std::size_t k = 0;
    if (!c.anuncio.empty()) {
      EXPECT_EQ(c.anuncio, paquetes[k++]);
    }
    flujo::Receptor rx;
    rx.prefijo(fichero.data(), static_cast<std::size_t>(c.desde));
    std::string guardado;
    flujo::Receptor::Paso ultimo = Paso::kSigue;
    for (; k < paquetes.size(); ++k) {
      ultimo = da(rx, paquetes[k]);
      if (ultimo == Paso::kGuarda)
        guardado.append(rx.datos(), static_cast<std::size_t>(rx.nDatos()));
    }
    EXPECT_EQ(Paso::kBien, ultimo) << c.desde << " " << c.tamano;
    EXPECT_TRUE(guardado == fichero.substr(static_cast<std::size_t>(c.desde),
                                           static_cast<std::size_t>(c.tamano)));
  }
  flujo::Emisor e;
  EXPECT_FALSE(e.empieza(0, 10, 0));
  EXPECT_FALSE(e.empieza(0, 10, flujo::kMaxDatos + 1));
  EXPECT_FALSE(e.empieza(-1, 10, 10));
  EXPECT_FALSE(e.empieza(0, 10, 10, "x", flujo::Emisor::kMaxAnuncio + 1));
}

}   // namespace
