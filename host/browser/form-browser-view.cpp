// Form browser: the key loop and the drawing of forms, popups and menus.
#include <algorithm>
#include <cstdio>

#include "host/browser/form-browser-internal.h"

namespace vesk::host {

using namespace browser;

namespace {

constexpr const char *kBrowseHints = "Up/Down=Move  Enter=Select  +/-=Step  Esc=Back  F9=Defaults  F10=Save  F1=Help";
constexpr const char *kEditHints = "Type the value  Backspace=Erase  Enter=Accept  Esc=Cancel";
constexpr const char *kOptionHints = "Up/Down=Choose  Enter=Accept  Esc=Cancel";
constexpr const char *kChooserHints = "Up/Down=Move  Enter=Open  Esc=Exit";

// What F1 shows.
constexpr const char16_t *kKeyHelp =
    u"Up/Down         move to the previous or next item\n"
    u"PgUp/PgDn       move a page up or down\n"
    u"Home/End        go to the first or last item\n"
    u"Enter           open, edit, choose or carry out the item\n"
    u"Left/Right, +/- change a value or a choice by one step\n"
    u"Space           switch a check box\n"
    u"Digits          type a number into a numeric item\n"
    u"Esc             cancel, or go back to the previous form\n"
    u"F9              load the form's defaults\n"
    u"F10             save the changes\n"
    u"F1              show this help";

std::u16string Ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

size_t Width(const IfrStatement &q) { return QuestionStorageWidth(q); }

// The xor flips the sign bit and the subtraction borrows through the upper bits when it was set.
// At width 1, 0xFE becomes 0x7E, and 0x7E - 0x80 is -2; 0x05 becomes 0x85 and comes back as 5.
// Bits of v above the width must be zero, or the result is wrong. From 8 bytes up the value
// already fills the type and is only cast.
int64_t SignExtend(uint64_t v, size_t width) {
  if (width >= 8) return static_cast<int64_t>(v);
  uint64_t sign = uint64_t{1} << (8 * width - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}

int Display(const IfrStatement &q) { return q.flags & EFI_IFR_DISPLAY; }

// The same stored bits read differently by display flag: one byte 0xFE gives "0xFE" in hex, "-2"
// as a signed numeric and "254" otherwise. The signed form is kept to numeric questions, so the
// values of a one-of are printed unsigned even with the signed flag. The longest result is 20
// characters, which fits the buffer.
std::u16string FormatNumber(const IfrStatement &q, uint64_t v) {
  char buffer[32];
  if (Display(q) == EFI_IFR_DISPLAY_UINT_HEX) {
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(v));
  } else if (Display(q) == EFI_IFR_DISPLAY_INT_DEC && q.kind == IfrStatementKind::kNumeric) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(SignExtend(v, Width(q))));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v));
  }
  return Ascii(buffer);
}

// The typed text as a value of the question; false with a reason when it is not one.
bool ParseNumber(const IfrStatement &q, const std::u16string &text, uint64_t *out, std::u16string *why) {
  bool hex = Display(q) == EFI_IFR_DISPLAY_UINT_HEX;
  bool isSigned = Display(q) == EFI_IFR_DISPLAY_INT_DEC;
  size_t width = Width(q);
  std::u16string digits = text;
  bool negative = false;
  if (!digits.empty() && digits[0] == u'-' && isSigned) {
    negative = true;
    digits.erase(0, 1);
  }
  // The prefix goes only when something follows it: "0x1F" becomes "1F", while a bare "0x" stays
  // whole and is turned down below because x is no digit.
  if (hex && digits.size() > 2 && digits[0] == u'0' && (digits[1] == u'x' || digits[1] == u'X')) digits.erase(0, 2);
  if (digits.empty()) {
    *why = u"Please type a number.";
    return false;
  }
  // The sum is held in 128 bits, so that a number too long for 64 bits is seen as too large
  // instead of wrapping round to a small value that might pass the range check.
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
    // Beyond 2^64 the value fails both the signed and the unsigned check below, so the remaining
    // characters need not be read. Stopping here also keeps a long run of digits from overflowing
    // the 128 bits.
    if (v > (static_cast<unsigned __int128>(1) << 64)) break;
  }
  std::u16string range =
      u"Please enter a value from " + FormatNumber(q, q.minimum) + u" to " + FormatNumber(q, q.maximum) + u".";
  if (isSigned) {
    // The magnitude may be exactly 2^63, because -2^63 is the smallest 64-bit signed number. Typed
    // without a minus sign, that magnitude is turned down by the comparison with the maximum that
    // follows.
    if (v > (static_cast<unsigned __int128>(1) << 63)) {
      *why = range;
      return false;
    }
    __int128 sv = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
    // The limits are kept in the width of the question, like its value, so they must be
    // sign-extended before a signed comparison. A one-byte minimum of 0xF6 means -10 here, not
    // 246.
    if (sv < SignExtend(q.minimum, width) || sv > SignExtend(q.maximum, width)) {
      *why = range;
      return false;
    }
    *out = static_cast<uint64_t>(static_cast<int64_t>(sv));
    // Cuts the sign bits above the field away again: -2 in one byte is returned as 0xFE.
    // SignExtend and the edit buffer expect values in this form.
    if (width < 8) *out &= (uint64_t{1} << (8 * width)) - 1;
    return true;
  }
  unsigned __int128 limit = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
  if (v > limit || v < q.minimum || v > q.maximum) {
    *why = range;
    return false;
  }
  *out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace

