// Random protocol calls over the images of random valid descriptions, checked against a
// plain model of the tokens, their variables and their set callbacks.
//
// The input first describes the tokens (kinds, widths, token spaces, variable bindings,
// mapped offsets), then a series of calls. Every call's result is compared with what the
// model predicts; any difference aborts with a message naming the call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pcd-driver-fixture.h"
#include "pcd-format/pcd-image.h"

using namespace vesk::test;

namespace {

// Turns the fuzzer's bytes into choices. Past the end each byte reads as 0, so a short input still
// yields a complete description, and the step under way when the bytes run out is finished with
// zeros.
struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  // Spends one input byte, so the result is at most 255 however large the bound is. A bound of 0
  // gives 0 and spends nothing.
  uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : Byte() % bound; }
  // Little-endian: bytes 0x34 0x12 with width 2 give 0x1234.
  uint64_t Word(size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }
  bool Done() const { return at >= size; }
};

// Aborting is what makes the fuzzer record the input as a failure; a non-zero return value would
// not do that.
[[noreturn]] void Mismatch(const std::string &what) {
  std::fprintf(stderr, "pcd driver differs from the model: %s\n", what.c_str());
  std::abort();
}

void Expect(bool ok, const char *what) {
  if (!ok) Mismatch(what);
}

// memcpy with a zero count may still be handed an empty vector's null data pointer.
void Copy(uint8_t *to, const uint8_t *from, size_t count) {
  if (count != 0) std::memcpy(to, from, count);
}

// RandomToken numbers tokens 1 to 6 within these spaces, and the main loop uses 50 to 52 for pairs
// that must not be found. Keep the two ranges apart.
const EFI_GUID kSpaces[3] = {Guid(0x61), Guid(0x62), Guid(0x63)};
const EFI_GUID kVendors[2] = {Guid(0x71), Guid(0x72)};
const char16_t *const kVariableNames[2] = {u"FuzzA", u"FuzzB"};

// What the test expects of one token: its layout, which stays fixed after RandomToken, and its
// changing contents in value and currentSize.
struct ModelToken {
  TokenType type;
  Storage kind;
  size_t capacity;             // size code, or MaximumSize
  size_t currentSize;          // pointer tokens
  std::vector<uint8_t> value;  // the item / pool value / default buffer (capacity bytes)
  std::optional<std::pair<EFI_GUID, uint32_t>> space;
  // Indexes into kVariableNames and kVendors; -1 on tokens that are not bound to a variable.
  int variableName = -1, vendor = -1;
  uint16_t valueOffset = 0;
  uint32_t mappedOffset = 0;
  bool IsPointer() const { return type == TokenType::Pointer; }
  // A mapped pointer token has no current size of its own and reports its maximum. Other pointer
  // tokens report the length last written, and fixed-width tokens their width.
  size_t Size() const { return IsPointer() ? (kind == Storage::Mapped ? capacity : currentSize) : capacity; }
};

using VariableKey = std::pair<int, int>;  // name, vendor

// The expected state of the whole database. Token numbers run through the PEI tokens first and
// then the DXE tokens, and each of the two groups holds its plain tokens before those reachable by
// GUID.
struct Model {
  std::vector<ModelToken> tokens;  // global number n is tokens[n - 1]
  size_t peiCount = 0;
  size_t peiPlain = 0, dxePlain = 0;
  // Holds a variable only once a write has created it; until then reads fall back to the tokens'
  // own bytes.
  std::map<VariableKey, std::vector<uint8_t>> variables;
  // Points into the harness's mapped area, so the harness must outlive each use of the model.
  const uint8_t *mapped = nullptr;

