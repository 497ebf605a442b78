// PCD image builder: lays out each database once (the layout does not depend on values),
// renders it for every SKU, and turns the differences from the default SKU into patch
// blocks.
#include "tools/vesk/pcd-image-builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "host/files/output-files.h"
#include "host/helpers/names.h"
#include "pcd-format/pcd-image.h"
#include "support/memory.h"

namespace vesk::pcd {
namespace {

// Throws with the text "location: where: what"; an empty location drops out together with its
// separator. It does not return, so the checks below can call it without an else branch.
[[noreturn]] void Refuse(const std::string &location, const std::string &where, const std::string &what) {
  throw DescriptionError((location.empty() ? "" : location + ": ") + where + ": " + what);
}

// Rounds up by integer division, so the alignment need not be a power of two but must not be zero.
// For example, 13 with alignment 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The first offset from `at` on that a token entry can encode as an item offset. The
// entry keeps bit 20 for the boolean flag, so items skip [1 MiB, 2 MiB), [3 MiB, 4 MiB)
// and so on; offsets from 15 MiB on cannot be encoded at all.
uint64_t EncodableItemOffset(uint64_t at) {
  if ((at & TOKEN_BOOLEAN_FLAG) != 0) at = (at | (TOKEN_BOOLEAN_FLAG - 1)) + 1;
  return at;
}

// What keeps a database from being encoded.
enum class Limit {
  None,
  ItemOffset,   // a token's item lies where a token entry cannot encode its offset
  PatchOffset,  // the storage reaches past what a SKU patch's 24-bit offset addresses
};

// These writers do not check bounds: the buffer must already reach past at plus the width written.
void Put16(std::vector<uint8_t> &b, uint64_t at, uint16_t v) { StoreLe16(b.data() + at, v); }
void Put32(std::vector<uint8_t> &b, uint64_t at, uint32_t v) { StoreLe32(b.data() + at, v); }
void Put64(std::vector<uint8_t> &b, uint64_t at, uint64_t v) { StoreLe64(b.data() + at, v); }

// Where one token's pieces lie in its database.
struct Placement {
  // Borrowed from the description's token list, which must outlive the layout because Render reads
  // values through this pointer.
  const TokenDesc *Token = nullptr;
  // The finished token-table word. It can be computed only at the end of Lay, once the zero-filled
  // area has a known start.
  uint32_t Entry = 0;
  uint32_t SizeEntry = 0;      // pointer tokens: offset of the PointerSizeEntry
  // Counted from the start of the database, also for zero-filled values, whose offsets therefore
  // begin at the image size. It stays 0 for mapped tokens.
  uint64_t Value = 0;          // offset of the value bytes (plain item, pool room, default buffer)
  uint32_t ValueRoom = 0;      // bytes reserved for the value
  bool HasValue = true;        // mapped tokens keep theirs outside the database
  // Lay sets this for VariablePooled tokens: the binding points at this word, and the word holds
  // PoolIndex. A String token keeps PoolIndex in its own item word.
  uint32_t PoolIndexSlot = 0;  // string item / pooled default slot holding a pool index
  // Relative to the start of the pool, unlike Value, which is relative to the database.
  uint32_t PoolIndex = 0;
  uint32_t NameIndex = 0, SpaceIndex = 0, VariableNameIndex = 0;
  uint16_t VariableGuidIndex = 0;
};

class DatabaseLayout {
 public:
  // tokenBase is the count of tokens numbered before this database: 0 for PEI, the PEI token count
  // for DXE. The order of tokens decides their numbers, so it must already be final.
  DatabaseLayout(const std::vector<const TokenDesc *> &tokens, uint32_t tokenBase, const std::vector<uint64_t> &skuList)
      : tokens_(tokens), tokenBase_(tokenBase), skuList_(skuList) {
    Lay();
  }

  uint32_t ImageSize() const { return imageSize_; }
  uint32_t StorageSize() const { return imageSize_ + zeroFillSize_; }
  // Limit::None when the database can be encoded; otherwise what stops it, at which token
  // (an index into the tokens given) and at which offset.
  Limit Fault() const { return fault_; }
  size_t FaultToken() const { return faultToken_; }
  uint64_t FaultOffset() const { return faultOffset_; }