// ---- Key loop --------------------------------------------------------------------------

void FormBrowser::State::Run() {
  // Each round draws the whole screen, waits for one key and hands it to the handler of the
  // current mode. Handlers never draw; they change the State and the next round shows it. The
  // status line is cleared just before a key is handled, so a status text stays until the next
  // key, but a mere redraw leaves it standing.
  while (!exitAll) {
    // With no session open only the chooser or a message has something to show. When the single
    // form set could not be opened, its message is shown first; the key that dismisses it sets
    // kBrowse, and the loop ends here.
    if (sessions.empty() && mode != Mode::kChooser && mode != Mode::kMessage) break;
    Draw();
    console->Show(screen);
    Key key = console->ReadKey();
    // The end of the input closes the forms in the same way as an exit, so drivers still get their
    // FORM_CLOSE. The flag also keeps SendForm from asking the reset question, for which no answer
    // could come.
    if (key.code == Key::kEnd) {
      inputEnded = true;
      ExitAll(EFI_BROWSER_ACTION_REQUEST_NONE);
      break;
    }
    if (key.code == Key::kReset) {
      ExitAll(EFI_BROWSER_ACTION_REQUEST_RESET);
      break;
    }
    if (key.code == Key::kRedraw) continue;  // the terminal's size changed: draw again
    status.clear();
    Dispatch(key);
  }
}

void FormBrowser::State::Dispatch(const Key &key) {
  switch (mode) {
    // A message always gives way to browsing or to the chooser, not to the mode it interrupted.
    // The chooser comes back only when no session is open and there are several form sets to pick
    // from.
    case Mode::kMessage:
      // Any key dismisses the message.
      mode = sessions.empty() && candidates.size() > 1 ? Mode::kChooser : Mode::kBrowse;
      return;
    case Mode::kChooser:
      return ChooserKey(key);
    case Mode::kEdit:
      return EditKey(key);
    case Mode::kOptions:
      return OptionsKey(key);
    case Mode::kConfirmLeave:
      return ConfirmKey(key);
    case Mode::kBrowse:
      return BrowseKey(key);
  }
}

void FormBrowser::State::MoveSelection(int delta) {
  Session *s = Top();
  if (s == nullptr) return;
  const IfrForm *form = CurrentForm(*s);
  if (form == nullptr) return;
  Visit &visit = s->history.back();
  // With nothing selected the search starts just outside the list: going down from size_t(-1),
  // which the first step wraps to 0, and going up from size(), which the first step takes to the
  // last statement. When no selectable statement lies that way, the selection stays as it was. The
  // delta must not be 0, or the loop could go on for ever.
  size_t i = visit.selected == kNone ? (delta > 0 ? static_cast<size_t>(-1) : form->statements.size()) : visit.selected;
  for (;;) {
    i += delta;
    if (i >= form->statements.size()) return;  // no wrap; also catches stepping below 0
    if (Selectable(*s, form->statements[i])) {
      visit.selected = i;
      return;
    }
  }
}

namespace {

// The screen rows statement `q` takes: its prompt and its value, each wrapped into its
// column.
int StatementRows(const FormBrowser::State &state, const Session &s, const IfrStatement &q, const Geometry &g,
                  const std::u16string &value) {
  // Subtitles and actions let their prompt run over the value column too. This choice of width has
  // to stay the same as in DrawForm, because MovePage adds up these heights to find out how far a
  // page reaches.
  bool wide = q.kind == IfrStatementKind::kSubtitle || q.kind == IfrStatementKind::kAction;
  size_t prompt = WrapText(state.Text(s, q.prompt), wide ? g.WidePromptWidth() : g.promptWidth).size();
  size_t values = value.empty() ? 0 : WrapText(value, g.valueWidth).size();
  // A statement takes the taller of its two columns and at least one row: a prompt wrapped to 2
  // rows beside a value wrapped to 3 takes 3, and an empty statement still takes 1.
  return static_cast<int>(std::max({prompt, values, size_t{1}}));
}

}  // namespace

