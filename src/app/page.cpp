/*
 * Hands bindings and pushes to the host's bridge.
 */
#include "app/page.h"

#include "app/page_script.h"

namespace tavro::app {

Result<void> BridgePage::Bind(const std::string& name, pavu::desktop::Binding fn) {
  return bridge_->BindRaw(name, std::move(fn));
}

void BridgePage::Post(push::Push p) {
  // Built before the Eval call, whose callback capture moves p away.
  std::string js = Script(p);
  bridge_->Eval(std::move(js), [p = std::move(p)](const std::string& state) { return PictureStillTrue(state, p); });
}

}  // namespace tavro::app
