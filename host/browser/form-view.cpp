/*
 * Paints a FormState onto a Screen and lets callers ask how a form is laid out. Draw picks the
 * base picture, a form or the chooser menu, then lays the popup of the current mode over it. For a
 * form, LayOut wraps each visible statement into a Row, TopRow finds the first row that keeps the
 * selection in sight, and DrawForm paints from there down. StatementRows works out a height on its
 * own, so a change to LayOut's wrapping has to be made there too. The state is only read: the
 * scroll position found goes back to the caller.
 */
#include "host/browser/form-view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/browser/form-browser.h"

namespace vesk::host::browser {

namespace {

constexpr const char *kBrowseHints = "Up/Down=Move  Enter=Select  +/-=Step  Esc=Back  F9=Defaults  F10=Save  F1=Help";
constexpr const char *kEditHints = "Type the value  Backspace=Erase  Enter=Accept  Esc=Cancel";
constexpr const char *kOptionHints = "Up/Down=Choose  Enter=Accept  Esc=Cancel";
constexpr const char *kChooserHints = "Up/Down=Move  Enter=Open  Esc=Exit";

// Messages wrap at this many cells.
constexpr size_t kMessageWidth = 56;

// Widens byte by byte, which is right only for ASCII; the callers here pass plain ASCII made by
// snprintf.
std::u16string Ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Flipping the sign bit and then subtracting it spreads it over the upper bits. In one byte, 0xFF
// becomes 0x7F, and less 0x80 that is -1; 0x05 becomes 0x85 and comes back as 5. At eight bytes
// the value already fills the type.
int64_t SignExtend(uint64_t v, size_t width) {
  if (width >= 8) return static_cast<int64_t>(v);
  uint64_t sign = uint64_t{1} << (8 * width - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}

// These kinds have no case of their own in ValueText, so their prompt may run on across the value
// column.
bool Wide(const IfrStatement &q) {
  return q.kind == IfrStatementKind::kSubtitle || q.kind == IfrStatementKind::kAction;
}

// A date or time question's bytes: its field when the browser holds it, else zeros.
template <typename T>
T FieldRecord(const OpenFormSet &s, const IfrStatement &q) {
  T record;
  std::memset(&record, 0, sizeof record);
  // Holds is asked first because stores.at throws for a store that is not there. The bytes are
  // copied out since varOffset need not be aligned for T.
  if (s.buffers.Holds(q)) {
    std::memcpy(&record, s.buffers.stores.at(q.varStoreId).current.data() + q.varOffset, sizeof record);
  }
  return record;
}

void DrawChrome(Screen &screen, const Geometry &g, const std::u16string &title) {
  // The whole row is filled first so that the title style reaches both edges, not just the
  // letters.
  screen.Fill(0, 0, screen.Columns(), u' ', CellStyle::kTitle);
  screen.Center(0, title, CellStyle::kTitle);
  screen.Fill(1, 0, screen.Columns(), u'-');
  screen.Fill(g.listBottom + 1, 0, screen.Columns(), u'-');
  for (int r = g.listTop; r <= g.listBottom; ++r) screen.Put(r, g.helpBar, u"|");
}

void DrawHelp(Screen &screen, const Geometry &g, const std::u16string &help) {
  int row = g.listTop;
  for (const std::u16string &line : WrapText(help, g.helpWidth)) {
    // Help that does not fit is cut at the end of the list, which keeps it off the rule and the
    // status line below.
    if (row > g.listBottom) break;
    screen.Put(row++, g.helpColumn, line, CellStyle::kNormal, g.helpWidth);
  }
}

// One visible statement laid out: its wrapped prompt and value.
struct Row {
  // Position in form.statements, not among the rows: suppressed statements get no row, so the two
  // can differ. This is the number visit.selected is compared with.
  size_t index;
  std::vector<std::u16string> prompt;
  std::vector<std::u16string> value;
  int Height() const { return static_cast<int>(std::max({prompt.size(), value.size(), size_t{1}})); }
};

std::vector<Row> LayOut(const FormState &state, const OpenFormSet &s, const IfrForm &form, const Geometry &g) {
  std::vector<Row> rows;
  // Needs at least one visit. The callers have already had a form from CurrentForm, which returns
  // null on an empty history.
  const Visit &visit = s.history.back();
  for (size_t i = 0; i < form.statements.size(); ++i) {
    const IfrStatement &q = form.statements[i];
    if (!Visible(s.formSet, s.buffers, q)) continue;
    Row row{i, WrapText(s.Text(q.prompt), Wide(q) ? g.WidePromptWidth() : g.promptWidth), {}};
    if (row.prompt.empty()) row.prompt.push_back(u"");
    std::u16string value = ValueText(s, q);
    // The text being typed stands in for the stored value, with an underscore as its cursor. It
    // wraps like any other value, so the row can grow during typing.
    if (state.mode == Mode::kEdit && i == visit.selected) value = u"[" + state.editText + u"_]";
    if (!value.empty()) row.value = WrapText(value, g.valueWidth);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The first row drawn, given the rows: the visit's, moved to keep the selection shown.
size_t TopRow(const std::vector<Row> &rows, const Visit &visit, const Geometry &g) {
  size_t selectedRow = kNoSelection;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].index == visit.selected) selectedRow = r;
  }
  // visit.top counts rows here, so it is clamped in case conditions have hidden some since it was
  // set. The test for no rows avoids computing 0 - 1 in an unsigned type.
  size_t top = std::min(visit.top, rows.empty() ? size_t{0} : rows.size() - 1);
  if (selectedRow == kNoSelection) return top;
  if (selectedRow < top) top = selectedRow;
  // Scrolls down one row at a time until everything from top through the selection fits. With
  // heights 3, 2, 4 and 2, ten list rows and the last row selected, starting at row 0 needs 11
  // lines, and starting at row 1 needs 8 and fits. A selected row taller than the list ends the
  // search at itself.
  for (;;) {
    int used = 0;
    for (size_t r = top; r <= selectedRow; ++r) used += rows[r].Height();
    if (used <= g.ListRows() || top == selectedRow) return top;
    ++top;
  }
}

// Returns the first row drawn.
size_t DrawForm(Screen &screen, const FormState &state, const OpenFormSet &s, const Geometry &g) {
  const IfrForm *form = s.CurrentForm();
  if (form == nullptr) return 0;
  DrawChrome(screen, g, s.Text(form->title));
  const std::vector<Row> rows = LayOut(state, s, *form, g);
  const Visit &visit = s.history.back();
  const size_t top = TopRow(rows, visit, g);
  int line = g.listTop;
  size_t r = top;
  for (; r < rows.size(); ++r) {
    const Row &row = rows[r];
    const int h = row.Height();
    // A row is drawn whole or not at all. The loop leaves r at the first row left out, which
    // decides on the "v" mark below.
    if (line + h - 1 > g.listBottom) break;
    const IfrStatement &q = form->statements[row.index];
    const bool isSelected = row.index == visit.selected;
    const bool dim = Grayed(s.formSet, s.buffers, q) ||
                     (q.isQuestion && (q.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) ||
                     ValueUnavailable(s.buffers, q);
    const CellStyle style = isSelected ? CellStyle::kHighlight : dim ? CellStyle::kDim : CellStyle::kNormal;
    for (size_t k = 0; k < row.prompt.size(); ++k) {
      screen.Put(line + static_cast<int>(k), g.promptColumn, row.prompt[k], style,
                 Wide(q) ? g.WidePromptWidth() : g.promptWidth);
    }
    for (size_t k = 0; k < row.value.size(); ++k) {
      screen.Put(line + static_cast<int>(k), g.valueColumn, row.value[k], style, g.valueWidth);
    }
    if (isSelected) screen.Put(line, 0, u">", CellStyle::kHighlight);
    line += h;
  }
  if (top > 0) screen.Put(g.listTop, g.helpBar - 1, u"^");
  if (r < rows.size()) screen.Put(g.listBottom, g.helpBar - 1, u"v");
  if (const IfrStatement *q = s.Selected()) DrawHelp(screen, g, s.Text(q->help));
  screen.Put(g.statusRow, 1, state.status, CellStyle::kNormal, screen.Columns() - 2);
  screen.Put(g.hintRow, 1, state.mode == Mode::kEdit ? kEditHints : kBrowseHints, CellStyle::kHint);
  return top;
}

}  // namespace

const char16_t kKeyHelp[] =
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
    u"Ctrl-C          end the run at once\n"
    u"F1              show this help";

Geometry GeometryFor(int columns, int rows) {
  Geometry g;
  // Only cells beyond the default size are shared out: a quarter each to value and help, the
  // remainder to the prompt. Ten more columns give 2, 2 and 6, so the integer division loses none.
  // The column positions are derived from these widths and must be set after them.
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

std::u16string FormatNumber(const IfrStatement &q, uint64_t v) {
  char buffer[32];
  const int display = q.flags & EFI_IFR_DISPLAY;
  if (display == EFI_IFR_DISPLAY_UINT_HEX) {
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(v));
  } else if (display == EFI_IFR_DISPLAY_INT_DEC && q.kind == IfrStatementKind::kNumeric) {
    // Only numerics are shown signed, and the storage width says where the sign bit lies: 0xFF
    // prints as -1 in one byte but as 255 in two. Other kinds with this display setting go to the
    // unsigned branch.
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(SignExtend(v, QuestionStorageWidth(q))));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v));
  }
  return Ascii(buffer);
}

