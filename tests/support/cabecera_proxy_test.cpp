// The PROXY protocol header, versions 1 and 2, as a balancer writes it.
#include "cabecera_proxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The explicit length 12 keeps the NUL in fifth place; built from the literal alone, the string
// would end after four bytes.
const std::string kFirma("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command byte, family byte, body (its length is written in front).
std::string v2(unsigned orden, unsigned familia, const std::string& cuerpo) {
  std::string h = kFirma;
  h += static_cast<char>(orden);
  h += static_cast<char>(familia);
  // The body length goes out high byte first: the 12 bytes of kInet give 00 0C, and 2048 gives 08
  // 00. Two bytes hold at most 65535; a longer cuerpo would lose its upper bits here.
  h += static_cast<char>((cuerpo.size() >> 8) & 0xFF);
  h += static_cast<char>(cuerpo.size() & 0xFF);
  return h + cuerpo;
}

// Takes ints so that values above 127, such as 0xB8, can be listed without a narrowing error where
// char is signed.
std::string bytes(std::initializer_list<int> l) {
  std::string s;
  for (int b : l) s += static_cast<char>(b);
  return s;
}

// 127.0.0.5:40000 -> 127.0.0.1:7000
const std::string kInet = bytes({127, 0, 0, 5, 127, 0, 0, 1, 0x9C, 0x40, 0x1B, 0x58});
// 2001:db8::5:40000 -> ::1:7000
const std::string kInet6 =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    5,    0,    0,
           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9C, 0x40, 0x1B, 0x58});
// Two TLVs: an ALPN and a NOOP padding, as HAProxy may add.
const std::string kTlvs = bytes({0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x03, 0, 0, 0});

// One input and what leeCabeceraProxy must make of it. The fields from largo on are compared in
// kValida rows alone; elsewhere they are filler.
struct Caso {
  const char* nombre;
  std::string entrada;
  CabeceraProxy::Estado estado;
  // Compared for refused and incomplete input too: PRO already counts as 1 and seven signature
  // bytes as 2, while an empty input or a lower case proxy gives 0.
  int version;
  std::size_t largo;   // kValida: the header's bytes
  // False for UNKNOWN, LOCAL and the unspecified family: the header is valid but names no client,
  // so both addresses are empty and both ports -1.
  bool conCliente;
  const char* origen;
  int puertoOrigen;
  const char* destino;
  int puertoDestino;
};

const CabeceraProxy::Estado kV = CabeceraProxy::kValida;
const CabeceraProxy::Estado kI = CabeceraProxy::kInvalida;
const CabeceraProxy::Estado kF = CabeceraProxy::kIncompleta;

// Adds eight bytes that are not part of the header, so largo must stop short of the input's end:
// the 43-byte l1 becomes 51 bytes and largo must still be 43.
std::string conPaquete(const std::string& h) { return h + bytes({4, 0, 0, 0, 0, 0, 0, 0}); }