  // Numbers start at 1. Both 0 and anything past the last token give null, which the main loop
  // takes as a token outside the tables.
  ModelToken *Token(uint64_t n) { return n >= 1 && n <= tokens.size() ? &tokens[n - 1] : nullptr; }
  // With peiCount 3, peiPlain 2 and dxePlain 1, the plain numbers are 1, 2 and 4; number 3 is a
  // PEI token reachable by GUID.
  bool IsPlain(uint64_t n) const { return (n >= 1 && n <= peiPlain) || (n > peiCount && n <= peiCount + dxePlain); }
  // Returns the global number, or 0 when no token has the pair. Token() turns that 0 into null, so
  // an unknown pair and a bad number are handled alike.
  uint64_t Map(const EFI_GUID &guid, uint32_t number) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      const auto &s = tokens[i].space;
      if (s && std::memcmp(&s->first, &guid, sizeof guid) == 0 && s->second == number) return i + 1;
    }
    return 0;
  }

  // The value bytes a read sees, refreshing a variable-backed token first.
  const uint8_t *Read(ModelToken &t, size_t expected) {
    if (t.kind == Storage::Mapped) return mapped + t.mappedOffset;
    if (t.kind == Storage::Variable || t.kind == Storage::VariablePooled) {
      auto it = variables.find({t.variableName, t.vendor});
      if (it != variables.end()) {
        size_t s = it->second.size();
        // A variable too short for the requested bytes is ignored and the token's own bytes are
        // used.
        if (s >= t.valueOffset + expected) {
          // An expected count of 0 stands for a pointer read, which takes whatever fits. With
          // capacity 10, offset 4 and a 7-byte variable, 3 bytes are refreshed and the other 7
          // keep what they held.
          size_t count = expected != 0 ? expected : std::min(t.capacity, s - t.valueOffset);
          Copy(t.value.data(), it->second.data() + t.valueOffset, count);
        }
      }
    }
    return t.value.data();
  }

  // Predicts the whole variable after a write of n bytes at the token's offset. The token's own
  // value is left alone here; the next Read picks the new bytes up from the variable.
  EFI_STATUS StoreVariable(ModelToken &t, const uint8_t *data, size_t n) {
    VariableKey key{t.variableName, t.vendor};
    size_t end = t.valueOffset + n;
    auto it = variables.find(key);
    std::vector<uint8_t> buffer;
    if (it != variables.end()) {
      buffer = it->second;
      // An existing variable only grows, with zeros in the gap; bytes beyond the written range are
      // kept.
      if (buffer.size() < end) buffer.resize(end, 0);
    } else {
      // A new variable must hold every token bound to the same name and vendor, not just the one
      // written. With 4 bytes at offset 0 and 2 bytes at offset 6, writing either creates 8 bytes,
      // of which 4 and 5 are zero.
      size_t size = end;
      for (auto &o : tokens) {
        if ((o.kind == Storage::Variable || o.kind == Storage::VariablePooled) && o.variableName == t.variableName &&
            o.vendor == t.vendor) {
          size = std::max(size, o.valueOffset + o.Size());
        }
      }
      buffer.assign(size, 0);
      // Seeds the new variable with the current bytes of its tokens. Where two overlap, the one
      // with the higher number wins, so the loop has to run in token order.
      for (auto &o : tokens) {
        if ((o.kind == Storage::Variable || o.kind == Storage::VariablePooled) && o.variableName == t.variableName &&
            o.vendor == t.vendor) {
          Copy(buffer.data() + o.valueOffset, o.value.data(), o.Size());
        }
      }
    }
    // Comes after the seeding, so the new data wins over the old bytes of this token and of any
    // that overlap it.
    Copy(buffer.data() + t.valueOffset, data, n);
    // A variable made of empty fields only is written with size 0: a delete, of a
    // variable that does not exist.
    if (buffer.empty()) return EFI_NOT_FOUND;
    variables[key] = buffer;
    return EFI_SUCCESS;
  }

  // WriteToken after the size checks: the store by kind.
  EFI_STATUS Store(ModelToken &t, const uint8_t *data, size_t n, bool isPointer) {
    // The caller has already checked that n fits the capacity. Mapped tokens refuse every write
    // and keep their state.
    switch (t.kind) {
      case Storage::Mapped:
        return EFI_INVALID_PARAMETER;
      case Storage::String:
        t.currentSize = n;
        Copy(t.value.data(), data, n);
        return EFI_SUCCESS;
      case Storage::Variable:
      case Storage::VariablePooled:
        // Set before StoreVariable, which sizes and seeds a new variable from Size() and so must
        // see the new length. The length stays changed even if the variable write then reports
        // EFI_NOT_FOUND.
        if (isPointer) t.currentSize = n;
        return StoreVariable(t, data, n);
      case Storage::Plain:
        if (isPointer) t.currentSize = n;
        Copy(t.value.data(), data, n);
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
};

// Set-callback record: every call the driver makes, in order.
struct CallbackCall {
  // Tells a null GUID from one that is all zeros, since the record stores a GUID either way.
  bool hasGuid;
  EFI_GUID guid;
  UINTN token;
  UINTN size;
};
std::vector<CallbackCall> gCallbacks;
// Copies the GUID itself, so the record stays valid when the space variable the caller passed goes
// out of scope.
VOID EFIAPI RecordCallback(const EFI_GUID *guid, UINTN token, VOID *, UINTN size) {
  gCallbacks.push_back({guid != nullptr, guid != nullptr ? *guid : EFI_GUID{}, token, size});
}

TokenType TypeOf(uint8_t pick) {
  static const TokenType kTypes[] = {TokenType::Uint8,  TokenType::Uint16, TokenType::Uint32,
                                     TokenType::Uint64, TokenType::Bool,   TokenType::Pointer};
  return kTypes[pick % 6];
}

// A random token; the model keeps what the builder will lay out.
TokenDesc RandomToken(Reader &r, ModelToken *m, std::vector<std::pair<int, uint32_t>> &usedPairs) {
  // The order of the reads below decides what an input means. Moving one changes the description
  // that every saved input produces.
  TokenType type = TypeOf(r.Byte());
  // Of the eight values, 0 to 2 give plain storage, 3 mapped, 4 string, 5 a pooled variable, and 6
  // and 7 an ordinary variable.
  uint8_t kindPick = r.Byte() % 8;
  Storage kind = kindPick < 3    ? Storage::Plain
                 : kindPick == 3 ? Storage::Mapped
                 : kindPick == 4 ? Storage::String
                 : kindPick == 5 ? Storage::VariablePooled
                                 : Storage::Variable;
  // String storage is only generated for pointer tokens; any other type falls back to plain.
  if (kind == Storage::String && type != TokenType::Pointer) kind = Storage::Plain;
  size_t width = vesk::pcd::TypeWidth(type);
  uint16_t maximum = type == TokenType::Pointer ? static_cast<uint16_t>(r.Below(24)) : 0;
  TokenDesc t;
  if (kind == Storage::Mapped) {
    size_t capacity = width != 0 ? width : maximum;
    // The bound keeps offset plus capacity inside 4096 bytes. As Below spends a single byte, the
    // offsets that actually occur are 0 to 255.
    t = Mapped(type, r.Below(static_cast<uint32_t>(4096 - capacity)), maximum);
  } else if (type == TokenType::Pointer) {
    // The default may have any length from 0 to the maximum, so empty and partly filled buffers
    // both occur.
    std::vector<uint8_t> value(r.Below(maximum + 1u));
    for (auto &b : value) b = r.Byte();
    t = Pointer(maximum, value, kind);
  } else {
    uint64_t value = r.Word(width);
    // Keeps a boolean default to 0 or 1.
    if (type == TokenType::Bool) value &= 1;
    t = Fixed(type, value, kind);
  }
  if (kind == Storage::Variable || kind == Storage::VariablePooled) {
    int name = r.Byte() & 1;
    int vendor = r.Byte() & 1;
    // There are only four name and vendor pairs, and offsets stay below 24, so tokens often share
    // a variable and their fields may overlap. StoreVariable depends on getting exactly these
    // cases right.
    t = BoundTo(t, kVariableNames[name], kVendors[vendor], static_cast<uint16_t>(r.Below(24)), 0, false,
                kind == Storage::VariablePooled);
    m->variableName = name;
    m->vendor = vendor;
    m->valueOffset = t.Variable.ValueOffset;
  }
  if (r.Byte() % 3 == 0) {
    int space = r.Byte() % 3;
    uint32_t number = 1 + r.Below(6);
    bool used = false;
    // The list is shared by the PEI and DXE tokens, so a pair is given out once across both
    // databases. A token that draws a used pair stays plain, which keeps Map unambiguous.
    for (auto &p : usedPairs) used = used || (p.first == space && p.second == number);
    if (!used) {
      usedPairs.push_back({space, number});
      t = InSpace(t, kSpaces[space], number);
      m->space = std::make_pair(kSpaces[space], number);
    }
  }
  m->type = type;
  m->kind = kind;
  m->capacity = width != 0 ? width : maximum;
  m->currentSize = type == TokenType::Pointer ? t.Value.size() : 0;
  // Zeros first, then the default on top: bytes of a pointer buffer past its default are expected
  // to read as zero.
  m->value.assign(m->capacity, 0);
  std::copy(t.Value.begin(), t.Value.end(), m->value.begin());
  m->mappedOffset = t.MappedOffset;
  return t;
}

// The check of one call on token n; the message is made only when it fails (the
// target makes several checks per call, and building each message cost a tenth of a run).
void Expect(bool ok, const char *op, uint64_t n) {
  if (!ok) Mismatch(std::string(op) + " of token " + std::to_string(n));
}

// The copy fills the low end of a zeroed word on a little-endian host, so missing high bytes read
// as 0. The count must not exceed 8.
uint64_t Low(const uint8_t *bytes, size_t count) {
  uint64_t v = 0;
  std::memcpy(&v, bytes, count);
  return v;
}

}  // namespace