std::u16string ValueText(const OpenFormSet &s, const IfrStatement &q) {
  // Asked first, so that a stored value the browser does not hold is not shown as a believable
  // default, such as an unchecked box from value_or(0).
  if (ValueUnavailable(s.buffers, q)) return q.kind == IfrStatementKind::kOneOf ? u"<?>" : u"[?]";
  switch (q.kind) {
    case IfrStatementKind::kText:
      return s.Text(q.textTwo);
    case IfrStatementKind::kCheckBox:
      return s.buffers.Numeric(q).value_or(0) != 0 ? u"[X]" : u"[ ]";
    case IfrStatementKind::kNumeric: {
      std::optional<uint64_t> v = s.buffers.Numeric(q);
      return u"[" + (v ? FormatNumber(q, *v) : u"?") + u"]";
    }
    case IfrStatementKind::kOneOf: {
      std::optional<uint64_t> v = s.buffers.Numeric(q);
      // Searches every option, not just the visible ones, so a current value whose option is
      // suppressed still shows its text. A value that matches no option shows as a number.
      for (const IfrOption &o : q.options) {
        if (v && o.value == *v) return u"<" + OptionText(s, q, o) + u">";
      }
      return u"<" + (v ? FormatNumber(q, *v) : u"?") + u">";
    }
    case IfrStatementKind::kString:
      return u"[" + s.buffers.String(q) + u"]";
    case IfrStatementKind::kPassword:
      // One star per character: the length shows, the text does not.
      return u"[" + std::u16string(s.buffers.String(q).size(), u'*') + u"]";
    case IfrStatementKind::kRef:
      return u">";
    case IfrStatementKind::kDate: {
      const auto d = FieldRecord<EFI_HII_DATE>(s, q);
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "[%04u/%02u/%02u]", d.Year, d.Month, d.Day);
      return Ascii(buffer);
    }
    case IfrStatementKind::kTime: {
      const auto t = FieldRecord<EFI_HII_TIME>(s, q);
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "[%02u:%02u:%02u]", t.Hour, t.Minute, t.Second);
      return Ascii(buffer);
    }
    default:
      return {};
  }
}

