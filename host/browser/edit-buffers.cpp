/*
 * Keeps the bytes of each store twice, as edited and as last read or saved, and moves single
 * question values in and out of them. Holds is the gate: the methods that take a question call it
 * before they index a store, so its bounds check covers their byte loops. A change is found by
 * comparing the two copies, not by a flag, so typing the old value back counts as unmodified.
 * Values of questions without a store sit in a separate map that the modified and discard methods
 * leave out.
 */
#include "host/browser/edit-buffers.h"

#include <algorithm>

namespace vesk::host::browser {

bool EditBuffers::Holds(const IfrStatement &q) const {
  if (!q.isQuestion || q.varStoreId == 0) return false;
  auto it = stores.find(q.varStoreId);
  if (it == stores.end() || it->second.store.kind == IfrVarStore::kNameValue) return false;
  size_t width = QuestionStorageWidth(q);
  // A field may end exactly at the buffer's end: offset 6 and width 2 fit in 8 bytes, offset 7
  // does not. Only current is measured, so original must be kept at the same length.
  return width > 0 && q.varOffset + width <= it->second.current.size();
}

std::optional<uint64_t> EditBuffers::Numeric(const IfrStatement &q) const {
  if (!q.isQuestion) return std::nullopt;
  switch (q.kind) {
    case IfrStatementKind::kCheckBox:
    case IfrStatementKind::kNumeric:
    case IfrStatementKind::kOneOf:
      break;
    default:
      return std::nullopt;
  }
  if (Holds(q)) {
    const Storage &st = stores.at(q.varStoreId);
    uint64_t v = 0;
    size_t width = QuestionStorageWidth(q);
    // The lowest byte comes first: bytes 34 12 at width 2 give 0x1234.
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(st.current[q.varOffset + i]) << (8 * i);
    return v;
  }
  if (q.varStoreId != 0) return std::nullopt;  // a store we cannot read
  auto it = local.find(q.questionId);
  return it == local.end() ? 0 : it->second;
}

std::u16string EditBuffers::String(const IfrStatement &q) const {
  std::u16string out;
  if (!Holds(q)) return out;
  const Storage &st = stores.at(q.varStoreId);
  size_t width = QuestionStorageWidth(q);
  // Only whole two-byte units are read, so an odd last byte is ignored and a full field needs no
  // NUL.
  for (size_t i = 0; i + 1 < width; i += 2) {
    char16_t c = static_cast<char16_t>(st.current[q.varOffset + i] | (st.current[q.varOffset + i + 1] << 8));
    if (c == 0) break;
    out += c;
  }
  return out;
}

void EditBuffers::StoreNumeric(const IfrStatement &q, uint64_t value, bool alsoOriginal) {
  if (Holds(q)) {
    Storage &st = stores.at(q.varStoreId);
    size_t width = QuestionStorageWidth(q);
    for (size_t i = 0; i < width; ++i) {
      st.current[q.varOffset + i] = static_cast<uint8_t>(value >> (8 * i));
      if (alsoOriginal) st.original[q.varOffset + i] = st.current[q.varOffset + i];
    }
  } else if (q.varStoreId == 0) {
    // A question without storage keeps what its width holds, as a stored one does.
    const size_t width = QuestionStorageWidth(q);
    // Width 1 turns 0x1FF into 0xFF. Width 8 skips the mask because shifting a 64-bit value by 64
    // is undefined; width 0 keeps the value whole.
    local[q.questionId] = width > 0 && width < 8 ? value & ((uint64_t{1} << (8 * width)) - 1) : value;
  }
}

void EditBuffers::StoreString(const IfrStatement &q, const std::u16string &text, bool alsoOriginal) {
  if (!Holds(q)) return;
  Storage &st = stores.at(q.varStoreId);
  size_t width = QuestionStorageWidth(q);
  for (size_t i = 0; i + 1 < width; i += 2) {
    char16_t c = i / 2 < text.size() ? text[i / 2] : 0;
    st.current[q.varOffset + i] = static_cast<uint8_t>(c);
    st.current[q.varOffset + i + 1] = static_cast<uint8_t>(c >> 8);
  }
  // Copies the full width, so the field compares equal afterwards even where an odd last byte was
  // not written above.
  if (alsoOriginal) std::copy_n(st.current.begin() + q.varOffset, width, st.original.begin() + q.varOffset);
}

bool EditBuffers::Modified() const {
  for (const auto &[id, st] : stores) {
    if (st.current != st.original) return true;
  }
  return false;
}

bool EditBuffers::FieldModified(const IfrStatement &q) const {
  if (!Holds(q)) return false;
  const Storage &st = stores.at(q.varStoreId);
  const size_t width = QuestionStorageWidth(q);
  return !std::equal(st.current.begin() + q.varOffset, st.current.begin() + q.varOffset + width,
                     st.original.begin() + q.varOffset);
}

void EditBuffers::DiscardField(const IfrStatement &q) {
  if (!Holds(q)) return;
  Storage &st = stores.at(q.varStoreId);
  std::copy_n(st.original.begin() + q.varOffset, QuestionStorageWidth(q), st.current.begin() + q.varOffset);
}

void EditBuffers::DiscardAll() {
  for (auto &[id, st] : stores) st.current = st.original;
}

}  // namespace vesk::host::browser
