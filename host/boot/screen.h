// The character grid the form browser and the front page draw into: one UCS-2
// character and one style per cell. A grid is turned into plain text for scripted runs
// and tests, or into ANSI escapes for a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {

enum class CellStyle : uint8_t { kNormal, kTitle, kHighlight, kDim, kHint, kPopup, kError };

class Screen {
 public:
  static constexpr int kDefaultColumns = 80;
  static constexpr int kDefaultRows = 25;

  explicit Screen(int columns = kDefaultColumns, int rows = kDefaultRows);

  int Columns() const { return columns_; }
  int Rows() const { return rows_; }

  void Clear();
  // Writes `text` from (row, column) on, clipped to `width` cells (and to the grid);
  // control characters are drawn as spaces. Returns the cells written.
  int Put(int row, int column, std::u16string_view text, CellStyle style = CellStyle::kNormal, int width = -1);
  int Put(int row, int column, std::string_view ascii, CellStyle style = CellStyle::kNormal, int width = -1);
  void Fill(int row, int column, int width, char16_t ch, CellStyle style = CellStyle::kNormal);
  // `text` centred in the row.
  void Center(int row, std::u16string_view text, CellStyle style = CellStyle::kNormal);

  // One cell, as drawn (a cell outside the grid reads as a normal blank, and is not set).
  char16_t At(int row, int column) const { return Inside(row, column) ? cells_[Index(row, column)] : u' '; }
  CellStyle StyleAt(int row, int column) const {
    return Inside(row, column) ? styles_[Index(row, column)] : CellStyle::kNormal;
  }
  void Set(int row, int column, char16_t ch, CellStyle style) {
    if (!Inside(row, column)) return;
    cells_[Index(row, column)] = ch;
    styles_[Index(row, column)] = style;
  }

  // Every cell row by row (Columns() * Rows() of them), for copying a grid whole.
  const char16_t *CellData() const { return cells_.data(); }
  const CellStyle *StyleData() const { return styles_.data(); }
  char16_t *MutableCellData() { return cells_.data(); }
  CellStyle *MutableStyleData() { return styles_.data(); }
  // The row as UTF-8 without trailing spaces.
  std::string Line(int row) const;
  // Every row, each ended by '\n'.
  std::string Text() const;
  // The whole grid for a terminal: cursor home, each row with its styles as SGR
  // sequences, each line cleared to its end.
  std::string Ansi() const;

 private:
  bool Inside(int row, int column) const { return row >= 0 && row < rows_ && column >= 0 && column < columns_; }
  size_t Index(int row, int column) const { return static_cast<size_t>(row) * columns_ + column; }

  int columns_;
  int rows_;
  std::vector<char16_t> cells_;
  std::vector<CellStyle> styles_;
};

// Word-wraps `text` into lines of at most `width` cells; words longer than a line are
// cut. Explicit line breaks are kept, and so are blanks: a run of them goes into a line
// as it stands (leading, between words, trailing), except where a line breaks, where
// the run is dropped.
std::vector<std::u16string> WrapText(std::u16string_view text, size_t width);

std::string Utf8(std::u16string_view text);
// ASCII or UTF-8 text (Basic Multilingual Plane only) to UCS-2.
std::u16string Ucs2(std::string_view text);

}  // namespace vesk::host
