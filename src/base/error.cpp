/*
 * Builds error nodes and walks the chain of causes to find a kind by its address.
 */
#include "base/error.h"

namespace tavro {

Error::Error(std::string message, const ErrorKind* kind) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
  node_->kind = kind;
}

Error Error::Of(const ErrorKind& kind) { return Error(std::string(kind.name), &kind); }

// Fills a new node, since copies share the old one; a cause already held is replaced.
Error Error::WithCause(Error cause) const {
  Error e(node_->message, node_->kind);
  e.node_->payload = node_->payload;
  e.node_->cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

}  // namespace tavro