// Builds the description and the model side by side, starts the driver on the images, then sends
// each call to the driver and its prediction to the model. A normal return means that no
// difference was found.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r{data, size};
  PcdDescription d;
  Model model;
  std::vector<std::pair<int, uint32_t>> usedPairs;
  size_t peiTokens = r.Below(6);
  size_t dxeTokens = r.Below(9);
  // The extra DXE entry is for the mapped-area base token. Entry i of each vector describes token
  // i of the matching description until the reordering below.
  std::vector<ModelToken> pei(peiTokens), dxe(dxeTokens + 1);
  d.Pei.Tokens.reserve(peiTokens);
  d.Dxe.Tokens.reserve(dxeTokens + 1);
  for (size_t i = 0; i < peiTokens; ++i) d.Pei.Tokens.push_back(RandomToken(r, &pei[i], usedPairs));
  for (size_t i = 0; i < dxeTokens; ++i) d.Dxe.Tokens.push_back(RandomToken(r, &dxe[i], usedPairs));
  // The mapped-area base token, last of the DXE database.
  d.Dxe.Tokens.push_back(MappedAreaBaseToken());
  dxe.back() = ModelToken{TokenType::Uint64,
                          Storage::Plain,
                          8,
                          0,
                          std::vector<uint8_t>(8, 0),
                          std::make_pair(MAPPED_AREA_TOKEN_SPACE_GUID, MAPPED_AREA_BASE_TOKEN_NUMBER)};

  // Plain tokens first, GUID-reachable ones last, as the builder numbers them.
  auto order = [&](std::vector<ModelToken> &tokens, size_t *plain) {
    // Both passes keep the original order within their group. IsPlain relies on this layout, and
    // the base token relies on it to stay last.
    std::vector<ModelToken> ordered;
    for (auto &t : tokens)
      if (!t.space) ordered.push_back(t);
    *plain = ordered.size();
    for (auto &t : tokens)
      if (t.space) ordered.push_back(t);
    return ordered;
  };
  auto peiOrdered = order(pei, &model.peiPlain);
  auto dxeOrdered = order(dxe, &model.dxePlain);
  model.peiCount = peiOrdered.size();
  model.tokens = peiOrdered;
  model.tokens.insert(model.tokens.end(), dxeOrdered.begin(), dxeOrdered.end());

  PcdDriverHarness harness;
  // The multiplier is odd, so any 256 consecutive bytes are all different (3, 10, 17 and so on). A
  // read from a slightly wrong offset therefore shows up even when it is one byte wide.
  for (size_t at = 0; at < harness.mappedArea.Size(); ++at)
    harness.mappedArea.Data()[at] = static_cast<uint8_t>(at * 7 + 3);
  model.mapped = harness.mappedArea.Data();
  StartOptions options;
  // Without PEI tokens the hand-off may be left out altogether.
  options.PeiHandOff = peiTokens != 0 || (r.Byte() & 1) != 0;
  try {
    if (harness.Start(d, options) != EFI_SUCCESS) Mismatch("start-up of a valid description failed");
  } catch (const vesk::pcd::DescriptionError &) {
    // The random description broke one of the builder's rules, so there is nothing to run. Other
    // exceptions are not caught and end the run as failures.
    return 0;
  }
  // The base token has a space and was added last, so it is still the last entry after the
  // reordering. Its value is only known now, as it is the address of this harness's area.
  model.tokens.back().value = Le(harness.mappedArea.BaseAddress(), 8);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  EFI_PCD_PROTOCOL *pi = harness.Pi();
  // The record is a global that outlives one input, so leftovers from an earlier run would break
  // the first check for stray callbacks.
  gCallbacks.clear();

  const size_t total = model.tokens.size();
  // At most 64 calls per input, and none is started once the bytes are used up.
  for (int step = 0; step < 64 && !r.Done(); ++step) {
    // Typed reads and typed writes each own two of the nine values, so they are drawn about twice
    // as often as the other calls.
    uint8_t op = r.Byte() % 9;
    uint64_t n = r.Below(static_cast<uint32_t>(total + 2));  // 0 and P + D + 1 included
    ModelToken *t = model.Token(n);
    static const size_t kWidths[] = {1, 2, 4, 8};
    size_t width = kWidths[r.Byte() % 4];
    // A GUID-qualified form of the same token, or a pair no database holds.
    bool byGuid = (r.Byte() & 1) != 0;
    EFI_GUID guid{};
    uint32_t number = 0;
    if (byGuid) {
      if (t != nullptr && t->space) {
        guid = t->space->first;
        number = t->space->second;
      } else {
        guid = kSpaces[r.Byte() % 3];
        number = 50 + r.Below(3);
      }
      // Looks the number up again from the pair: a token with a space maps back to itself, while a
      // made-up pair gives 0 and a null token.
      n = model.Map(guid, number);
      t = model.Token(n);
    }

    switch (op) {
      case 0:
      case 1: {  // typed read
        uint64_t got = 0;
        switch (width) {
          case 1:
            got = byGuid ? pi->Get8(&guid, number) : native->TokenGet8(n);
            break;
          case 2:
            got = byGuid ? pi->Get16(&guid, number) : native->TokenGet16(n);
            break;
          case 4:
            got = byGuid ? pi->Get32(&guid, number) : native->TokenGet32(n);
            break;
          default:
            got = byGuid ? pi->Get64(&guid, number) : native->TokenGet64(n);
            break;
        }
        uint64_t expected = 0;
        if (t != nullptr) {
          // The width asked for need not match the token. Reading 8 bytes of a 2-byte token gives
          // its 2 bytes extended with zeros, and reading 1 byte of a 4-byte token gives the lowest
          // one. A count of 0 must skip Read, which would take it as a pointer read.
          size_t count = std::min(width, t->capacity);
          if (count != 0) expected = Low(model.Read(*t, count), count);
        }
        Expect(got == expected, "typed read", n);
        break;
      }
      case 2: {  // pointer read and size
        const uint8_t *got = static_cast<const uint8_t *>(byGuid ? pi->GetPtr(&guid, number) : native->TokenGetPtr(n));
        UINTN gotSize = byGuid ? pi->GetSize(&guid, number) : native->TokenGetSize(n);
        if (t == nullptr) {
          Expect(got == nullptr && gotSize == 0, "pointer read outside the tables", n);
          break;
        }
        const uint8_t *expected = model.Read(*t, 0);
        Expect(gotSize == t->Size(), "size", n);
        // A known token must give a non-null pointer even when its size is 0.
        Expect(got != nullptr && (t->Size() == 0 || std::memcmp(got, expected, t->Size()) == 0), "pointer read", n);
        break;
      }
      case 3:
      case 4: {  // typed write
        // Eight bytes are taken whatever the width, and the casts below drop the high ones.
        uint64_t value = r.Word(8);
        EFI_STATUS got;
        switch (width) {
          case 1:
            got = byGuid ? pi->Set8(&guid, number, uint8_t(value)) : native->TokenSet8(n, uint8_t(value));
            break;
          case 2:
            got = byGuid ? pi->Set16(&guid, number, uint16_t(value)) : native->TokenSet16(n, uint16_t(value));
            break;
          case 4:
            got = byGuid ? pi->Set32(&guid, number, uint32_t(value)) : native->TokenSet32(n, uint32_t(value));
            break;
          default:
            got = byGuid ? pi->Set64(&guid, number, value) : native->TokenSet64(n, value);
            break;
        }
        EFI_STATUS expected;
        if (t == nullptr) {
          expected = EFI_NOT_FOUND;
        } else if (width != t->Size()) {
          // Compared with the current size, so a pointer token that holds exactly 4 bytes accepts
          // a 4-byte typed write, while one that holds 5 refuses it.
          expected = EFI_INVALID_PARAMETER;
        } else {
          expected = model.Store(*t, Le(value, width).data(), width, false);
        }
        Expect(got == expected, "typed write status", n);
        break;
      }
      case 5: {  // pointer write
        // Goes up to 29 while no maximum exceeds 23, so a length that is too large can be drawn
        // for every pointer token.
        size_t requested = r.Below(30);
        std::vector<uint8_t> bytes(requested);
        for (auto &b : bytes) b = r.Byte();
        UINTN sizeWord = requested;
        EFI_STATUS got = byGuid ? pi->SetPtr(&guid, number, &sizeWord, bytes.data())
                                : native->TokenSetPtr(n, &sizeWord, bytes.data());
        EFI_STATUS expected;
        size_t expectedWord = requested;
        if (t == nullptr) {
          expected = EFI_NOT_FOUND;
        } else if (!t->IsPointer()) {
          expected = EFI_INVALID_PARAMETER;
        } else if (requested > t->capacity) {
          expected = EFI_INVALID_PARAMETER;
          // Only this refusal changes the size word: asking for 12 bytes on a capacity of 8
          // returns 8. A mapped token refuses a length that fits as well, but leaves the word as
          // it was.
          expectedWord = t->capacity;
        } else {
          expected = model.Store(*t, bytes.data(), requested, true);
        }
        Expect(got == expected, "pointer write status", n);
        Expect(sizeWord == expectedWord, "pointer write size word", n);
        break;
      }
      case 6: {  // plain enumeration
        std::vector<UINTN> got;
        UINTN number = 0;
        while (native->GetNextToken(nullptr, &number) == EFI_SUCCESS && got.size() <= total) got.push_back(number);
        std::vector<UINTN> expected;
        for (UINTN k = 1; k <= total; ++k)
          if (model.IsPlain(k)) expected.push_back(k);
        Expect(got == expected && number == 0, "plain enumeration");
        // The successor of any number: the next plain token, or 0 past the last; a number
        // that is not plain (nor 0) is refused and left as it was.
        UINTN from = r.Below(static_cast<uint32_t>(total + 2));
        number = from;
        EFI_STATUS status = native->GetNextToken(nullptr, &number);
        if (from != 0 && !model.IsPlain(from)) {
          Expect(status == EFI_NOT_FOUND && number == from, "successor of a token that is not plain");
        } else {
          // With plain tokens 1, 2 and 4, the successor of 2 is 4, and that of 4 is 0 with
          // EFI_NOT_FOUND. Starting from 0 gives the first plain token.
          UINTN next = 0;
          for (UINTN k : expected) {
            if (k > from) {
              next = k;
              break;
            }
          }
          Expect(number == next && status == (next != 0 ? EFI_SUCCESS : EFI_NOT_FOUND), "successor");
        }
        break;
      }
      case 7: {  // a space's enumeration
        const EFI_GUID &space = kSpaces[r.Byte() % 3];
        std::vector<UINTN> got;
        UINTN number = 0;
        while (pi->GetNextToken(&space, &number) == EFI_SUCCESS && got.size() <= total) got.push_back(number);
        std::vector<UINTN> expected;
        // The expected numbers are local to the space and come in the order of the global token
        // numbers, not sorted. A space without tokens gives an empty list.
        for (auto &m : model.tokens) {
          if (m.space && std::memcmp(&m.space->first, &space, sizeof space) == 0) expected.push_back(m.space->second);
        }
        Expect(got == expected, "space enumeration");
        break;
      }
      case 8: {  // callbacks: register by number, write by number and by space
        if (t == nullptr) break;
        Expect(native->CallbackOnSet(nullptr, n, RecordCallback) == EFI_SUCCESS, "callback registration", n);
        size_t tokenSize = t->Size();
        // Every byte is 0x5A, matching the typed constants below, so one model call predicts the
        // write for every width. Using the current size keeps a pointer token's length unchanged.
        std::vector<uint8_t> bytes(tokenSize, 0x5A);
        for (int form = 0; form < (t->space ? 2 : 1); ++form) {
          bool viaGuid = form == 1;
          gCallbacks.clear();
          EFI_GUID space = viaGuid ? t->space->first : EFI_GUID{};
          uint32_t spaceNumber = viaGuid ? t->space->second : 0;
          EFI_STATUS got;
          if (t->IsPointer()) {
            UINTN word = tokenSize;
            got = viaGuid ? pi->SetPtr(&space, spaceNumber, &word, bytes.data())
                          : native->TokenSetPtr(n, &word, bytes.data());
          } else if (tokenSize == 1) {
            got = viaGuid ? pi->Set8(&space, spaceNumber, 0x5A) : native->TokenSet8(n, 0x5A);
          } else if (tokenSize == 2) {
            got = viaGuid ? pi->Set16(&space, spaceNumber, 0x5A5A) : native->TokenSet16(n, 0x5A5A);
          } else if (tokenSize == 4) {
            got = viaGuid ? pi->Set32(&space, spaceNumber, 0x5A5A5A5A) : native->TokenSet32(n, 0x5A5A5A5A);
          } else {
            got = viaGuid ? pi->Set64(&space, spaceNumber, 0x5A5A5A5A5A5A5A5A)
                          : native->TokenSet64(n, 0x5A5A5A5A5A5A5A5A);
          }
          EFI_STATUS expected = model.Store(*t, bytes.data(), tokenSize, t->IsPointer());
          Expect(got == expected, "write after registration", n);
          // By number only a plain token's callbacks run; by space they always do, with
          // the space and its number.
          size_t expectedCalls = viaGuid || model.IsPlain(n) ? 1 : 0;
          // Checked whatever status the write returned: the callback is expected to run even for a
          // mapped token, whose write is refused.
          Expect(gCallbacks.size() == expectedCalls, "callback count", n);
          if (expectedCalls == 1) {
            const CallbackCall &c = gCallbacks[0];
            bool ok =
                c.hasGuid == viaGuid && c.size == tokenSize &&
                (viaGuid ? c.token == spaceNumber && std::memcmp(&c.guid, &space, sizeof space) == 0 : c.token == n);
            Expect(ok, "callback arguments", n);
          }
        }
        // Has to happen within the same step, as the check after the switch expects no callback
        // from any other call.
        Expect(native->CancelCallback(nullptr, n, RecordCallback) == EFI_SUCCESS, "cancel", n);
        gCallbacks.clear();
        break;
      }
    }
    Expect(gCallbacks.empty(), "a callback ran with none registered");

    // The variables the platform holds are the model's.
    for (int name = 0; name < 2; ++name) {
      // Compares all four possible variables after every step, reads included, so a stray or
      // misplaced write is caught at the call that made it.
      for (int vendor = 0; vendor < 2; ++vendor) {
        std::vector<uint8_t> stored;
        bool present = harness.platform.FetchVariable(kVariableNames[name], kVendors[vendor], &stored);
        auto it = model.variables.find({name, vendor});
        bool modelled = it != model.variables.end();
        Expect(present == modelled && (!present || stored == it->second), "variable contents");
      }
    }
  }
  Expect(harness.platform.CurrentTpl() == TPL_APPLICATION, "task priority level restored");
  return 0;
}