TEST(CabeceraProxyTest, ReadsEachFormAndRefusesWhatBreaksIt) {
  const std::string l1 = "PROXY TCP4 127.0.0.5 127.0.0.1 40000 7000\r\n";
  const std::string l6 = "PROXY TCP6 2001:db8::5 ::1 40000 7000\r\n";
  // The text before the filler takes 14 bytes and CRLF 2, hence the 16: 91 x's make a line of 107
  // bytes, the longest accepted, and 92 make 108, which is refused.
  const std::string largo107 = "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n";
  const std::string largo108 = "PROXY UNKNOWN " + std::string(108 - 16, 'x') + "\r\n";
  // In the version 2 rows largo is 16 fixed bytes plus the body: 28 for inet (12), 52 for inet6
  // (36), 39 with the 11 bytes of TLVs. An IPv4-mapped address under TCP6 is accepted and comes
  // back in dotted form, though plain IPv4 there is refused.
  const Caso casos[] = {
      // clang-format off
      {"v1 tcp4", conPaquete(l1), kV, 1, l1.size(), true, "127.0.0.5", 40000, "127.0.0.1", 7000},
      {"v1 tcp6", conPaquete(l6), kV, 1, l6.size(), true, "2001:db8::5", 40000, "::1", 7000},
      {"v1 tcp6 full form", "PROXY TCP6 2001:0DB8:0:0:0:0:0:0005 0:0:0:0:0:0:0:1 1 0\r\n", kV, 1,
       57, true, "2001:db8::5", 1, "::1", 0},
      {"v1 tcp6 mapped", "PROXY TCP6 ::ffff:127.0.0.6 ::1 5 6\r\n", kV, 1, 37, true,
       "127.0.0.6", 5, "::1", 6},
      {"v1 unknown", conPaquete("PROXY UNKNOWN\r\n"), kV, 1, 15, false, "", -1, "", -1},
      {"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", kV, 1, 31, false, "",
       -1, "", -1},
      {"v1 107 bytes", largo107, kV, 1, 107, false, "", -1, "", -1},
      {"v1 108 bytes", largo108, kI, 1, 0, false, "", -1, "", -1},
      {"v1 no end in 107", std::string("PROXY UNKNOWN ") + std::string(200, 'x'), kI, 1, 0,
       false, "", -1, "", -1},
      {"v1 LF alone", "PROXY UNKNOWN\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 CR alone", "PROXY UNKNOWN\rx\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 tcp4 with ipv6", "PROXY TCP4 ::1 ::1 1 2\r\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 tcp6 with ipv4", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 bad octet", "PROXY TCP4 1.2.3.256 1.2.3.4 1 2\r\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 leading zero", "PROXY TCP4 1.2.3.04 1.2.3.4 1 2\r\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 port over 65535", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", kI, 1, 0, false, "", -1,
       "", -1},
      {"v1 port leading zero", "PROXY TCP4 1.2.3.4 1.2.3.4 01 2\r\n", kI, 1, 0, false, "", -1,
       "", -1},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 two spaces", "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n", kI, 1, 0, false, "", -1, "", -1},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", kI, 1, 0, false, "", -1, "",
       -1},
      {"v1 lower case", "proxy TCP4 1.2.3.4 1.2.3.4 1 2\r\n", kI, 0, 0, false, "", -1, "", -1},
      {"v1 control byte", std::string("PROXY UNKNOWN \0\r\n", 17), kI, 1, 0, false, "", -1, "",
       -1},
      {"v1 truncated", "PROXY TCP4 127.0.0.5 127.0.0.1 4", kF, 1, 0, false, "", -1, "", -1},
      {"v1 truncated before CRLF", "PROXY UNKNOWN", kF, 1, 0, false, "", -1, "", -1},
      {"v1 truncated prefix", "PRO", kF, 1, 0, false, "", -1, "", -1},

      {"v2 inet", conPaquete(v2(0x21, 0x11, kInet)), kV, 2, 28, true, "127.0.0.5", 40000,
       "127.0.0.1", 7000},
      {"v2 inet6", v2(0x21, 0x21, kInet6), kV, 2, 52, true, "2001:db8::5", 40000, "::1", 7000},
      {"v2 inet with tlvs", conPaquete(v2(0x21, 0x11, kInet + kTlvs)), kV, 2, 28 + kTlvs.size(),
       true, "127.0.0.5", 40000, "127.0.0.1", 7000},
      {"v2 local", conPaquete(v2(0x20, 0x00, "")), kV, 2, 16, false, "", -1, "", -1},
      {"v2 local with addresses", v2(0x20, 0x11, kInet), kV, 2, 28, false, "", -1, "", -1},
      {"v2 proxy unspec", v2(0x21, 0x00, ""), kV, 2, 16, false, "", -1, "", -1},
      {"v2 largest body", v2(0x21, 0x11, kInet + std::string(2048 - 12, '\0')), kV, 2, 16 + 2048,
       true, "127.0.0.5", 40000, "127.0.0.1", 7000},
      {"v2 body over the bound", v2(0x21, 0x11, kInet + std::string(2049 - 12, '\0')), kI, 2, 0,
       false, "", -1, "", -1},
      {"v2 inet body too short", v2(0x21, 0x11, kInet.substr(0, 11)), kI, 2, 0, false, "", -1,
       "", -1},
      {"v2 inet6 body too short", v2(0x21, 0x21, kInet6.substr(0, 35)), kI, 2, 0, false, "", -1,
       "", -1},
      {"v2 version 1", v2(0x11, 0x11, kInet), kI, 2, 0, false, "", -1, "", -1},
      {"v2 unknown command", v2(0x22, 0x11, kInet), kI, 2, 0, false, "", -1, "", -1},
      {"v2 datagram", v2(0x21, 0x12, kInet), kI, 2, 0, false, "", -1, "", -1},
      {"v2 unix family", v2(0x21, 0x31, std::string(216, '\0')), kI, 2, 0, false, "", -1, "", -1},
      {"v2 unknown family", v2(0x21, 0x41, kInet), kI, 2, 0, false, "", -1, "", -1},
      {"v2 bad signature", "\r\n\r\n" + std::string("\0\r\nQUIX\n", 8) + bytes({0x21, 0x11, 0, 12})
       + kInet, kI, 0, 0, false, "", -1, "", -1},
      {"v2 truncated signature", kFirma.substr(0, 7), kF, 2, 0, false, "", -1, "", -1},
      {"v2 truncated fixed part", kFirma + bytes({0x21, 0x11}), kF, 2, 0, false, "", -1, "", -1},
      {"v2 truncated body", v2(0x21, 0x11, kInet).substr(0, 20), kF, 2, 0, false, "", -1, "",
       -1},

      {"a package", bytes({4, 0, 0, 0, 0, 0, 0, 0}), kI, 0, 0, false, "", -1, "", -1},
      {"nothing", "", kF, 0, 0, false, "", -1, "", -1},
      // clang-format on
  };
  for (const Caso& c : casos) {
    CabeceraProxy h = leeCabeceraProxy(c.entrada.data(), c.entrada.size());
    EXPECT_EQ(h.estado, c.estado) << c.nombre;
    EXPECT_EQ(h.version, c.version) << c.nombre;
    // A reader uses faltan as the size of its next read, so a zero here would leave it asking for
    // nothing for ever.
    if (c.estado == CabeceraProxy::kIncompleta) {
      EXPECT_GE(h.faltan, 1u) << c.nombre;
      continue;
    }
    if (c.estado != CabeceraProxy::kValida) continue;
    EXPECT_EQ(h.largo, c.largo) << c.nombre;
    EXPECT_EQ(h.conCliente, c.conCliente) << c.nombre;
    EXPECT_STREQ(h.origen, c.origen) << c.nombre;
    EXPECT_EQ(h.puertoOrigen, c.puertoOrigen) << c.nombre;
    EXPECT_STREQ(h.destino, c.destino) << c.nombre;
    EXPECT_EQ(h.puertoDestino, c.puertoDestino) << c.nombre;
  }
}

