// PCD image builder: lays out each database once (the layout does not depend on values),
// renders it for every SKU, and turns the differences from the default SKU into patch
// blocks.
#include "tools/vesk/pcd-image-builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "host/core/names.h"
#include "host/files/output-files.h"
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

// Fixes every offset once, in the constructor, and then fills in values for a chosen SKU on
// request. Because the offsets are the same in each Render, two results can be compared byte by
// byte, which is what AppendPatchBlocks relies on.
class DatabaseLayout {
 public:
  // tokenBase is the count of tokens numbered before this database: 0 for PEI, the PEI token count
  // for DXE. The order of tokens decides their numbers, so it must already be final.
  DatabaseLayout(const std::vector<const TokenDesc *> &tokens, uint32_t tokenBase, const std::vector<uint64_t> &skuList)
      : tokens_(tokens), tokenBase_(tokenBase), skuList_(skuList) {
    Lay();
  }

  // ImageSize counts the bytes that go into an image with patch blocks, while StorageSize adds the
  // zero-filled bytes that follow it in memory.
  uint32_t ImageSize() const { return imageSize_; }
  uint32_t StorageSize() const { return imageSize_ + zeroFillSize_; }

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

  // Lay collects the space and variable GUIDs before it or Render asks for an index, so the
  // lookups made here find a match.
  uint16_t GuidIndex(const EFI_GUID &guid) const {
    for (size_t g = 0; g < guids_.size(); ++g) {
      if (GuidEquals(guids_[g], guid)) return static_cast<uint16_t>(g);
    }
    return 0;
  }

