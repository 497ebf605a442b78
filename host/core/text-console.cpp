// The system table's consoles. Firmware hands every image a system table whose ConIn,
// ConOut and StdErr are usable from the first driver on (drivers print a banner, or
// refuse to start without them), so the platform makes them with the table: one handle
// with the text input and output protocols (ConIn, ConOut), one with a second output
// (StdErr). Output is kept as text (see Platform::ConsoleText) and, line by line, handed
// to the console sink; input has no keys (the form browser owns the keyboard).
#include <memory>

#include "host/core/core.h"

#include "host/core/member-trace.h"

namespace vesk::host {
namespace internal {

namespace {

// Gives the platform working text consoles that keep what is printed to them. InstallConsoles
// fills the protocol tables of two outputs and one input, records their addresses in Core,
// installs them on handles and points the system table at them. A service then compares the This
// pointer it is given with those addresses, and only after that turns it back into its record; its
// body runs inside TraceMember, which gets the caller's address and the arguments. OutputString
// adds each character to the console's whole text in Core and builds the pending line, which a
// linefeed sends to the sink. The cursor, attribute and mode number live in the record, where
// images read them through the protocol's Mode pointer.
constexpr INT32 kColumns = 80;
constexpr INT32 kRows = 25;

struct TextOutput {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol{};  // first: the protocol pointer is the record's
  // The protocol's Mode pointer is set to this member, so a record must stay at its address once
  // InstallConsoles has filled it.
  SIMPLE_TEXT_OUTPUT_MODE mode{};
  bool standardError = false;
};
// Output() casts the protocol pointer straight to the record, which holds only while the protocol
// sits at offset 0.
static_assert(offsetof(TextOutput, protocol) == 0);

// Does no check of its own: callers run IsOurs first, since a foreign pointer would be read as a
// TextOutput.
TextOutput &Output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) { return *reinterpret_cast<TextOutput *>(This); }

// Compares addresses without reading through This, so a foreign pointer can be refused without
// being touched. The null test keeps a null This from matching a console pointer that is itself
// null.
bool IsOurs(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  Core &c = C();
  return This != nullptr && (This == c.consoleOut || This == c.standardError);
}

// With no sink set the line is dropped here, but its characters are already in the console's whole
// text. The test is needed because calling an empty std::function throws.
void Emit(Core &c, bool standardError, const std::string &line) {
  if (c.consoleSink) c.consoleSink(standardError, line);
}

// Encodes one CHAR16, so three bytes are the most it needs. For example 0x20AC gives 0xE2 (top 4
// bits), 0x82 (middle 6) and 0xAC (low 6).
void AppendUtf8(std::string *out, uint32_t code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Text output devices are asked for at most a screenful at a time in practice; a string
// with no terminator in this many characters is not a string.
constexpr size_t kMaxOutputString = 1 << 16;

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
// These descriptions are constexpr objects at namespace scope because TraceMember takes them as
// template arguments. The kind beside each name chooses how the argument is shown, and the entries
// follow the order of the service's arguments.
constexpr internal::MemberTrace kOutputString = internal::Member(
    "SimpleTextOutput.OutputString", internal::TraceResult::kStatus, {{"This", K::kPointer}, {"String", K::kString}});
constexpr internal::MemberTrace kTestString = internal::Member(
    "SimpleTextOutput.TestString", internal::TraceResult::kStatus, {{"This", K::kPointer}, {"String", K::kString}});
// Columns and Rows are out kinds: they hold nothing worth showing until the service has filled
// them.
constexpr internal::MemberTrace kQueryMode = internal::Member(
    "SimpleTextOutput.QueryMode", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"ModeNumber", K::kCount}, {"Columns", K::kCountOut}, {"Rows", K::kCountOut}});
constexpr internal::MemberTrace kClearScreen =
    internal::Member("SimpleTextOutput.ClearScreen", internal::TraceResult::kStatus, {{"This", K::kPointer}});
constexpr internal::MemberTrace kResetOutput =
    internal::Member("SimpleTextOutput.Reset", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"ExtendedVerification", K::kBool}});
constexpr internal::MemberTrace kSetMode = internal::Member("SimpleTextOutput.SetMode", internal::TraceResult::kStatus,
                                                            {{"This", K::kPointer}, {"ModeNumber", K::kCount}});
constexpr internal::MemberTrace kSetAttribute = internal::Member(
    "SimpleTextOutput.SetAttribute", internal::TraceResult::kStatus, {{"This", K::kPointer}, {"Attribute", K::kHex}});
constexpr internal::MemberTrace kSetCursorPosition =
    internal::Member("SimpleTextOutput.SetCursorPosition", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"Column", K::kCount}, {"Row", K::kCount}});
constexpr internal::MemberTrace kEnableCursor = internal::Member(
    "SimpleTextOutput.EnableCursor", internal::TraceResult::kStatus, {{"This", K::kPointer}, {"Visible", K::kBool}});
constexpr internal::MemberTrace kResetInput =
    internal::Member("SimpleTextInput.Reset", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"ExtendedVerification", K::kBool}});
