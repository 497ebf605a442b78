// PCD image dumper. The image is validated first, with the checks the driver makes; only
// an accepted image is decoded, through the driver's own accessors, on a copy laid out as
// the driver lays it out in memory (image bytes, then zero-filled storage).
#include "tools/vesk/pcd-image-dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/helpers/names.h"
#include "host/pi/pcd-report.h"
#include "pcd-format/pcd-image.h"
#include "pcd-format/pcd-validation.h"
#include "tools/vesk/pcd-description.h"

namespace vesk::pcd {
namespace {

using nlohmann::json;

// digits is a minimum width filled with zeros: 0x1F with 8 digits gives 0x0000001F, and with 0
// digits 0x1F. The buffer holds the prefix, 16 digits and the terminator.
std::string Hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// Two digits per byte in memory order, without separators: bytes 01 and AB give "01AB", and no
// bytes give an empty string.
std::string HexBytes(const uint8_t *bytes, size_t size) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    out += two;
  }
  return out;
}

// Size code 0 marks a pointer token, whose length is kept in the size table. Code 1 covers both
// uint8 and bool, which the flag tells apart.
const char *TypeNameOf(uint32_t entry) {
  switch (TokenSizeCode(entry)) {
    case 0:
      return "pointer";
    case 1:
      return (entry & TOKEN_BOOLEAN_FLAG) != 0 ? "bool" : "uint8";
    case 2:
      return "uint16";
    case 4:
      return "uint32";
    case 8:
      return "uint64";
    default:
      return "unknown";
  }
}

// The switch names the types this dump knows; another value falls through to "?".
const char *PiTypeName(EFI_PCD_TYPE type) {
  switch (type) {
    case EFI_PCD_TYPE_8:
      return "EFI_PCD_TYPE_8";
    case EFI_PCD_TYPE_16:
      return "EFI_PCD_TYPE_16";
    case EFI_PCD_TYPE_32:
      return "EFI_PCD_TYPE_32";
    case EFI_PCD_TYPE_64:
      return "EFI_PCD_TYPE_64";
    case EFI_PCD_TYPE_BOOL:
      return "EFI_PCD_TYPE_BOOL";
    case EFI_PCD_TYPE_PTR:
      return "EFI_PCD_TYPE_PTR";
  }
  return "?";
}

// Decodes the storage bits of the entry. These names also appear in the text form, since
// FormatPcdDump prints them from the JSON.
const char *StorageNameOf(uint32_t entry) {
  switch (TokenStorageKind(entry)) {
    case TOKEN_STORAGE_PLAIN:
      return "plain";
    case TOKEN_STORAGE_STRING:
      return "string";
    case TOKEN_STORAGE_MAPPED:
      return "mapped";
    case TOKEN_STORAGE_VARIABLE:
      return "variable";
    case TOKEN_STORAGE_VARIABLE_POOLED:
      return "variable-pooled";
    default:
      return "invalid";
  }
}

// Copies the bytes out first, since a GUID inside the image need not be aligned for direct access.
std::string GuidAt(const uint8_t *bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return host::GuidText(guid);
}

// Scalars are assembled from little-endian bytes: 34 12 becomes 0x1234, or 4660. A boolean byte of
// 0 or 1 becomes true or false, while a larger one stays a number so that it remains visible.
// Pointer values become a hex string, which DumpPcdImage uses to recognise them.
json ValueJson(const uint8_t *bytes, uint32_t entry, size_t size) {
  uint32_t sizeCode = TokenSizeCode(entry);
  if (sizeCode == 1 || sizeCode == 2 || sizeCode == 4 || sizeCode == 8) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < sizeCode; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    if ((entry & TOKEN_BOOLEAN_FLAG) != 0 && sizeCode == 1 && v <= 1) return v == 1;
    return v;
  }
  return HexBytes(bytes, size);
}

// The bytes HexBytes wrote.
std::vector<uint8_t> BytesOfHex(const std::string &hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The UTF-16 variable name as text; units outside ASCII are shown as \uXXXX.
std::string VariableName(const uint8_t *name) {
  std::string out;
  // The loop has no length limit: the name must end with a zero unit inside the buffer.
  for (size_t i = 0;; i += 2) {
    uint16_t unit = LoadLe16(name + i);
    if (unit == 0) break;
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      // Control characters and 0x7F are escaped as well. The six characters of an escape and the
      // terminator fit the eight bytes.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", unit);
      out += esc;
    }
  }
  return out;
}