// Read as a server reads it, faltan bytes at a time, every header is found whole and not one
// byte of what follows it is asked for; every beginning of it is incomplete, never invalid.
TEST(CabeceraProxyTest, AskingForWhatIsMissingNeverReadsPastTheHeader) {
  const std::string cabeceras[] = {
      "PROXY TCP4 127.0.0.5 127.0.0.1 40000 7000\r\n",
      "PROXY TCP6 2001:db8::5 ::1 40000 7000\r\n",
      "PROXY UNKNOWN\r\n",
      "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n",
      v2(0x21, 0x11, kInet + kTlvs),
      v2(0x21, 0x21, kInet6),
      v2(0x20, 0x00, ""),
  };
  for (const std::string& h : cabeceras) {
    const std::string flujo = conPaquete(h);
    std::size_t n = 0;
    CabeceraProxy c = leeCabeceraProxy(flujo.data(), n);
    int vueltas = 0;
    // Each round adds at least one byte and n may not pass the header's end, so the longest header
    // here, 107 bytes, takes at most 107 rounds; the 500 is only a backstop.
    while (c.estado == CabeceraProxy::kIncompleta && ++vueltas < 500) {
      ASSERT_GE(c.faltan, 1u) << h;
      n += c.faltan;
      // Checked before the next parse: flujo goes on for eight bytes after the header, and a
      // request reaching into them would consume data meant for the package reader.
      ASSERT_LE(n, h.size()) << h;
      c = leeCabeceraProxy(flujo.data(), n);
    }
    EXPECT_EQ(c.estado, CabeceraProxy::kValida) << h;
    EXPECT_EQ(c.largo, h.size()) << h;
    EXPECT_EQ(n, h.size()) << h;
    // Runs from the empty input to one byte short of the whole header. An early kInvalida would
    // make a server drop a client whose header is merely arriving in pieces.
    for (std::size_t k = 0; k < h.size(); ++k)
      EXPECT_EQ(leeCabeceraProxy(h.data(), k).estado, CabeceraProxy::kIncompleta) << h << " " << k;
  }
}

TEST(CabeceraProxyTest, NormalizesAddressLiterals) {
  struct Par {
    const char* entrada;
    const char* esperado;   // null: refused
  };
  // The longest run of zero groups becomes ::, so 1:0:0:2:0:0:0:3 shortens its three zeros, not
  // its two; of equal runs the first is taken, and a lone zero stays. A dotted tail turns to hex
  // (1.2 gives 102) unless the prefix is ::ffff:, which yields plain IPv4. In 1:2:3:4::5:6:7:8 the
  // eight groups leave nothing for :: to stand for.
  const Par pares[] = {
      // clang-format off
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"}, {"::1", "::1"}, {"::", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"}, {"::ffff:10.0.0.1", "10.0.0.1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"}, {"0:0:1::", "0:0:1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"}, {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"", nullptr}, {"localhost", nullptr}, {"1.2.3", nullptr}, {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr}, {"1.2.3.4 ", nullptr}, {":::", nullptr}, {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr}, {"1:2:3:4::5:6:7:8", nullptr}, {"12345::", nullptr},
      {"1:", nullptr}, {":1", nullptr}, {"fe80::1%eth0", nullptr}, {"[::1]", nullptr},
      // clang-format on
  };
  for (const Par& p : pares) {
    char out[CabeceraProxy::kLenDireccion];
    bool ok = normalizaDireccion(p.entrada, out, sizeof out);
    EXPECT_EQ(ok, p.esperado != nullptr) << p.entrada;
    // out starts uninitialised, so for a refused literal this also checks that the function wrote
    // an empty string into it.
    EXPECT_STREQ(out, p.esperado ? p.esperado : "") << p.entrada;
  }
  char corto[4];
  EXPECT_FALSE(normalizaDireccion("127.0.0.1", corto, sizeof corto));
  EXPECT_STREQ(corto, "");
}

}   // namespace