constexpr internal::MemberTrace kReadKeyStroke = internal::Member(
    "SimpleTextInput.ReadKeyStroke", internal::TraceResult::kStatus, {{"This", K::kPointer}, {"Key", K::kPointer}});
}  // namespace

EFI_STATUS EFIAPI OutputStringService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *string) {
  // The return address is taken here, in the function the image calls; inside the lambda or
  // TraceMember it would point into host code.
  return internal::TraceMember<kOutputString>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (!IsOurs(This) || string == nullptr) return EFI_INVALID_PARAMETER;
        Core &c = C();
        TextOutput &out = Output(This);
        // The two outputs share this code; the record's flag alone decides which pair of Core
        // strings is written.
        std::string &pending = out.standardError ? c.standardErrorLine : c.consoleOutLine;
        std::string &all = out.standardError ? c.standardErrorText : c.consoleOutText;
        // The bound is tested before the character is read, so at most 65536 characters are looked
        // at. A longer string is cut there and still answered with success.
        for (size_t i = 0; i < kMaxOutputString && string[i] != 0; ++i) {
          CHAR16 ch = string[i];
          std::string utf8;
          AppendUtf8(&utf8, ch);
          // The whole text takes each character as it came, carriage returns and backspaces
          // included; only the pending line and the cursor interpret them.
          all += utf8;
          switch (ch) {
            case CHAR_LINEFEED:
              // The line goes out without its linefeed and must be cleared afterwards, or the next
              // line would start with this one. "Hi\r\n" reaches the sink as "Hi", since the
              // carriage return is not added to the pending line either.
              Emit(c, out.standardError, pending);
              pending.clear();
              // The row stops at 24, the last one, as on a screen that scrolls. The column stays
              // as it is: only a carriage return sets it to 0.
              out.mode.CursorRow = std::min(out.mode.CursorRow + 1, kRows - 1);
              break;
            case CHAR_CARRIAGE_RETURN:
              out.mode.CursorColumn = 0;
              break;
            case CHAR_BACKSPACE:
              // The column stops at 0 and does not go back to the row above.
              if (out.mode.CursorColumn > 0) --out.mode.CursorColumn;
              if (!pending.empty()) pending.pop_back();
              break;
            default:
              pending += utf8;
              // The 80th character moves the column from 79 to 80, which becomes column 0 of the
              // next row. This wrap moves only the cursor: the pending line grows on until a
              // linefeed, so the sink gets long lines whole.
              if (++out.mode.CursorColumn >= kColumns) {
                out.mode.CursorColumn = 0;
                out.mode.CursorRow = std::min(out.mode.CursorRow + 1, kRows - 1);
              }
              break;
          }
        }
        return EFI_SUCCESS;
      },
      This, string);
}

EFI_STATUS EFIAPI TestStringService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *string) {
  return internal::TraceMember<kTestString>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        // Only the pointers are checked; whatever the string holds is reported as printable.
        if (!IsOurs(This) || string == nullptr) return EFI_INVALID_PARAMETER;
        return EFI_SUCCESS;
      },
      This, string);
}

EFI_STATUS EFIAPI QueryModeService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode, UINTN *columns, UINTN *rows) {
  return internal::TraceMember<kQueryMode>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (!IsOurs(This) || columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
        // Mode 0 is the one mode there is, matching the MaxMode of 1 set in InstallConsoles. The
        // outputs are left unwritten on this and the other error path.
        if (mode != 0) return EFI_UNSUPPORTED;
        *columns = kColumns;
        *rows = kRows;
        return EFI_SUCCESS;
      },
      This, mode, columns, rows);
}

// Homes the cursor and nothing more: the text kept for ConsoleText and an unfinished pending line
// survive a clear.
EFI_STATUS EFIAPI ClearScreenService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return internal::TraceMember<kClearScreen>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (!IsOurs(This)) return EFI_INVALID_PARAMETER;
        Output(This).mode.CursorColumn = 0;
        Output(This).mode.CursorRow = 0;
        return EFI_SUCCESS;
      },
      This);
}

EFI_STATUS EFIAPI ResetOutputService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return internal::TraceMember<kResetOutput>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (!IsOurs(This)) return EFI_INVALID_PARAMETER;
        // Puts back the attribute InstallConsoles starts with; ClearScreenService then homes the
        // cursor. CursorVisible is left as it was.
        Output(This).mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
        return ClearScreenService(This);
      },
      This, ExtendedVerification);
}

EFI_STATUS EFIAPI SetModeService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode) {
  return internal::TraceMember<kSetMode>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (!IsOurs(This)) return EFI_INVALID_PARAMETER;
        if (mode != 0) return EFI_UNSUPPORTED;
        // Setting the mode clears the screen, even when mode 0 is already in use.
        return ClearScreenService(This);
      },
      This, mode);
}

EFI_STATUS EFIAPI SetAttributeService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN attribute) {
  return internal::TraceMember<kSetAttribute>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (!IsOurs(This)) return EFI_INVALID_PARAMETER;
        // Foreground in bits 0-3, background in bits 4-6; nothing else is an attribute.
        if (attribute > 0x7F) return EFI_UNSUPPORTED;
        // The value is only recorded for readers of Mode and does not change the kept text. 0x1F
        // is stored, as foreground 15 on background 1, while 0x80 was refused above.
        Output(This).mode.Attribute = static_cast<INT32>(attribute);
        return EFI_SUCCESS;
      },
      This, attribute);
}

