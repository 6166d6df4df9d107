// Bringing a new page back to the program's state. The host reloads the page when its web
// process ends; the new page starts from its own first view with empty pickers, so this
// pushes what the user saw: the recording bar during a recording, otherwise the view the
// program last chose, then the pickers. While the window is hidden the host may also let the
// page go; the page made again when it shows carries its own state and needs only the lists.
//
// Thread contract: restorePage, refillPage, mayReleasePage and pageReleased are the host's
// call-backs on the UI thread and return at once; the listings run on tasks of their own.
#pragma once

#include <memory>

#include "app/parts.h"
#include "app/pickers.h"
#include "app/sign_in.h"

namespace tavro::app {

class PageRestore : public Part, public std::enable_shared_from_this<PageRestore> {
 public:
  PageRestore(Parts p, std::shared_ptr<Pickers> pickers, std::shared_ptr<SignIn> signIn)
      : Part(std::move(p)), pickers_(std::move(pickers)), signIn_(std::move(signIn)) {}

  // The page has loaded again (its web process ended and the host reloaded it): pushes the
  // state back — during a recording the bar with its phase, clock and level, otherwise the
  // form with the last view the program showed; then the pickers.
  void restorePage();
  // Whether the page may be let go while the window is hidden: not during a recording or its
  // stop (the capsule stays live), nor while a browser sign-in waits for its call-back.
  bool mayReleasePage();
  // The page has been let go: the program's own heap goes back to the system.
  void pageReleased();
  // A page made again after a release has taken back its own state (view, texts, choices):
  // pushes what only the program holds — browser availability and the pickers' lists.
  void refillPage();

 private:
  // What a new page gets from the program's listings: browser availability, the projects
  // (when signed in) and the targets. Waits on the backend and the helper: off the UI thread.
  void pushPageLists(bool signedIn);

  const std::shared_ptr<Pickers> pickers_;
  const std::shared_ptr<SignIn> signIn_;
};

}  // namespace tavro::app