  // The patches that turn the default SKU's storage into sku's, in ascending offset: the
  // bytes where the two renderings differ, found from the tokens that have a value for sku
  // alone (their value bytes and, for pointer tokens, the CurrentSize word).
  std::vector<uint32_t> Patches(uint64_t sku) const {
    std::vector<uint32_t> patches;
    auto listed = skuTokens_.find(sku);
    if (listed == skuTokens_.end()) return patches;
    auto patch = [&](uint64_t offset, uint8_t value) {
      patches.push_back(static_cast<uint32_t>(offset) | (static_cast<uint32_t>(value) << SKU_PATCH_VALUE_SHIFT));
    };
    for (size_t i : listed->second) {
      const Placement &p = placed_[i];
      const TokenDesc &t = *p.Token;
      const std::vector<uint8_t> &from = t.Value;
      const std::vector<uint8_t> &to = t.SkuValues.at(sku);
      if (t.Type == TokenType::Pointer) {
        for (unsigned k = 0; k < 2; ++k) {
          uint8_t a = static_cast<uint8_t>(from.size() >> (8 * k)), b = static_cast<uint8_t>(to.size() >> (8 * k));
          if (a != b) patch(p.SizeEntry + 2 + k, b);
        }
      }
      if (!p.HasValue) continue;
      for (size_t k = 0; k < std::max(from.size(), to.size()); ++k) {
        uint8_t a = k < from.size() ? from[k] : 0, b = k < to.size() ? to[k] : 0;
        if (a != b) patch(p.Value + k, b);
      }
    }
    std::sort(patches.begin(), patches.end(),
              [](uint32_t a, uint32_t b) { return (a & SKU_PATCH_OFFSET_MASK) < (b & SKU_PATCH_OFFSET_MASK); });
    return patches;
  }

  // The database's storage (image and zero-filled bytes) holding the values of sku.
  std::vector<uint8_t> Render(uint64_t sku, uint64_t activeSku) const {
    // Starting from zeros gives padding and the unused tail of short pointer values the same bytes
    // in every render, so they produce no patches.
    std::vector<uint8_t> b(StorageSize(), 0);
    Put32(b, offsetof(DatabaseHeader, ImageSize), imageSize_);
    // Kept separate from sku so that patch blocks can be computed with this field held at 0;
    // otherwise it would show up as a difference in the header.
    Put64(b, offsetof(DatabaseHeader, ActiveSku), activeSku);
    Put32(b, offsetof(DatabaseHeader, ZeroFillSize), zeroFillSize_);
    Put32(b, offsetof(DatabaseHeader, TokenListOffset), tokenTable_);
    Put32(b, offsetof(DatabaseHeader, GuidMapOffset), guidMap_);
    Put32(b, offsetof(DatabaseHeader, GuidListOffset), guidTable_);
    Put32(b, offsetof(DatabaseHeader, StringPoolOffset), pool_);
    Put32(b, offsetof(DatabaseHeader, SizeListOffset), sizeTable_);
    Put32(b, offsetof(DatabaseHeader, SkuListOffset), skuTable_);
    Put32(b, offsetof(DatabaseHeader, NameListOffset), nameTable_);
    // The count fits 16 bits because BuildPcdImages refuses databases with more than 65,535 tokens
    // before it lays them out.
    Put16(b, offsetof(DatabaseHeader, TokenListCount), static_cast<uint16_t>(placed_.size()));
    Put16(b, offsetof(DatabaseHeader, GuidMapCount), static_cast<uint16_t>(mapCount_));
    Put16(b, offsetof(DatabaseHeader, GuidListCount), static_cast<uint16_t>(guids_.size()));

    for (size_t g = 0; g < guids_.size(); ++g) {
      std::memcpy(b.data() + guidTable_ + g * sizeof(EFI_GUID), &guids_[g], sizeof(EFI_GUID));
    }
    // A 64-bit count comes first, then the ids: for SKUs 0, 1 and 2 the table holds 3, 0, 1, 2 in
    // 32 bytes.
    Put64(b, skuTable_, skuList_.size());
    for (size_t s = 0; s < skuList_.size(); ++s) Put64(b, skuTable_ + 8 + 8 * s, skuList_[s]);
    // Must come before the token loop: the pool bytes hold zeros where pooled values belong, and
    // copying them later would wipe the values written below.
    std::copy(poolBytes_.begin(), poolBytes_.end(), b.begin() + pool_);

    // Counts map rows separately from i, since tokens without a token-space number get no row.
    size_t map = 0;
    for (size_t i = 0; i < placed_.size(); ++i) {
      const Placement &p = placed_[i];
      const TokenDesc &t = *p.Token;
      Put32(b, tokenTable_ + 4 * i, p.Entry);
      // Offset 0 means that no name table was laid out; a real one cannot lie there because the
      // header does.
      if (nameTable_ != 0) {
        Put32(b, nameTable_ + 8 * i, p.SpaceIndex);
        Put32(b, nameTable_ + 8 * i + 4, p.NameIndex);
      }
      if (t.SpaceNumber) {
        uint64_t at = guidMap_ + 8 * map++;
        Put32(b, at, *t.SpaceNumber);
        // The map holds the global, one-based number: with a base of 10, the token at index 2 is
        // stored as 13. BuildPcdImages has already refused GUID-reachable tokens whose number
        // exceeds 16 bits.
        Put16(b, at + 4, static_cast<uint16_t>(tokenBase_ + i + 1));
        Put16(b, at + 6, GuidIndex(*t.SpaceGuid));
      }
      uint32_t item = TokenItemOffset(p.Entry);
      // A mapped token's item holds just its offset in the mapped area; no value is written for
      // it.
      if (t.Kind == Storage::Mapped) Put32(b, item, t.MappedOffset);
      if (t.Kind == Storage::String) Put32(b, item, p.PoolIndex);
      if (t.Kind == Storage::Variable || t.Kind == Storage::VariablePooled) {
        Put32(b, item, p.VariableNameIndex);
        // A Variable binding leads straight to its default value. A pooled one leads to a word
        // that holds the pool index, so its readers follow one more step.
        Put32(b, item + 4, t.Kind == Storage::Variable ? static_cast<uint32_t>(p.Value) : p.PoolIndexSlot);
        Put16(b, item + 8, p.VariableGuidIndex);
        Put16(b, item + 10, t.Variable.ValueOffset);
        Put32(b, item + 12, t.Variable.Attributes);
        b[item + 16] = t.Variable.ReadOnly ? VARIABLE_BINDING_READ_ONLY : 0;
        if (t.Kind == Storage::VariablePooled) Put32(b, p.PoolIndexSlot, p.PoolIndex);
      }
      const std::vector<uint8_t> &value = ValueFor(t, sku);
      if (t.Type == TokenType::Pointer) {
        // The maximum comes first, then the current size. The current size follows the SKU's
        // value, so a SKU with a longer or shorter value also patches this entry.
        Put16(b, p.SizeEntry, t.MaximumSize);
        Put16(b, p.SizeEntry + 2, static_cast<uint16_t>(value.size()));
      }
      // CheckToken has kept the value within its reserved room, so the copy cannot reach the next
      // item. Mapped tokens must be skipped: their Value is 0, which is the header.
      if (p.HasValue) std::copy(value.begin(), value.end(), b.begin() + p.Value);
    }
    return b;
  }

