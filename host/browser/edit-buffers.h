// The browser's edit buffers: one per storage of an open form set, holding the values
// the user sees (current) beside the values last read or saved (original), and the
// values of questions without storage. Questions read and write their fields here; no
// driver is called, so this stage is tested on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/ifr/ifr-parser.h"

namespace vesk::host::browser {

struct Storage {
  IfrVarStore store;
  std::vector<uint8_t> current;
  std::vector<uint8_t> original;
  // The standard defaults the driver gave as an ALTCFG=0000 section of its ExtractConfig
  // answer, and which bytes that section covered.
  std::vector<uint8_t> standardDefault;
  std::vector<bool> standardKnown;
};

class EditBuffers {
 public:
  std::map<EFI_VARSTORE_ID, Storage> stores;
  std::map<EFI_QUESTION_ID, uint64_t> local;  // questions without storage

  // True when q's value lives in a byte range of one of the buffer or variable stores
  // (name/value stores hold no bytes here), wholly inside it.
  bool Holds(const IfrStatement &q) const;

  // A check box, numeric or one-of question's value: its field, little-endian, or its
  // local value (0 until set); nullopt for other kinds and for a store not held.
  std::optional<uint64_t> Numeric(const IfrStatement &q) const;
  // A string question's text: its field's UCS-2 characters up to the first NUL.
  std::u16string String(const IfrStatement &q) const;

  // Writes a number into q's field (the width's low bytes) or its local value; with
  // alsoOriginal the value also counts as read (not modified).
  void StoreNumeric(const IfrStatement &q, uint64_t value, bool alsoOriginal);
  // Writes text into q's field as UCS-2, cut to the field and NUL-padded to its end.
  void StoreString(const IfrStatement &q, const std::u16string &text, bool alsoOriginal);

  // Whether any store's current bytes differ from the original ones; whether q's do.
  bool Modified() const;
  bool FieldModified(const IfrStatement &q) const;
  // q's field back to its original bytes; every store back to its original bytes.
  void DiscardField(const IfrStatement &q);
  void DiscardAll();
};

}  // namespace vesk::host::browser