std::u16string OptionText(const OpenFormSet &s, const IfrStatement &q, const IfrOption &option) {
  std::u16string text = s.Text(option.text);
  // Visible options that read the same are told apart by their value: two called "Port" with the
  // values 1 and 2 become "Port (1)" and "Port (2)" in decimal display. Options that share the
  // value as well keep the plain text.
  for (const IfrOption *other : VisibleOptions(s.formSet, s.buffers, q)) {
    if (other->value != option.value && s.Text(other->text) == text) {
      return text + u" (" + FormatNumber(q, option.value) + u")";
    }
  }
  return text;
}

int StatementRows(const OpenFormSet &s, const IfrStatement &q, const Geometry &g) {
  const size_t prompt = WrapText(s.Text(q.prompt), Wide(q) ? g.WidePromptWidth() : g.promptWidth).size();
  const std::u16string value = ValueText(s, q);
  const size_t values = value.empty() ? 0 : WrapText(value, g.valueWidth).size();
  // An empty value adds no lines, but a statement takes up at least one line even when its prompt
  // is empty too.
  return static_cast<int>(std::max({prompt, values, size_t{1}}));
}

// Runs the same LayOut and TopRow as DrawForm, so it gives the row the next drawing of this state
// at this geometry starts from. The result counts visible rows, not statements.
size_t ScrollTop(const FormState &state, const Geometry &g) {
  const OpenFormSet *s = state.Top();
  const IfrForm *form = s != nullptr ? s->CurrentForm() : nullptr;
  if (form == nullptr) return 0;
  return TopRow(LayOut(state, *s, *form, g), s->history.back(), g);
}

