// TOML reader for PCD descriptions.
#include "host/core/names.h"
#include "tools/vesk/pcd-description.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace vesk::pcd {

size_t TypeWidth(TokenType type) {
  switch (type) {
    case TokenType::Uint8: return 1;
    case TokenType::Bool: return 1;
    case TokenType::Uint16: return 2;
    case TokenType::Uint32: return 4;
    case TokenType::Uint64: return 8;
    case TokenType::Pointer: return 0;
  }
  return 0;
}

const char *TypeName(TokenType type) {
  switch (type) {
    case TokenType::Uint8: return "uint8";
    case TokenType::Uint16: return "uint16";
    case TokenType::Uint32: return "uint32";
    case TokenType::Uint64: return "uint64";
    case TokenType::Bool: return "bool";
    case TokenType::Pointer: return "pointer";
  }
  return "?";
}

const char *StorageName(Storage kind) {
  switch (kind) {
    case Storage::Plain: return "plain";
    case Storage::String: return "string";
    case Storage::Mapped: return "mapped";
    case Storage::Variable: return "variable";
    case Storage::VariablePooled: return "variable-pooled";
  }
  return "?";
}

namespace {

[[noreturn]] void Refuse(const std::string &where, const std::string &what) {
  throw DescriptionError(where + ": " + what);
}

void RejectUnknownKeys(const toml::table &table, const std::set<std::string> &known,
                       const std::string &where) {
  for (auto &&[key, node] : table) {
    if (!known.count(std::string(key.str()))) Refuse(where, "unknown key '" + std::string(key.str()) + "'");
  }
}

// An unsigned integer from a TOML integer, or from a string for values past 2^63.
uint64_t ReadUnsigned(const toml::node &node, uint64_t maximum, const std::string &where,
                      const std::string &what) {
  if (auto v = node.value<int64_t>(); v && node.is_integer()) {
    if (*v < 0 || static_cast<uint64_t>(*v) > maximum) {
      Refuse(where, what + " " + std::to_string(*v) + " does not fit");
    }
    return static_cast<uint64_t>(*v);
  }
  if (auto s = node.value<std::string>()) {
    try {
      size_t used = 0;
      uint64_t v = std::stoull(*s, &used, 0);
      if (used != s->size() || (!s->empty() && (*s)[0] == '-')) throw std::invalid_argument("");
      if (v > maximum) Refuse(where, what + " " + *s + " does not fit");
      return v;
    } catch (const std::logic_error &) {
      Refuse(where, what + " '" + *s + "' is not a number");
    }
  }
  Refuse(where, what + " must be an integer");
}

std::u16string Utf16FromAscii(const std::string &text, const std::string &where) {
  std::u16string out;
  for (unsigned char c : text) {
    if (c >= 0x80) Refuse(where, "non-ASCII text is not supported in '" + text + "'");
    out += static_cast<char16_t>(c);
  }
  return out;
}

class Reader {
 public:
  explicit Reader(const toml::table &root) : root_(root) {}

  PcdDescription Read() {
    RejectUnknownKeys(root_, {"guids", "skus", "pei", "dxe"}, "description");
    if (auto guids = root_["guids"].as_table()) {
      for (auto &&[key, node] : *guids) {
        std::string name(key.str());
        auto text = node.value<std::string>();
        EFI_GUID guid{};
        if (!text || !host::ParseGuidText(*text, &guid)) Refuse("guids." + name, "not a GUID");
        guids_[name] = guid;
      }
    }
    PcdDescription d;
    if (auto skus = root_["skus"].as_array()) {
      size_t i = 0;
      for (auto &&node : *skus) {
        std::string where = "skus[" + std::to_string(i++) + "]";
        auto table = node.as_table();
        if (!table) Refuse(where, "must be a table { id = ..., name = ... }");
        RejectUnknownKeys(*table, {"id", "name"}, where);
        SkuDesc sku;
        if (!(*table)["id"]) Refuse(where, "needs an id");
        sku.Id = ReadUnsigned(*(*table)["id"].node(), UINT64_MAX, where, "id");
        if (sku.Id == 0) Refuse(where, "SKU id 0 is the default SKU and is always present");
        sku.Name = (*table)["name"].value_or(std::string());
        for (auto &other : d.Skus) {
          if (other.Id == sku.Id) Refuse(where, "SKU id " + std::to_string(sku.Id) + " listed twice");
          if (!sku.Name.empty() && other.Name == sku.Name) Refuse(where, "SKU name '" + sku.Name + "' listed twice");
        }
        d.Skus.push_back(sku);
      }
    }
    skus_ = d.Skus;
    d.Pei = ReadDatabase("pei");
    d.Dxe = ReadDatabase("dxe");
    return d;
  }

 private:
  uint64_t ReadSku(const toml::node &node, const std::string &where) {
    if (auto name = node.value<std::string>()) {
      for (auto &sku : skus_) {
        if (sku.Name == *name) return sku.Id;
      }
      if (*name == "default") return 0;
    }
    uint64_t id = ReadUnsigned(node, UINT64_MAX, where, "SKU");
    if (id == 0) return 0;
    for (auto &sku : skus_) {
      if (sku.Id == id) return id;
    }
    Refuse(where, "SKU " + std::to_string(id) + " is not listed in [[skus]]");
  }