// The header checks hold the value they read (a size), not an offset: what it is.
const char *HeaderValueName(UINT32 check) {
  switch (check) {
    case PcdCheckHeaderTruncated:
      return "bytes available";
    case PcdCheckImageSizeBeyondImage:
    case PcdCheckImageSizeBelowHeader:
      return "ImageSize";
    case PcdCheckStorageSizeOverflow:
    case PcdCheckZeroFillBeyondHandOff:
      return "ImageSize + ZeroFillSize";
    default:
      return nullptr;
  }
}

json ErrorJson(const char *what, const PcdValidationResult &r) {
  json e = {{"what", what}, {"check", PcdValidationCheckName(r.Check)}, {"index", r.Index}};
  if (const char *field = HeaderValueName(r.Check)) {
    e["field"] = field;
    e["field_value"] = r.Offset;
  } else {
    e["offset"] = r.Offset;
  }
  return json{{"error", e}};
}

std::string ErrorText(const char *what, const PcdValidationResult &r) {
  if (const char *field = HeaderValueName(r.Check)) {
    return std::string(what) + ": " + PcdValidationCheckName(r.Check) + " (" + field + " " + Hex(r.Offset) + ")";
  }
  const bool patch = r.Check == PcdCheckPatchBlockHead || r.Check == PcdCheckPatchBlockLength ||
                     r.Check == PcdCheckPatchOffset || r.Check == PcdCheckPatchStructure;
  // A patch check's index is the block's offset in the image.
  return std::string(what) + ": " + PcdValidationCheckName(r.Check) +
         (patch ? " (block at " + Hex(r.Index) : " (entry " + std::to_string(r.Index)) + ", offset " + Hex(r.Offset) +
         ")";
}

}  // namespace

// malloc(0) may return null, which would look like a failed allocation, so an empty request asks
// for one byte.
const PcdValidationScratch kHeapValidationScratch = {
    [](UINTN Size) -> VOID * { return std::malloc(Size == 0 ? 1 : Size); },
    [](VOID *Block) { std::free(Block); },
};

