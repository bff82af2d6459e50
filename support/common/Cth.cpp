/*
 * Runs run() on one thread at a time; lanza() returns 0 until join() has collected the previous
 * one.
 */
#include "Cth.h"

#include <thread>

struct Cth_impl {
  std::thread hilo;
};

Cth::Cth() : impl_(new Cth_impl) {}

Cth::~Cth() {
  join();
  delete impl_;
}

int Cth::lanza(const char* nombre) {
  (void)nombre;
  if (impl_->hilo.joinable()) return 0;
  try {
    impl_->hilo = std::thread([this] { run(); });
  } catch (...) {
    return 0;
  }
  return 1;
}

void Cth::join() {
  // A thread cannot join itself, so a call from run() returns at once.
  if (impl_->hilo.joinable() && impl_->hilo.get_id() != std::this_thread::get_id())
    impl_->hilo.join();
}

// Stays true after run() returns, until join().
bool Cth::vivo() const { return impl_->hilo.joinable(); }