EFI_STATUS EFIAPI SetCursorPositionService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN column, UINTN row) {
  return internal::TraceMember<kSetCursorPosition>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (!IsOurs(This)) return EFI_INVALID_PARAMETER;
        // Valid positions are columns 0 to 79 and rows 0 to 24. The comparison is made in UINTN,
        // before the narrowing below: 0x100000000 cast to INT32 first would pass as 0.
        if (column >= static_cast<UINTN>(kColumns) || row >= static_cast<UINTN>(kRows)) return EFI_UNSUPPORTED;
        Output(This).mode.CursorColumn = static_cast<INT32>(column);
        Output(This).mode.CursorRow = static_cast<INT32>(row);
        return EFI_SUCCESS;
      },
      This, column, row);
}

EFI_STATUS EFIAPI EnableCursorService(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN visible) {
  return internal::TraceMember<kEnableCursor>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (!IsOurs(This)) return EFI_INVALID_PARAMETER;
        Output(This).mode.CursorVisible = visible;
        return EFI_SUCCESS;
      },
      This, visible);
}

// There is no input state to reset, so the answer depends only on whether This is the platform's
// input.
EFI_STATUS EFIAPI ResetInputService(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return internal::TraceMember<kResetInput>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS { return This == C().consoleIn ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }, This,
      ExtendedVerification);
}

EFI_STATUS EFIAPI ReadKeyStrokeService(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *key) {
  return internal::TraceMember<kReadKeyStroke>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (This != C().consoleIn || key == nullptr) return EFI_INVALID_PARAMETER;
        // Not Ready is how the protocol says that no key is waiting; the key structure is left
        // untouched.
        return EFI_NOT_READY;
      },
      This, key);
}

}  // namespace

// One allocation holds the three records, so the pointers in Core, the system table and the
// protocol database live exactly as long as this object. It stands outside the unnamed namespace
// because Core's owning pointer names the type.
struct ConsoleRecords {
  TextOutput out;
  TextOutput error;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in{};
};

// Defined here, where ConsoleRecords is complete, so that code which sees only its declaration can
// still own one.
void ConsoleRecordsDeleter::operator()(ConsoleRecords *records) const { delete records; }

// The order matters: the tables are filled before Install makes them findable, and the table
// checksums are refreshed after the last system table field is set.
void Core::InstallConsoles() {
  consoles.reset(new ConsoleRecords);
  // Both outputs get the same functions; a call is told apart by its This pointer.
  for (TextOutput *out : {&consoles->out, &consoles->error}) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &p = out->protocol;
    p.Reset = ResetOutputService;
    p.OutputString = OutputStringService;
    p.TestString = TestStringService;
    p.QueryMode = QueryModeService;
    p.SetMode = SetModeService;
    p.SetAttribute = SetAttributeService;
    p.ClearScreen = ClearScreenService;
    p.SetCursorPosition = SetCursorPositionService;
    p.EnableCursor = EnableCursorService;
    p.Mode = &out->mode;
    out->mode.MaxMode = 1;
    out->mode.Mode = 0;
    out->mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
    out->mode.CursorVisible = TRUE;
  }
  consoles->error.standardError = true;
  consoles->in.Reset = ResetInputService;
  consoles->in.ReadKeyStroke = ReadKeyStrokeService;
  // No key ever comes, so the wait event is never signalled.
  NewEvent(0, 0, nullptr, nullptr, nullptr, &consoles->in.WaitForKey);
  // IsOurs and the input services compare against these three pointers, so from here on the
  // services accept calls.
  consoleIn = &consoles->in;
  consoleOut = &consoles->out.protocol;
  standardError = &consoles->error.protocol;

  // The null handle is filled in by the first Install; the second then adds the output protocol to
  // the same handle.
  EFI_HANDLE console = nullptr;
  Install(&console, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, consoleIn, false);
  Install(&console, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, consoleOut, false);
  EFI_HANDLE error = nullptr;
  Install(&error, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, standardError, false);
  systemTable.ConsoleInHandle = console;
  systemTable.ConIn = consoleIn;
  systemTable.ConsoleOutHandle = console;
  systemTable.ConOut = consoleOut;
  systemTable.StandardErrorHandle = error;
  systemTable.StdErr = standardError;
  // The table headers carry a CRC32 over the table, which the assignments above have made stale.
  RefreshTableCrcs();
}

}  // namespace internal

// Replaces the sink used so far. Lines already completed are not sent again, and an empty function
// turns the delivery off.
void Platform::SetConsoleSink(std::function<void(bool standardError, const std::string &line)> sink) {
  core_->consoleSink = std::move(sink);
}

// Returns a copy of all the output so far, including a last line that no linefeed has ended and
// that the sink has therefore not seen.
std::string Platform::ConsoleText(bool standardError) const {
  return standardError ? core_->standardErrorText : core_->consoleOutText;
}

}  // namespace vesk::host
