// vesk hii's decoding: package lists read and checked as the HII database does, and
// printed as text and JSON (tools/vesk/hii-dump.h).
#include "tools/vesk/hii-dump.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "host/boot/screen.h"
#include "host/helpers/names.h"
#include "host/hii/hii-package-list-check.h"
#include "host/hii/hii-string-package.h"
#include "host/ifr/ifr-parser.h"
#include "uefi/hii-package.h"
#include "uefi/ifr.h"

namespace vesk::tool {

namespace {

using host::IfrCondition;
using host::IfrFormSet;
using host::IfrStatement;
using host::IfrStatementKind;

// Decodes HII package lists and prints them as text or JSON. ReadPackageListFile cuts a file into
// lists and refuses the file at the first bad one; Decode turns one list into a DecodedList of
// packages, form sets and strings by id, which ListText and ListJson then walk. Both outputs share
// the helpers that name kinds, flags, references and conditions, so a changed word there changes
// both. Decode splits its list again without looking at the result, so its input must already have
// passed that check. String ids are resolved only within their own list.
std::string Hex(uint64_t value, int digits = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// Escapes quote, backslash and newline, so a text stays on one output line and its end can be
// told; other control characters pass through. Working byte by byte is sound on UTF-8, since the
// bytes of a multi-byte character are all 0x80 or above and cannot equal one of these three.
std::string Quoted(const std::u16string &text) {
  std::string out = "\"";
  for (char c : host::Utf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// ---- One list, decoded --------------------------------------------------------------

struct PackageInfo {
  uint8_t type = 0;
  size_t offset = 0;  // in the list
  size_t length = 0;
  std::string language;  // string packages
};

// One entry per string package, in package order. A package that could not be decoded still gets
// an entry, with an empty language, no strings and damaged set. The ordered map also makes the
// listings come out by rising id.
struct StringsOfLanguage {
  std::string language;
  std::map<uint32_t, std::u16string> strings;  // by id: looked up for every prompt
  bool damaged = false;                        // the blocks stop before their end
};

// Everything the printers need from one list. `shown` indexes `languages`, but stays 0 when the
// list has no string package, so code that indexes with it has to check for an empty vector first.
struct DecodedList {
  EFI_GUID guid{};
  size_t size = 0;
  std::string origin;
  std::vector<PackageInfo> packages;
  std::vector<IfrFormSet> formSets;
  std::vector<std::string> formErrors;
  std::vector<StringsOfLanguage> languages;
  // The language prompts are shown in: en-US when the list has it, else its first.
  size_t shown = 0;

  // Returns null for id 0, for a list without languages and for an id the shown language lacks;
  // other languages are not tried. The pointer leads into the map, so it lasts only as long as
  // this DecodedList is left unchanged.
  const std::u16string *Find(EFI_STRING_ID id) const {
    if (id == 0 || shown >= languages.size()) return nullptr;
    auto it = languages[shown].strings.find(id);
    return it != languages[shown].strings.end() ? &it->second : nullptr;
  }
  // Folds "no such string" into an empty text. Callers that must tell a missing string from an
  // empty one use Label.
  std::u16string Text(EFI_STRING_ID id) const {
    const std::u16string *text = Find(id);
    return text != nullptr ? *text : std::u16string();
  }
  // Keeps three cases apart for the reader: id 0 gives (none), an id that is not found, say 0x12,
  // gives (string 0x12 missing), and a string that exists is quoted even when it is empty.
  std::string Label(EFI_STRING_ID id) const {
    if (id == 0) return "(none)";
    const std::u16string *text = Find(id);
    return text != nullptr ? Quoted(*text) : "(string " + Hex(id) + " missing)";
  }
};

// These words are also the "type" value in the JSON. Types outside the switch all read "other";
// there only the "typeCode" beside it tells them apart.
const char *PackageTypeName(uint8_t type) {
  switch (type) {
    case EFI_HII_PACKAGE_TYPE_GUID:
      return "GUID";
    case EFI_HII_PACKAGE_FORMS:
      return "forms";
    case EFI_HII_PACKAGE_STRINGS:
      return "strings";
    case EFI_HII_PACKAGE_FONTS:
      return "fonts";
    case EFI_HII_PACKAGE_IMAGES:
      return "images";
    case EFI_HII_PACKAGE_SIMPLE_FONTS:
      return "simple fonts";
    case EFI_HII_PACKAGE_DEVICE_PATH:
      return "device path";
    case EFI_HII_PACKAGE_KEYBOARD_LAYOUT:
      return "keyboard layout";
    case EFI_HII_PACKAGE_ANIMATIONS:
      return "animations";
    default:
      return "other";
  }
}

// Needs a list that has passed SplitPackageList: the GUID is copied and the packages are indexed
// without further length checks. Damage inside a forms or strings package does not stop the
// decoding; it is recorded in formErrors or in the language's damaged flag, and the remaining
// packages are still read.
DecodedList Decode(const PackageListSource &source) {
  DecodedList d;
  d.origin = source.origin;
  d.size = source.bytes.size();
  std::memcpy(&d.guid, source.bytes.data(), sizeof d.guid);
  std::vector<std::vector<uint8_t>> packages;
  host::SplitPackageList(source.bytes.data(), source.bytes.size(), &packages);  // checked when read
  // Package offsets count from the start of the list, so the first package sits just behind the
  // list header, at 20 (a 16-byte GUID and a 4-byte length).
  size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (const auto &package : packages) {
    // A package header is a 24-bit length followed by an 8-bit type, little-endian, so the type is
    // the byte at index 3.
    PackageInfo info{package[3], at, package.size(), {}};
    if (info.type == EFI_HII_PACKAGE_FORMS) {
      // A parse can yield form sets and errors at once, so both are kept: what was understood is
      // printed next to the complaints.
      host::IfrParseResult parsed = host::ParseFormPackage(package.data(), package.size());
      for (auto &set : parsed.formSets) d.formSets.push_back(std::move(set));
      for (auto &error : parsed.errors)
        d.formErrors.push_back("forms package at list offset " + std::to_string(at) + ": " + error);
    } else if (info.type == EFI_HII_PACKAGE_STRINGS) {
      host::StringPackage strings;
      StringsOfLanguage language;
      if (host::DecodeStringPackage(package.data(), package.size(), &strings)) {
        language.language = strings.language;
        // String ids are not stored in the package; they follow from position, starting at 1. A
        // text uses one id and a skip uses `count` of them: text, skip 3, text gives ids 1 and 5.
        // Leaving out the skips would shift every later string to the wrong prompt.
        uint32_t id = 1;
        for (const auto &item : strings.items) {
          if (item.kind == host::StringPackageItem::kText) {
            language.strings.emplace(id++, item.text);
          } else if (item.kind == host::StringPackageItem::kSkip) {
            id += item.count;
          }
        }
        // Bytes left undecoded mean the blocks ended early. The strings before that point stay
        // usable.
        language.damaged = !strings.tail.empty();
      } else {
        language.damaged = true;
      }
      // Copied before the push below moves `language` away.
      info.language = language.language;
      d.languages.push_back(std::move(language));
    }
    d.packages.push_back(info);
    at += package.size();
  }
  // The first en-US package wins. Without one, `shown` keeps its 0 and the first language is used.
  for (size_t i = 0; i < d.languages.size(); ++i) {
    if (d.languages[i].language == "en-US") {
      d.shown = i;
      break;
    }
  }
  return d;
}

// ---- Conditions -----------------------------------------------------------------------

std::string Question(uint16_t id) { return "question " + Hex(id, 4); }

// A condition's postfix expression as infix text.
std::string ExpressionText(const IfrCondition &condition) {
  // Each operator replaces its operands on this stack with one finished text. For "id 0x12 equals
  // 1", TRUE, AND, the stack grows to two entries and AND folds them into "(question 0x0012 == 1
  // AND TRUE)". A well-formed expression ends with exactly one entry.
  std::vector<std::string> stack;
  // An operator with too few operands gets "?" in place of the absent one, so a broken expression
  // is still printed: TRUE, AND gives "(? AND TRUE)".
  auto pop = [&stack]() {
    if (stack.empty()) return std::string("?");
    std::string top = std::move(stack.back());
    stack.pop_back();
    return top;
  };
  for (const host::IfrExpressionOp &op : condition.expression) {
    // Tested before the switch so that the operand fields of an opcode that was cut short are not
    // printed as if they had been read.
    if (op.malformed) {
      stack.push_back("(opcode " + Hex(op.opcode, 2) + " cut short)");
      continue;
    }
    switch (op.opcode) {
      case EFI_IFR_EQ_ID_VAL_OP:
        stack.push_back(Question(op.questionId) + " == " + std::to_string(op.value));
        break;
      case EFI_IFR_EQ_ID_ID_OP:
        stack.push_back(Question(op.questionId) + " == " + Question(op.questionId2));
        break;
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        std::string list;
        for (uint16_t v : op.list) list += (list.empty() ? "" : ", ") + std::to_string(v);
        stack.push_back(Question(op.questionId) + " in (" + list + ")");
        break;
      }
      case EFI_IFR_QUESTION_REF1_OP:
        stack.push_back(Question(op.questionId));
        break;
      case EFI_IFR_TRUE_OP:
        stack.push_back("TRUE");
        break;
      case EFI_IFR_FALSE_OP:
        stack.push_back("FALSE");
        break;
      case EFI_IFR_ONE_OP:
        stack.push_back("1");
        break;
      case EFI_IFR_ZERO_OP:
        stack.push_back("0");
        break;
      case EFI_IFR_ONES_OP:
        stack.push_back("ONES");
        break;
      case EFI_IFR_UINT8_OP:
      case EFI_IFR_UINT16_OP:
      case EFI_IFR_UINT32_OP:
      case EFI_IFR_UINT64_OP:
        stack.push_back(std::to_string(op.value));
        break;
      case EFI_IFR_NOT_OP:
        // Takes a single entry and adds no parentheses, so "NOT question 0x0012 == 1" denies the
        // whole comparison, not the question alone.
        stack.push_back("NOT " + pop());
        break;
      default: {
        const char *binary = nullptr;
        switch (op.opcode) {
          case EFI_IFR_AND_OP:
            binary = "AND";
            break;
          case EFI_IFR_OR_OP:
            binary = "OR";
            break;
          case EFI_IFR_EQUAL_OP:
            binary = "==";
            break;
          case EFI_IFR_NOT_EQUAL_OP:
            binary = "!=";
            break;
          case EFI_IFR_GREATER_THAN_OP:
            binary = ">";
            break;
          case EFI_IFR_GREATER_EQUAL_OP:
            binary = ">=";
            break;
          case EFI_IFR_LESS_THAN_OP:
            binary = "<";
            break;
          case EFI_IFR_LESS_EQUAL_OP:
            binary = "<=";
            break;
          default:
            break;
        }
        if (binary == nullptr) {
          // Pushes without popping, because how many operands the opcode takes is not known here.
          // Its operands therefore stay on the stack, and the closing check usually reports more
          // than one value.
          stack.push_back("(opcode " + Hex(op.opcode, 2) + ", which the browser does not evaluate)");
          break;
        }
        // The right operand was pushed last, so it comes off first. Swapping these two pops would
        // turn "5 > 3" into "3 > 5".
        std::string right = pop();
        std::string left = pop();
        stack.push_back("(" + left + " " + binary + " " + right + ")");
      }
    }
  }
  std::string text;
  // Leftover entries are joined with "; " from the bottom of the stack up, so nothing that was
  // decoded is lost. An empty expression leaves only the note added below.
  for (const std::string &part : stack) text += (text.empty() ? "" : "; ") + part;
  if (stack.size() != 1) text += " (not one value: the browser counts it FALSE)";
  return text;
}

// Used as the line's opening words in the text and as "kind" in the JSON. The return after the
// switch covers a value outside the enumeration.
const char *ConditionName(host::IfrConditionKind kind) {
  switch (kind) {
    case host::IfrConditionKind::kSuppress:
      return "suppress if";
    case host::IfrConditionKind::kGrayOut:
      return "gray out if";
    case host::IfrConditionKind::kDisable:
      return "disable if";
  }
  return "if";
}

// ---- Statements ---------------------------------------------------------------------

const char *KindName(IfrStatementKind kind) {
  switch (kind) {
    case IfrStatementKind::kSubtitle:
      return "subtitle";
    case IfrStatementKind::kText:
      return "text";
    case IfrStatementKind::kResetButton:
      return "reset button";
    case IfrStatementKind::kAction:
      return "action";
    case IfrStatementKind::kRef:
      return "reference";
    case IfrStatementKind::kCheckBox:
      return "check box";
    case IfrStatementKind::kNumeric:
      return "numeric";
    case IfrStatementKind::kOneOf:
      return "one-of";
    case IfrStatementKind::kString:
      return "string";
    case IfrStatementKind::kPassword:
      return "password";
    case IfrStatementKind::kDate:
      return "date";
    case IfrStatementKind::kTime:
      return "time";
    case IfrStatementKind::kOrderedList:
      return "ordered list";
  }
  return "statement";
}

// Names come out in the fixed order of these tests, and bits without a test here are left out. The
// text output joins them with commas; the JSON keeps them as an array.
std::vector<std::string> QuestionFlags(uint8_t flags) {
  std::vector<std::string> names;
  if (flags & EFI_IFR_FLAG_READ_ONLY) names.push_back("read-only");
  if (flags & EFI_IFR_FLAG_CALLBACK) names.push_back("callback");
  if (flags & EFI_IFR_FLAG_RESET_REQUIRED) names.push_back("reset required");
  if (flags & EFI_IFR_FLAG_RECONNECT_REQUIRED) names.push_back("reconnect required");
  if (flags & EFI_IFR_FLAG_OPTIONS_ONLY) names.push_back("options only");
  return names;
}

// Used by the text output only; the JSON gives the numeric ids. An id outside the three named
// classes is shown in hex, so 5 reads "store 0x0005".
std::string DefaultStoreName(EFI_DEFAULT_ID id) {
  switch (id) {
    case EFI_HII_DEFAULT_CLASS_STANDARD:
      return "standard";
    case EFI_HII_DEFAULT_CLASS_MANUFACTURING:
      return "manufacturing";
    case EFI_HII_DEFAULT_CLASS_SAFE:
      return "safe";
    default:
      return "store " + Hex(id, 4);
  }
}

const char *StoreKindName(host::IfrVarStore::Kind kind) {
  switch (kind) {
    case host::IfrVarStore::kBuffer:
      return "buffer";
    case host::IfrVarStore::kEfiVariable:
      return "EFI variable";
    case host::IfrVarStore::kNameValue:
      return "name/value";
  }
  return "store";
}

// A form set's storages by id, the first of an id, looked up for every question.
using StoresById = std::unordered_map<EFI_VARSTORE_ID, const host::IfrVarStore *>;

// The map points into set.varStores, so the form set must outlive it and must not change
// meanwhile. emplace leaves an existing key alone, which is what makes the first declaration of an
// id count.
StoresById StoresOf(const IfrFormSet &set) {
  StoresById stores;
  for (const host::IfrVarStore &store : set.varStores) stores.emplace(store.id, &store);
  return stores;
}

// Storage id 0 means the question has none. For a name/value storage varOffset is not an offset
// but the string id of the name, hence the separate wording and the hex. An id the form set does
// not declare is reported in the text rather than treated as an error.
std::string StorageText(const StoresById &stores, const IfrStatement &q) {
  if (q.varStoreId == 0) return "no storage";
  if (auto found = stores.find(q.varStoreId); found != stores.end()) {
    const host::IfrVarStore &store = *found->second;
    if (store.kind == host::IfrVarStore::kNameValue) {
      return "storage " + std::to_string(store.id) + " (name/value) name string " + Hex(q.varOffset);
    }
    return "storage " + std::to_string(store.id) + " \"" + store.name + "\" offset " + std::to_string(q.varOffset) +
           ", " + std::to_string(host::QuestionStorageWidth(q)) + " byte" +
           (host::QuestionStorageWidth(q) == 1 ? "" : "s");
  }
  return "storage " + std::to_string(q.varStoreId) + " (not declared in the form set)";
}

// Formats a value by the question's display bits: hex, signed decimal or unsigned decimal. The
// signed form is limited to numerics, because its display value is zero and the flags of other
// kinds would match it by accident.
std::string NumberText(const IfrStatement &q, uint64_t value) {
  if ((q.flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_UINT_HEX) return Hex(value);
  if ((q.flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_INT_DEC && q.kind == IfrStatementKind::kNumeric) {
    const size_t width = host::QuestionStorageWidth(q);
    // Extends the sign from the stored width to 64 bits. With width 1 and value 0xFE, bit 7 is
    // set, the upper 56 bits are filled and the result prints as -2. The bounds on width keep both
    // shifts in range: 0 would shift by a wrapped count and 8 by 64, and an 8-byte value needs no
    // extension.
    if (width > 0 && width < 8 && (value >> (width * 8 - 1)) & 1) value |= ~0ULL << (width * 8);
    return std::to_string(static_cast<int64_t>(value));
  }
  return std::to_string(value);
}

// Each variant adds to what the reference names: a form, a question on it, a form in another form
// set, then that on another device, whose path is given as a string id. Variant 5 carries no
// target. The JSON uses this same sentence as "target".
std::string RefText(const DecodedList &d, const IfrStatement &q) {
  switch (q.refVariant) {
    case 1:
      return "goes to form " + std::to_string(q.refFormId);
    case 2:
      return "goes to form " + std::to_string(q.refFormId) + ", " + Question(q.refQuestionId);
    case 3:
      return "goes to form set " + host::GuidText(q.refFormSet) + " form " + std::to_string(q.refFormId);
    case 4:
      return "goes to form set " + host::GuidText(q.refFormSet) + " form " + std::to_string(q.refFormId) +
             " of the device " + d.Label(q.refDevicePath);
    case 5:
      return "goes where its value says (set at run time)";
    default:
      return "reference";
  }
}

// ---- Text ---------------------------------------------------------------------------

void StatementText(const DecodedList &d, const StoresById &stores, const IfrStatement &q, std::string &out) {
  // Lines are appended to `out` in a fixed order: heading, help, flags, details of the kind,
  // options, defaults, conditions.
  const std::string indent = "      ";
  out += indent + KindName(q.kind) + " " + d.Label(q.prompt);
  if (q.isQuestion) out += "  " + Question(q.questionId) + ", " + StorageText(stores, q);
  out += "\n";
  const std::string more = indent + "    ";
  // Text() is empty for a missing string too, so unlike a prompt, a help id that does not resolve
  // prints no line.
  if (q.help != 0 && !d.Text(q.help).empty()) out += more + "help " + d.Label(q.help) + "\n";
  if (q.kind == IfrStatementKind::kText && q.textTwo != 0) out += more + "text " + d.Label(q.textTwo) + "\n";
  std::vector<std::string> flags = QuestionFlags(q.questionFlags);
  if (q.isQuestion && !flags.empty()) {
    std::string joined;
    for (const auto &f : flags) joined += (joined.empty() ? "" : ", ") + f;
    out += more + "flags: " + joined + "\n";
  }
  // minimum and maximum change meaning with the kind: value limits for a numeric, character counts
  // for strings and passwords, and an entry count for an ordered list. Only the numeric's limits
  // follow the display format.
  switch (q.kind) {
    case IfrStatementKind::kNumeric:
      out += more + "range " + NumberText(q, q.minimum) + " to " + NumberText(q, q.maximum) + ", step " +
             std::to_string(q.step) + "\n";
      break;
    case IfrStatementKind::kString:
    case IfrStatementKind::kPassword:
      out += more + "length " + std::to_string(q.minimum) + " to " + std::to_string(q.maximum) + " characters\n";
      break;
    case IfrStatementKind::kOrderedList:
      out += more + "at most " + std::to_string(q.maximum) + " entries\n";
      break;
    case IfrStatementKind::kCheckBox:
      // The two bits are independent, so a box with both set reads "checked by default (standard)
      // (manufacturing)".
      if (q.flags & (EFI_IFR_CHECKBOX_DEFAULT | EFI_IFR_CHECKBOX_DEFAULT_MFG)) {
        out += more + "checked by default" + std::string(q.flags & EFI_IFR_CHECKBOX_DEFAULT ? " (standard)" : "") +
               (q.flags & EFI_IFR_CHECKBOX_DEFAULT_MFG ? " (manufacturing)" : "") + "\n";
      }
      break;
    case IfrStatementKind::kRef:
      out += more + RefText(d, q) + "\n";
      break;
    case IfrStatementKind::kAction:
      if (q.questionConfig != 0) out += more + "configuration " + d.Label(q.questionConfig) + "\n";
      break;
    default:
      break;
  }
  for (const host::IfrOption &o : q.options) {
    // The option's value is formatted with the flags of its question, so a hex one-of lists its
    // options in hex too.
    out += more + "option " + d.Label(o.text) + " = " + NumberText(q, o.value);
    if (o.flags & EFI_IFR_OPTION_DEFAULT) out += ", default";
    if (o.flags & EFI_IFR_OPTION_DEFAULT_MFG) out += ", manufacturing default";
    out += "\n";
    for (const IfrCondition &c : o.conditions)
      out += more + "  " + ConditionName(c.kind) + " " + ExpressionText(c) + "\n";
  }
  for (const auto &[store, value] : q.defaults) {
    out += more + "default (" + DefaultStoreName(store) + ") " + NumberText(q, value) + "\n";
  }
  for (const IfrCondition &c : q.conditions) out += more + ConditionName(c.kind) + " " + ExpressionText(c) + "\n";
}

// Appends to `out`, so several lists can share one string. `index` counts from 0 and is printed
// from 1.
void ListText(const DecodedList &d, size_t index, size_t count, std::string &out) {
  out += "package list " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " + host::GuidText(d.guid) +
         ", " + std::to_string(d.size) + " bytes, " + d.origin + "\n";
  for (const PackageInfo &p : d.packages) {
    out += "  package at offset " + std::to_string(p.offset) + ": " + PackageTypeName(p.type) +
           (p.language.empty() ? "" : " " + p.language) + ", " + std::to_string(p.length) + " bytes\n";
  }
  for (const std::string &error : d.formErrors) out += "  DAMAGED " + error + "\n";
  // The test also guards the indexing: with no string package, `shown` is 0 and there is no entry
  // 0.
  if (!d.languages.empty()) out += "  texts below in " + d.languages[d.shown].language + "\n";
  for (const IfrFormSet &set : d.formSets) {
    out += "  form set " + d.Label(set.title) + " " + host::GuidText(set.guid) + "\n";
    if (set.help != 0) out += "    help " + d.Label(set.help) + "\n";
    for (const EFI_GUID &c : set.classGuids) out += "    class " + host::ProtocolName(c) + "\n";
    for (EFI_DEFAULT_ID id : set.defaultStores) out += "    default store " + DefaultStoreName(id) + "\n";
    for (const host::IfrVarStore &s : set.varStores) {
      out += "    storage " + std::to_string(s.id) + ": " + StoreKindName(s.kind) + " \"" + s.name + "\" " +
             host::GuidText(s.guid);
      // A name/value storage has no size line, and attributes are printed only for EFI variables.
      // The JSON gives both fields for all three kinds.
      if (s.kind != host::IfrVarStore::kNameValue) out += ", " + std::to_string(s.size) + " bytes";
      if (s.kind == host::IfrVarStore::kEfiVariable) out += ", attributes " + Hex(s.attributes, 8);
      out += "\n";
    }
    // Built once per form set, because storage ids are looked up only among the set's own
    // declarations.
    const StoresById stores = StoresOf(set);
    for (const host::IfrForm &form : set.forms) {
      // A disabled form is marked but still listed with the statements that were read, so that the
      // damage can be traced.
      out += "    form " + std::to_string(form.id) + " " + d.Label(form.title) + (form.modal ? " (modal)" : "") +
             (form.disabled ? " (an opcode in it is cut short: the browser does not show it)" : "") + "\n";
      for (const IfrCondition &c : form.conditions)
        out += "      " + std::string(ConditionName(c.kind)) + " " + ExpressionText(c) + "\n";
      for (const IfrStatement &q : form.statements) StatementText(d, stores, q, out);
    }
  }
  for (const StringsOfLanguage &language : d.languages) {
    out += "  strings " + language.language + " (" + std::to_string(language.strings.size()) + ")" +
           (language.damaged ? " DAMAGED: the blocks stop at an unknown or cut-off block" : "") + "\n";
    for (const auto &[id, text] : language.strings) out += "    " + Hex(id, 4) + " " + Quoted(text) + "\n";
  }
}

// ---- JSON ---------------------------------------------------------------------------

nlohmann::json ConditionsJson(const std::vector<IfrCondition> &conditions) {
  // Starts as an explicit array so that no conditions gives [] and not null.
  nlohmann::json all = nlohmann::json::array();
  for (const IfrCondition &c : conditions)
    all.push_back({{"kind", ConditionName(c.kind)}, {"expression", ExpressionText(c)}});
  return all;
}

// Texts are resolved in the shown language, and a missing string becomes "", the same as an empty
// one; promptId is there to look the prompt up under "strings". Numbers stay raw and unsigned,
// without the display formatting of the text output.
nlohmann::json StatementJson(const DecodedList &d, const IfrFormSet &set, const IfrStatement &q) {
  nlohmann::json j = {{"kind", KindName(q.kind)}, {"opcode", q.opcode},
                      {"offset", q.offset},       {"prompt", host::Utf8(d.Text(q.prompt))},
                      {"promptId", q.prompt},     {"help", host::Utf8(d.Text(q.help))}};
  if (q.kind == IfrStatementKind::kText) j["text"] = host::Utf8(d.Text(q.textTwo));
  if (q.isQuestion) {
    j["questionId"] = q.questionId;
    j["flags"] = QuestionFlags(q.questionFlags);
    if (q.varStoreId != 0) {
      // The outer "offset" comes from the statement itself, while this one is varOffset as it
      // stands; for a name/value storage that is a string id, which the "kind" under "storages"
      // reveals.
      j["storage"] = {{"id", q.varStoreId}, {"offset", q.varOffset}, {"width", host::QuestionStorageWidth(q)}};
    }
  }
  if (q.kind == IfrStatementKind::kNumeric || q.kind == IfrStatementKind::kString ||
      q.kind == IfrStatementKind::kPassword) {
    j["minimum"] = q.minimum;
    j["maximum"] = q.maximum;
    if (q.kind == IfrStatementKind::kNumeric) j["step"] = q.step;
  }
  if (q.kind == IfrStatementKind::kRef) j["target"] = RefText(d, q);
  if (q.kind == IfrStatementKind::kCheckBox) {
    j["defaultChecked"] = (q.flags & EFI_IFR_CHECKBOX_DEFAULT) != 0;
    j["manufacturingDefaultChecked"] = (q.flags & EFI_IFR_CHECKBOX_DEFAULT_MFG) != 0;
  }
  if (!q.options.empty()) {
    nlohmann::json options = nlohmann::json::array();
    for (const host::IfrOption &o : q.options) {
      options.push_back({{"text", host::Utf8(d.Text(o.text))},
                         {"value", o.value},
                         {"default", (o.flags & EFI_IFR_OPTION_DEFAULT) != 0},
                         {"manufacturingDefault", (o.flags & EFI_IFR_OPTION_DEFAULT_MFG) != 0},
                         {"conditions", ConditionsJson(o.conditions)}});
    }
    j["options"] = options;
  }
  nlohmann::json defaults = nlohmann::json::array();
  for (const auto &[store, value] : q.defaults) defaults.push_back({{"store", store}, {"value", value}});
  // The key is left out when there are no defaults, whereas "conditions" is present even when
  // empty; readers of the JSON have to allow for both.
  if (!defaults.empty()) j["defaults"] = defaults;
  j["conditions"] = ConditionsJson(q.conditions);
  (void)set;
  return j;
}

// Mirrors ListText from the same DecodedList, but keeps ids, sizes and type codes as numbers.
// Classes appear as plain GUIDs here, where the text output passes them through ProtocolName.
nlohmann::json ListJson(const DecodedList &d) {
  nlohmann::json packages = nlohmann::json::array();
  for (const PackageInfo &p : d.packages) {
    nlohmann::json pj = {
        {"type", PackageTypeName(p.type)}, {"typeCode", p.type}, {"offset", p.offset}, {"length", p.length}};
    if (!p.language.empty()) pj["language"] = p.language;
    packages.push_back(pj);
  }
  nlohmann::json formSets = nlohmann::json::array();
  for (const IfrFormSet &set : d.formSets) {
    nlohmann::json stores = nlohmann::json::array();
    for (const host::IfrVarStore &s : set.varStores) {
      stores.push_back({{"id", s.id},
                        {"kind", StoreKindName(s.kind)},
                        {"name", s.name},
                        {"guid", host::GuidText(s.guid)},
                        {"size", s.size},
                        {"attributes", s.attributes}});
    }
    nlohmann::json forms = nlohmann::json::array();
    for (const host::IfrForm &form : set.forms) {
      nlohmann::json statements = nlohmann::json::array();
      for (const IfrStatement &q : form.statements) statements.push_back(StatementJson(d, set, q));
      // "shown" reports only whether the form was cut short. Its suppress conditions are listed,
      // not evaluated, so a form with "shown" true may still be hidden at run time.
      forms.push_back({{"id", form.id},
                       {"title", host::Utf8(d.Text(form.title))},
                       {"modal", form.modal},
                       {"shown", !form.disabled},
                       {"conditions", ConditionsJson(form.conditions)},
                       {"statements", statements}});
    }
    nlohmann::json classes = nlohmann::json::array();
    for (const EFI_GUID &c : set.classGuids) classes.push_back(host::GuidText(c));
    formSets.push_back({{"guid", host::GuidText(set.guid)},
                        {"title", host::Utf8(d.Text(set.title))},
                        {"help", host::Utf8(d.Text(set.help))},
                        {"classes", classes},
                        {"defaultStores", set.defaultStores},
                        {"storages", stores},
                        {"forms", forms}});
  }
  nlohmann::json strings = nlohmann::json::object();
  for (const StringsOfLanguage &language : d.languages) {
    nlohmann::json texts = nlohmann::json::object();
    // JSON object keys are strings, so ids become decimal text: the string listed as 0x0012 in the
    // text output has the key "18" here.
    for (const auto &[id, text] : language.strings) texts[std::to_string(id)] = host::Utf8(text);
    strings[language.language] = {{"strings", texts}, {"damaged", language.damaged}};
  }
  return {{"guid", host::GuidText(d.guid)},
          {"size", d.size},
          {"origin", d.origin},
          {"packages", packages},
          {"formSets", formSets},
          {"formErrors", d.formErrors},
          {"strings", strings}};
}

}  // namespace

// All or nothing: the first bad list fails the whole file, and lists already read are dropped.
// Each returned list holds its own copy of its bytes and has passed SplitPackageList, which is
// what Decode relies on.
host::Result<std::vector<PackageListSource>> ReadPackageListFile(const std::vector<uint8_t> &bytes) {
  std::vector<PackageListSource> lists;
  constexpr size_t kHeader = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  // The step is at the foot of the loop, by the list's own length. That length is at least a
  // header by then, so the loop cannot stand still.
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < kHeader) {
      return host::Fail(EFI_VOLUME_CORRUPTED, "at file offset " + std::to_string(at) + ": " +
                                                  std::to_string(bytes.size() - at) +
                                                  " bytes left, fewer than a package list header");
    }
    uint32_t length = 0;
    // Copied out because a list may begin at any file offset, so the field need not be aligned for
    // a direct read.
    std::memcpy(&length, bytes.data() + at + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), sizeof length);
    // Compared with the bytes left rather than by adding to `at`, so a huge length cannot wrap. In
    // a 100-byte file at offset 40, 60 is accepted and 61 refused.
    if (length > bytes.size() - at) {
      return host::Fail(EFI_VOLUME_CORRUPTED, "package list at file offset " + std::to_string(at) + ": PackageLength " +
                                                  std::to_string(length) + " runs past the file (" +
                                                  std::to_string(bytes.size() - at) + " bytes left)");
    }
    std::vector<std::vector<uint8_t>> packages;
    std::string why;
    // The length is tested first, so the splitter is not run on less than a header. `why` is then
    // still empty and the next line fills it in.
    if (length < kHeader || !host::SplitPackageList(bytes.data() + at, length, &packages, &why)) {
      if (length < kHeader) why = "PackageLength " + std::to_string(length) + " is shorter than its header";
      return host::Fail(EFI_VOLUME_CORRUPTED, "package list at file offset " + std::to_string(at) + " refused: " + why);
    }
    lists.push_back(
        {std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + length), "file offset " + std::to_string(at)});
    at += length;
  }
  // Only an empty file gets here without a list, since each pass through the loop either adds one
  // or returns a failure.
  if (lists.empty()) return host::Fail(EFI_VOLUME_CORRUPTED, "the file is empty: no package list");
  return lists;
}

// Decodes one list at a time and drops it once printed. The lists must have passed the package
// check already, as Decode does not repeat it.
std::string HiiText(const std::vector<PackageListSource> &lists) {
  std::string out;
  for (size_t i = 0; i < lists.size(); ++i) ListText(Decode(lists[i]), i, lists.size(), out);
  return out;
}

// The array sits under a "packageLists" key, so the top level is an object even when there are no
// lists.
nlohmann::json HiiJson(const std::vector<PackageListSource> &lists) {
  nlohmann::json all = nlohmann::json::array();
  for (const PackageListSource &list : lists) all.push_back(ListJson(Decode(list)));
  return {{"packageLists", all}};
}

}  // namespace vesk::tool