  uint64_t SkuFromKey(const std::string &key, const std::string &where) {
    for (auto &sku : skus_) {
      if (sku.Name == key) return sku.Id;
    }
    try {
      size_t used = 0;
      uint64_t id = std::stoull(key, &used, 0);
      if (used == key.size()) {
        for (auto &sku : skus_) {
          if (sku.Id == id) return id;
        }
      }
    } catch (const std::logic_error &) {
    }
    Refuse(where, "'" + key + "' is not a SKU listed in [[skus]]");
  }

  EFI_GUID NamedOrLiteralGuid(const std::string &text, const std::string &where) {
    auto it = guids_.find(text);
    if (it != guids_.end()) return it->second;
    if (EFI_GUID guid{}; host::ParseGuidText(text, &guid)) return guid;
    Refuse(where, "'" + text + "' is neither a name from [guids] nor a GUID");
  }

  std::vector<uint8_t> ReadValue(const toml::node &node, const TokenDesc &token,
                                 const std::string &where) {
    std::vector<uint8_t> bytes;
    if (token.Type == TokenType::Pointer) {
      if (auto s = node.value<std::string>(); s && node.is_string()) {
        for (unsigned char c : *s) bytes.push_back(c);
        bytes.push_back(0);
      } else if (auto array = node.as_array()) {
        for (auto &&element : *array) bytes.push_back(static_cast<uint8_t>(ReadUnsigned(element, 0xFF, where, "byte")));
      } else if (auto table = node.as_table()) {
        RejectUnknownKeys(*table, {"utf16"}, where);
        auto text = (*table)["utf16"].value<std::string>();
        if (!text) Refuse(where, "a table value must be { utf16 = \"...\" }");
        for (char16_t c : Utf16FromAscii(*text, where)) {
          bytes.push_back(static_cast<uint8_t>(c));
          bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
      } else {
        Refuse(where, "a pointer value is a string, a byte array or { utf16 = \"...\" }");
      }
      return bytes;
    }
    uint64_t v;
    if (token.Type == TokenType::Bool && node.is_boolean()) {
      v = *node.value<bool>() ? 1 : 0;
    } else {
      size_t width = TypeWidth(token.Type);
      uint64_t maximum = token.Type == TokenType::Bool ? 1
                         : width == 8                  ? UINT64_MAX
                                                       : (uint64_t{1} << (8 * width)) - 1;
      v = ReadUnsigned(node, maximum, where, std::string(TypeName(token.Type)) + " value");
    }
    for (size_t i = 0; i < TypeWidth(token.Type); ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bytes;
  }

  TokenDesc ReadToken(const toml::table &t, const std::string &where) {
    RejectUnknownKeys(t,
                      {"name", "space", "number", "token_number", "type", "storage", "value",
                       "max_size", "sku_values", "mapped_offset", "zero_fill", "variable"},
                      where);
    TokenDesc token;
    token.Name = t["name"].value_or(std::string());
    token.Where = where + (token.Name.empty() ? "" : " (" + token.Name + ")");
    const std::string &w = token.Where;
    token.SpaceName = t["space"].value_or(std::string());
    if (!token.SpaceName.empty()) {
      auto it = guids_.find(token.SpaceName);
      if (it == guids_.end()) Refuse(w, "token space '" + token.SpaceName + "' is not declared in [guids]");
      token.SpaceGuid = it->second;
    }
    if (auto n = t["number"].node()) {
      if (token.SpaceName.empty()) Refuse(w, "a token-space number needs a space");
      token.SpaceNumber = static_cast<uint32_t>(ReadUnsigned(*n, UINT32_MAX, w, "number"));
    }
    if (auto n = t["token_number"].node()) {
      token.GlobalNumber = static_cast<uint32_t>(ReadUnsigned(*n, UINT32_MAX, w, "token_number"));
    }
    static const std::map<std::string, TokenType> kTypes = {
        {"uint8", TokenType::Uint8},   {"uint16", TokenType::Uint16}, {"uint32", TokenType::Uint32},
        {"uint64", TokenType::Uint64}, {"bool", TokenType::Bool},     {"pointer", TokenType::Pointer}};
    auto type = t["type"].value<std::string>();
    if (!type || !kTypes.count(*type)) Refuse(w, "type must be one of uint8, uint16, uint32, uint64, bool, pointer");
    token.Type = kTypes.at(*type);
    static const std::map<std::string, Storage> kKinds = {
        {"plain", Storage::Plain},          {"string", Storage::String},
        {"mapped", Storage::Mapped},        {"variable", Storage::Variable},
        {"variable-pooled", Storage::VariablePooled}};
    std::string storage = t["storage"].value_or(std::string("plain"));
    if (!kKinds.count(storage)) Refuse(w, "storage must be one of plain, string, mapped, variable, variable-pooled");
    token.Kind = kKinds.at(storage);
    token.ZeroFill = t["zero_fill"].value_or(false);

    if (auto n = t["max_size"].node()) {
      if (token.Type != TokenType::Pointer) Refuse(w, "max_size belongs to pointer tokens");
      token.MaximumSize = static_cast<uint16_t>(ReadUnsigned(*n, 0xFFFF, w, "max_size"));
    }
    if (auto n = t["value"].node()) {
      if (token.Kind == Storage::Mapped) Refuse(w, "a mapped token's value lies in the mapped area; give mapped_offset, not value");
      token.Value = ReadValue(*n, token, w);
    }
    if (token.Type == TokenType::Pointer) {
      if (!t["max_size"]) token.MaximumSize = static_cast<uint16_t>(std::min<size_t>(token.Value.size(), 0xFFFF));
      if (token.Value.size() > token.MaximumSize) {
        Refuse(w, "value of " + std::to_string(token.Value.size()) + " bytes exceeds max_size " + std::to_string(token.MaximumSize));
      }
      if (!t["value"]) token.Value.assign(token.MaximumSize, 0);
    } else if (!t["value"]) {
      token.Value.assign(TypeWidth(token.Type), 0);
    }
    if (auto skuValues = t["sku_values"].as_table()) {
      if (token.Kind == Storage::Mapped) Refuse(w, "a mapped token has no per-SKU values");
      for (auto &&[key, node] : *skuValues) {
        std::string k(key.str());
        std::string sw = w + " sku_values." + k;
        uint64_t id = SkuFromKey(k, sw);
        auto bytes = ReadValue(node, token, sw);
        if (token.Type == TokenType::Pointer && bytes.size() > token.MaximumSize) {
          Refuse(sw, "value of " + std::to_string(bytes.size()) + " bytes exceeds max_size " + std::to_string(token.MaximumSize));
        }
        if (token.SkuValues.count(id)) Refuse(sw, "SKU given twice");
        token.SkuValues[id] = bytes;
      }
    } else if (t["sku_values"]) {
      Refuse(w, "sku_values must be a table");
    }
    if (auto n = t["mapped_offset"].node()) {
      if (token.Kind != Storage::Mapped) Refuse(w, "mapped_offset belongs to mapped tokens");
      token.MappedOffset = static_cast<uint32_t>(ReadUnsigned(*n, UINT32_MAX, w, "mapped_offset"));
    }
    bool variableKind = token.Kind == Storage::Variable || token.Kind == Storage::VariablePooled;
    if (auto v = t["variable"].as_table()) {
      if (!variableKind) Refuse(w, "variable belongs to variable and variable-pooled tokens");
      std::string vw = w + " variable";
      RejectUnknownKeys(*v, {"name", "guid", "offset", "attributes", "read_only"}, vw);
      auto name = (*v)["name"].value<std::string>();
      if (!name || name->empty()) Refuse(vw, "needs a name");
      token.Variable.Name = Utf16FromAscii(*name, vw);
      auto guid = (*v)["guid"].value<std::string>();
      if (!guid) Refuse(vw, "needs a guid");
      token.Variable.Guid = NamedOrLiteralGuid(*guid, vw);
      if (auto n = (*v)["offset"].node()) token.Variable.ValueOffset = static_cast<uint16_t>(ReadUnsigned(*n, 0xFFFF, vw, "offset"));
      if (auto n = (*v)["attributes"].node()) token.Variable.Attributes = static_cast<uint32_t>(ReadUnsigned(*n, UINT32_MAX, vw, "attributes"));
      token.Variable.ReadOnly = (*v)["read_only"].value_or(false);
    } else if (variableKind) {
      Refuse(w, "a variable-backed token needs variable = { name = ..., guid = ... }");
    }
    return token;
  }

  DatabaseDesc ReadDatabase(const std::string &which) {
    DatabaseDesc db;
    auto table = root_[which].as_table();
    if (!table) return db;
    RejectUnknownKeys(*table, {"active_sku", "tokens"}, which);
    if (auto n = (*table)["active_sku"].node()) db.ActiveSku = ReadSku(*n, which + ".active_sku");
    if (auto tokens = (*table)["tokens"].as_array()) {
      size_t i = 0;
      for (auto &&node : *tokens) {
        std::string where = which + ".tokens[" + std::to_string(i++) + "]";
        auto t = node.as_table();
        if (!t) Refuse(where, "must be a table");
        db.Tokens.push_back(ReadToken(*t, where));
      }
    }
    return db;
  }

  const toml::table &root_;
  std::map<std::string, EFI_GUID> guids_;
  std::vector<SkuDesc> skus_;
};

}  // namespace

PcdDescription ReadPcdDescription(const std::string &tomlText, const std::string &sourceName) {
  toml::table root;
  try {
    root = toml::parse(tomlText, sourceName);
  } catch (const toml::parse_error &e) {
    std::ostringstream message;
    message << sourceName << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
            << e.description();
    throw DescriptionError(message.str());
  }
  return Reader(root).Read();
}

PcdDescription ReadPcdDescriptionFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DescriptionError(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return ReadPcdDescription(text.str(), path);
}

}  // namespace vesk::pcd
