// TOML reader for PCD descriptions.
#include "tools/vesk/pcd-description.h"

// The TOML reader's internal assertions are compiled out, as in the packaged library the
// tool links. Built header-only (the fuzzing engines' build), they would be live, and one of
// them stops the reader on a table header such as `[[{ x]]`, which the library itself
// then refuses with a message.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "host/files/file-reader.h"
#include "host/helpers/names.h"

namespace vesk::pcd {

// Turns TOML text into the PcdDescription model and stops with an exception at the first entry it
// cannot accept. ReadPcdDescriptionFile loads the text, ReadPcdDescription parses it, and Reader
// walks the resulting tables. Reader::Read must collect the GUID names and then the SKUs before it
// reads the pei and dxe databases, because tokens refer to both. Numbers become bytes with the low
// byte first, as wide as the token type. The helpers ahead of Reader supply widths, names and
// spelling guesses, mostly for its messages.
size_t TypeWidth(TokenType type) {
  switch (type) {
    case TokenType::Uint8:
      return 1;
    case TokenType::Bool:
      return 1;
    case TokenType::Uint16:
      return 2;
    case TokenType::Uint32:
      return 4;
    case TokenType::Uint64:
      return 8;
    case TokenType::Pointer:
      return 0;
  }
  // Reached only for a value outside the enumeration. The switch has no default, so compilers that
  // check enum switches can warn when a new type lacks a case.
  return 0;
}

// These spellings match the keys of kTypes in ReadToken; change both together, or messages will
// name types that a description cannot use.
const char *TypeName(TokenType type) {
  switch (type) {
    case TokenType::Uint8:
      return "uint8";
    case TokenType::Uint16:
      return "uint16";
    case TokenType::Uint32:
      return "uint32";
    case TokenType::Uint64:
      return "uint64";
    case TokenType::Bool:
      return "bool";
    case TokenType::Pointer:
      return "pointer";
  }
  return "?";
}

// The spellings match the keys of kKinds in ReadToken and must stay in step with them.
const char *StorageName(Storage kind) {
  switch (kind) {
    case Storage::Plain:
      return "plain";
    case Storage::String:
      return "string";
    case Storage::Mapped:
      return "mapped";
    case Storage::Variable:
      return "variable";
    case Storage::VariablePooled:
      return "variable-pooled";
  }
  return "?";
}

namespace {

// The phrases carry their article because callers place them straight after "not" in a message.
const char *NodeKind(const toml::node &node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    default:
      return "nothing";
  }
}

// An empty array passes, so tokens = [] simply means no tokens. Callers rely on this check when
// they dereference as_table() on the elements.
bool IsArrayOfTables(const toml::node &node) {
  const toml::array *array = node.as_array();
  if (array == nullptr) return false;
  for (auto &&element : *array)
    if (!element.is_table()) return false;
  return true;
}

// Reads one description. Every refusal starts with the file, line and column of the
// node at fault, then names the entry ("dxe.tokens[3] (PcdBootTimeOut)").
class Reader {
 public:
  Reader(const toml::table &root, std::string sourceName) : root_(root), source_(std::move(sourceName)) {}

  PcdDescription Read() {
    RejectUnknownKeys(root_, {"guids", "skus", "pei", "dxe"}, "description");
    if (const toml::table *guids = TableAt(root_, "guids", "guids", "[guids] of name = \"GUID\" lines")) {
      for (auto &&[key, node] : *guids) {
        std::string name(key.str());
        auto text = node.value<std::string>();
        EFI_GUID guid{};
        if (!text || !node.is_string() || !host::ParseGuidText(*text, &guid)) {
          Refuse(node, "guids." + name, "not a GUID (\"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\")");
        }
        guids_[name] = guid;
      }
    }
    PcdDescription d;
    if (const toml::array *skus = TablesAt(root_, "skus", "skus", "[[skus]] for each SKU")) {
      size_t i = 0;
      for (auto &&node : *skus) {
        std::string where = "skus[" + std::to_string(i++) + "]";
        const toml::table &table = *node.as_table();
        RejectUnknownKeys(table, {"id", "name"}, where);
        SkuDesc sku;
        const toml::node *id = table.get("id");
        if (id == nullptr) Refuse(table, where, "needs an id");
        sku.Id = ReadUnsigned(*id, UINT64_MAX, where, "id");
        if (sku.Id == 0) Refuse(*id, where, "SKU id 0 is the default SKU and is always present");
        sku.Name = StringAt(table, "name", where).value_or(std::string());
        if (!skuIds_.insert(sku.Id).second) {
          Refuse(*id, where, "SKU id " + std::to_string(sku.Id) + " listed twice");
        }
        if (!sku.Name.empty() && !skuNames_.emplace(sku.Name, sku.Id).second) {
          Refuse(*table.get("name"), where, "SKU name " + host::QuoteExcerpt(sku.Name) + " listed twice");
        }
        d.Skus.push_back(sku);
      }
    }
    d.Pei = ReadDatabase("pei");
    d.Dxe = ReadDatabase("dxe");
    return d;
  }

