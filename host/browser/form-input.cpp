/*
 * Turns one key press into a change of the screen's state, a command for the engine, or both.
 * ReadKey clears the command, handles the keys that work in every mode, then passes the rest to
 * the handler of state.mode. The handlers move selections, gather typed text and switch modes
 * themselves, but only read the question buffers: a new value, a save or leaving goes out as a
 * Command. Browsing opens the edit field, the option popup or the leave prompt, and each of these
 * falls back to browsing. Typed numbers pass through ParseNumber before they become a change.
 */
#include "host/browser/form-input.h"

#include <algorithm>

namespace vesk::host::browser {

namespace {

int Display(const IfrStatement &q) { return q.flags & EFI_IFR_DISPLAY; }

// Reads the low width bytes of v as a two's complement number. Flipping the sign bit and
// subtracting it again carries it upward: for width 1, 0xFF becomes 0x7F, less 0x80 is -1, while
// 0x05 becomes 0x85, less 0x80 is 5. The width must be at least 1 and v must have no bits above
// it.
int64_t SignExtend(uint64_t v, size_t width) {
  if (width >= 8) return static_cast<int64_t>(v);
  uint64_t sign = uint64_t{1} << (8 * width - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}

// Without q the command keeps the question it held before, while the value is overwritten on every
// call. Text and candidate are not touched here, so callers that need them set them afterwards.
void Set(Command *command, Command::Kind kind, const IfrStatement *q = nullptr, uint64_t value = 0) {
  command->kind = kind;
  if (q != nullptr) command->question = *q;
  command->value = value;
}

// Walks one statement at a time in the direction of delta (1 or -1) until one can be selected.
// When none is left that way, the selection stays as it was.
void MoveSelection(OpenFormSet &s, int delta) {
  const IfrForm *form = s.CurrentForm();
  if (form == nullptr) return;
  Visit &visit = s.history.back();
  // With nothing selected the walk starts just outside the list: going down, the largest size_t
  // plus 1 wraps to index 0; going up, size() less 1 is the last statement.
  size_t i =
      visit.selected == kNoSelection ? (delta > 0 ? static_cast<size_t>(-1) : form->statements.size()) : visit.selected;
  for (;;) {
    i += delta;
    if (i >= form->statements.size()) return;  // no wrap; also catches stepping below 0
    if (Selectable(s.formSet, s.buffers, form->statements[i])) {
      visit.selected = i;
      return;
    }
  }
}

// The furthest selectable statement that a page of rows reaches from the selected one;
// when the next one is further than a page, that one.
void MovePage(OpenFormSet &s, int direction, const Geometry &g) {
  const IfrForm *form = s.CurrentForm();
  if (form == nullptr) return;
  Visit &visit = s.history.back();
  const size_t count = form->statements.size();
  // Paging needs a valid starting point; an index past the end of the form is left alone.
  if (visit.selected == kNoSelection || visit.selected >= count) return;
  size_t target = kNoSelection;
  int used = 0;
  // A step up from index 0 wraps to a huge value, so the one test against count ends the walk in
  // both directions.
  for (size_t i = visit.selected + direction; i < count; i += direction) {
    const IfrStatement &q = form->statements[i];
    // Hidden statements take no rows, so they must not use up the page.
    if (!Visible(s.formSet, s.buffers, q)) continue;
    used += StatementRows(s, q, g);
    // With 10 list rows the limit is 9. Statements of 4 rows each bring used to 4, 8 and 12; the
    // third goes past the limit and the second stays the target. If the very first is selectable
    // and 12 rows high, no target exists yet, so it is still taken.
    if (used > g.ListRows() - 1 && target != kNoSelection) break;
    if (Selectable(s.formSet, s.buffers, q)) target = i;
    if (used > g.ListRows() - 1) break;
  }
  if (target != kNoSelection) visit.selected = target;
}

// One step of a numeric question up or down, held inside its range; kNone at its end.
void StepValue(const OpenFormSet &s, const IfrStatement &q, bool up, Command *command) {
  // A step of 0 would never move the value, so it counts as 1.
  const uint64_t step = q.step != 0 ? q.step : 1;
  const uint64_t v = s.buffers.Numeric(q).value_or(0);
  const size_t width = QuestionStorageWidth(q);
  if (Display(q) == EFI_IFR_DISPLAY_INT_DEC) {
    const int64_t sv = SignExtend(v, width);
    const int64_t lo = SignExtend(q.minimum, width), hi = SignExtend(q.maximum, width);
    // Steps that would pass a bound land on it: with a one-byte value of 125, a maximum of 127 and
    // a step of 5, 125 is above 122 and the result is 127.
    const int64_t next = up ? (sv > hi - static_cast<int64_t>(step) ? hi : sv + static_cast<int64_t>(step))
                            : (sv < lo + static_cast<int64_t>(step) ? lo : sv - static_cast<int64_t>(step));
    uint64_t stored = static_cast<uint64_t>(next);
    // The stored form holds only the question's own bytes, so the sign extension is cut off again:
    // -1 in one byte goes out as 0xFF.
    if (width < 8) stored &= (uint64_t{1} << (8 * width)) - 1;
    if (next != sv) Set(command, Command::kChange, &q, stored);
  } else {
    // Compares the distance to the bound with the step instead of adding first, so the sum cannot
    // wrap. From 250 with maximum 255 and step 10, the distance 5 is less than 10 and the result
    // is 255.
    const uint64_t next = up ? (v >= q.maximum || q.maximum - v < step ? q.maximum : v + step)
                             : (v <= q.minimum || v - q.minimum < step ? q.minimum : v - step);
    if (next != v) Set(command, Command::kChange, &q, next);
  }
}

void EditKey(FormState &state, const Key &key, Command *command) {
  OpenFormSet *s = state.Top();
  const IfrStatement *selected = s != nullptr ? s->Selected() : nullptr;
  // Without a selected question there is nothing to edit, so the field closes.
  if (selected == nullptr) {
    state.mode = Mode::kBrowse;
    return;
  }
  const IfrStatement &q = *selected;
  const bool numeric = q.kind == IfrStatementKind::kNumeric;
  std::u16string &text = state.editText;
  switch (key.code) {
    case Key::kChar: {
      const char16_t c = key.ch;
      if (numeric) {
        // A leading minus is let in for every numeric display; ParseNumber accepts it only for
        // signed decimal questions. Range and prefix position are likewise left to ParseNumber.
        const bool ok = (c >= u'0' && c <= u'9') || (c == u'-' && text.empty()) ||
                        (Display(q) == EFI_IFR_DISPLAY_UINT_HEX &&
                         ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u'x' || c == u'X'));
        if (ok && text.size() < 24) text += c;
      } else if (text.size() < q.maximum) {
        text += c;
      }
      return;
    }
    case Key::kSpace:
      if (!numeric && text.size() < q.maximum) text += u' ';
      return;
    case Key::kBackspace:
      if (!text.empty()) text.pop_back();
      return;
    case Key::kEscape:
      state.mode = Mode::kBrowse;
      return;
    case Key::kEnter: {
      // Set before the checks, so that a ShowMessage call below has the last word on the mode.
      state.mode = Mode::kBrowse;
      if (numeric) {
        // Enter on an empty numeric field leaves the value alone. An empty string, by contrast, is
        // a real answer when the question's minimum is 0.
        if (text.empty()) return;
        uint64_t value = 0;
        std::u16string why;
        if (!ParseNumber(q, text, &value, &why)) {
          state.ShowMessage(why, true);
          return;
        }
        Set(command, Command::kChange, &q, value);
      } else {
        if (text.size() < q.minimum) {
          state.ShowMessage(u"Please enter at least " + FormatNumber(q, q.minimum) + u" characters.", true);
          return;
        }
        Set(command, Command::kChangeText, &q);
        command->text = text;
      }
      return;
    }
    default:
      return;
  }
}

void OptionsKey(FormState &state, const Key &key, const Geometry &g, Command *command) {
  OpenFormSet *s = state.Top();
  const IfrStatement *q = s != nullptr ? s->Selected() : nullptr;
  if (q == nullptr) {
    state.mode = Mode::kBrowse;
    return;
  }
  // The list is built anew for each key with the same filter BrowseKey used, so optionSelected
  // indexes visible options, not the question's full list.
  const std::vector<const IfrOption *> options = VisibleOptions(s->formSet, s->buffers, *q);
  size_t &at = state.optionSelected;
  switch (key.code) {
    case Key::kUp:
      if (at > 0) --at;
      return;
    case Key::kDown:
      if (at + 1 < options.size()) ++at;
      return;
    case Key::kHome:
      at = 0;
      return;
    case Key::kEndKey:
      if (!options.empty()) at = options.size() - 1;
      return;
    case Key::kPageUp:
    case Key::kPageDown: {
      // A page of the popup: the list rows less its two frame lines.
      const size_t page = static_cast<size_t>(std::max(1, g.ListRows() - 3));
      if (key.code == Key::kPageUp) {
        at = at > page ? at - page : 0;
      } else if (!options.empty()) {
        at = std::min(at + page, options.size() - 1);
      }
      return;
    }
    case Key::kEscape:
      state.mode = Mode::kBrowse;
      return;
    case Key::kEnter:
      state.mode = Mode::kBrowse;
      // Picking the value already held sends no command. The bound check covers an empty list.
      if (at < options.size() && options[at]->value != s->buffers.Numeric(*q).value_or(0)) {
        Set(command, Command::kChange, q, options[at]->value);
      }
      return;
    default:
      return;
  }
}

void ConfirmKey(FormState &state, const Key &key, Command *command) {
  // Escape returns to the form with its edits kept; keys other than Y and N leave the prompt
  // standing.
  if (state.Top() == nullptr || key.code == Key::kEscape) {
    state.mode = Mode::kBrowse;
    return;
  }
  if (key.code != Key::kChar) return;
  if (key.ch == u'y' || key.ch == u'Y') {
    state.mode = Mode::kBrowse;
    Set(command, Command::kSaveAndLeave);
  } else if (key.ch == u'n' || key.ch == u'N') {
    state.mode = Mode::kBrowse;
    Set(command, Command::kDiscardAndLeave);
  }
}

void ChooserKey(FormState &state, const Key &key, Command *command) {
  size_t &at = state.chooserSelected;
  const size_t count = state.candidates.size();
  switch (key.code) {
    case Key::kUp:
      if (at > 0) --at;
      return;
    case Key::kDown:
      if (at + 1 < count) ++at;
      return;
    case Key::kHome:
    case Key::kPageUp:
      at = 0;
      return;
    case Key::kEndKey:
    case Key::kPageDown:
      if (count != 0) at = count - 1;
      return;
    case Key::kEscape:
      Set(command, Command::kExit);
      return;
    case Key::kEnter:
      if (at < count) {
        state.mode = Mode::kBrowse;
        Set(command, Command::kOpen);
        command->candidate = at;
      }
      return;
    default:
      return;
  }
}

void BrowseKey(FormState &state, const Key &key, const Geometry &g, Command *command) {
  OpenFormSet *s = state.Top();
  if (s == nullptr) return;
  switch (key.code) {
    case Key::kUp:
      return MoveSelection(*s, -1);
    case Key::kDown:
      return MoveSelection(*s, 1);
    case Key::kPageUp:
      return MovePage(*s, -1, g);
    case Key::kPageDown:
      return MovePage(*s, 1, g);
    case Key::kHome:
      if (!s->history.empty()) {
        // Clearing the selection makes MoveSelection start from outside the list, which finds the
        // first selectable statement; End does the same from the other side.
        s->history.back().selected = kNoSelection;
        s->history.back().top = 0;  // whatever stands above the first item shows too
      }
      return MoveSelection(*s, 1);
    case Key::kEndKey:
      if (!s->history.empty()) s->history.back().selected = kNoSelection;
      return MoveSelection(*s, -1);
    case Key::kF1:
      return state.ShowMessage(kKeyHelp, false);
    case Key::kEscape:
      // Only leaving the first form of the history asks about unsaved changes; going back from a
      // deeper form does not.
      if (s->history.size() <= 1 && s->buffers.Modified()) {
        state.mode = Mode::kConfirmLeave;
        return;
      }
      return Set(command, Command::kBack);
    case Key::kF9:
      return Set(command, Command::kDefaults);
    case Key::kF10:
      return Set(command, Command::kSave);
    default:
      break;
  }
  const IfrStatement *selected = s->Selected();
  if (selected == nullptr) return;
  const IfrStatement &q = *selected;
  const bool enter = key.code == Key::kEnter;
  // '+' and '-' step a number or a choice as Right and Left do; a negative number is
  // typed after Enter opened the field.
  const bool up = key.code == Key::kRight || (key.code == Key::kChar && key.ch == u'+');
  const bool down = key.code == Key::kLeft || (key.code == Key::kChar && key.ch == u'-');
  switch (q.kind) {
    case IfrStatementKind::kAction:
      if (enter) Set(command, Command::kAction, &q);
      return;
    case IfrStatementKind::kRef:
      if (enter) Set(command, Command::kFollow, &q);
      return;
    case IfrStatementKind::kCheckBox:
      if (enter || key.code == Key::kSpace) {
        Set(command, Command::kChange, &q, s->buffers.Numeric(q).value_or(0) == 0 ? 1 : 0);
      }
      return;
    case IfrStatementKind::kNumeric:
      if (enter) {
        state.mode = Mode::kEdit;
        state.editText.clear();
      } else if (up || down) {
        // Tested before plain characters, so a plus or minus key steps the value and never opens
        // the field.
        StepValue(*s, q, up, command);
      } else if (key.code == Key::kChar) {
        state.mode = Mode::kEdit;
        state.editText.clear();
        // The key that opened the field is also its first input, so it is handed on rather than
        // lost. If EditKey turns it down, the field stays open and empty.
        EditKey(state, key, command);
      }
      return;
    case IfrStatementKind::kOneOf: {
      const std::vector<const IfrOption *> options = VisibleOptions(s->formSet, s->buffers, q);
      if (options.empty()) return;
      const uint64_t v = s->buffers.Numeric(q).value_or(0);
      size_t at = 0;
      // Finds the position of the current value; one that matches no visible option counts as
      // position 0. With options 1, 3 and 5 and the value 3, Left gives 1 and Right gives 5; the
      // ends do not wrap.
      for (size_t i = 0; i < options.size(); ++i) {
        if (options[i]->value == v) at = i;
      }
      if (enter) {
        state.optionSelected = at;
        state.mode = Mode::kOptions;
      } else if (down && at > 0) {
        Set(command, Command::kChange, &q, options[at - 1]->value);
      } else if (up && at + 1 < options.size()) {
        Set(command, Command::kChange, &q, options[at + 1]->value);
      }
      return;
    }
    case IfrStatementKind::kString:
      if (enter || key.code == Key::kChar) {
        state.mode = Mode::kEdit;
        state.editText.clear();
        if (key.code == Key::kChar) EditKey(state, key, command);
      }
      return;
    default:
      return;
  }
}

}  // namespace

void ReadKey(FormState &state, const Key &key, const Geometry &g, Command *command) {
  command->kind = Command::kNone;
  // These are handled ahead of the modes, so an open field or prompt cannot swallow them, and they
  // leave the status line as it is.
  switch (key.code) {
    case Key::kEnd:
      return Set(command, Command::kEndInput);
    case Key::kReset:
      return Set(command, Command::kReset);
    case Key::kRedraw:
      return;  // the terminal's size changed: the screen is drawn again
    default:
      break;
  }
  state.status.clear();
  switch (state.mode) {
    // Goes back to the chooser when no form set is open and there are several to choose from,
    // otherwise to the form.
    case Mode::kMessage:
      // Any key dismisses the message.
      state.mode = state.sessions.empty() && state.candidates.size() > 1 ? Mode::kChooser : Mode::kBrowse;
      return;
    case Mode::kChooser:
      return ChooserKey(state, key, command);
    case Mode::kEdit:
      return EditKey(state, key, command);
    case Mode::kOptions:
      return OptionsKey(state, key, g, command);
    case Mode::kConfirmLeave:
      return ConfirmKey(state, key, command);
    case Mode::kBrowse:
      return BrowseKey(state, key, g, command);
  }
}

// Returns false with a message in why and leaves out untouched when the text is no number or out
// of range. On success out holds the value cut to the question's storage width.
bool ParseNumber(const IfrStatement &q, const std::u16string &text, uint64_t *out, std::u16string *why) {
  const bool hex = Display(q) == EFI_IFR_DISPLAY_UINT_HEX;
  const bool isSigned = Display(q) == EFI_IFR_DISPLAY_INT_DEC;
  const size_t width = QuestionStorageWidth(q);
  std::u16string digits = text;
  bool negative = false;
  if (!digits.empty() && digits[0] == u'-' && isSigned) {
    negative = true;
    digits.erase(0, 1);
  }
  // The prefix goes only when digits follow it: 0x1F becomes 1F, while a bare 0x stays and fails
  // on the x.
  if (hex && digits.size() > 2 && digits[0] == u'0' && (digits[1] == u'x' || digits[1] == u'X')) digits.erase(0, 2);
  if (digits.empty()) {
    *why = u"Please type a number.";
    return false;
  }
  unsigned __int128 v = 0;
  for (char16_t c : digits) {
    int d = -1;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    if (d < 0) {
      *why = u"Please type a number.";
      return false;
    }
    v = v * (hex ? 16 : 10) + d;
    // Stops once v is past 64 bits, so text of any length cannot overflow the 128-bit sum. Such a
    // value fails the range checks below.
    if (v > (static_cast<unsigned __int128>(1) << 64)) break;
  }
  const std::u16string range =
      u"Please enter a value from " + FormatNumber(q, q.minimum) + u" to " + FormatNumber(q, q.maximum) + u".";
  if (isSigned) {
    // A magnitude of exactly 2^63 passes, since its negative is the lowest 64-bit number; as a
    // positive number it fails against the maximum that follows.
    if (v > (static_cast<unsigned __int128>(1) << 63)) {
      *why = range;
      return false;
    }
    const __int128 sv = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
    if (sv < SignExtend(q.minimum, width) || sv > SignExtend(q.maximum, width)) {
      *why = range;
      return false;
    }
    *out = static_cast<uint64_t>(static_cast<int64_t>(sv));
    // Negative numbers are stored in the question's width: -5 in two bytes becomes 0xFFFB.
    if (width < 8) *out &= (uint64_t{1} << (8 * width)) - 1;
    return true;
  }
  const unsigned __int128 limit = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
  if (v > limit || v < q.minimum || v > q.maximum) {
    *why = range;
    return false;
  }
  *out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace vesk::host::browser
