// Program entry: everything happens in the application core's start-up.
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"

int main() {
  const int status = tavro::app::Run();
  // Background tasks are detached and never joined (a recording may still be running when the
  // window closes): end without static destructors so none of them meets a destroyed global.
  std::fflush(nullptr);
  std::_Exit(status);
}
