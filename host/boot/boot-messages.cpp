// The messages between a boot's machine and its host.
#include "host/boot/boot-messages.h"

#include <bit>
#include <cstring>

namespace vesk::host {

namespace {

// No terminal is larger; a screen message claiming more is cut to this.
constexpr uint32_t kLargestSide = 4096;

}  // namespace

// A screen goes to the host after every key, so it travels as two blocks rather than
// cell by cell: the characters (two bytes each, little-endian), then the styles (a byte
// each), after the size.
std::string EncodeScreen(const Screen &screen) {
  const size_t cells = static_cast<size_t>(screen.Columns()) * static_cast<size_t>(screen.Rows());
  MessageWriter w;
  w.U32(static_cast<uint32_t>(screen.Columns())).U32(static_cast<uint32_t>(screen.Rows()));
  std::string bytes = w.Bytes();
  const size_t header = bytes.size();
  // Three bytes a cell follow the size: a screen of 80 by 25 has 2000 cells, so the message is 8 +
  // 4000 + 2000 = 6008 bytes. DecodeScreen finds both blocks from the size alone, so any change to
  // this layout must be made there too.
  bytes.resize(header + 3 * cells);
  char *chars = bytes.data() + header;
  char *styles = chars + 2 * cells;
  // Characters go as they lie in memory: little-endian, as on every host this builds for.
  static_assert(std::endian::native == std::endian::little);
  // The styles are copied as one byte per cell; with a wider CellStyle the copy below would take
  // only part of them.
  static_assert(sizeof(CellStyle) == 1);
  std::memcpy(chars, screen.CellData(), 2 * cells);
  std::memcpy(styles, screen.StyleData(), cells);
  return bytes;
}

// A message shorter than the size it claims gives a blank screen of that size; a style
// this program does not know reads as normal.
Screen DecodeScreen(const std::string &bytes) {
  MessageReader r(bytes);
  uint32_t columns = r.U32(), rows = r.U32();
  if (!r.Ok()) return Screen();
  if (columns > kLargestSide) columns = kLargestSide;
  if (rows > kLargestSide) rows = kLargestSide;
  Screen screen(static_cast<int>(columns), static_cast<int>(rows));
  // Counted from the screen just built, not from the sizes claimed, so the copies below match the
  // cells it holds.
  const size_t cells = static_cast<size_t>(screen.Columns()) * static_cast<size_t>(screen.Rows());
  // Cannot wrap below zero: both sizes were read, so the message has at least these eight bytes.
  const size_t body = bytes.size() - 2 * sizeof(uint32_t);
  if (body < 3 * cells) return screen;
  const auto *chars = reinterpret_cast<const uint8_t *>(bytes.data()) + 2 * sizeof(uint32_t);
  const uint8_t *styles = chars + 2 * cells;
  char16_t *cellData = screen.MutableCellData();
  CellStyle *styleData = screen.MutableStyleData();
  std::memcpy(cellData, chars, 2 * cells);
  for (size_t i = 0; i < cells; ++i) {
    const uint8_t style = styles[i];
    // kError is the highest value let through; a style added after it would show as normal until
    // this bound is raised.
    styleData[i] = style > static_cast<uint8_t>(CellStyle::kError) ? CellStyle::kNormal : static_cast<CellStyle>(style);
  }
  return screen;
}

std::string EncodeKey(const Key &key) {
  MessageWriter w;
  w.U8(key.code).U16(key.ch);
  // The GUID goes as its raw bytes with every key, not only with kFormSet, so the message has one
  // shape.
  w.Text(std::string_view(reinterpret_cast<const char *>(&key.formSet), sizeof key.formSet));
  return w.Bytes();
}

Key DecodeKey(const std::string &bytes) {
  MessageReader r(bytes);
  Key key;
  key.code = static_cast<Key::Code>(r.U8());
  key.ch = r.U16();
  std::string guid = r.Text();
  // A GUID of another length is passed over: the key keeps its default form set and is still
  // accepted.
  if (guid.size() == sizeof key.formSet) std::memcpy(&key.formSet, guid.data(), sizeof key.formSet);
  // An unreadable key becomes the end of input, on which the front page returns, rather than a key
  // it would ignore before asking again. kFormSet is the highest code accepted, so a code added
  // after it needs this bound moved.
  if (!r.Ok() || key.code > Key::kFormSet) key = Key{Key::kEnd};
  return key;
}

void MachineConsole::Show(const Screen &screen) { link_.Send(kBootShow, EncodeScreen(screen)); }

Key MachineConsole::ReadKey() { return DecodeKey(link_.Call(kBootReadKey, {})); }

void MachineConsole::Note(const std::string &line) { link_.Send(kBootNote, line); }

void MachineConsole::Size(int *columns, int *rows) const {
  const std::string answer = link_.Call(kBootSize, {});
  MessageReader r(answer);
  *columns = static_cast<int>(r.U32());
  *rows = static_cast<int>(r.U32());
  // One bad side replaces both. A value above the range of int turns negative in the cast and is
  // caught here as well.
  if (!r.Ok() || *columns <= 0 || *rows <= 0) {
    *columns = Screen::kDefaultColumns;
    *rows = Screen::kDefaultRows;
  }
}

// Any answer but "1", an empty one included, counts as not interrupted.
bool MachineConsole::Interrupted() const { return link_.Call(kBootAskInterrupted, {}) == "1"; }

// Runs in the host's process, on the real console. `served` tells an empty answer from a kind that
// is not the console's: on false, RunBoots goes on to try the report, tell and result messages.
std::string ServeConsole(Console &console, uint8_t kind, const std::string &bytes, bool *served) {
  *served = true;
  switch (kind) {
    case kBootShow:
      console.Show(DecodeScreen(bytes));
      return {};
    case kBootReadKey:
      return EncodeKey(console.ReadKey());
    case kBootNote:
      console.Note(bytes);
      return {};
    case kBootSize: {
      // Zeros left by the console reach MachineConsole::Size, which puts the default size in their
      // place.
      int columns = 0, rows = 0;
      console.Size(&columns, &rows);
      MessageWriter w;
      w.U32(static_cast<uint32_t>(columns)).U32(static_cast<uint32_t>(rows));
      return w.Bytes();
    }
    case kBootAskInterrupted:
      return console.Interrupted() ? "1" : "0";
    default:
      *served = false;
      return {};
  }
}

std::string EncodePcdReport(const std::vector<PcdReportEntry> &entries) {
  MessageWriter w;
  w.U32(static_cast<uint32_t>(entries.size()));
  for (const PcdReportEntry &e : entries) {
    // Fields carry no tags, so DecodePcdReport must read them in exactly this order.
    w.U8(e.inSpace).Text(std::string_view(reinterpret_cast<const char *>(&e.space), sizeof e.space));
    w.U64(e.number).Text(e.name).U64(e.size).U64(e.width).U8(e.boolean).U8(e.readable);
    w.Text(std::string_view(reinterpret_cast<const char *>(e.bytes.data()), e.bytes.size())).Text(e.knownAddress);
  }
  return w.Bytes();
}

std::vector<PcdReportEntry> DecodePcdReport(const std::string &bytes) {
  MessageReader r(bytes);
  std::vector<PcdReportEntry> entries;
  uint32_t count = r.U32();
  // The count is not trusted for an allocation: the loop ends at the first failed read, however
  // many entries were claimed.
  for (uint32_t i = 0; i < count && r.Ok(); ++i) {
    PcdReportEntry e;
    e.inSpace = r.U8() != 0;
    std::string space = r.Text();
    if (space.size() == sizeof e.space) std::memcpy(&e.space, space.data(), sizeof e.space);
    e.number = r.U64();
    e.name = r.Text();
    e.size = r.U64();
    e.width = r.U64();
    e.boolean = r.U8() != 0;
    e.readable = r.U8() != 0;
    std::string value = r.Text();
    e.bytes.assign(value.begin(), value.end());
    e.knownAddress = r.Text();
    // An entry cut short is dropped, while those before it are kept.
    if (r.Ok()) entries.push_back(std::move(e));
  }
  return entries;
}

std::string EncodeBootResult(const BootResult &result) {
  MessageWriter w;
  w.U32(static_cast<uint32_t>(result.exitCode)).U8(result.stopped).U8(result.invalidInput).Text(result.error);
  w.U32(static_cast<uint32_t>(result.faults.size()));
  for (const std::string &fault : result.faults) w.Text(fault);
  w.U32(static_cast<uint32_t>(result.storeFailures.size()));
  for (const std::string &failure : result.storeFailures) w.Text(failure);
  return w.Bytes();
}

BootResult DecodeBootResult(const std::string &bytes) {
  MessageReader r(bytes);
  BootResult result;
  result.exitCode = static_cast<int>(r.U32());
  result.stopped = r.U8() != 0;
  result.invalidInput = r.U8() != 0;
  result.error = r.Text();
  uint32_t faults = r.U32();
  for (uint32_t i = 0; i < faults && r.Ok(); ++i) result.faults.push_back(r.Text());
  uint32_t failures = r.U32();
  for (uint32_t i = 0; i < failures && r.Ok(); ++i) result.storeFailures.push_back(r.Text());
  // Unlike a PCD report, a result is taken whole or not at all: if three faults are claimed and
  // two are there, both go. With `stopped` set and `invalidInput` false, RunBoots then returns 2
  // with this error.
  if (!r.Ok()) {
    result = BootResult{};
    result.stopped = true;
    result.error = "the boot's result could not be read";
  }
  return result;
}

}  // namespace vesk::host