Screen Draw(const FormState &state, int columns, int rows, size_t *top) {
  Screen screen(std::max(columns, Screen::kDefaultColumns), std::max(rows, Screen::kDefaultRows));
  // Taken from the screen as made, not from the arguments, because a size below the default has
  // been raised.
  const Geometry g = GeometryFor(screen.Columns(), screen.Rows());
  if (top != nullptr) *top = 0;
  if (const OpenFormSet *s = state.Top()) {
    const size_t drawn = DrawForm(screen, state, *s, g);
    if (top != nullptr) *top = drawn;
  } else if (state.candidates.size() > 1) {
    MenuView view;
    view.title = u"Setup";
    // DrawMenu does not highlight an empty entry, so an untitled form set needs some text for its
    // selection to show.
    for (const Candidate &c : state.candidates) view.entries.push_back(c.title.empty() ? u"(untitled)" : c.title);
    view.selected = state.chooserSelected;
    view.hints = kChooserHints;
    view.status = state.status;
    DrawMenu(screen, view);
  }
  switch (state.mode) {
    case Mode::kMessage: {
      std::vector<std::u16string> lines = WrapText(state.message, kMessageWidth);
      lines.push_back(u"");
      lines.push_back(u"Press any key to continue.");
      DrawPopup(screen, lines, kNoSelection, state.messageIsError);
      break;
    }
    case Mode::kConfirmLeave:
      DrawPopup(screen,
                {u"Changes have not been saved.", u"", u"Y = save and leave   N = discard and leave   Esc = stay"},
                kNoSelection, false);
      break;
    case Mode::kOptions: {
      const OpenFormSet *s = state.Top();
      const IfrStatement *q = s != nullptr ? s->Selected() : nullptr;
      if (q == nullptr) break;
      std::vector<std::u16string> lines;
      // optionSelected indexes the visible options, so the popup must list exactly these in this
      // order; with q->options a suppressed entry could shift the mark to the wrong line.
      for (const IfrOption *o : VisibleOptions(s->formSet, s->buffers, *q)) lines.push_back(OptionText(*s, *q, *o));
      DrawPopup(screen, lines, state.optionSelected, false);
      // DrawForm has already put the longer browse hints here, and their tail would stick out
      // behind the option hints without the blanking.
      screen.Fill(g.hintRow, 0, screen.Columns(), u' ');
      screen.Put(g.hintRow, 1, kOptionHints, CellStyle::kHint);
      break;
    }
    default:
      break;
  }
  return screen;
}