DumpResult DumpPcdImage(const std::vector<uint8_t> &image, DumpKind kind, std::optional<uint32_t> tokenBase) {
  DumpResult result;
  PcdValidationResult check{};
  if (image.size() < PCD_DATABASE_HEADER_SIZE) {
    check.Check = PcdCheckHeaderTruncated;
    check.Offset = image.size();
    result.Json = ErrorJson("database", check);
    result.Error = ErrorText("database", check);
    return result;
  }
  DatabaseHeader h = ReadDatabaseHeader(image.data());
  uint64_t storage = PcdDatabaseStorageSize(image.data());
  // A PEI file exactly as long as its storage is the live database of the first HOB;
  // anything else is an image that the chain of patch blocks follows.
  bool live = kind == DumpKind::Pei && image.size() == storage;
  std::string kindName = kind == DumpKind::Dxe ? "dxe" : live ? "pei" : "pei-full";

  uint32_t base = 0;
  if (kind == DumpKind::Dxe) {
    if (tokenBase) {
      base = *tokenBase;
    } else {
      base = static_cast<uint32_t>(PcdImpliedTokenBase(image.data(), image.size()));
    }
  }

  if (EFI_ERROR(ValidatePcdDatabase(image.data(), image.size(), live, base, &kHeapValidationScratch, &check))) {
    result.Json = ErrorJson("database", check);
    result.Error = ErrorText("database", check);
    return result;
  }
  // Validation marks the blocks it drops; the dump shows the image as given, and why.
  std::vector<uint8_t> marked = image;
  std::vector<PcdValidationResult> reasons(image.size() / SKU_PATCH_BLOCK_HEAD_SIZE + 1);
  PcdDroppedBlocks dropped{reasons.data(), reasons.size(), 0};
  if (!live && EFI_ERROR(ValidatePcdSkuPatches(marked.data(), marked.size(), image.data(), FALSE,
                                               &kHeapValidationScratch, &check, &dropped))) {
    result.Json = ErrorJson("SKU patch blocks", check);
    result.Error = ErrorText("SKU patch blocks", check);
    return result;
  }
  reasons.resize(dropped.Count);

  // The database as the driver holds it.
  std::vector<uint8_t> copy(storage, 0);
  std::memcpy(copy.data(), image.data(), live ? storage : h.ImageSize);
  uint8_t *db = copy.data();

  json out;
  out["kind"] = kindName;
  out["file_size"] = image.size();
  out["token_base"] = base;
  out["header"] = {{"image_size", h.ImageSize},
                   {"active_sku", h.ActiveSku},
                   {"zero_fill_size", h.ZeroFillSize},
                   {"token_list_offset", h.TokenListOffset},
                   {"guid_map_offset", h.GuidMapOffset},
                   {"guid_list_offset", h.GuidListOffset},
                   {"string_pool_offset", h.StringPoolOffset},
                   {"size_list_offset", h.SizeListOffset},
                   {"sku_list_offset", h.SkuListOffset},
                   {"name_list_offset", h.NameListOffset},
                   {"token_list_count", h.TokenListCount},
                   {"guid_map_count", h.GuidMapCount},
                   {"guid_list_count", h.GuidListCount}};

  json guids = json::array();
  for (uint32_t g = 0; g < h.GuidListCount; ++g) guids.push_back(GuidAt(db + h.GuidListOffset + 16 * g));
  out["guids"] = guids;

  json map = json::array();
  for (uint32_t j = 0; j < h.GuidMapCount; ++j) {
    GuidMapEntry e = GuidMapEntryAt(db, j);
    map.push_back({{"space_number", e.GuidTokenNumber},
                   {"token", e.LocalToken},
                   {"guid_index", e.GuidIndex},
                   {"space_guid", guids[e.GuidIndex]}});
  }
  out["guid_map"] = map;

  // The first map entry naming each token, found in one pass over the map.
  std::vector<int32_t> firstMapEntry(h.TokenListCount, -1);
  for (uint32_t j = h.GuidMapCount; j-- > 0;) {
    uint32_t local = GuidMapEntryAt(db, j).LocalToken;
    if (local > base && local - base <= h.TokenListCount) firstMapEntry[local - base - 1] = static_cast<int32_t>(j);
  }
  json tokens = json::array();
  uint8_t *pool = StringPoolAddress(db);
  // Pointer tokens' size entries, counted as the walk goes.
  uint8_t *sizeEntry = db + h.SizeListOffset;
  for (uint32_t i = 0; i < h.TokenListCount; ++i) {
    uint32_t entry = TokenEntryAt(db, i);
    uint32_t number = base + i + 1;
    json t;
    t["number"] = number;
    t["entry"] = Hex(entry, 8);
    const CHAR8 *space = nullptr;
    const CHAR8 *name = nullptr;
    if (TokenNamesAt(db, i, &space, &name)) {
      if (*name != 0) t["name"] = name;
      if (*space != 0) t["space"] = space;
    }
    if (firstMapEntry[i] >= 0) {
      GuidMapEntry e = GuidMapEntryAt(db, static_cast<uint32_t>(firstMapEntry[i]));
      t["space_guid"] = guids[e.GuidIndex];
      t["space_number"] = e.GuidTokenNumber;
    }
    t["type"] = TypeNameOf(entry);
    t["pi_type"] = PiTypeName(PcdTypeOf(entry));
    t["storage"] = StorageNameOf(entry);
    t["item_offset"] = TokenItemOffset(entry);
    UINTN size = TokenSizeCode(entry);
    UINTN maximum = size;
    if (size == 0) {
      size = PresentPointerSize(entry, sizeEntry);
      maximum = LoadLe16(sizeEntry);
      sizeEntry += sizeof(PointerSizeEntry);
    }
    t["size"] = size;
    t["max_size"] = maximum;

    uint8_t *item = ItemAddress(db, entry);
    const uint8_t *value = nullptr;
    uint64_t valueOffset = 0;
    switch (TokenStorageKind(entry)) {
      case TOKEN_STORAGE_PLAIN:
        value = item;
        break;
      case TOKEN_STORAGE_STRING:
        value = pool + LoadLe32(item);
        break;
      case TOKEN_STORAGE_MAPPED:
        t["mapped_offset"] = LoadLe32(item);
        break;
      case TOKEN_STORAGE_VARIABLE:
      case TOKEN_STORAGE_VARIABLE_POOLED: {
        VariableBinding b = ReadVariableBinding(db, entry);
        value = db + b.DefaultOffset;
        if ((entry & TOKEN_POOLED_BIT) != 0) value = pool + LoadLe32(db + b.DefaultOffset);
        t["variable"] = {{"name", VariableName(pool + b.NameIndex)},
                         {"guid", guids[b.GuidIndex]},
                         {"guid_index", b.GuidIndex},
                         {"offset", b.ValueOffset},
                         {"attributes", b.VarAttributes},
                         {"read_only", (b.Flags & VARIABLE_BINDING_READ_ONLY) != 0},
                         {"flags", b.Flags},
                         {"default_offset", b.DefaultOffset}};
        break;
      }
      default:
        break;
    }
    if (value != nullptr) {
      valueOffset = static_cast<uint64_t>(value - db);
      t["value_offset"] = valueOffset;
      t["zero_fill"] = valueOffset >= h.ImageSize;
      t["value"] = ValueJson(value, entry, size);
      if (t["value"].is_string()) {
        // A pointer value: its bytes in hex, the notation it is read in, and its text when
        // it holds one, as the boot's report gives them.
        host::PcdBytesReading reading = host::ReadPcdBytes(std::vector<uint8_t>(value, value + size));
        t["notation"] = host::PcdNotationName(reading.kind);
        if (reading.kind != host::PcdBytesReading::kBytes) t["text"] = reading.text;
      }
    }
    tokens.push_back(t);
  }
  out["tokens"] = tokens;

  // The SKU id list is checked for DXE images; a PEI one is shown when it lies inside.
  json skus = nullptr;
  if (h.SkuListOffset + 8ull <= storage) {
    uint64_t count = LoadLe64(db + h.SkuListOffset);
    if (count <= (storage - h.SkuListOffset - 8) / 8) {
      skus = json::array();
      for (uint64_t s = 0; s < count; ++s) skus.push_back(LoadLe64(db + h.SkuListOffset + 8 + 8 * s));
    }
  }
  out["skus"] = skus;

  json blocks = json::array();
  if (!live) {
    // The dropped blocks are listed in chain order.
    size_t nextDropped = 0;
    for (uint64_t at = AlignUpToPatchBlock(h.ImageSize); at < image.size();) {
      const uint8_t *b = image.data() + at;
      uint32_t length = LoadLe32(b + 16);
      json patches = json::array();
      for (uint64_t p = SKU_PATCH_BLOCK_HEAD_SIZE; p < length; p += SKU_PATCH_SIZE) {
        uint32_t patch = LoadLe32(b + p);
        patches.push_back({{"offset", patch & SKU_PATCH_OFFSET_MASK}, {"value", patch >> SKU_PATCH_VALUE_SHIFT}});
      }
      json block = {{"offset", at},
                    {"target_sku", LoadLe64(b)},
                    {"base_sku", LoadLe64(b + 8)},
                    {"length", length},
                    {"patches", patches}};
      if (nextDropped < reasons.size() && reasons[nextDropped].Index == at) {
        const PcdValidationResult &r = reasons[nextDropped++];
        block["dropped"] = {{"check", PcdValidationCheckName(r.Check)}, {"patch_offset", r.Offset}};
      }
      blocks.push_back(block);
      at = AlignUpToPatchBlock(at + length);
    }
  }
  out["patch_blocks"] = blocks;

  result.Valid = true;
  result.Json = out;
  return result;
}