void FormBrowser::State::MovePage(int direction) {
  Session *s = Top();
  if (s == nullptr) return;
  const IfrForm *form = CurrentForm(*s);
  if (form == nullptr) return;
  Visit &visit = s->history.back();
  const size_t count = form->statements.size();
  if (direction == 0 || visit.selected == kNone || visit.selected >= count) return;
  Geometry g = GeometryFor(screen.Columns(), screen.Rows());
  // The furthest selectable statement that a page of rows reaches from the selected one;
  // when the next one is further than a page, that one.
  size_t target = kNone;
  int used = 0;
  // Going up, the index wraps past 0 to a huge number, so the one test against count ends the loop
  // in both directions. The direction is added once per statement and is expected to be 1 or -1.
  for (size_t i = visit.selected + direction; i < count; i += direction) {
    const IfrStatement &q = form->statements[i];
    if (!Visible(*s, q)) continue;
    // Hidden statements take no rows, while visible ones that cannot be selected use up the page
    // without becoming its target. With 10 list rows and statements of one row each, the selection
    // moves 9 statements, so one row of the old page stays in view.
    used += StatementRows(*this, *s, q, g, ValueText(*s, q));
    if (used > g.ListRows() - 1 && target != kNone) break;
    if (Selectable(*s, q)) target = i;
    if (used > g.ListRows() - 1) break;
  }
  if (target != kNone) visit.selected = target;
}

// Keys that move, save or leave are dealt with first and return. What is left acts on the selected
// question, and its meaning depends on the kind of that question.
void FormBrowser::State::BrowseKey(const Key &key) {
  Session *s = Top();
  if (s == nullptr) return;
  switch (key.code) {
    case Key::kUp:
      return MoveSelection(-1);
    case Key::kDown:
      return MoveSelection(1);
    case Key::kPageUp:
      return MovePage(-1);
    case Key::kPageDown:
      return MovePage(1);
    case Key::kHome:
      if (!s->history.empty()) {
        s->history.back().selected = kNone;
        s->history.back().top = 0;  // whatever stands above the first item shows too
      }
      return MoveSelection(1);
    case Key::kEndKey:
      if (!s->history.empty()) s->history.back().selected = kNone;
      return MoveSelection(-1);
    case Key::kF1:
      return ShowMessage(kKeyHelp, false);
    case Key::kEscape:
      // Only leaving the first form of the form set asks about unsaved changes. Going back from an
      // inner form keeps them in the edit buffers, where they stay pending for the form set.
      if (s->history.size() <= 1 && Modified(*s)) {
        mode = Mode::kConfirmLeave;
        return;
      }
      return LeaveForm();
    case Key::kF9:
      return LoadDefaults(*s);
    case Key::kF10: {
      // Read before the save, because a successful Submit leaves nothing modified. Submit also
      // succeeds when there was nothing to save, which is the second text. A failed save has
      // already put up its own message, so no status is set.
      bool any = Modified(*s);
      if (Submit(*s, Scope::kFormSet, 0)) status = any ? u"Changes saved." : u"No changes to save.";
      return;
    }
    default:
      break;
  }
  const IfrStatement *selected = Selected(*s);
  if (selected == nullptr) return;
  // A copy the browser owns: callbacks may re-read the form under our feet.
  const IfrStatement &q = (acting = *selected);
  bool enter = key.code == Key::kEnter;
  // '+' and '-' step a number or a choice as Right and Left do; a negative number is
  // typed after Enter opened the field.
  bool up = key.code == Key::kRight || (key.code == Key::kChar && key.ch == u'+');
  bool down = key.code == Key::kLeft || (key.code == Key::kChar && key.ch == u'-');
  switch (q.kind) {
    case IfrStatementKind::kAction:
      if (enter) SelectAction(q);
      return;
    case IfrStatementKind::kRef:
      if (enter) FollowRef(q);
      return;
    case IfrStatementKind::kCheckBox:
      // Any nonzero value counts as checked and switches to 0. A value that cannot be read counts
      // as 0 and so switches to 1.
      if (enter || key.code == Key::kSpace) ChangeNumeric(q, NumericValue(*s, q).value_or(0) == 0 ? 1 : 0);
      return;
    case IfrStatementKind::kNumeric: {
      if (enter) {
        mode = Mode::kEdit;
        editText.clear();
      } else if (up || down) {
        StepValue(q, up);
      } else if (key.code == Key::kChar) {
        // The key that opens the field is also its first input. EditKey applies its usual filter,
        // so a letter typed on a decimal number opens an empty field.
        mode = Mode::kEdit;
        editText.clear();
        EditKey(key);
      }
      return;
    }
    case IfrStatementKind::kOneOf: {
      const std::vector<const IfrOption *> &options = (actingOptions = VisibleOptions(*s, q));
      if (options.empty()) return;
      uint64_t v = NumericValue(*s, q).value_or(0);
      // When the stored value matches none of the visible options, the position stays at the first
      // one. Stepping stops at both ends of the list and does not wrap.
      size_t at = 0;
      for (size_t i = 0; i < options.size(); ++i) {
        if (options[i]->value == v) at = i;
      }
      if (enter) {
        optionSelected = at;
        mode = Mode::kOptions;
      } else if (down && at > 0) {
        ChangeNumeric(q, options[at - 1]->value);
      } else if (up && at + 1 < options.size()) {
        ChangeNumeric(q, options[at + 1]->value);
      }
      return;
    }
    case IfrStatementKind::kString:
      if (enter || key.code == Key::kChar) {
        mode = Mode::kEdit;
        // Editing a string starts from a blank field, not from the present text. Enter on the
        // blank field stores an empty string if the question's minimum is 0; Escape keeps the old
        // text.
        editText.clear();
        if (key.code == Key::kChar) EditKey(key);
      }
      return;
    default:
      return;
  }
}