 private:
  // A SKU without a value of its own falls back to the default one and so yields no patch for this
  // token. The reference points into t.
  static const std::vector<uint8_t> &ValueFor(const TokenDesc &t, uint64_t sku) {
    auto it = t.SkuValues.find(sku);
    return it == t.SkuValues.end() ? t.Value : it->second;
  }

  static std::string GuidKey(const EFI_GUID &guid) {
    return std::string(reinterpret_cast<const char *>(&guid), sizeof guid);
  }

  uint16_t GuidIndex(const EFI_GUID &guid) const {
    auto it = guidIndex_.find(GuidKey(guid));
    return it == guidIndex_.end() ? 0 : static_cast<uint16_t>(it->second);
  }

  void AddGuid(const EFI_GUID &guid) {
    if (guidIndex_.emplace(GuidKey(guid), guids_.size()).second) guids_.push_back(guid);
  }

  // Pads to the alignment, then reserves zeroed bytes and returns their pool-relative index. With
  // 5 bytes in the pool, a request for 4 at alignment 2 returns 6 and leaves 10. The pool itself
  // starts on an 8-byte boundary, so the alignment also holds within the database.
  uint32_t PoolRoom(size_t size, size_t alignment) {
    while (poolBytes_.size() % alignment != 0) poolBytes_.push_back(0);
    uint32_t index = static_cast<uint32_t>(poolBytes_.size());
    poolBytes_.resize(poolBytes_.size() + size, 0);
    return index;
  }

  // Equal texts share one copy. The extra byte is the terminator, already zero from PoolRoom; an
  // empty text therefore takes one byte. The data pointer is taken after PoolRoom because growing
  // the pool can move it.
  uint32_t PoolAscii(const std::string &text) {
    auto it = asciiIndex_.find(text);
    if (it != asciiIndex_.end()) return it->second;
    uint32_t index = PoolRoom(text.size() + 1, 1);
    std::memcpy(poolBytes_.data() + index, text.data(), text.size());
    return asciiIndex_[text] = index;
  }

