// Open on Windows: the shell's open verb (what the command interpreter's "start" does) on the
// target as one whole file name, never parsed as a command line. ShellExecuteExW returns once
// the handler has been asked; the handler's process is not waited for and its handle is not
// kept. No console window appears: nothing is started through the interpreter.
#include "platform/open.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "base/wide.h"

namespace tavro::platform {

Result<void> Open(const std::string& target) {
  // The shell may hand the request to COM objects; it wants an apartment on this thread.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = Widen(target);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool ok = ::ShellExecuteExW(&info) != FALSE;
  const DWORD err = ok ? 0 : ::GetLastError();
  if (SUCCEEDED(init)) ::CoUninitialize();
  if (!ok) return Errorf("applog: open: {}", WinErrorText(err));
  return Ok();
}

}  // namespace tavro::platform