// One step of a numeric question up or down, held inside its range.
void FormBrowser::State::StepValue(const IfrStatement &q, bool up) {
  Session *s = Top();
  if (s == nullptr) return;
  uint64_t step = q.step != 0 ? q.step : 1;
  uint64_t v = NumericValue(*s, q).value_or(0);
  if (Display(q) == EFI_IFR_DISPLAY_INT_DEC) {
    int64_t sv = SignExtend(v, Width(q));
    int64_t lo = SignExtend(q.minimum, Width(q)), hi = SignExtend(q.maximum, Width(q));
    // The bound is tested before the step is added, so that the value lands on the limit instead
    // of passing it. With a maximum of 10 and a step of 4, a value of 8 is above 10 - 4 and
    // becomes 10.
    int64_t next = up ? (sv > hi - static_cast<int64_t>(step) ? hi : sv + static_cast<int64_t>(step))
                      : (sv < lo + static_cast<int64_t>(step) ? lo : sv - static_cast<int64_t>(step));
    uint64_t stored = static_cast<uint64_t>(next);
    if (Width(q) < 8) stored &= (uint64_t{1} << (8 * Width(q))) - 1;
    if (next != sv) ChangeNumeric(q, stored);
  } else {
    // Subtracting from the limit avoids a wrap in unsigned numbers. With a minimum of 0 and a step
    // of 4, a value of 2 goes down to 0, not to a huge number. A value already outside the range
    // is pulled to the limit it is stepped towards.
    uint64_t next = up ? (v >= q.maximum || q.maximum - v < step ? q.maximum : v + step)
                       : (v <= q.minimum || v - q.minimum < step ? q.minimum : v - step);
    // At a limit the value does not change, and then the driver must not be told of a change.
    if (next != v) ChangeNumeric(q, next);
  }
}

void FormBrowser::State::EditKey(const Key &key) {
  Session *s = Top();
  const IfrStatement *selected = s != nullptr ? Selected(*s) : nullptr;
  if (selected == nullptr) {
    mode = Mode::kBrowse;
    return;
  }
  const IfrStatement &q = (acting = *selected);
  bool numeric = q.kind == IfrStatementKind::kNumeric;
  switch (key.code) {
    case Key::kChar: {
      char16_t c = key.ch;
      if (numeric) {
        // A minus sign is accepted only as the first character, whatever the display; for an
        // unsigned number ParseNumber turns it down later. Hex letters and the x of a prefix are
        // let in only where the question displays hex.
        bool ok = (c >= u'0' && c <= u'9') || (c == u'-' && editText.empty()) ||
                  (Display(q) == EFI_IFR_DISPLAY_UINT_HEX &&
                   ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u'x' || c == u'X'));
        // 24 characters leave room for the 20 digits of the largest 64-bit number, a sign and some
        // leading zeros; further input is dropped without a message.
        if (ok && editText.size() < 24) editText += c;
      } else if (editText.size() < q.maximum) {
        editText += c;
      }
      return;
    }
    case Key::kSpace:
      if (!numeric && editText.size() < q.maximum) editText += u' ';
      return;
    case Key::kBackspace:
      if (!editText.empty()) editText.pop_back();
      return;
    case Key::kEscape:
      mode = Mode::kBrowse;
      return;
    case Key::kEnter: {
      // The mode is set before the value is handled, because ShowMessage and the driver callbacks
      // behind a change may set another mode. Setting it afterwards would wipe out their message.
      // OptionsKey and ConfirmKey keep to the same order.
      mode = Mode::kBrowse;
      if (numeric) {
        // Enter on an empty number field cancels the edit and leaves the value alone.
        if (editText.empty()) return;
        uint64_t value = 0;
        std::u16string why;
        if (!ParseNumber(q, editText, &value, &why)) {
          ShowMessage(why, true);
          return;
        }
        ChangeNumeric(q, value);
      } else {
        // For strings the minimum and maximum of the question are lengths in characters. The
        // maximum is already held while typing, so only the minimum is left to check.
        if (editText.size() < q.minimum) {
          ShowMessage(u"Please enter at least " + FormatNumber(q, q.minimum) + u" characters.", true);
          return;
        }
        ChangeString(q, editText);
      }
      return;
    }
    default:
      return;
  }
}

