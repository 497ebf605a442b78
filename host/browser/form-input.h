// The form browser's input: a key read against the form state becomes a command.
//
// What a key does within the state it does at once: the selection moves, a field opens
// for typing and takes the characters, a popup of options moves, a message goes away,
// the chooser moves. What needs a driver or the storage (a new value, an action, a
// reference followed, a save, the defaults, leaving a form) comes back as a command for
// the engine; a typed number outside the question's range comes back as a message and
// no command. No driver is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/boot/screen-console.h"
#include "host/browser/form-state.h"
#include "host/browser/form-view.h"

namespace vesk::host::browser {

struct Command {
  enum Kind : uint8_t {
    kNone,
    kChange,           // `question` takes `value` (check box, numeric, one-of)
    kChangeText,       // `question` takes `text` (string)
    kAction,           // `question`, an action, is carried out
    kFollow,           // `question`, a reference, is followed
    kSave,             // F10: every change of the form set on show is saved
    kDefaults,         // F9: the form's defaults are loaded
    kBack,             // Esc: leave the form on show
    kSaveAndLeave,     // leaving with unsaved changes: save them first
    kDiscardAndLeave,  // leaving with unsaved changes: drop them first
    kOpen,             // the chooser's `candidate` is opened
    kExit,             // leave the browser (the chooser's Esc)
    kEndInput,         // no more keys: leave everything without saving
    kReset,            // the user asks for a reset, wherever they are
  };
  Kind kind = kNone;
  // A copy of the question acted on: the engine's callbacks may read the form again
  // while it works.
  IfrStatement question;
  uint64_t value = 0;
  std::u16string text;
  size_t candidate = 0;
};

// Applies `key` to `state` as laid out at geometry `g` (pages move by the rows shown),
// and sets `command` to what the engine is to do (kNone when nothing). The status line
// is cleared by every key but a redraw.
void ReadKey(FormState &state, const Key &key, const Geometry &g, Command *command);

// The typed text as a value of numeric question q; false with the reason shown to the
// user when it is not one (not a number, out of range).
bool ParseNumber(const IfrStatement &q, const std::u16string &text, uint64_t *out, std::u16string *why);

}  // namespace vesk::host::browser
