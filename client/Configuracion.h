// brondel's configuration file: $XDG_CONFIG_HOME/brondel/config (by default
// ~/.config/brondel/config), in blocks as ssh_config has them:
//
//   # a comment
//   Host demo                   # one or more aliases; "*" matches any host
//       HostName 127.0.0.1
//       Port 7071
//       User ana
//       KeyFile ~/.config/brondel/demo.key
//   Host *
//       Retries 3
//       ConnectTimeout 5        # seconds
//       Timeout 30              # seconds, each answer's wait
//       Tls require             # require, auto or off (--tls)
//       CaFile ~/ca.pem         # authorities trusted for the server's certificate
//
// Keywords are case-insensitive, "Keyword value" or "Keyword=value". For a host, every block
// whose alias matches it counts, in the order of the file, and the first value of each
// setting wins (as in ssh_config): specific blocks go first, "Host *" last. Settings before
// the first Host line apply to every host.
#ifndef BRONDEL_CONFIGURACION_H
#define BRONDEL_CONFIGURACION_H

#include <string>
#include <vector>

// What the file says for one host; empty texts and -1 where it says nothing.
struct AjustesHost {
  std::string hostName;   // the address to connect to ("" = the alias itself)
  int puerto = -1;
  std::string usuario;
  std::string ficheroClave;   // "~/" expanded
  int reintentos = -1;
  int esperaConexion = -1;   // seconds
  int espera = -1;           // seconds
  std::string tls;           // "require", "auto", "off"; "" = not said
  std::string caFile;        // "~/" expanded
};

class Configuracion {
public:
  // Takes the text of a configuration file. false: a line that is not understood; error
  // then says which and why ("line 3: unknown keyword 'Prot'"), and nothing is kept.
  bool lee(const std::string& texto, std::string* error);
  // What applies to host (an alias or any other name).
  AjustesHost para(const std::string& host) const;
  // The aliases named in Host lines, wildcards left out, in the order of the file.
  std::vector<std::string> alias() const;

  // Reads the file at ruta: 1 read; 0 there is none (nothing to read); -1 refused, error
  // says why: others may write it (it holds no key, so others may read it, as ssh takes its
  // configuration), it cannot be read, it is larger than 64 KiB, or a line is not
  // understood.
  int carga(const std::string& ruta, std::string* error);

  // The file's path: $XDG_CONFIG_HOME/brondel/config, else $HOME/.config/brondel/config,
  // else %APPDATA%/brondel/config; "" when none of them is set.
  static std::string ruta();
  // "~/x" with $HOME (or %USERPROFILE%) for "~"; anything else as it is.
  static std::string expande(const std::string& ruta);

private:
  struct Bloque {
    std::vector<std::string> patrones;
    std::vector<std::pair<std::string, std::string>> ajustes;   // keyword (lower case), value
  };
  std::vector<Bloque> bloques_;
};

#endif
