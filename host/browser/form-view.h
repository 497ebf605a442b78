// The form browser's view: a form state drawn into a character grid. It reads the state
// and nothing else (no driver, no HII service: the texts are the state's), so the same
// state always gives the same screen.
//
// A screen is the title of the form on show, its visible statements (prompt column,
// value column, the selected one marked), the help of the selected statement, a status
// line and the key hints; over it the popup of the mode (a message, the options of a
// one-of, the question before leaving with unsaved changes). With no form set open and
// several to choose from, the chooser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/boot/screen.h"
#include "host/browser/form-state.h"

namespace vesk::host::browser {

// Screen geometry: where the parts of a screen go on a grid of `columns` x `rows`. At
// 80x25, the smallest size drawn, the list holds rows 2 to 21 and the prompt, value and
// help columns are 30, 20 and 24 cells wide; a larger grid gives the list its extra
// rows and shares its extra columns among the three (the prompt half, the others a
// quarter each).
struct Geometry {
  int listTop = 2;
  int listBottom = 21;  // last content row
  int promptColumn = 2;
  int promptWidth = 30;
  int valueColumn = 33;
  int valueWidth = 20;
  int helpBar = 54;
  int helpColumn = 56;
  int helpWidth = 24;
  int statusRow = 23;
  int hintRow = 24;

  int ListRows() const { return listBottom - listTop + 1; }
  // Subtitles and actions: the prompt column and the value column together.
  int WidePromptWidth() const { return helpBar - promptColumn - 1; }
};
Geometry GeometryFor(int columns, int rows);

// What F1 shows: one key per line, its columns kept.
extern const char16_t kKeyHelp[];

// A number as the question displays it (decimal, signed decimal or hex).
std::u16string FormatNumber(const IfrStatement &q, uint64_t value);

// What the value column shows for q: "[5]", "<High>", "[X]", "[text]", ">" for a
// reference; "?" in the brackets when the value is unavailable.
std::u16string ValueText(const OpenFormSet &s, const IfrStatement &q);
// An option's text; where another visible option of the question reads the same, its
// value follows in parentheses, so that the two can be told apart.
std::u16string OptionText(const OpenFormSet &s, const IfrStatement &q, const IfrOption &option);

// The screen rows statement q takes: its prompt and its value, each wrapped into its
// column.
int StatementRows(const OpenFormSet &s, const IfrStatement &q, const Geometry &g);

// The first statement drawn of the form on show: the state's own scroll position,
// moved just enough to keep the selected statement on the screen. The caller keeps it
// in the visit, so that the list does not jump back.
size_t ScrollTop(const FormState &state, const Geometry &g);

// The whole screen for the state at `columns` x `rows`. With `top`, also the first
// statement row the form's list was drawn from (ScrollTop's answer, without laying the
// form out a second time); 0 when no form is shown.
Screen Draw(const FormState &state, int columns, int rows, size_t *top = nullptr);

// A framed box centred in the list area; `highlight` (an index into `lines`, or
// kNoSelection) is marked and kept in view.
void DrawPopup(Screen &screen, const std::vector<std::u16string> &lines, size_t highlight, bool error);

}  // namespace vesk::host::browser