  // Works like PoolAscii with two-byte units: a four-unit name takes 10 bytes, terminator
  // included.
  uint32_t PoolUtf16(const std::u16string &text) {
    auto it = utf16Index_.find(text);
    if (it != utf16Index_.end()) return it->second;
    uint32_t index = PoolRoom(2 * (text.size() + 1), 2);
    for (size_t i = 0; i < text.size(); ++i) StoreLe16(poolBytes_.data() + index + 2 * i, text[i]);
    return utf16Index_[text] = index;
  }

  void Lay() {
    size_t pointerCount = 0;
    bool names = false;
    for (auto *t : tokens_) {
      if (t->Type == TokenType::Pointer) ++pointerCount;
      if (t->SpaceNumber) ++mapCount_;
      if (!t->Name.empty() || !t->SpaceName.empty()) names = true;
    }
    for (auto *t : tokens_) {
      if (t->SpaceNumber) AddGuid(*t->SpaceGuid);
    }
    for (auto *t : tokens_) {
      if (t->Kind == Storage::Variable || t->Kind == Storage::VariablePooled) AddGuid(t->Variable.Guid);
    }
    if (guids_.size() > 0xFFFF) {
      throw DescriptionError(std::to_string(guids_.size()) +
                             " distinct token-space and vendor GUIDs; a database's GuidListCount holds at most 65,535");
    }

    uint64_t at = PCD_DATABASE_HEADER_SIZE;
    tokenTable_ = static_cast<uint32_t>(at);
    at = AlignUp(at + 4 * tokens_.size(), 8);
    sizeTable_ = static_cast<uint32_t>(at);
    at = AlignUp(at + 4 * pointerCount, 8);
    guidMap_ = static_cast<uint32_t>(at);
    at = AlignUp(at + 8 * mapCount_, 8);
    guidTable_ = static_cast<uint32_t>(at);
    at = AlignUp(at + 16 * guids_.size(), 8);
    skuTable_ = static_cast<uint32_t>(at);
    at += 8 + 8 * skuList_.size();
    if (names) {
      nameTable_ = static_cast<uint32_t>(at);
      at = AlignUp(at + 8 * tokens_.size(), 8);
    }

    // Items first; the pool follows them and the zero-filled storage follows the image, so
    // values there are recorded relative to their area and resolved once both are known.
    enum class Area { None, Items, ZeroFill, Pool };
    struct Pending {
      Area ValueArea = Area::None;
      uint64_t ValueAt = 0;
      uint64_t Item = 0;
      bool ItemIsValue = false;
    };
    std::vector<Placement> placed;
    std::vector<Pending> pending(tokens_.size());
    uint64_t zeroFill = 0;
    uint32_t slot = 0;
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const TokenDesc &t = *tokens_[i];
      Pending &q = pending[i];
      Placement p;
      p.Token = &t;
      uint32_t width = static_cast<uint32_t>(TypeWidth(t.Type));
      p.ValueRoom = t.Type == TokenType::Pointer ? t.MaximumSize : width;
      uint64_t valueAlignment = t.Type == TokenType::Pointer ? 4 : width;
      if (t.Type == TokenType::Pointer) p.SizeEntry = sizeTable_ + 4 * slot++;
      if (names) {
        p.SpaceIndex = PoolAscii(t.SpaceName);
        p.NameIndex = PoolAscii(t.Name);
      }
      // An item's start must be an offset a token entry can encode; other words and
      // values are reached through 32-bit offsets and may lie anywhere.
      auto placeValue = [&](bool isItem) {
        if (t.ZeroFill) {
          zeroFill = AlignUp(zeroFill, valueAlignment);
          q.ValueArea = Area::ZeroFill;
          q.ValueAt = zeroFill;
          zeroFill += p.ValueRoom;
        } else {
          at = AlignUp(at, valueAlignment);
          if (isItem) at = EncodableItemOffset(at);
          q.ValueArea = Area::Items;
          q.ValueAt = at;
          at += p.ValueRoom;
        }
      };
      auto placeWord = [&](bool isItem) {
        at = AlignUp(at, 4);
        if (isItem) at = EncodableItemOffset(at);
        uint64_t word = at;
        at += 4;
        return word;
      };
      switch (t.Kind) {
        case Storage::Plain:
          placeValue(true);
          q.ItemIsValue = true;
          break;
        case Storage::Mapped:
          q.Item = placeWord(true);
          p.HasValue = false;
          break;
        case Storage::String:
          q.Item = placeWord(true);
          p.PoolIndex = PoolRoom(p.ValueRoom, 2);
          q.ValueArea = Area::Pool;
          q.ValueAt = p.PoolIndex;
          break;
        case Storage::Variable:
        case Storage::VariablePooled:
          at = EncodableItemOffset(AlignUp(at, 4));
          q.Item = at;
          at += VARIABLE_BINDING_SIZE;
          p.VariableNameIndex = PoolUtf16(t.Variable.Name);
          p.VariableGuidIndex = GuidIndex(t.Variable.Guid);
          if (t.Kind == Storage::Variable) {
            placeValue(false);
          } else {
            p.PoolIndexSlot = static_cast<uint32_t>(placeWord(false));
            p.PoolIndex = PoolRoom(p.ValueRoom, 2);
            q.ValueArea = Area::Pool;
            q.ValueAt = p.PoolIndex;
          }
          break;
      }
      placed.push_back(p);
    }
    uint64_t pool = AlignUp(at, 8);
    uint64_t image = AlignUp(pool + poolBytes_.size(), 8);
    uint64_t storage = image + AlignUp(zeroFill, 8);
    if (storage > SKU_PATCH_OFFSET_MASK) {
      fault_ = Limit::PatchOffset;
      faultToken_ = tokens_.empty() ? 0 : tokens_.size() - 1;
      faultOffset_ = storage;
      return;
    }
    pool_ = static_cast<uint32_t>(pool);
    imageSize_ = static_cast<uint32_t>(image);
    zeroFillSize_ = static_cast<uint32_t>(storage - image);
    static const uint32_t kKinds[] = {TOKEN_STORAGE_PLAIN, TOKEN_STORAGE_STRING, TOKEN_STORAGE_MAPPED,
                                      TOKEN_STORAGE_VARIABLE, TOKEN_STORAGE_VARIABLE_POOLED};
    for (size_t i = 0; i < placed.size(); ++i) {
      Placement &p = placed[i];
      const Pending &q = pending[i];
      const TokenDesc &t = *p.Token;
      switch (q.ValueArea) {
        case Area::None:
          break;
        case Area::Items:
          p.Value = q.ValueAt;
          break;
        case Area::ZeroFill:
          p.Value = imageSize_ + q.ValueAt;
          break;
        case Area::Pool:
          p.Value = pool_ + q.ValueAt;
          break;
      }
      uint64_t item = q.ItemIsValue ? p.Value : q.Item;
      if ((item & ~static_cast<uint64_t>(TOKEN_ITEM_OFFSET_MASK)) != 0) {
        fault_ = Limit::ItemOffset;
        faultToken_ = i;
        faultOffset_ = item;
        return;
      }
      p.Entry = static_cast<uint32_t>(item) | (static_cast<uint32_t>(TypeWidth(t.Type)) << TOKEN_SIZE_CODE_SHIFT) |
                kKinds[static_cast<int>(t.Kind)];
      if (t.Type == TokenType::Bool) p.Entry |= TOKEN_BOOLEAN_FLAG;
      for (auto &skuValue : t.SkuValues) skuTokens_[skuValue.first].push_back(i);
    }
    placed_ = std::move(placed);
  }