void FormBrowser::State::OptionsKey(const Key &key) {
  Session *s = Top();
  const IfrStatement *selected = s != nullptr ? Selected(*s) : nullptr;
  if (selected == nullptr) {
    mode = Mode::kBrowse;
    return;
  }
  const IfrStatement &q = (acting = *selected);
  // The list is worked out again for each key, and it may have become shorter since the popup
  // opened. That is why Enter checks the index before using it.
  const std::vector<const IfrOption *> &options = (actingOptions = VisibleOptions(*s, q));
  switch (key.code) {
    case Key::kUp:
      if (optionSelected > 0) --optionSelected;
      return;
    case Key::kDown:
      if (optionSelected + 1 < options.size()) ++optionSelected;
      return;
    case Key::kHome:
      optionSelected = 0;
      return;
    case Key::kEndKey:
      if (!options.empty()) optionSelected = options.size() - 1;
      return;
    case Key::kPageUp:
    case Key::kPageDown: {
      // A page of the popup: the list rows less its two frame lines.
      size_t page = static_cast<size_t>(std::max(1, GeometryFor(screen.Columns(), screen.Rows()).ListRows() - 3));
      if (key.code == Key::kPageUp) {
        optionSelected = optionSelected > page ? optionSelected - page : 0;
      } else if (!options.empty()) {
        optionSelected = std::min(optionSelected + page, options.size() - 1);
      }
      return;
    }
    case Key::kEscape:
      mode = Mode::kBrowse;
      return;
    case Key::kEnter:
      mode = Mode::kBrowse;
      // Choosing the option that is already stored just closes the popup, so the driver gets no
      // callback for it.
      if (optionSelected < options.size() && options[optionSelected]->value != NumericValue(*s, q).value_or(0)) {
        ChangeNumeric(q, options[optionSelected]->value);
      }
      return;
    default:
      return;
  }
}

void FormBrowser::State::ConfirmKey(const Key &key) {
  Session *s = Top();
  if (s == nullptr) {
    mode = Mode::kBrowse;
    return;
  }
  if (key.code == Key::kEscape) {
    mode = Mode::kBrowse;
    return;
  }
  if (key.code != Key::kChar) return;
  if (key.ch == u'y' || key.ch == u'Y') {
    mode = Mode::kBrowse;
    // The form set is left only if everything was saved. After a failed save the changes stay in
    // the buffers and the user is back in the form, with the error message on top.
    if (Submit(*s, Scope::kFormSet, 0)) LeaveForm();
  } else if (key.ch == u'n' || key.ch == u'N') {
    mode = Mode::kBrowse;
    // The changes are dropped before leaving, so the FORM_CLOSE callbacks are given the values
    // last read or saved. Keys other than Y, N and Escape leave the question standing.
    Discard(*s, Scope::kFormSet, 0);
    LeaveForm();
  }
}

void FormBrowser::State::ChooserKey(const Key &key) {
  switch (key.code) {
    case Key::kUp:
      if (chooserSelected > 0) --chooserSelected;
      return;
    case Key::kDown:
      if (chooserSelected + 1 < candidates.size()) ++chooserSelected;
      return;
    case Key::kHome:
    case Key::kPageUp:
      chooserSelected = 0;
      return;
    case Key::kEndKey:
    case Key::kPageDown:
      if (!candidates.empty()) chooserSelected = candidates.size() - 1;
      return;
    case Key::kEscape:
      exitAll = true;
      return;
    case Key::kEnter: {
      mode = Mode::kBrowse;
      const Candidate c = candidates[chooserSelected];
      // Form id 0 lets OpenSession pick the first form that is shown. If opening fails, its
      // message stays up, and Dispatch returns to the chooser once it is dismissed.
      if (!OpenSession(c.hii, c.guid, 0, 0) && mode != Mode::kMessage) mode = Mode::kChooser;
      return;
    }
    default:
      return;
  }
}

// ---- Drawing ---------------------------------------------------------------------------

namespace {

void DrawChrome(Screen &screen, const Geometry &g, const std::u16string &title) {
  screen.Fill(0, 0, screen.Columns(), u' ', CellStyle::kTitle);
  screen.Center(0, title, CellStyle::kTitle);
  screen.Fill(1, 0, screen.Columns(), u'-');
  screen.Fill(g.listBottom + 1, 0, screen.Columns(), u'-');
  for (int r = g.listTop; r <= g.listBottom; ++r) screen.Put(r, g.helpBar, u"|");
}

void DrawHelp(Screen &screen, const Geometry &g, const std::u16string &help) {
  int row = g.listTop;
  // Help that is longer than the list area is cut at the bottom; it does not scroll.
  for (const std::u16string &line : WrapText(help, g.helpWidth)) {
    if (row > g.listBottom) break;
    screen.Put(row++, g.helpColumn, line, CellStyle::kNormal, g.helpWidth);
  }
}

}  // namespace

