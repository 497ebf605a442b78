// The platform's form browser: EFI_FORM_BROWSER2_PROTOCOL over the HII database.
//
// SendForm shows the form sets of the package lists it is given, drawing every screen
// into a character grid that a Console shows, and reading the user's keys from the same
// console. While a form set is open the browser keeps one edit buffer per storage,
// filled through the driver's ExtractConfig and handed back through RouteConfig on
// submit; BrowserCallback reads and writes those uncommitted buffers. Questions with
// the callback flag get the driver's Callback at form open and close, on retrieve, and
// around every user change, and the action requests they return are carried out. A
// package list updated during a callback is read again, keeping the edit buffers, the
// form history and the selected question.
//
// The browser works on the current Platform (Platform::Current()), through the HII,
// device-path and boot services installed there. One SendForm runs at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/boot/screen-console.h"
#include "host/boot/screen.h"
#include "uefi/form-browser2.h"

namespace vesk::host {

class Platform;

class FormBrowser {
 public:
  explicit FormBrowser(Platform &platform);
  // Uninstalls the protocol when it was installed.
  ~FormBrowser();
  FormBrowser(const FormBrowser &) = delete;
  FormBrowser &operator=(const FormBrowser &) = delete;

  // Installs EFI_FORM_BROWSER2_PROTOCOL on a new handle. Once only.
  EFI_STATUS Install();
  EFI_FORM_BROWSER2_PROTOCOL *Protocol();

  // Where screens go and keys come from; SendForm without a console answers
  // EFI_NOT_READY. The console must outlive its use by the browser.
  void SetConsole(Console *console);

  // The last screen drawn.
  const Screen &LastScreen() const;
  // True once the console answered kEnd inside SendForm: a caller with a menu of its
  // own must not wait for more keys.
  bool InputEnded() const;

  // The protocol record and the stages behind it (form-browser.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A plain menu in the browser's frame: the front page and the browser's own form-set
// chooser. `selected` indexes `entries`; an empty entry is a blank, unselectable line.
struct MenuView {
  std::u16string title;
  std::vector<std::u16string> entries;
  size_t selected = 0;
  std::u16string help;
  std::u16string status;
  std::string hints;
};
void DrawMenu(Screen &screen, const MenuView &view);

// Moves a menu selection by `delta` over the non-empty entries (no wrap).
size_t MoveMenuSelection(const std::vector<std::u16string> &entries, size_t selected, int delta);

}  // namespace vesk::host