  std::vector<const TokenDesc *> tokens_;
  uint32_t tokenBase_;
  std::vector<uint64_t> skuList_;
  std::vector<Placement> placed_;
  std::vector<EFI_GUID> guids_;
  std::map<std::string, size_t> guidIndex_;  // a GUID's 16 bytes to its index in guids_
  std::vector<uint8_t> poolBytes_;
  std::map<std::string, uint32_t> asciiIndex_;
  std::map<std::u16string, uint32_t> utf16Index_;
  std::map<uint64_t, std::vector<size_t>> skuTokens_;  // the tokens with a value for each SKU
  Limit fault_ = Limit::None;
  size_t faultToken_ = 0;
  uint64_t faultOffset_ = 0;
  size_t mapCount_ = 0;
  uint32_t tokenTable_ = 0, sizeTable_ = 0, guidMap_ = 0, guidTable_ = 0, skuTable_ = 0, nameTable_ = 0, pool_ = 0,
           imageSize_ = 0, zeroFillSize_ = 0;
};

// Plain tokens first, GUID-reachable ones last, each group in description order.
std::vector<const TokenDesc *> OrderTokens(const DatabaseDesc &db) {
  // Positions in the result become token numbers: A, B and C with B alone reachable by GUID come
  // out as A, C, B. The pointers refer into db.Tokens, which must not change afterwards.
  std::vector<const TokenDesc *> ordered;
  for (auto &t : db.Tokens) {
    if (!t.SpaceNumber) ordered.push_back(&t);
  }
  for (auto &t : db.Tokens) {
    if (t.SpaceNumber) ordered.push_back(&t);
  }
  return ordered;
}

void CheckToken(const TokenDesc &t, const std::set<uint64_t> &skus) {
  const std::string &w = t.Where;
  if (t.SpaceNumber && !t.SpaceGuid) Refuse(t.Location, w, "a token-space number needs a space");
  if (t.Kind == Storage::String && t.Type != TokenType::Pointer) {
    Refuse(t.Location, w, "string storage holds pointer tokens only");
  }
  if (t.ZeroFill && t.Kind != Storage::Plain && t.Kind != Storage::Variable) {
    Refuse(t.Location, w, "only plain values and variable defaults can lie in zero-filled storage");
  }
  auto checkShape = [&](const std::vector<uint8_t> &v, const std::string &which) {
    if (t.Type == TokenType::Pointer) {
      if (v.size() > t.MaximumSize) {
        Refuse(t.Location, w,
               which + " of " + std::to_string(v.size()) + " bytes exceeds max_size " + std::to_string(t.MaximumSize));
      }
    } else if (v.size() != TypeWidth(t.Type)) {
      Refuse(t.Location, w,
             which + " does not have the " + std::to_string(TypeWidth(t.Type)) + " bytes of a " + TypeName(t.Type));
    } else if (t.Type == TokenType::Bool && v[0] > 1) {
      Refuse(t.Location, w, which + " is not a boolean");
    }
  };
  if (t.Kind != Storage::Mapped) checkShape(t.Value, "value");
  if (t.ZeroFill && std::any_of(t.Value.begin(), t.Value.end(), [](uint8_t b) { return b != 0; })) {
    Refuse(t.Location, w, "a zero-filled value must be zero in the default SKU");
  }
  if (t.Kind == Storage::Mapped && !t.SkuValues.empty()) Refuse(t.Location, w, "a mapped token has no per-SKU values");
  for (auto &[sku, value] : t.SkuValues) {
    if (skus.count(sku) == 0)
      Refuse(t.Location, w, "per-SKU value for SKU " + std::to_string(sku) + ", which is not listed");
    checkShape(value, "value for SKU " + std::to_string(sku));
  }
  if (t.Kind == Storage::Variable || t.Kind == Storage::VariablePooled) {
    if (t.Variable.Name.empty()) Refuse(t.Location, w, "a variable-backed token needs a variable name");
  }
}

// The patch block of each SKU, appended in SKU list order; linear in the SKUs' values.
void AppendPatchBlocks(std::vector<uint8_t> &image, const DatabaseLayout &layout, const std::vector<SkuDesc> &skus) {
  for (auto &sku : skus) {
    std::vector<uint32_t> patches = layout.Patches(sku.Id);
    image.resize(AlignUp(image.size(), SKU_PATCH_ALIGNMENT), 0);
    size_t head = image.size();
    uint32_t length = SKU_PATCH_BLOCK_HEAD_SIZE + SKU_PATCH_SIZE * static_cast<uint32_t>(patches.size());
    image.resize(head + length, 0);
    Put64(image, head, sku.Id);
    Put64(image, head + 8, 0);
    Put32(image, head + 16, length);
    for (size_t k = 0; k < patches.size(); ++k) Put32(image, head + SKU_PATCH_BLOCK_HEAD_SIZE + 4 * k, patches[k]);
  }
}

// The bytes of a full image: the database and the patch block of each of the first
// skuCount SKUs.
uint64_t FullImageSize(const DatabaseLayout &layout, const std::vector<SkuDesc> &skus, size_t skuCount) {
  uint64_t size = layout.ImageSize();
  for (size_t s = 0; s < skuCount; ++s) {
    size = AlignUp(size, SKU_PATCH_ALIGNMENT) + SKU_PATCH_BLOCK_HEAD_SIZE +
           SKU_PATCH_SIZE * layout.Patches(skus[s].Id).size();
  }
  return size;
}

// The largest n in 0 .. count for which fits(n) holds, fits being true up to some n and
// false after it (and false for count).
size_t LargestThatFits(size_t count, const std::function<bool(size_t)> &fits) {
  size_t low = 0, high = count;
  while (low + 1 < high) {
    size_t mid = low + (high - low) / 2;
    (fits(mid) ? low : high) = mid;
  }
  return low;
}

std::string CountOf(size_t n, const char *what) { return std::to_string(n) + " " + what; }

// The layout of a database, refused with the field that limits it and the largest number
// of its tokens (the first ones in layout order) that the format can encode.
void RefuseUnencodable(const DatabaseLayout &layout, const std::vector<const TokenDesc *> &tokens, uint32_t tokenBase,
                       const std::vector<uint64_t> &skuList, const std::string &location, const std::string &which) {
  if (layout.Fault() == Limit::None) return;
  size_t fit = LargestThatFits(tokens.size(), [&](size_t n) {
    std::vector<const TokenDesc *> first(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
    return DatabaseLayout(first, tokenBase, skuList).Fault() == Limit::None;
  });
  std::string fits = "; the first " + CountOf(fit, "tokens") + " of the " + which + " database would fit";
  if (layout.Fault() == Limit::ItemOffset) {
    const TokenDesc &t = *tokens[layout.FaultToken()];
    Refuse(t.Location, t.Where,
           "its item would lie at offset " + std::to_string(layout.FaultOffset()) +
               ", which a token entry cannot encode (the entry's item offset field, bits 0-19 and 21-23, reaches "
               "items below 15 MiB outside every odd mebibyte)" +
               fits);
  }
  Refuse(location, which,
         "the database would take " + std::to_string(layout.FaultOffset()) +
             " bytes, beyond the 16 MiB that a SKU patch's 24-bit offset field addresses" + fits);
}

// Missing names, spaces and numbers are shown as "-". Column widths are minimums, so a long name
// pushes later columns to the right.
std::string TokenLine(uint32_t number, const char *database, const TokenDesc &t) {
  char spaceNumber[16] = "-";
  if (t.SpaceNumber) std::snprintf(spaceNumber, sizeof spaceNumber, "0x%08X", *t.SpaceNumber);
  char line[512];
  std::snprintf(line, sizeof line, "%6u  %-4s %-40s %-32s %-10s  %-7s  %s\n", number, database,
                t.Name.empty() ? "-" : t.Name.c_str(), t.SpaceName.empty() ? "-" : t.SpaceName.c_str(), spaceNumber,
                TypeName(t.Type), StorageName(t.Kind));
  return line;
}

// Both PEI files must fit a hand-off HOB; checked on the layout, before anything is
// rendered. A refusal names what to cut: the SKUs when the tokens alone fit, else the
// tokens.
void CheckHandOffFits(const PcdDescription &d, const std::vector<const TokenDesc *> &pei,
                      const std::vector<uint64_t> &skuList, const DatabaseLayout &layout) {
  auto size = [&](const DatabaseLayout &l, size_t skuCount) {
    return std::max<uint64_t>(l.StorageSize(), FullImageSize(l, d.Skus, skuCount));
  };
  uint64_t needed = size(layout, d.Skus.size());
  if (needed <= kMaxHandOffData) return;
  std::string what = "the PEI database (" + std::to_string(needed) + " bytes) does not fit a hand-off HOB (at most " +
                     std::to_string(kMaxHandOffData) + " bytes, the HOB's 16-bit length less its head)";
  std::vector<uint64_t> defaultOnly = {0};
  DatabaseLayout tokensAlone(pei, 0, defaultOnly);
  if (tokensAlone.Fault() == Limit::None && size(tokensAlone, 0) <= kMaxHandOffData) {
    // Each SKU takes 8 bytes of the SKU list and a patch block in the full image.
    size_t fit = LargestThatFits(d.Skus.size() + 1, [&](size_t n) {
      std::vector<uint64_t> list(skuList.begin(), skuList.begin() + static_cast<std::ptrdiff_t>(n + 1));
      DatabaseLayout l(pei, 0, list);
      return l.Fault() == Limit::None && size(l, n) <= kMaxHandOffData;
    });
    Refuse(d.Pei.Location, "pei", what + "; with these PEI tokens at most " + CountOf(fit, "SKUs") + " fit");
  }
  size_t fit = LargestThatFits(pei.size() + 1, [&](size_t n) {
    std::vector<const TokenDesc *> first(pei.begin(), pei.begin() + static_cast<std::ptrdiff_t>(n));
    DatabaseLayout l(first, 0, skuList);
    return l.Fault() == Limit::None && size(l, d.Skus.size()) <= kMaxHandOffData;
  });
  Refuse(d.Pei.Location, "pei", what + "; the first " + CountOf(fit, "PEI tokens") + " would fit");
}

}  // namespace

PcdBuildOutput BuildPcdImages(const PcdDescription &d, bool withTokenList) {
  std::set<uint64_t> listed;
  for (auto &s : d.Skus) listed.insert(s.Id);
  for (const DatabaseDesc *db : {&d.Pei, &d.Dxe}) {
    if (db->Tokens.size() > 0xFFFF) {
      Refuse(db->Location, db == &d.Pei ? "pei" : "dxe",
             std::to_string(db->Tokens.size()) + " tokens; a database holds at most 65,535");
    }
    for (auto &t : db->Tokens) CheckToken(t, listed);
  }
  if (d.Pei.ActiveSku != 0 && listed.count(d.Pei.ActiveSku) == 0)
    Refuse(d.Pei.ActiveSkuLocation, "pei.active_sku", "SKU " + std::to_string(d.Pei.ActiveSku) + " is not listed");
  // The DXE image's patch blocks are relative to the default SKU, so its values must be
  // the default SKU's; the driver takes the SKU in force from the PEI database, or from a
  // later SetSku.
  if (d.Dxe.ActiveSku != 0) {
    Refuse(d.Dxe.ActiveSkuLocation, "dxe.active_sku",
           "the DXE image is built for the default SKU; choose the SKU with pei.active_sku");
  }

  auto pei = OrderTokens(d.Pei);
  auto dxe = OrderTokens(d.Dxe);
  uint32_t p = static_cast<uint32_t>(pei.size());

  // Names and GUID-qualified numbers must each lead to one token.
  std::map<std::pair<std::string, std::string>, std::string> names;
  std::map<std::pair<std::string, uint32_t>, std::string> spaceNumbers;
  std::string list =
      "# number  db   name                                     token space                      number      type     "
      "storage\n";
  for (int which = 0; which < 2; ++which) {
    auto &tokens = which == 0 ? pei : dxe;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const TokenDesc &t = *tokens[i];
      uint32_t number = (which == 0 ? 0 : p) + static_cast<uint32_t>(i) + 1;
      if (t.GlobalNumber && *t.GlobalNumber != number) {
        Refuse(t.Location, t.Where,
               "would get token number " + std::to_string(number) + ", not the " + std::to_string(*t.GlobalNumber) +
                   " it asks for");
      }
      if (t.SpaceNumber && number > 0xFFFF) {
        Refuse(t.Location, t.Where,
               "reachable by GUID but its token number " + std::to_string(number) + " exceeds 65,535");
      }
      if (!t.Name.empty()) {
        auto key = std::make_pair(t.SpaceName, t.Name);
        if (names.count(key)) Refuse(t.Location, t.Where, "duplicate name; also used by " + names[key]);
        names[key] = t.Where;
      }
      if (t.SpaceNumber) {
        auto key = std::make_pair(host::GuidText(*t.SpaceGuid), *t.SpaceNumber);
        if (spaceNumbers.count(key)) {
          Refuse(t.Location, t.Where, "token-space number already used by " + spaceNumbers[key]);
        }
        spaceNumbers[key] = t.Where;
      }
      if (withTokenList) list += TokenLine(number, which == 0 ? "pei" : "dxe", t);
    }
  }