Geometry browser::GeometryFor(int columns, int rows) {
  Geometry g;
  // Extra columns are shared out without losing any: 23 more give 5 to the value, 5 to the help
  // and the remaining 13 to the prompt. The column positions are derived from the widths and so
  // must be computed after them. A console smaller than the default size gets the default layout.
  const int extraColumns = std::max(0, columns - Screen::kDefaultColumns);
  const int extraRows = std::max(0, rows - Screen::kDefaultRows);
  g.valueWidth += extraColumns / 4;
  g.helpWidth += extraColumns / 4;
  g.promptWidth += extraColumns - 2 * (extraColumns / 4);
  g.valueColumn = g.promptColumn + g.promptWidth + 1;
  g.helpBar = g.valueColumn + g.valueWidth + 1;
  g.helpColumn = g.helpBar + 2;
  g.listBottom += extraRows;
  g.statusRow += extraRows;
  g.hintRow += extraRows;
  return g;
}

void FormBrowser::State::Draw() {
  // Each screen at the console's size now: a terminal may have been resized.
  Screen sized = ScreenFor(console);
  if (sized.Columns() != screen.Columns() || sized.Rows() != screen.Rows()) screen = std::move(sized);
  const Geometry g = GeometryFor(screen.Columns(), screen.Rows());
  screen.Clear();
  if (Session *s = Top()) {
    DrawForm(*s);
  } else if (candidates.size() > 1) {
    MenuView view;
    view.title = u"Setup";
    for (const Candidate &c : candidates) view.entries.push_back(c.title.empty() ? u"(untitled)" : c.title);
    view.selected = chooserSelected;
    view.hints = kChooserHints;
    view.status = status;
    DrawMenu(screen, view);
  }
  switch (mode) {
    case Mode::kMessage: {
      // The key help is a table: its lines keep their columns.
      std::vector<std::u16string> lines;
      if (message == kKeyHelp) {
        // The loop also runs when at equals the size, so a text ending in a line break gives a
        // last empty line. A search that finds no further break is clamped to the size, which puts
        // at one past it and ends the loop.
        for (size_t at = 0; at <= message.size();) {
          size_t nl = std::min(message.find(u'\n', at), message.size());
          lines.push_back(message.substr(at, nl - at));
          at = nl + 1;
        }
      } else {
        lines = WrapText(message, 56);
      }
      lines.push_back(u"");
      lines.push_back(u"Press any key to continue.");
      DrawPopup(lines, kNone, messageIsError);
      break;
    }
    case Mode::kConfirmLeave:
      DrawPopup({u"Changes have not been saved.", u"", u"Y = save and leave   N = discard and leave   Esc = stay"},
                kNone, false);
      break;
    case Mode::kOptions: {
      Session *s = Top();
      const IfrStatement *q = s != nullptr ? Selected(*s) : nullptr;
      if (q == nullptr) break;
      std::vector<std::u16string> lines;
      // The lines must come from the same VisibleOptions list that OptionsKey uses, since
      // optionSelected is an index into it.
      for (const IfrOption *o : VisibleOptions(*s, *q)) lines.push_back(OptionText(*s, *q, *o));
      DrawPopup(lines, optionSelected, false);
      screen.Fill(g.hintRow, 0, screen.Columns(), u' ');
      screen.Put(g.hintRow, 1, kOptionHints, CellStyle::kHint);
      break;
    }
    default:
      break;
  }
}