std::string FormatPcdDump(const json &d) {
  std::ostringstream o;
  if (d.contains("error")) {
    auto &e = d["error"];
    o << "malformed " << e["what"].get<std::string>() << ": " << e["check"].get<std::string>();
    if (e.contains("field")) {
      o << " (" << e["field"].get<std::string>() << " " << Hex(e["field_value"].get<uint64_t>()) << ")\n";
    } else {
      o << " (entry " << e["index"].get<uint64_t>() << ", offset " << Hex(e["offset"].get<uint64_t>()) << ")\n";
    }
    return o.str();
  }
  auto &h = d["header"];
  o << "PCD database (" << d["kind"].get<std::string>() << " image, " << d["file_size"].get<uint64_t>() << " bytes)\n";
  o << "  ImageSize        " << h["image_size"].get<uint64_t>() << "\n";
  o << "  ZeroFillSize     " << h["zero_fill_size"].get<uint64_t>() << "\n";
  o << "  ActiveSku        " << h["active_sku"].get<uint64_t>() << "\n";
  o << "  TokenListCount   " << h["token_list_count"].get<uint64_t>() << " (numbers from "
    << d["token_base"].get<uint64_t>() + 1 << ")\n";
  o << "  GuidMapCount     " << h["guid_map_count"].get<uint64_t>() << "\n";
  o << "  GuidListCount    " << h["guid_list_count"].get<uint64_t>() << "\n";
  o << "  offsets          tokens " << Hex(h["token_list_offset"].get<uint64_t>()) << ", map "
    << Hex(h["guid_map_offset"].get<uint64_t>()) << ", GUIDs " << Hex(h["guid_list_offset"].get<uint64_t>())
    << ", pool " << Hex(h["string_pool_offset"].get<uint64_t>()) << ", sizes "
    << Hex(h["size_list_offset"].get<uint64_t>()) << ", SKUs " << Hex(h["sku_list_offset"].get<uint64_t>())
    << ", names " << Hex(h["name_list_offset"].get<uint64_t>()) << "\n\n";

  o << "Tokens\n";
  for (auto &t : d["tokens"]) {
    o << "  " << t["number"].get<uint64_t>() << "  ";
    std::string name = t.value("name", std::string("(no name)"));
    if (t.contains("space")) name = t["space"].get<std::string>() + "." + name;
    o << name;
    if (t.contains("space_number"))
      o << "  [" << t["space_guid"].get<std::string>() << " " << Hex(t["space_number"].get<uint64_t>(), 8) << "]";
    o << "\n      " << t["pi_type"].get<std::string>() << " (" << t["type"].get<std::string>() << "), "
      << t["storage"].get<std::string>() << ", size " << t["size"].get<uint64_t>();
    if (t["type"] == "pointer") o << " of " << t["max_size"].get<uint64_t>();
    o << ", entry " << t["entry"].get<std::string>() << "\n";
    if (t.contains("value")) {
      o << "      value "
        << (t["value"].is_string() ? host::PcdBytesText(BytesOfHex(t["value"].get<std::string>())) : t["value"].dump());
      if (t["zero_fill"].get<bool>()) o << " (zero-filled storage)";
      o << " at " << Hex(t["value_offset"].get<uint64_t>()) << "\n";
    }
    if (t.contains("mapped_offset")) o << "      mapped area + " << Hex(t["mapped_offset"].get<uint64_t>()) << "\n";
    if (t.contains("variable")) {
      auto &v = t["variable"];
      o << "      variable \"" << v["name"].get<std::string>() << "\" " << v["guid"].get<std::string>() << " offset "
        << v["offset"].get<uint64_t>() << ", attributes " << Hex(v["attributes"].get<uint64_t>())
        << (v["read_only"].get<bool>() ? ", read-only" : "") << "\n";
    }
  }
  o << "\nGUIDs\n";
  size_t g = 0;
  for (auto &guid : d["guids"]) o << "  " << g++ << "  " << guid.get<std::string>() << "\n";
  o << "\nGUID map\n";
  for (auto &m : d["guid_map"]) {
    o << "  " << m["space_guid"].get<std::string>() << " " << Hex(m["space_number"].get<uint64_t>(), 8) << " -> token "
      << m["token"].get<uint64_t>() << "\n";
  }
  o << "\nSKU ids\n  ";
  if (d["skus"].is_null()) {
    o << "(outside the database)";
  } else {
    for (auto &s : d["skus"]) o << s.get<uint64_t>() << " ";
  }
  o << "\n\nSKU patch blocks\n";
  if (d["patch_blocks"].empty()) o << "  (none)\n";
  for (auto &b : d["patch_blocks"]) {
    o << "  at " << Hex(b["offset"].get<uint64_t>()) << ": SKU " << b["target_sku"].get<uint64_t>() << " from SKU "
      << b["base_sku"].get<uint64_t>() << ", " << b["patches"].size() << " patches\n";
    if (b.contains("dropped")) {
      o << "      dropped: " << b["dropped"]["check"].get<std::string>() << " (patch at "
        << Hex(b["dropped"]["patch_offset"].get<uint64_t>()) << "); the SKU cannot be chosen\n";
    }
    for (auto &p : b["patches"]) {
      o << "      [" << Hex(p["offset"].get<uint64_t>(), 6) << "] = " << Hex(p["value"].get<uint64_t>(), 2) << "\n";
    }
  }
  return o.str();
}

}  // namespace vesk::pcd