  std::vector<uint64_t> skuList = {0};
  for (auto &s : d.Skus) skuList.push_back(s.Id);
  DatabaseLayout peiLayout(pei, 0, skuList);
  RefuseUnencodable(peiLayout, pei, 0, skuList, d.Pei.Location, "pei");
  DatabaseLayout dxeLayout(dxe, p, skuList);
  RefuseUnencodable(dxeLayout, dxe, p, skuList, d.Dxe.Location, "dxe");
  CheckHandOffFits(d, pei, skuList, peiLayout);

  PcdBuildOutput out;
  out.PeiDatabase = peiLayout.Render(d.Pei.ActiveSku, d.Pei.ActiveSku);
  out.PeiFullImage = peiLayout.Render(0, 0);
  out.PeiFullImage.resize(peiLayout.ImageSize());
  AppendPatchBlocks(out.PeiFullImage, peiLayout, d.Skus);

  out.DxeImage = dxeLayout.Render(0, 0);
  out.DxeImage.resize(dxeLayout.ImageSize());
  AppendPatchBlocks(out.DxeImage, dxeLayout, d.Skus);

  if (withTokenList) out.TokenList = list;
  return out;
}

// Output built without a token list still includes tokens.txt in the set, with no content.
std::string WritePcdBuildOutput(const PcdBuildOutput &output, const std::string &directory) {
  auto in = [&](const char *name) { return (std::filesystem::path(directory) / name).string(); };
  return host::WriteOutputSet({
      {in("pei.bin"), output.PeiDatabase},
      {in("pei-full.bin"), output.PeiFullImage},
      {in("dxe.bin"), output.DxeImage},
      {in("tokens.txt"), std::vector<uint8_t>(output.TokenList.begin(), output.TokenList.end())},
  });
}

}  // namespace vesk::pcd
