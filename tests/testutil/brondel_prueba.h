// Test helpers for the transfer library: a user provider that knows a few users, the real
// server (BrondelManager behind a Csock_svThread) on a free port of 127.0.0.1, and a
// listener that records what a download tells it. Header only; needs Brondel.
#ifndef BRONDEL_PRUEBA_H
#define BRONDEL_PRUEBA_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BrondelClient.h"
#include "BrondelManager.h"
#include "Csock_svThread.h"
#include "IDataUserProvider.h"
#include "protocolo.h"

// Knows the users given to agrega; can be told to say no to everyone (a store that cannot
// be read). Safe from several connection processes at once.
class ProveedorPrueba : public IDataUserProvider {
public:
  // root: the user's directory; a '/' is added when it does not end with a separator.
  void agrega(const std::string& name, const std::string& clave, std::string root) {
    if (root.empty() || (root.back() != '/' && root.back() != '\\')) root += '/';
    std::lock_guard<std::mutex> l(m_);
    usuarios_[name] = Usuario{clave, root, static_cast<int>(usuarios_.size()) + 1};
  }
  void setNiega(bool niega) {
    std::lock_guard<std::mutex> l(m_);
    niega_ = niega;
  }
  int consultas() const {
    std::lock_guard<std::mutex> l(m_);
    return consultas_;
  }

  bool getDataUser(DataUser* user, char* rootPath) override {
    std::lock_guard<std::mutex> l(m_);
    ++consultas_;
    if (niega_) return false;
    auto it = usuarios_.find(user->name);
    if (it == usuarios_.end()) return false;
    user->id = it->second.id;
    user->permisos = 0;
    std::snprintf(user->clave, sizeof user->clave, "%s", it->second.clave.c_str());
    std::snprintf(rootPath, static_cast<std::size_t>(kLenRoot), "%s", it->second.root.c_str());
    return true;
  }
  bool getServer(char* ip, int* puerto) override {
    std::snprintf(ip, static_cast<std::size_t>(kLenIpServer), "127.0.0.1");
    *puerto = 0;
    return true;
  }

private:
  struct Usuario {
    std::string clave;
    std::string root;
    int id;
  };
  mutable std::mutex m_;
  std::map<std::string, Usuario> usuarios_;
  bool niega_ = false;
  int consultas_ = 0;
};

// The real server on a free port of 127.0.0.1: every connection gets a BrondelManager with
// the given provider and the listener's connection-drop flag. The provider must outlive it.
class ServidorPrueba : public Cescucha_sock_sv {
public:
  explicit ServidorPrueba(IDataUserProvider* provider) : provider_(provider) { sv_.escucha = this; }
  bool arranca() { return sv_.liseningThread(0, "127.0.0.1", 1, 41) != 0; }
  int puerto() const { return sv_.puerto(); }
  Csock_svThread& sv() { return sv_; }

  Cproceso_cliente* crea_proceso(int* flag) override {
    BrondelManager* m = new BrondelManager;
    m->provider = provider_;
    m->disconnectFlag = flag;
    return m;
  }

private:
  IDataUserProvider* provider_;
  Csock_svThread sv_;
};

// Records every call of a download's listener, in order; safe from another thread.
// cancela: what cancelTransfer answers. alEstado, when set, runs inside setStatus.
class OyentePrueba : public BrondelClientLisener {
public:
  void setStatus(double porcentaje) override {
    std::function<void(double)> f;
    {
      std::lock_guard<std::mutex> l(m_);
      estados_.push_back(porcentaje);
      eventos_.push_back("setStatus");
      f = alEstado;
    }
    if (f) f(porcentaje);
  }
  void finTransfer(bool ok) override {
    std::lock_guard<std::mutex> l(m_);
    fines_.push_back(ok);
    eventos_.push_back(ok ? "finTransfer(true)" : "finTransfer(false)");
    cv_.notify_all();
  }
  bool cancelTransfer() override {
    std::lock_guard<std::mutex> l(m_);
    ++preguntas_;
    return cancela;
  }

  std::vector<double> estados() const {
    std::lock_guard<std::mutex> l(m_);
    return estados_;
  }
  std::vector<bool> fines() const {
    std::lock_guard<std::mutex> l(m_);
    return fines_;
  }
  std::vector<std::string> eventos() const {
    std::lock_guard<std::mutex> l(m_);
    return eventos_;
  }
  int preguntas() const {
    std::lock_guard<std::mutex> l(m_);
    return preguntas_;
  }
  // Waits up to ms for n finTransfer calls in all; true when they came.
  bool esperaFines(std::size_t n, int ms) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return fines_.size() >= n; });
  }
  void limpia() {
    std::lock_guard<std::mutex> l(m_);
    estados_.clear();
    fines_.clear();
    eventos_.clear();
    preguntas_ = 0;
  }

  std::atomic<bool> cancela{false};
  std::function<void(double)> alEstado;

private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<double> estados_;
  std::vector<bool> fines_;
  std::vector<std::string> eventos_;
  int preguntas_ = 0;
};

#endif