  // Equal GUIDs share one table row, so tokens of the same space or variable vendor get the same
  // index.
  void AddGuid(const EFI_GUID &guid) {
    for (auto &g : guids_) {
      if (GuidEquals(g, guid)) return;
    }
    guids_.push_back(guid);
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

  // Runs once, in steps that depend on each other: count what sizes the tables, place the tables,
  // place items and pool contents, then turn area-relative positions into database offsets and
  // encode the token entries.
  void Lay() {
    size_t pointerCount = 0;
    bool names = false;
    for (auto *t : tokens_) {
      if (t->Type == TokenType::Pointer) ++pointerCount;
      if (t->SpaceNumber) ++mapCount_;
      // One named token is enough to give the whole database a name table, with a row for every
      // token.
      if (!t->Name.empty() || !t->SpaceName.empty()) names = true;
    }
    // The GUID list must be complete before the tables are placed, since its length shifts
    // everything behind it.
    for (auto *t : tokens_) {
      if (t->SpaceNumber) AddGuid(*t->SpaceGuid);
    }
    for (auto *t : tokens_) {
      if (t->Kind == Storage::Variable || t->Kind == Storage::VariablePooled) AddGuid(t->Variable.Guid);
    }

    // Each table starts on an 8-byte boundary. If the token table began at 64, three tokens would
    // end it at 76 and the size table would start at 80.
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
    // Needs no rounding: the start is aligned and the count and ids are 8 bytes each.
    at += 8 + 8 * skuList_.size();
    if (names) {
      nameTable_ = static_cast<uint32_t>(at);
      at = AlignUp(at + 8 * tokens_.size(), 8);
    }

    // Items first; the pool follows them and the zero-filled storage follows the image, so
    // values there are recorded relative to their area and resolved once both are known.
    enum class Area { None, Items, ZeroFill, Pool };
    // What is known about a token's value before the pool and the zero-filled area have their
    // final starts. Entries run parallel to tokens_.
    struct Pending {
      Area ValueArea = Area::None;
      uint64_t ValueAt = 0;
      uint64_t Item = 0;
      // Set for plain tokens, whose entry leads directly to the value and must therefore wait for
      // the value's final offset.
      bool ItemIsValue = false;
    };
    std::vector<Placement> placed;
    std::vector<Pending> pending(tokens_.size());
    uint64_t zeroFill = 0;
    // Numbers pointer tokens alone: for a pointer, a uint32 and another pointer, the size entries
    // used are 0 and 1.
    uint32_t slot = 0;
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const TokenDesc &t = *tokens_[i];
      Pending &q = pending[i];
      Placement p;
      p.Token = &t;
      uint32_t width = static_cast<uint32_t>(TypeWidth(t.Type));
      p.ValueRoom = t.Type == TokenType::Pointer ? t.MaximumSize : width;
      // Scalars are aligned to their own width; pointer values have no fixed width and use 4.
      uint64_t valueAlignment = t.Type == TokenType::Pointer ? 4 : width;
      if (t.Type == TokenType::Pointer) p.SizeEntry = sizeTable_ + 4 * slot++;
      if (names) {
        p.SpaceIndex = PoolAscii(t.SpaceName);
        p.NameIndex = PoolAscii(t.Name);
      }
      // Moves one of two cursors: at runs through the image, zeroFill starts at 0 in its own area.
      // With zeroFill at 5, a 4-byte value goes to 8 and leaves the cursor at 12.
      auto placeValue = [&]() {
        if (t.ZeroFill) {
          zeroFill = AlignUp(zeroFill, valueAlignment);
          q.ValueArea = Area::ZeroFill;
          q.ValueAt = zeroFill;
          zeroFill += p.ValueRoom;
        } else {
          at = AlignUp(at, valueAlignment);
          q.ValueArea = Area::Items;
          q.ValueAt = at;
          at += p.ValueRoom;
        }
      };
      auto placeWord = [&]() {
        at = AlignUp(at, 4);
        uint64_t word = at;
        at += 4;
        return word;
      };
      switch (t.Kind) {
        // No separate item word is needed, so a zero-filled plain token takes no item space in the
        // image.
        case Storage::Plain:
          placeValue();
          q.ItemIsValue = true;
          break;
        case Storage::Mapped:
          q.Item = placeWord();
          p.HasValue = false;
          break;
        case Storage::String:
          q.Item = placeWord();
          // Reserves the maximum size rather than the current one, so that a longer value of
          // another SKU fits at the same index.
          p.PoolIndex = PoolRoom(p.ValueRoom, 2);
          q.ValueArea = Area::Pool;
          q.ValueAt = p.PoolIndex;
          break;
        case Storage::Variable:
        case Storage::VariablePooled:
          at = AlignUp(at, 4);
          q.Item = at;
          at += VARIABLE_BINDING_SIZE;
          p.VariableNameIndex = PoolUtf16(t.Variable.Name);
          // Valid here because the GUID list was completed above.
          p.VariableGuidIndex = GuidIndex(t.Variable.Guid);
          if (t.Kind == Storage::Variable) {
            placeValue();
          } else {
            // The word follows the binding in the item area, while the default value itself gets
            // room in the pool.
            p.PoolIndexSlot = static_cast<uint32_t>(placeWord());
            p.PoolIndex = PoolRoom(p.ValueRoom, 2);
            q.ValueArea = Area::Pool;
            q.ValueAt = p.PoolIndex;
          }
          break;
      }
      placed.push_back(p);
    }
    pool_ = static_cast<uint32_t>(AlignUp(at, 8));
    // Rounding the image size to 8 keeps zero-filled values aligned: their positions were aligned
    // relative to an area that starts exactly here.
    imageSize_ = static_cast<uint32_t>(AlignUp(pool_ + poolBytes_.size(), 8));
    zeroFillSize_ = static_cast<uint32_t>(AlignUp(zeroFill, 8));
    // Covers the zero-filled bytes as well as the image, because a SKU may patch either. The sum
    // is taken in 64 bits so that it cannot wrap.
    if (static_cast<uint64_t>(imageSize_) + zeroFillSize_ > SKU_PATCH_OFFSET_MASK) {
      Refuse(tokens_.empty() ? "" : tokens_.back()->Location, tokens_.empty() ? "database" : tokens_.back()->Where,
             "the database would exceed 16 MiB, beyond what SKU patches can address");
    }
    // Indexed by the numeric value of Storage, so the order here must match that enumeration.
    static const uint32_t kKinds[] = {TOKEN_STORAGE_PLAIN, TOKEN_STORAGE_STRING, TOKEN_STORAGE_MAPPED,
                                      TOKEN_STORAGE_VARIABLE, TOKEN_STORAGE_VARIABLE_POOLED};
    for (size_t i = 0; i < placed.size(); ++i) {
      Placement &p = placed[i];
      const Pending &q = pending[i];
      const TokenDesc &t = *p.Token;
      // Turns area-relative positions into database offsets: with an image of 256 bytes, position
      // 8 in the zero-filled area becomes 264.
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
      // The entry packs the offset together with size code, storage kind and flag. An offset with
      // bits outside the mask would run into those fields, so it is refused rather than cut.
      if ((item & ~static_cast<uint64_t>(TOKEN_ITEM_OFFSET_MASK)) != 0) {
        Refuse(t.Location, t.Where,
               "its item would lie at offset " + std::to_string(item) + ", which a token entry cannot encode");
      }
      p.Entry = static_cast<uint32_t>(item) | (static_cast<uint32_t>(TypeWidth(t.Type)) << TOKEN_SIZE_CODE_SHIFT) |
                kKinds[static_cast<int>(t.Kind)];
      // A boolean has the same one-byte width as a uint8, and this flag tells them apart.
      if (t.Type == TokenType::Bool) p.Entry |= TOKEN_BOOLEAN_FLAG;
    }
    placed_ = std::move(placed);
  }