void DrawPopup(Screen &screen, const std::vector<std::u16string> &lines, size_t highlight, bool error) {
  size_t inner = 24;
  for (const std::u16string &l : lines) inner = std::max(inner, l.size());
  inner = std::min<size_t>(inner, screen.Columns() - 6);
  // The four extra cells are a border and a spare column on each side; the left spare column holds
  // the ">" mark.
  const int width = static_cast<int>(inner) + 4;
  int height = static_cast<int>(lines.size()) + 2;
  const Geometry g = GeometryFor(screen.Columns(), screen.Rows());
  const int rowsAvailable = g.ListRows();
  if (height > rowsAvailable) height = rowsAvailable;
  const int left = (screen.Columns() - width) / 2;
  const int top = g.listTop + (rowsAvailable - height) / 2;
  const CellStyle style = error ? CellStyle::kError : CellStyle::kPopup;
  // Keep the highlighted line inside a popup taller than the screen.
  size_t first = 0;
  const size_t shown = static_cast<size_t>(height - 2);
  if (highlight != kNoSelection && highlight >= shown) first = highlight - shown + 1;
  screen.Fill(top, left, width, u'-', style);
  screen.Put(top, left, u"+", style);
  screen.Put(top, left + width - 1, u"+", style);
  for (size_t i = 0; i < shown; ++i) {
    const int row = top + 1 + static_cast<int>(i);
    screen.Fill(row, left, width, u' ', style);
    screen.Put(row, left, u"|", style);
    screen.Put(row, left + width - 1, u"|", style);
    const size_t index = first + i;
    if (index < lines.size()) {
      const bool mark = index == highlight;
      screen.Put(row, left + 2, lines[index], mark ? CellStyle::kHighlight : style, static_cast<int>(inner));
      if (mark) screen.Put(row, left + 1, u">", CellStyle::kHighlight);
    }
  }
  screen.Fill(top + height - 1, left, width, u'-', style);
  screen.Put(top + height - 1, left, u"+", style);
  screen.Put(top + height - 1, left + width - 1, u"+", style);
}

}  // namespace vesk::host::browser

namespace vesk::host {

void DrawMenu(Screen &screen, const MenuView &view) {
  const browser::Geometry g = browser::GeometryFor(screen.Columns(), screen.Rows());
  browser::DrawChrome(screen, g, view.title);
  int row = g.listTop + 1;
  for (size_t i = 0; i < view.entries.size() && row <= g.listBottom; ++i, ++row) {
    bool selected = i == view.selected && !view.entries[i].empty();
    screen.Put(row, g.promptColumn, view.entries[i], selected ? CellStyle::kHighlight : CellStyle::kNormal,
               g.WidePromptWidth());
    if (selected) screen.Put(row, 0, u">", CellStyle::kHighlight);
  }
  browser::DrawHelp(screen, g, view.help);
  screen.Put(g.statusRow, 1, view.status, CellStyle::kNormal, screen.Columns() - 2);
  screen.Put(g.hintRow, 1, view.hints, CellStyle::kHint);
}

// Steps by delta until it meets an entry with text, so blank entries are passed over: from 2, with
// 3 blank, a delta of 1 lands on 4. Going up from 0 wraps the unsigned index to a huge value, so
// the one range test catches both ends. When no entry with text lies that way, the selection stays
// where it was.
size_t MoveMenuSelection(const std::vector<std::u16string> &entries, size_t selected, int delta) {
  size_t i = selected;
  for (;;) {
    i += delta;
    if (i >= entries.size()) return selected;
    if (!entries[i].empty()) return i;
  }
}

}  // namespace vesk::host
