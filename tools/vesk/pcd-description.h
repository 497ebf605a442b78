// The readable description of a platform's PCD tokens (docs/pcd-description.md), as the
// image builder consumes it. The TOML reader turns a file into this model; tests build it
// directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace vesk::pcd {

// A description the builder cannot encode; the message names the offending entry.
class DescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The description file itself could not be read (missing, a directory, unreadable).
class InputFileError : public DescriptionError {
 public:
  using DescriptionError::DescriptionError;
};

enum class TokenType { Uint8, Uint16, Uint32, Uint64, Bool, Pointer };
enum class Storage { Plain, String, Mapped, Variable, VariablePooled };

struct VariableDesc {
  std::u16string Name;
  EFI_GUID Guid{};
  uint16_t ValueOffset = 0;
  uint32_t Attributes = 0;  // 0 = none given
  bool ReadOnly = false;
};

struct TokenDesc {
  std::string Where;     // how messages name this entry, e.g. "dxe.token[3] (PcdBootTimeout)"
  std::string Location;  // "FILE:LINE:COLUMN" of its table in the description; empty if none
  std::string Name;      // token name; empty = none
  std::string SpaceName;
  std::optional<EFI_GUID> SpaceGuid;     // required with SpaceNumber
  std::optional<uint32_t> SpaceNumber;   // set = reachable through the GUID map
  std::optional<uint32_t> GlobalNumber;  // the global number the token must get
  TokenType Type = TokenType::Uint32;
  Storage Kind = Storage::Plain;
  uint16_t MaximumSize = 0;  // pointer tokens
  // Default value bytes: exactly the type's width for fixed types; for pointer tokens the
  // present value (its length is the CurrentSize).
  std::vector<uint8_t> Value;
  std::map<uint64_t, std::vector<uint8_t>> SkuValues;  // by SKU id, same shape as Value
  uint32_t MappedOffset = 0;
  bool ZeroFill = false;  // the value (or variable default) lies in zero-filled storage
  VariableDesc Variable;
};

struct DatabaseDesc {
  uint64_t ActiveSku = 0;
  std::string Location;           // "FILE:LINE:COLUMN" of [pei] or [dxe]; empty if none
  std::string ActiveSkuLocation;  // likewise of its active_sku
  std::vector<TokenDesc> Tokens;
};

struct SkuDesc {
  uint64_t Id = 0;
  std::string Name;
};

struct PcdDescription {
  std::vector<SkuDesc> Skus;  // besides the default SKU 0
  DatabaseDesc Pei;
  DatabaseDesc Dxe;
};

// Byte width of a fixed type; 0 for Pointer.
size_t TypeWidth(TokenType type);
const char *TypeName(TokenType type);
const char *StorageName(Storage kind);

// GUIDs are read and written as text by ParseGuidText and GuidText of host/helpers/names.h.

// Reads a description; throws DescriptionError naming the place and the entry at fault
// ("pcd.toml:12:9: dxe.tokens[3] (PcdBootTimeOut): ..."), InputFileError when the file
// cannot be read.
PcdDescription ReadPcdDescription(const std::string &tomlText, const std::string &sourceName);
PcdDescription ReadPcdDescriptionFile(const std::string &path);

}  // namespace vesk::pcd
