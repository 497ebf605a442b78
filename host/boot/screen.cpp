// Character grid of the browser screens.
#include "host/boot/screen.h"

namespace vesk::host {

// Keeps a grid of characters beside a matching grid of styles and turns them into plain UTF-8 or
// ANSI output. Both vectors hold columns_ * rows_ entries row by row, so one index, row * columns_
// + column, serves both. Drawing clips at the grid's edges instead of failing. Line() and Ansi()
// read cells back and encode them with Utf8(), while byte strings enter through Ucs2(). WrapText()
// does not touch the grid; it splits text into lines that fit a given width. A column or row count
// of zero or less falls back to its default.
Screen::Screen(int columns, int rows)
    : columns_(columns > 0 ? columns : kDefaultColumns), rows_(rows > 0 ? rows : kDefaultRows) {
  Clear();
}

void Screen::Clear() {
  cells_.assign(static_cast<size_t>(columns_) * rows_, u' ');
  styles_.assign(cells_.size(), CellStyle::kNormal);
}

int Screen::Put(int row, int column, std::u16string_view text, CellStyle style, int width) {
  if (row < 0 || row >= rows_) return 0;
  // A negative column makes this limit larger than the grid is wide, which leaves room for the
  // characters that fall off the left edge. At column -2, "abcd" skips 'a' and 'b' and draws 'c'
  // in column 0.
  int limit = columns_ - column;
  if (width >= 0 && width < limit) limit = width;
  int written = 0;
  for (char16_t ch : text) {
    if (written >= limit) break;
    int c = column + written;
    if (c >= 0) {
      size_t at = static_cast<size_t>(row) * columns_ + c;
      // Control characters must not reach the grid: Ansi() sends cells to the terminal as they
      // are, and an ESC or newline there would move the cursor or change modes.
      cells_[at] = ch < 0x20 || ch == 0x7F ? u' ' : ch;
      styles_[at] = style;
    }
    ++written;
  }
  return written;
}

int Screen::Put(int row, int column, std::string_view ascii, CellStyle style, int width) {
  return Put(row, column, Ucs2(ascii), style, width);
}

void Screen::Fill(int row, int column, int width, char16_t ch, CellStyle style) {
  for (int i = 0; i < width; ++i) {
    // Tested per cell, so a run that starts left of the grid still fills the part that lies
    // inside.
    if (!Inside(row, column + i)) continue;
    size_t at = static_cast<size_t>(row) * columns_ + column + i;
    cells_[at] = ch;
    styles_[at] = style;
  }
}

void Screen::Center(int row, std::u16string_view text, CellStyle style) {
  int length = static_cast<int>(text.size());
  if (length > columns_) length = columns_;
  // An odd remainder goes to the right: 5 characters in 80 columns start at column 37, with 38
  // blanks after them.
  Put(row, (columns_ - length) / 2, text.substr(0, length), style);
}

std::string Screen::Line(int row) const {
  if (row < 0 || row >= rows_) return {};
  std::u16string_view cells(&cells_[static_cast<size_t>(row) * columns_], columns_);
  size_t end = cells.find_last_not_of(u' ');
  return end == std::u16string_view::npos ? std::string() : Utf8(cells.substr(0, end + 1));
}

std::string Screen::Text() const {
  std::string out;
  out.reserve(static_cast<size_t>(rows_) * (columns_ + 1));
  for (int r = 0; r < rows_; ++r) {
    out += Line(r);
    out += '\n';
  }
  return out;
}

namespace {

// Each sequence starts with 0, a full reset, so a style replaces the one before it and no bold or
// background carries over.
const char *Sgr(CellStyle style) {
  switch (style) {
    case CellStyle::kTitle:
      return "\x1b[0;1;37;44m";
    case CellStyle::kHighlight:
      return "\x1b[0;30;47m";
    case CellStyle::kDim:
      return "\x1b[0;2m";
    case CellStyle::kHint:
      return "\x1b[0;36m";
    case CellStyle::kPopup:
      return "\x1b[0;30;46m";
    case CellStyle::kError:
      return "\x1b[0;1;37;41m";
    default:
      return "\x1b[0m";
  }
}

}  // namespace

std::string Screen::Ansi() const {
  std::string out = "\x1b[H";
  for (int r = 0; r < rows_; ++r) {
    // Tracking restarts with an explicit reset on each row, because the previous row ended in the
    // normal style whatever its last cell had.
    CellStyle current = CellStyle::kNormal;
    out += Sgr(current);
    for (int c = 0; c < columns_; ++c) {
      size_t at = static_cast<size_t>(r) * columns_ + c;
      if (styles_[at] != current) {
        current = styles_[at];
        out += Sgr(current);
      }
      out += Utf8(std::u16string_view(&cells_[at], 1));
    }
    // The reset precedes the erase because many terminals fill erased cells with the current
    // background colour.
    out += "\x1b[0m\x1b[K";
    // Raw mode may not turn '\n' into a return to column 0, hence the '\r'. The last row gets no
    // line break, which would scroll the screen up by one.
    if (r + 1 < rows_) out += "\r\n";
  }
  return out;
}

std::vector<std::u16string> WrapText(std::u16string_view text, size_t width) {
  std::vector<std::u16string> lines;
  if (width == 0) return lines;
  size_t start = 0;
  // The test is <= so that text ending in a line break yields a final empty line: "a\n" gives "a"
  // and "". Empty text gives one empty line.
  while (start <= text.size()) {
    size_t nl = text.find(u'\n', start);
    std::u16string_view paragraph =
        text.substr(start, nl == std::u16string_view::npos ? std::u16string_view::npos : nl - start);
    // The paragraph as runs of blanks, each followed by a word: a run goes into the line
    // as it stands, unless the line breaks there, when it is dropped.
    std::u16string line;
    size_t i = 0;
    while (i < paragraph.size()) {
      size_t wordStart = paragraph.find_first_not_of(u' ', i);
      if (wordStart == std::u16string_view::npos) {
        // Blanks that end the paragraph stay when they fit.
        if (line.size() + (paragraph.size() - i) <= width) line.append(paragraph.substr(i));
        break;
      }
      size_t wordEnd = paragraph.find(u' ', wordStart);
      if (wordEnd == std::u16string_view::npos) wordEnd = paragraph.size();
      std::u16string_view blanks = paragraph.substr(i, wordStart - i);
      std::u16string_view word = paragraph.substr(wordStart, wordEnd - wordStart);
      i = wordEnd;
      if (line.size() + blanks.size() + word.size() <= width) {
        line.append(blanks);
        line.append(word);
        continue;
      }
      // A line break: the blanks before the word are dropped.
      if (!line.empty()) {
        lines.push_back(line);
        line.clear();
      }
      // A piece of exactly `width` characters stays in `word` and opens the next line, so later
      // words can still be tried against it. With width 4, "abcdefghij" gives "abcd" and "efgh",
      // and "ij" remains.
      while (word.size() > width) {  // a word that fills lines on its own
        lines.emplace_back(word.substr(0, width));
        word = word.substr(width);
      }
      line = word;
    }
    // An empty paragraph is a blank line the text asked for and is kept; a paragraph of blanks too
    // wide to fit leaves no line.
    if (!line.empty() || paragraph.empty()) lines.push_back(line);
    if (nl == std::u16string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string Utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t ch : text) {
    uint32_t c = ch;
    if (c >= 0xD800 && c <= 0xDFFF) c = u'?';  // UCS-2 has no surrogates
    // Three bytes are enough for a 16-bit unit: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Ucs2(std::string_view text) {
  // A sequence is taken only when it is well-formed: continuation bytes where they belong,
  // no overlong form (C0 80 would smuggle in a NUL), no surrogate. Anything else, and
  // characters past the Basic Multilingual Plane, become one '?' each.
  auto continuation = [&text](size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0 && continuation(i + 1)) {
      char16_t c = static_cast<char16_t>(((b & 0x1F) << 6) | (text[i + 1] & 0x3F));
      // Checked after decoding: C0 80 decodes to 0, fails here and falls through to the '?' below.
      if (c >= 0x80) {
        out += c;
        i += 2;
        continue;
      }
    } else if ((b & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
      char16_t c = static_cast<char16_t>(((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F));
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        out += c;
        i += 3;
        continue;
      }
    }
    // The stray continuation bytes after a bad lead byte are swallowed with it, so the four bytes
    // F0 9F 98 80 give one '?' and not four.
    out += u'?';
    ++i;
    while (continuation(i)) ++i;
  }
  return out;
}

}  // namespace vesk::host
