#include "zk-pow/error.hpp"

namespace zlv::zkpow {

Error Error::context(std::string outer) const {
  Error e(std::move(outer));
  e.cause = std::make_shared<const Error>(*this);
  return e;
}

std::string Error::chain() const {
  std::string out = text;
  for (const Error* c = cause.get(); c != nullptr; c = c->cause.get()) {
    out += ": ";
    out += c->text;
  }
  return out;
}

void panic(std::string text) { throw Panic(std::move(text)); }

}  // namespace zlv::zkpow