  std::vector<const TokenDesc *> tokens_;
  uint32_t tokenBase_;
  std::vector<uint64_t> skuList_;
  std::vector<Placement> placed_;
  std::vector<EFI_GUID> guids_;
  std::vector<uint8_t> poolBytes_;
  std::map<std::string, uint32_t> asciiIndex_;
  std::map<std::u16string, uint32_t> utf16Index_;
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

// Establishes what DatabaseLayout takes for granted, so it must run on each token before a layout
// is built.
void CheckToken(const TokenDesc &t, const std::vector<SkuDesc> &skus) {
  const std::string &w = t.Where;
  // Lay and Render dereference SpaceGuid whenever SpaceNumber is set.
  if (t.SpaceNumber && !t.SpaceGuid) Refuse(t.Location, w, "a token-space number needs a space");
  if (t.Kind == Storage::String && t.Type != TokenType::Pointer) {
    Refuse(t.Location, w, "string storage holds pointer tokens only");
  }
  if (t.ZeroFill && t.Kind != Storage::Plain && t.Kind != Storage::Variable) {
    Refuse(t.Location, w, "only plain values and variable defaults can lie in zero-filled storage");
  }
  // Pointer values may be shorter than their maximum, scalars must match their width exactly. The
  // width is tested before v[0] is read, so an empty boolean is refused without touching a byte.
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
  // Zero-filled bytes are cut from the images that carry patch blocks, so a nonzero default would
  // be lost. Values of other SKUs may be nonzero, because patches can reach that storage.
  if (t.ZeroFill && std::any_of(t.Value.begin(), t.Value.end(), [](uint8_t b) { return b != 0; })) {
    Refuse(t.Location, w, "a zero-filled value must be zero in the default SKU");
  }
  if (t.Kind == Storage::Mapped && !t.SkuValues.empty()) Refuse(t.Location, w, "a mapped token has no per-SKU values");
  // A value for an unlisted SKU is refused, since no patch block would be made for it.
  for (auto &[sku, value] : t.SkuValues) {
    bool known = false;
    for (auto &s : skus) known = known || s.Id == sku;
    if (!known) Refuse(t.Location, w, "per-SKU value for SKU " + std::to_string(sku) + ", which is not listed");
    checkShape(value, "value for SKU " + std::to_string(sku));
  }
  if (t.Kind == Storage::Variable || t.Kind == Storage::VariablePooled) {
    if (t.Variable.Name.empty()) Refuse(t.Location, w, "a variable-backed token needs a variable name");
  }
}

// Appends one block per listed SKU, holding the bytes in which it differs from the default. The
// caller must already have cut image down to the database without its zero-filled bytes.
void AppendPatchBlocks(std::vector<uint8_t> &image, const DatabaseLayout &layout, const std::vector<SkuDesc> &skus) {
  auto base = layout.Render(0, 0);
  for (auto &sku : skus) {
    auto target = layout.Render(sku.Id, 0);
    std::vector<uint32_t> patches;
    for (size_t at = 0; at < base.size(); ++at) {
      if (base[at] != target[at]) {
        // Each differing byte becomes one word: a byte at 0x120 that changes to 0x7F has 0x120 in
        // the low bits and 0x7F above them.
        patches.push_back(static_cast<uint32_t>(at) | (static_cast<uint32_t>(target[at]) << SKU_PATCH_VALUE_SHIFT));
      }
    }
    // Block starts are aligned, but a block's length excludes this padding, so a reader has to
    // round up to find the next one.
    image.resize(AlignUp(image.size(), SKU_PATCH_ALIGNMENT), 0);
    size_t head = image.size();
    // A SKU equal to the default still gets a block, consisting of its head alone.
    uint32_t length = SKU_PATCH_BLOCK_HEAD_SIZE + SKU_PATCH_SIZE * static_cast<uint32_t>(patches.size());
    image.resize(head + length, 0);
    // The head holds the target SKU, the base SKU (0, the default) and the block's length
    // including the head.
    Put64(image, head, sku.Id);
    Put64(image, head + 8, 0);
    Put32(image, head + 16, length);
    for (size_t k = 0; k < patches.size(); ++k) Put32(image, head + SKU_PATCH_BLOCK_HEAD_SIZE + 4 * k, patches[k]);
  }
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

}  // namespace

PcdBuildOutput BuildPcdImages(const PcdDescription &d, bool withTokenList) {
  for (const DatabaseDesc *db : {&d.Pei, &d.Dxe}) {
    // The header stores the token count in 16 bits.
    if (db->Tokens.size() > 0xFFFF) {
      Refuse(db->Location, db == &d.Pei ? "pei" : "dxe",
             std::to_string(db->Tokens.size()) + " tokens; a database holds at most 65,535");
    }
    for (auto &t : db->Tokens) CheckToken(t, d.Skus);
  }
  // SKU 0 is the default and may be active without being listed.
  bool known = d.Pei.ActiveSku == 0;
  for (auto &s : d.Skus) known = known || s.Id == d.Pei.ActiveSku;
  if (!known)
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
  // DXE numbers continue after the PEI ones: with 10 PEI tokens, the first DXE token is number 11.
  uint32_t p = static_cast<uint32_t>(pei.size());

  // Names and GUID-qualified numbers must each lead to one token.
  std::map<std::pair<std::string, std::string>, std::string> names;
  // Keyed by the GUID's text, so tokens whose spaces share a GUID collide even when the space
  // names differ. Both maps span the two databases.
  std::map<std::pair<std::string, uint32_t>, std::string> spaceNumbers;
  std::string list =
      "# number  db   name                                     token space                      number      type     "
      "storage\n";
  for (int which = 0; which < 2; ++which) {
    auto &tokens = which == 0 ? pei : dxe;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const TokenDesc &t = *tokens[i];
      uint32_t number = (which == 0 ? 0 : p) + static_cast<uint32_t>(i) + 1;
      // A requested number is a check, not a way to place the token; the order alone decides the
      // number.
      if (t.GlobalNumber && *t.GlobalNumber != number) {
        Refuse(t.Location, t.Where,
               "would get token number " + std::to_string(number) + ", not the " + std::to_string(*t.GlobalNumber) +
                   " it asks for");
      }
      // The GUID map stores token numbers in 16 bits. Tokens without a space number have no map
      // row and are not held to this limit.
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

  // The default SKU leads the list in both databases, ahead of the described ones.
  std::vector<uint64_t> skuList = {0};
  for (auto &s : d.Skus) skuList.push_back(s.Id);
  DatabaseLayout peiLayout(pei, 0, skuList);
  DatabaseLayout dxeLayout(dxe, p, skuList);

  PcdBuildOutput out;
  // Keeps the zero-filled bytes, since they may hold nonzero values of the active SKU.
  out.PeiDatabase = peiLayout.Render(d.Pei.ActiveSku, d.Pei.ActiveSku);
  out.PeiFullImage = peiLayout.Render(0, 0);
  // Drops the zero-filled tail, which is all zeros for the default SKU. This must precede
  // AppendPatchBlocks, which adds its blocks at the end of the vector.
  out.PeiFullImage.resize(peiLayout.ImageSize());
  AppendPatchBlocks(out.PeiFullImage, peiLayout, d.Skus);

  out.DxeImage = dxeLayout.Render(0, 0);
  out.DxeImage.resize(dxeLayout.ImageSize());
  AppendPatchBlocks(out.DxeImage, dxeLayout, d.Skus);

  // Checked after the patch blocks are added, because they count towards the size of the full
  // image.
  if (out.PeiDatabase.size() > kMaxHandOffData || out.PeiFullImage.size() > kMaxHandOffData) {
    Refuse(d.Pei.Location, "pei",
           "the PEI database (" + std::to_string(std::max(out.PeiDatabase.size(), out.PeiFullImage.size())) +
               " bytes) does not fit a hand-off HOB (at most " + std::to_string(kMaxHandOffData) + " bytes)");
  }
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