 private:
  std::string Location(const toml::source_region &region) const {
    return source_ + ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column);
  }

  // Being noreturn, it lets checks be written as plain statements: code after a refusal may rely
  // on the condition, and functions such as ReadUnsigned can end in one without a return value.
  [[noreturn]] void Refuse(const toml::source_region &at, const std::string &where, const std::string &what) const {
    throw DescriptionError(Location(at) + ": " + where + ": " + what);
  }
  [[noreturn]] void Refuse(const toml::node &at, const std::string &where, const std::string &what) const {
    Refuse(at.source(), where, what);
  }

  void RejectUnknownKeys(const toml::table &table, const std::vector<std::string> &known,
                         const std::string &where) const {
    for (auto &&[key, node] : table) {
      std::string name(key.str());
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      Refuse(key.source(), where, "unknown key " + host::QuoteExcerpt(name) + host::DidYouMean(name, known));
    }
  }

  // The table under key, or null when the key is absent; anything else is refused.
  const toml::table *TableAt(const toml::table &parent, const char *key, const std::string &where,
                             const char *shape) const {
    const toml::node *node = parent.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) Refuse(*node, where, std::string("must be a table (") + shape + "), not " + NodeKind(*node));
    return node->as_table();
  }

  // The array of tables under key ([[key]] headers), or null when absent.
  const toml::array *TablesAt(const toml::table &parent, const char *key, const std::string &where,
                              const char *shape) const {
    const toml::node *node = parent.get(key);
    if (node == nullptr) return nullptr;
    if (!IsArrayOfTables(*node)) {
      std::string found = NodeKind(*node);
      // Without this, the message would say that an array of tables is wanted, not an array, which
      // would not help the reader.
      if (node->is_array()) found = "an array holding something other than tables";
      Refuse(*node, where, std::string("must be an array of tables (") + shape + "), not " + found);
    }
    return node->as_array();
  }

  // Empty means that the key is absent; a value of another type is refused. A caller's value_or
  // default therefore cannot hide a wrong type.
  std::optional<std::string> StringAt(const toml::table &table, const char *key, const std::string &where) const {
    const toml::node *node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_string()) Refuse(*node, where, std::string(key) + " must be a string, not " + NodeKind(*node));
    return *node->value<std::string>();
  }

  // As with StringAt, only an absent key gives an empty result. The integers 0 and 1 are refused
  // here, although ReadValue takes them for bool tokens.
  std::optional<bool> BoolAt(const toml::table &table, const char *key, const std::string &where) const {
    const toml::node *node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_boolean()) Refuse(*node, where, std::string(key) + " must be true or false, not " + NodeKind(*node));
    return *node->value<bool>();
  }

  // An unsigned integer from a TOML integer, or from a string for values past 2^63.
  uint64_t ReadUnsigned(const toml::node &node, uint64_t maximum, const std::string &where,
                        const std::string &what) const {
    if (node.is_integer()) {
      int64_t v = *node.value<int64_t>();
      if (v < 0 || static_cast<uint64_t>(v) > maximum)
        Refuse(node, where, what + " " + std::to_string(v) + " does not fit");
      return static_cast<uint64_t>(v);
    }
    if (node.is_string()) {
      std::string s = *node.value<std::string>();
      try {
        size_t used = 0;
        uint64_t v = std::stoull(s, &used, 0);
        if (used != s.size() || (!s.empty() && s[0] == '-')) throw std::invalid_argument("");
        if (v > maximum) Refuse(node, where, what + " " + s + " does not fit");
        return v;
      } catch (const std::logic_error &) {
        Refuse(node, where, what + " " + host::QuoteExcerpt(s) + " is not a number");
      }
    }
    Refuse(node, where, what + " must be an integer, not " + NodeKind(node));
  }

  std::u16string Utf16FromAscii(const toml::node &at, const std::string &text, const std::string &where) const {
    std::u16string out;
    for (unsigned char c : text) {
      if (c >= 0x80) Refuse(at, where, "non-ASCII text is not supported in " + host::QuoteExcerpt(text));
      out += static_cast<char16_t>(c);
    }
    return out;
  }

  // Token and space names go into the name table as NUL-terminated ASCII: a byte past
  // 0x7F would reach readers as text of no known encoding, and a NUL would end the name
  // early. Refused at the name itself.
  void RequireAsciiName(const toml::table &table, const char *key, const std::string &name,
                        const std::string &where) const {
    for (unsigned char c : name) {
      if (c == 0 || c >= 0x80) {
        Refuse(*table.get(key), where,
               std::string(key) + " must be ASCII text without NUL bytes (names are stored as ASCII)");
      }
    }
  }

  uint64_t ReadSku(const toml::node &node, const std::string &where) {
    if (auto name = node.value<std::string>(); name && node.is_string()) {
      auto named = skuNames_.find(*name);
      if (named != skuNames_.end()) return named->second;
      if (*name == "default") return 0;
    }
    uint64_t id = ReadUnsigned(node, UINT64_MAX, where, "SKU");
    if (id == 0 || skuIds_.count(id) != 0) return id;
    Refuse(node, where, "SKU " + std::to_string(id) + " is not listed in [[skus]]");
  }

  uint64_t SkuFromKey(const toml::key &key, const std::string &where) {
    std::string text(key.str());
    auto named = skuNames_.find(text);
    if (named != skuNames_.end()) return named->second;
    try {
      size_t used = 0;
      uint64_t id = std::stoull(text, &used, 0);
      if (used == text.size() && skuIds_.count(id) != 0) return id;
    } catch (const std::logic_error &) {
    }
    Refuse(key.source(), where, host::QuoteExcerpt(text) + " is not a SKU listed in [[skus]]");
  }

  EFI_GUID NamedOrLiteralGuid(const toml::node &at, const std::string &text, const std::string &where) {
    auto it = guids_.find(text);
    if (it != guids_.end()) return it->second;
    if (EFI_GUID guid{}; host::ParseGuidText(text, &guid)) return guid;
    Refuse(at, where, host::QuoteExcerpt(text) + " is neither a name from [guids] nor a GUID");
  }

  // The result has the length the builder expects: the type's width for fixed types, the actual
  // data length for pointers. token.Type must already be set, while the size limit for pointers is
  // left to the caller.
  std::vector<uint8_t> ReadValue(const toml::node &node, const TokenDesc &token, const std::string &where) {
    std::vector<uint8_t> bytes;
    if (token.Type == TokenType::Pointer) {
      if (node.is_string()) {
        std::string text = *node.value<std::string>();
        // String bytes are copied as they stand and one zero is appended, so "abc" takes 4 bytes.
        // A byte array gets no terminator.
        for (unsigned char c : text) bytes.push_back(c);
        bytes.push_back(0);
      } else if (auto array = node.as_array()) {
        for (auto &&element : *array) bytes.push_back(static_cast<uint8_t>(ReadUnsigned(element, 0xFF, where, "byte")));
      } else if (auto table = node.as_table()) {
        RejectUnknownKeys(*table, {"utf16"}, where);
        auto text = StringAt(*table, "utf16", where);
        if (!text) Refuse(node, where, "a table value must be { utf16 = \"...\" }");
        // Two bytes per character, low byte first, then a two-byte zero: AB becomes 41 00 42 00 00
        // 00, 6 bytes in all.
        for (char16_t c : Utf16FromAscii(*table->get("utf16"), *text, where)) {
          bytes.push_back(static_cast<uint8_t>(c));
          bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
      } else {
        Refuse(node, where, "a pointer value is a string, a byte array or { utf16 = \"...\" }");
      }
      return bytes;
    }
    uint64_t v;
    if (token.Type == TokenType::Bool && node.is_boolean()) {
      v = *node.value<bool>() ? 1 : 0;
    } else {
      size_t width = TypeWidth(token.Type);
      // For uint16 this gives (1 << 16) - 1 = 65535. Width 8 is handled apart because shifting a
      // 64-bit value by 64 is undefined. A bool may also be written as 0 or 1.
      uint64_t maximum = token.Type == TokenType::Bool ? 1 : width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
      v = ReadUnsigned(node, maximum, where, std::string(TypeName(token.Type)) + " value");
    }
    // Low byte first: the uint32 0x12345678 is stored as 78 56 34 12.
    for (size_t i = 0; i < TypeWidth(token.Type); ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bytes;
  }

  TokenDesc ReadToken(const toml::table &t, const std::string &where) {
    RejectUnknownKeys(t,
                      {"name", "space", "number", "token_number", "type", "storage", "value", "max_size", "sku_values",
                       "mapped_offset", "zero_fill", "variable"},
                      where);
    TokenDesc token;
    token.Location = Location(t.source());
    token.Name = StringAt(t, "name", where).value_or(std::string());
    RequireAsciiName(t, "name", token.Name, where);
    token.Where = where + (token.Name.empty() ? "" : " (" + token.Name + ")");
    const std::string &w = token.Where;
    token.SpaceName = StringAt(t, "space", w).value_or(std::string());
    RequireAsciiName(t, "space", token.SpaceName, w);
    if (!token.SpaceName.empty()) {
      auto it = guids_.find(token.SpaceName);
      if (it == guids_.end())
        Refuse(*t.get("space"), w,
               "token space " + host::QuoteExcerpt(token.SpaceName) + " is not declared in [guids]");
      token.SpaceGuid = it->second;
    }
    if (const toml::node *n = t.get("number")) {
      if (token.SpaceName.empty()) Refuse(*n, w, "a token-space number needs a space");
      token.SpaceNumber = static_cast<uint32_t>(ReadUnsigned(*n, UINT32_MAX, w, "number"));
    }
    if (const toml::node *n = t.get("token_number")) {
      token.GlobalNumber = static_cast<uint32_t>(ReadUnsigned(*n, UINT32_MAX, w, "token_number"));
    }
    static const std::map<std::string, TokenType> kTypes = {
        {"uint8", TokenType::Uint8},   {"uint16", TokenType::Uint16}, {"uint32", TokenType::Uint32},
        {"uint64", TokenType::Uint64}, {"bool", TokenType::Bool},     {"pointer", TokenType::Pointer}};
    auto type = StringAt(t, "type", w);
    if (!type || !kTypes.count(*type)) {
      Refuse(type ? t.get("type")->source() : t.source(), w,
             "type must be one of uint8, uint16, uint32, uint64, bool, pointer");
    }
    token.Type = kTypes.at(*type);
    static const std::map<std::string, Storage> kKinds = {{"plain", Storage::Plain},
                                                          {"string", Storage::String},
                                                          {"mapped", Storage::Mapped},
                                                          {"variable", Storage::Variable},
                                                          {"variable-pooled", Storage::VariablePooled}};
    std::string storage = StringAt(t, "storage", w).value_or(std::string("plain"));
    if (!kKinds.count(storage)) {
      Refuse(*t.get("storage"), w, "storage must be one of plain, string, mapped, variable, variable-pooled");
    }
    token.Kind = kKinds.at(storage);
    token.ZeroFill = BoolAt(t, "zero_fill", w).value_or(false);

    const toml::node *maxSize = t.get("max_size");
    if (maxSize != nullptr) {
      if (token.Type != TokenType::Pointer) Refuse(*maxSize, w, "max_size belongs to pointer tokens");
      token.MaximumSize = static_cast<uint16_t>(ReadUnsigned(*maxSize, 0xFFFF, w, "max_size"));
    }
    const toml::node *value = t.get("value");
    if (value != nullptr) {
      if (token.Kind == Storage::Mapped)
        Refuse(*value, w, "a mapped token's value lies in the mapped area; give mapped_offset, not value");
      token.Value = ReadValue(*value, token, w);
    }
    if (token.Type == TokenType::Pointer) {
      if (maxSize == nullptr) token.MaximumSize = static_cast<uint16_t>(std::min<size_t>(token.Value.size(), 0xFFFF));
      if (token.Value.size() > token.MaximumSize) {
        Refuse(value != nullptr ? *value : t, w,
               "value of " + std::to_string(token.Value.size()) + " bytes exceeds max_size " +
                   std::to_string(token.MaximumSize));
      }
      if (value == nullptr) token.Value.assign(token.MaximumSize, 0);
    } else if (value == nullptr) {
      token.Value.assign(TypeWidth(token.Type), 0);
    }
    if (const toml::table *skuValues = TableAt(t, "sku_values", w + " sku_values", "{ SKU = value, ... }")) {
      if (token.Kind == Storage::Mapped) Refuse(*skuValues, w, "a mapped token has no per-SKU values");
      for (auto &&[key, node] : *skuValues) {
        std::string sw = w + " sku_values." + std::string(key.str());
        uint64_t id = SkuFromKey(key, sw);
        auto bytes = ReadValue(node, token, sw);
        if (token.Type == TokenType::Pointer && bytes.size() > token.MaximumSize) {
          Refuse(node, sw,
                 "value of " + std::to_string(bytes.size()) + " bytes exceeds max_size " +
                     std::to_string(token.MaximumSize));
        }
        if (token.SkuValues.count(id)) Refuse(key.source(), sw, "SKU given twice");
        token.SkuValues[id] = bytes;
      }
    }
    if (const toml::node *n = t.get("mapped_offset")) {
      if (token.Kind != Storage::Mapped) Refuse(*n, w, "mapped_offset belongs to mapped tokens");
      token.MappedOffset = static_cast<uint32_t>(ReadUnsigned(*n, UINT32_MAX, w, "mapped_offset"));
    }
    bool variableKind = token.Kind == Storage::Variable || token.Kind == Storage::VariablePooled;
    std::string vw = w + " variable";
    if (const toml::table *v = TableAt(t, "variable", vw, "{ name = ..., guid = ... }")) {
      if (!variableKind) Refuse(*v, w, "variable belongs to variable and variable-pooled tokens");
      RejectUnknownKeys(*v, {"name", "guid", "offset", "attributes", "read_only"}, vw);
      auto name = StringAt(*v, "name", vw);
      if (!name || name->empty()) Refuse(name ? *v->get("name") : *v, vw, "needs a name");
      token.Variable.Name = Utf16FromAscii(*v->get("name"), *name, vw);
      auto guid = StringAt(*v, "guid", vw);
      if (!guid) Refuse(*v, vw, "needs a guid");
      token.Variable.Guid = NamedOrLiteralGuid(*v->get("guid"), *guid, vw);
      if (const toml::node *n = v->get("offset"))
        token.Variable.ValueOffset = static_cast<uint16_t>(ReadUnsigned(*n, 0xFFFF, vw, "offset"));
      if (const toml::node *n = v->get("attributes"))
        token.Variable.Attributes = static_cast<uint32_t>(ReadUnsigned(*n, UINT32_MAX, vw, "attributes"));
      token.Variable.ReadOnly = BoolAt(*v, "read_only", vw).value_or(false);
    } else if (variableKind) {
      Refuse(t, w, "a variable-backed token needs variable = { name = ..., guid = ... }");
    }
    return token;
  }

  DatabaseDesc ReadDatabase(const std::string &which) {
    DatabaseDesc db;
    const toml::table *table = TableAt(root_, which.c_str(), which, which == "pei" ? "[pei]" : "[dxe]");
    // A description may leave out either database; the result then has no tokens, active SKU 0 and
    // an empty Location.
    if (table == nullptr) return db;
    db.Location = Location(table->source());
    RejectUnknownKeys(*table, {"active_sku", "tokens"}, which);
    // Without active_sku the database keeps SKU 0 and an empty ActiveSkuLocation.
    if (const toml::node *n = table->get("active_sku")) {
      db.ActiveSku = ReadSku(*n, which + ".active_sku");
      db.ActiveSkuLocation = Location(n->source());
    }
    std::string shape = "[[" + which + ".tokens]] for each token";
    if (const toml::array *tokens = TablesAt(*table, "tokens", which + ".tokens", shape.c_str())) {
      size_t i = 0;
      for (auto &&node : *tokens) {
        std::string where = which + ".tokens[" + std::to_string(i++) + "]";
        db.Tokens.push_back(ReadToken(*node.as_table(), where));
      }
    }
    return db;
  }

  const toml::table &root_;
  std::string source_;
  std::map<std::string, EFI_GUID> guids_;
  // The listed SKUs: every id, and the id of every name.
  std::set<uint64_t> skuIds_;
  std::map<std::string, uint64_t> skuNames_;
};

}  // namespace

PcdDescription ReadPcdDescription(const std::string &tomlText, const std::string &sourceName) {
  toml::table root;
  try {
    // Syntax errors are rethrown as DescriptionError with the same file, line and column prefix
    // that Refuse writes, so callers need to handle just one kind of error for bad content.
    root = toml::parse(tomlText, sourceName);
  } catch (const toml::parse_error &e) {
    std::ostringstream message;
    message << sourceName << ":" << e.source().begin.line << ":" << e.source().begin.column << ": " << e.description();
    throw DescriptionError(message.str());
  }
  // root lives until this call returns, as Reader requires. The result holds its own strings and
  // byte vectors and refers to nothing in root.
  return Reader(root, sourceName).Read();
}

PcdDescription ReadPcdDescriptionFile(const std::string &path) {
  std::string text, cause;
  // The separate exception type lets RunBuild return the I/O status for an unreadable file and the
  // invalid-input status for bad content.
  if (!host::ReadFileText(path, &text, &cause)) throw InputFileError(path + ": " + cause);
  return ReadPcdDescription(text, path);
}

}  // namespace vesk::pcd