std::u16string FormBrowser::State::ValueText(const Session &s, const IfrStatement &q) const {
  switch (q.kind) {
    case IfrStatementKind::kText:
      return Text(s, q.textTwo);
    case IfrStatementKind::kCheckBox:
      return NumericValue(s, q).value_or(0) != 0 ? u"[X]" : u"[ ]";
    case IfrStatementKind::kNumeric: {
      std::optional<uint64_t> v = NumericValue(s, q);
      return u"[" + (v ? FormatNumber(q, *v) : u"?") + u"]";
    }
    case IfrStatementKind::kOneOf: {
      std::optional<uint64_t> v = NumericValue(s, q);
      // All options are searched, hidden ones included, so a stored choice that is suppressed at
      // the moment still shows its text. A value that matches no option is shown as a number, such
      // as <7>, and one that cannot be read as <?>.
      for (const IfrOption &o : q.options) {
        if (v && o.value == *v) return u"<" + OptionText(s, q, o) + u">";
      }
      return u"<" + (v ? FormatNumber(q, *v) : u"?") + u">";
    }
    case IfrStatementKind::kString:
      return u"[" + StringValue(s, q) + u"]";
    case IfrStatementKind::kPassword:
      return u"[" + std::u16string(StringValue(s, q).size(), u'*') + u"]";
    case IfrStatementKind::kRef:
      return u">";
    case IfrStatementKind::kDate:
    case IfrStatementKind::kTime: {
      EFI_IFR_TYPE_VALUE v = CurrentValue(s, q);
      char buffer[32];
      if (q.kind == IfrStatementKind::kDate) {
        std::snprintf(buffer, sizeof buffer, "[%04u/%02u/%02u]", v.date.Year, v.date.Month, v.date.Day);
      } else {
        std::snprintf(buffer, sizeof buffer, "[%02u:%02u:%02u]", v.time.Hour, v.time.Minute, v.time.Second);
      }
      return Ascii(buffer);
    }
    default:
      return {};
  }
}

// An option's text; where another visible option of the question reads the same, its
// value follows in parentheses, so that the two can be told apart.
std::u16string FormBrowser::State::OptionText(const Session &s, const IfrStatement &q, const IfrOption &option) const {
  std::u16string text = Text(s, option.text);
  for (const IfrOption *other : VisibleOptions(s, q)) {
    // Comparing values leaves out the option itself. Two visible options reading "Auto" with
    // values 0 and 3 appear as "Auto (0)" and "Auto (3)".
    if (other->value != option.value && Text(s, other->text) == text) {
      return text + u" (" + FormatNumber(q, option.value) + u")";
    }
  }
  return text;
}

void FormBrowser::State::DrawForm(Session &s) {
  const IfrForm *form = CurrentForm(s);
  if (form == nullptr) return;
  const Geometry g = GeometryFor(screen.Columns(), screen.Rows());
  DrawChrome(screen, g, Text(s, form->title));

  // Lay the visible statements out: each takes as many rows as its wrapped prompt.
  struct Row {
    size_t index;
    std::vector<std::u16string> prompt;
    std::vector<std::u16string> value;
  };
  std::vector<Row> rows;
  Visit &visit = s.history.back();
  size_t selectedRow = kNone;
  for (size_t i = 0; i < form->statements.size(); ++i) {
    const IfrStatement &q = form->statements[i];
    if (!Visible(s, q)) continue;
    Row row{i, {}, {}};
    std::u16string prompt = Text(s, q.prompt);
    bool wide = q.kind == IfrStatementKind::kSubtitle || q.kind == IfrStatementKind::kAction;
    row.prompt = WrapText(prompt, wide ? g.WidePromptWidth() : g.promptWidth);
    if (row.prompt.empty()) row.prompt.push_back(u"");
    std::u16string value = ValueText(s, q);
    // While a field is being edited, the typed text with a cursor mark stands in for the stored
    // value. It is wrapped like any value, so a long entry can make the row taller.
    if (mode == Mode::kEdit && i == visit.selected) value = u"[" + editText + u"_]";
    if (!value.empty()) row.value = WrapText(value, g.valueWidth);
    if (i == visit.selected) selectedRow = rows.size();
    rows.push_back(std::move(row));
  }
  auto height = [](const Row &r) {
    return static_cast<int>(std::max(r.prompt.size(), std::max<size_t>(r.value.size(), 1)));
  };
  int area = g.ListRows();
  // Scroll just enough to keep the selected statement on screen.
  size_t top = std::min(visit.top, rows.empty() ? size_t{0} : rows.size() - 1);
  if (selectedRow != kNone) {
    if (selectedRow < top) top = selectedRow;
    // Drops rows from the top until the selected one fits. With 10 list rows, four statements of 4
    // rows each and the last one selected, 16 and then 12 rows are too many; at top 2 the
    // remaining 8 fit.
    for (;;) {
      int used = 0;
      for (size_t r = top; r <= selectedRow; ++r) used += height(rows[r]);
      if (used <= area || top == selectedRow) break;
      ++top;
    }
  }
  visit.top = top;
  int line = g.listTop;
  size_t r = top;
  for (; r < rows.size(); ++r) {
    const Row &row = rows[r];
    int h = height(row);
    // A statement is drawn whole or not at all. The index where drawing stops also decides below
    // whether the "v" mark shows that more follows.
    if (line + h - 1 > g.listBottom) break;
    const IfrStatement &q = form->statements[row.index];
    bool isSelected = row.index == visit.selected;
    bool dim = Grayed(s, q) || (q.isQuestion && (q.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0);
    CellStyle style = isSelected ? CellStyle::kHighlight : dim ? CellStyle::kDim : CellStyle::kNormal;
    bool wide = q.kind == IfrStatementKind::kSubtitle || q.kind == IfrStatementKind::kAction;
    for (size_t k = 0; k < row.prompt.size(); ++k) {
      screen.Put(line + static_cast<int>(k), g.promptColumn, row.prompt[k], style,
                 wide ? g.WidePromptWidth() : g.promptWidth);
    }
    for (size_t k = 0; k < row.value.size(); ++k) {
      screen.Put(line + static_cast<int>(k), g.valueColumn, row.value[k], style, g.valueWidth);
    }
    if (isSelected) screen.Put(line, 0, u">", CellStyle::kHighlight);
    line += h;
  }
  if (top > 0) screen.Put(g.listTop, g.helpBar - 1, u"^");
  if (r < rows.size()) screen.Put(g.listBottom, g.helpBar - 1, u"v");
  if (const IfrStatement *q = Selected(s)) DrawHelp(screen, g, Text(s, q->help));
  screen.Put(g.statusRow, 1, status, CellStyle::kNormal, screen.Columns() - 2);
  screen.Put(g.hintRow, 1, mode == Mode::kEdit ? kEditHints : kBrowseHints, CellStyle::kHint);
}

void FormBrowser::State::DrawPopup(const std::vector<std::u16string> &lines, size_t highlight, bool error) {
  size_t inner = 24;
  for (const std::u16string &l : lines) inner = std::max(inner, l.size());
  // Leaves room for the frame and the padding: on an 80-column screen a line of 100 characters is
  // cut to 74, which makes the popup 78 wide with one free column on each side.
  inner = std::min<size_t>(inner, screen.Columns() - 6);
  int width = static_cast<int>(inner) + 4;
  int height = static_cast<int>(lines.size()) + 2;
  const Geometry g = GeometryFor(screen.Columns(), screen.Rows());
  int rowsAvailable = g.ListRows();
  if (height > rowsAvailable) height = rowsAvailable;
  int left = (screen.Columns() - width) / 2;
  int top = g.listTop + (rowsAvailable - height) / 2;
  CellStyle style = error ? CellStyle::kError : CellStyle::kPopup;
  // Keep the highlighted line inside a popup taller than the screen.
  size_t first = 0;
  size_t shown = static_cast<size_t>(height - 2);
  if (highlight != kNone && highlight >= shown) first = highlight - shown + 1;
  screen.Fill(top, left, width, u'-', style);
  screen.Put(top, left, u"+", style);
  screen.Put(top, left + width - 1, u"+", style);
  for (size_t i = 0; i < shown; ++i) {
    int row = top + 1 + static_cast<int>(i);
    screen.Fill(row, left, width, u' ', style);
    screen.Put(row, left, u"|", style);
    screen.Put(row, left + width - 1, u"|", style);
    size_t index = first + i;
    if (index < lines.size()) {
      bool mark = index == highlight;
      screen.Put(row, left + 2, lines[index], mark ? CellStyle::kHighlight : style, static_cast<int>(inner));
      if (mark) screen.Put(row, left + 1, u">", CellStyle::kHighlight);
    }
  }
  screen.Fill(top + height - 1, left, width, u'-', style);
  screen.Put(top + height - 1, left, u"+", style);
  screen.Put(top + height - 1, left + width - 1, u"+", style);
}

// ---- Menus -------------------------------------------------------------------------------

void DrawMenu(Screen &screen, const MenuView &view) {
  const Geometry g = GeometryFor(screen.Columns(), screen.Rows());
  DrawChrome(screen, g, view.title);
  int row = g.listTop + 1;
  for (size_t i = 0; i < view.entries.size() && row <= g.listBottom; ++i, ++row) {
    // An empty entry is a spacer: it takes a row but is never marked, in line with
    // MoveMenuSelection, which skips it. Entries past the bottom of the list are not drawn.
    bool selected = i == view.selected && !view.entries[i].empty();
    screen.Put(row, g.promptColumn, view.entries[i], selected ? CellStyle::kHighlight : CellStyle::kNormal,
               g.WidePromptWidth());
    if (selected) screen.Put(row, 0, u">", CellStyle::kHighlight);
  }
  DrawHelp(screen, g, view.help);
  screen.Put(g.statusRow, 1, view.status, CellStyle::kNormal, screen.Columns() - 2);
  screen.Put(g.hintRow, 1, view.hints, CellStyle::kHint);
}

size_t MoveMenuSelection(const std::vector<std::u16string> &entries, size_t selected, int delta) {
  size_t i = selected;
  for (;;) {
    // Stepping above entry 0 wraps to a huge index, so one test covers both ends. If only empty
    // entries lie in that direction, the old selection is returned. The delta must not be 0.
    i += delta;
    if (i >= entries.size()) return selected;
    if (!entries[i].empty()) return i;
  }
}

}  // namespace vesk::host
