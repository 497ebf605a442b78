#include "tools/vesk/hii-dump.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "host/boot/sample-platform.h"
#include "host/boot/screen-console.h"
#include "host/browser/form-browser-hii.h"
#include "host/browser/form-browser.h"
#include "host/core/machine.h"
#include "host/core/names.h"
#include "host/hii/hii-package-list-check.h"
#include "host/hii/hii-services.h"
#include "host/hii/hii-string-package.h"
#include "host/ifr/ifr-parser.h"
#include "tools/vesk/driver-confinement.h"
#include "tools/vesk/image-inspection.h"
#include "uefi/hii-package.h"
#include "uefi/ifr.h"

namespace vesk::tool {

namespace {

using host::IfrCondition;
using host::IfrFormSet;
using host::IfrStatement;
using host::IfrStatementKind;

std::string Hex(uint64_t value, int digits = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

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

struct StringsOfLanguage {
  std::string language;
  std::map<uint32_t, std::u16string> strings;  // by id: looked up for every prompt
  bool damaged = false;                        // the blocks stop before their end
};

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

  const std::u16string *Find(EFI_STRING_ID id) const {
    if (id == 0 || shown >= languages.size()) return nullptr;
    auto it = languages[shown].strings.find(id);
    return it != languages[shown].strings.end() ? &it->second : nullptr;
  }
  std::u16string Text(EFI_STRING_ID id) const {
    const std::u16string *text = Find(id);
    return text != nullptr ? *text : std::u16string();
  }
  std::string Label(EFI_STRING_ID id) const {
    if (id == 0) return "(none)";
    const std::u16string *text = Find(id);
    return text != nullptr ? Quoted(*text) : "(string " + Hex(id) + " missing)";
  }
};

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

DecodedList Decode(const PackageListSource &source) {
  DecodedList d;
  d.origin = source.origin;
  d.size = source.bytes.size();
  std::memcpy(&d.guid, source.bytes.data(), sizeof d.guid);
  std::vector<std::vector<uint8_t>> packages;
  host::SplitPackageList(source.bytes.data(), source.bytes.size(), &packages);  // checked when read
  size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (const auto &package : packages) {
    PackageInfo info{package[3], at, package.size(), {}};
    if (info.type == EFI_HII_PACKAGE_FORMS) {
      host::IfrParseResult parsed = host::ParseFormPackage(package.data(), package.size());
      for (auto &set : parsed.formSets) d.formSets.push_back(std::move(set));
      for (auto &error : parsed.errors)
        d.formErrors.push_back("forms package at list offset " + std::to_string(at) + ": " + error);
    } else if (info.type == EFI_HII_PACKAGE_STRINGS) {
      host::StringPackage strings;
      StringsOfLanguage language;
      if (host::DecodeStringPackage(package.data(), package.size(), &strings)) {
        language.language = strings.language;
        uint32_t id = 1;
        for (const auto &item : strings.items) {
          if (item.kind == host::StringPackageItem::kText) {
            language.strings.emplace(id++, item.text);
          } else if (item.kind == host::StringPackageItem::kSkip) {
            id += item.count;
          }
        }
        language.damaged = !strings.tail.empty();
      } else {
        language.damaged = true;
      }
      info.language = language.language;
      d.languages.push_back(std::move(language));
    }
    d.packages.push_back(info);
    at += package.size();
  }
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
  std::vector<std::string> stack;
  auto pop = [&stack]() {
    if (stack.empty()) return std::string("?");
    std::string top = std::move(stack.back());
    stack.pop_back();
    return top;
  };
  for (const host::IfrExpressionOp &op : condition.expression) {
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
          stack.push_back("(opcode " + Hex(op.opcode, 2) + ", which the browser does not evaluate)");
          break;
        }
        std::string right = pop();
        std::string left = pop();
        stack.push_back("(" + left + " " + binary + " " + right + ")");
      }
    }
  }
  std::string text;
  for (const std::string &part : stack) text += (text.empty() ? "" : "; ") + part;
  if (stack.size() != 1) text += " (not one value: the browser counts it FALSE)";
  return text;
}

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

std::vector<std::string> QuestionFlags(uint8_t flags) {
  std::vector<std::string> names;
  if (flags & EFI_IFR_FLAG_READ_ONLY) names.push_back("read-only");
  if (flags & EFI_IFR_FLAG_CALLBACK) names.push_back("callback");
  if (flags & EFI_IFR_FLAG_RESET_REQUIRED) names.push_back("reset required");
  if (flags & EFI_IFR_FLAG_RECONNECT_REQUIRED) names.push_back("reconnect required");
  if (flags & EFI_IFR_FLAG_OPTIONS_ONLY) names.push_back("options only");
  return names;
}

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

std::string StorageText(const IfrFormSet &set, const IfrStatement &q) {
  if (q.varStoreId == 0) return "no storage";
  for (const host::IfrVarStore &store : set.varStores) {
    if (store.id != q.varStoreId) continue;
    if (store.kind == host::IfrVarStore::kNameValue) {
      return "storage " + std::to_string(store.id) + " (name/value) name string " + Hex(q.varOffset);
    }
    return "storage " + std::to_string(store.id) + " \"" + store.name + "\" offset " + std::to_string(q.varOffset) +
           ", " + std::to_string(host::QuestionStorageWidth(q)) + " byte" +
           (host::QuestionStorageWidth(q) == 1 ? "" : "s");
  }
  return "storage " + std::to_string(q.varStoreId) + " (not declared in the form set)";
}

std::string NumberText(const IfrStatement &q, uint64_t value) {
  if ((q.flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_UINT_HEX) return Hex(value);
  if ((q.flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_INT_DEC && q.kind == IfrStatementKind::kNumeric) {
    const size_t width = host::QuestionStorageWidth(q);
    if (width > 0 && width < 8 && (value >> (width * 8 - 1)) & 1) value |= ~0ULL << (width * 8);
    return std::to_string(static_cast<int64_t>(value));
  }
  return std::to_string(value);
}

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

void StatementText(const DecodedList &d, const IfrFormSet &set, const IfrStatement &q, std::string &out) {
  const std::string indent = "      ";
  out += indent + KindName(q.kind) + " " + d.Label(q.prompt);
  if (q.isQuestion) out += "  " + Question(q.questionId) + ", " + StorageText(set, q);
  out += "\n";
  const std::string more = indent + "    ";
  if (q.help != 0 && !d.Text(q.help).empty()) out += more + "help " + d.Label(q.help) + "\n";
  if (q.kind == IfrStatementKind::kText && q.textTwo != 0) out += more + "text " + d.Label(q.textTwo) + "\n";
  std::vector<std::string> flags = QuestionFlags(q.questionFlags);
  if (q.isQuestion && !flags.empty()) {
    std::string joined;
    for (const auto &f : flags) joined += (joined.empty() ? "" : ", ") + f;
    out += more + "flags: " + joined + "\n";
  }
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

void ListText(const DecodedList &d, size_t index, size_t count, std::string &out) {
  out += "package list " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " + host::GuidText(d.guid) +
         ", " + std::to_string(d.size) + " bytes, " + d.origin + "\n";
  for (const PackageInfo &p : d.packages) {
    out += "  package at offset " + std::to_string(p.offset) + ": " + PackageTypeName(p.type) +
           (p.language.empty() ? "" : " " + p.language) + ", " + std::to_string(p.length) + " bytes\n";
  }
  for (const std::string &error : d.formErrors) out += "  DAMAGED " + error + "\n";
  if (!d.languages.empty()) out += "  texts below in " + d.languages[d.shown].language + "\n";
  for (const IfrFormSet &set : d.formSets) {
    out += "  form set " + d.Label(set.title) + " " + host::GuidText(set.guid) + "\n";
    if (set.help != 0) out += "    help " + d.Label(set.help) + "\n";
    for (const EFI_GUID &c : set.classGuids) out += "    class " + host::ProtocolName(c) + "\n";
    for (EFI_DEFAULT_ID id : set.defaultStores) out += "    default store " + DefaultStoreName(id) + "\n";
    for (const host::IfrVarStore &s : set.varStores) {
      out += "    storage " + std::to_string(s.id) + ": " + StoreKindName(s.kind) + " \"" + s.name + "\" " +
             host::GuidText(s.guid);
      if (s.kind != host::IfrVarStore::kNameValue) out += ", " + std::to_string(s.size) + " bytes";
      if (s.kind == host::IfrVarStore::kEfiVariable) out += ", attributes " + Hex(s.attributes, 8);
      out += "\n";
    }
    for (const host::IfrForm &form : set.forms) {
      out += "    form " + std::to_string(form.id) + " " + d.Label(form.title) + (form.modal ? " (modal)" : "") +
             (form.disabled ? " (an opcode in it is cut short: the browser does not show it)" : "") + "\n";
      for (const IfrCondition &c : form.conditions)
        out += "      " + std::string(ConditionName(c.kind)) + " " + ExpressionText(c) + "\n";
      for (const IfrStatement &q : form.statements) StatementText(d, set, q, out);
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
  nlohmann::json all = nlohmann::json::array();
  for (const IfrCondition &c : conditions)
    all.push_back({{"kind", ConditionName(c.kind)}, {"expression", ExpressionText(c)}});
  return all;
}

nlohmann::json StatementJson(const DecodedList &d, const IfrFormSet &set, const IfrStatement &q) {
  nlohmann::json j = {{"kind", KindName(q.kind)}, {"opcode", q.opcode},
                      {"offset", q.offset},       {"prompt", host::Utf8(d.Text(q.prompt))},
                      {"promptId", q.prompt},     {"help", host::Utf8(d.Text(q.help))}};
  if (q.kind == IfrStatementKind::kText) j["text"] = host::Utf8(d.Text(q.textTwo));
  if (q.isQuestion) {
    j["questionId"] = q.questionId;
    j["flags"] = QuestionFlags(q.questionFlags);
    if (q.varStoreId != 0) {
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
  if (!defaults.empty()) j["defaults"] = defaults;
  j["conditions"] = ConditionsJson(q.conditions);
  (void)set;
  return j;
}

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

// ---- On the platform ----------------------------------------------------------------

enum : uint8_t {
  kHiiList = host::kFirstMachineMessage,
  kHiiScreen,
  kHiiError,
  kHiiNote,
  kHiiScreenError,
};

// The browser's console for one look at a form: the first screen is kept, and the input
// ends at once (the browser leaves without saving).
class ScreenCapture : public host::Console {
 public:
  void Show(const host::Screen &screen) override {
    if (!shown_) text_ = screen.Text();
    shown_ = true;
  }
  host::Key ReadKey() override {
    host::Key key;
    key.code = host::Key::kEnd;
    return key;
  }
  void Note(const std::string &) override {}
  const std::string &Text() const { return text_; }

 private:
  bool shown_ = false;
  std::string text_;
};

bool ParseNumber(const std::string &text, uint64_t *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *value = v;
  return true;
}

std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Draws the form `options` names among the form sets of `hii` (the current platform's
// lists), through the platform's form browser. "" and `error` when it is not found.
std::string DrawForm(host::Platform &platform, const std::vector<EFI_HII_HANDLE> &lists, const HiiImageOptions &options,
                     std::string *error) {
  EFI_GUID wantedSet{};
  const bool setGiven = !options.formSet.empty();
  if (setGiven && !host::ParseGuidText(options.formSet, &wantedSet)) {
    *error = "--form-set " + options.formSet + " is not a GUID";
    return {};
  }
  uint64_t wantedId = 0;
  const bool byId = ParseNumber(options.screenForm, &wantedId);
  struct Match {
    EFI_HII_HANDLE hii;
    EFI_GUID set;
    EFI_FORM_ID form;
    std::string title;
  };
  std::vector<Match> matches;
  std::vector<std::string> known;
  for (EFI_HII_HANDLE hii : lists) {
    const std::string language =
        host::browser_hii::BestLanguage(host::browser_hii::Languages(hii), host::browser_hii::PlatformLanguage());
    for (const auto &package : host::browser_hii::FormsPackages(host::browser_hii::ExportList(hii))) {
      for (const IfrFormSet &set : host::ParseFormPackage(package.data(), package.size()).formSets) {
        if (setGiven && std::memcmp(&set.guid, &wantedSet, sizeof wantedSet) != 0) continue;
        for (const host::IfrForm &form : set.forms) {
          std::string title = host::Utf8(host::browser_hii::String(hii, form.title, language));
          known.push_back(std::to_string(form.id) + " \"" + title + "\"");
          if ((byId && form.id == wantedId) || (!byId && Lower(title) == Lower(options.screenForm))) {
            matches.push_back({hii, set.guid, form.id, title});
          }
        }
      }
    }
  }
  if (matches.empty()) {
    std::string list;
    for (const std::string &k : known) list += (list.empty() ? "" : ", ") + k;
    *error = "no form " + options.screenForm + (setGiven ? " in form set " + options.formSet : "") +
             (list.empty() ? " (there are no forms)" : " (the forms: " + list + ")");
    return {};
  }
  // One driver may publish a form set once per controller, under one GUID: the first
  // list's is drawn. Form sets of different GUIDs need --form-set, forms of one title
  // their id.
  bool oneSet = true, oneForm = true;
  for (const Match &m : matches) {
    oneSet = oneSet && std::memcmp(&m.set, &matches.front().set, sizeof m.set) == 0;
    oneForm = oneForm && m.form == matches.front().form;
  }
  if (!oneSet && !setGiven) {
    std::string sets;
    for (const Match &m : matches) sets += (sets.empty() ? "" : ", ") + host::GuidText(m.set);
    *error = "form " + options.screenForm + " is in more than one form set (" + sets + "): name one with --form-set";
    return {};
  }
  if (oneSet && !oneForm) {
    std::string ids;
    std::set<EFI_FORM_ID> told;
    for (const Match &m : matches)
      if (told.insert(m.form).second) ids += (ids.empty() ? "" : ", ") + std::to_string(m.form);
    *error = "more than one form is titled \"" + options.screenForm + "\" (" + ids + "): name it by its id";
    return {};
  }
  host::FormBrowser browser(platform);
  if (browser.Install() != EFI_SUCCESS) {
    *error = "the form browser could not be installed";
    return {};
  }
  ScreenCapture capture;
  browser.SetConsole(&capture);
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_FORM_BROWSER2_PROTOCOL *protocol = browser.Protocol();
  EFI_HII_HANDLE hii = matches.front().hii;
  EFI_STATUS status =
      protocol->SendForm(protocol, &hii, 1, &matches.front().set, matches.front().form, nullptr, &request);
  browser.SetConsole(nullptr);
  if (capture.Text().empty()) {
    *error = "the browser drew nothing (SendForm = " + host::StatusName(status) + ")";
    return {};
  }
  return capture.Text();
}

struct Collected {
  std::vector<PackageListSource> lists;
  std::string screen;
  std::string error;        // the run failed
  std::string screenError;  // the run went, the form was not drawn
  std::vector<std::string> notes;
};

host::MachineServer Collector(Collected &c) {
  return [&c](uint8_t kind, const std::string &bytes) -> std::string {
    host::MessageReader reader(bytes);
    switch (kind) {
      case kHiiList: {
        PackageListSource list;
        list.origin = reader.Text();
        std::string data = reader.Text();
        list.bytes.assign(data.begin(), data.end());
        c.lists.push_back(std::move(list));
        break;
      }
      case kHiiScreen:
        c.screen = bytes;
        break;
      case kHiiError:
        c.error = bytes;
        break;
      case kHiiNote:
        c.notes.push_back(bytes);
        break;
      case kHiiScreenError:
        c.screenError = bytes;
        break;
      default:
        break;
    }
    return {};
  };
}

// Faults the platform reports while the driver runs are vesk check's subject; here they
// are told as notes, so that they neither stop the command nor go unseen.
std::vector<std::string> *gFaults = nullptr;
void CollectFault(const std::string &fault) {
  if (gFaults != nullptr) gFaults->push_back(fault);
}

host::Result<Collected> RunHiiMachine(const std::function<void(host::MachineLink &)> &body) {
  Collected collected;
  // Faults the machine hands to this process (a driver's own reports) are notes too.
  std::vector<std::string> hostFaults;
  gFaults = &hostFaults;
  host::PlatformFaultSink previousSink = host::SetPlatformFaultSink(CollectFault);
  host::Result<host::MachineEnd> end = host::RunMachine(
      [&](host::MachineLink &link) {
        std::vector<std::string> faults;
        gFaults = &faults;
        host::SetPlatformFaultSink(CollectFault);
        body(link);
        for (const std::string &fault : faults) link.Send(kHiiNote, "platform fault: " + fault);
        gFaults = nullptr;
        return 0;
      },
      Collector(collected));
  host::SetPlatformFaultSink(previousSink);
  gFaults = nullptr;
  for (const std::string &fault : hostFaults) collected.notes.push_back("fault: " + fault);
  if (!end) return end.Error();
  if (end->how == host::MachineEnd::How::kStopped) {
    return host::Fail(EFI_ABORTED, "the platform stopped while the image ran: " + end->Describe());
  }
  if (end->how == host::MachineEnd::How::kReset && collected.error.empty() && collected.lists.empty()) {
    return host::Fail(EFI_ABORTED, "the image reset the platform before its package lists could be read");
  }
  return collected;
}

std::string LanguageError(host::Platform &platform, const std::string &language) {
  if (language.empty() || platform.SetPlatformLanguage(language) == EFI_SUCCESS) return {};
  std::string offered;
  for (const std::string &code : platform.PlatformLanguages()) offered += (offered.empty() ? "" : ", ") + code;
  return "--language " + language + ": the platform offers " + offered;
}

}  // namespace

host::Result<std::vector<PackageListSource>> ReadPackageListFile(const std::vector<uint8_t> &bytes) {
  std::vector<PackageListSource> lists;
  constexpr size_t kHeader = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < kHeader) {
      return host::Fail(EFI_VOLUME_CORRUPTED, "at file offset " + std::to_string(at) + ": " +
                                                  std::to_string(bytes.size() - at) +
                                                  " bytes left, fewer than a package list header");
    }
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), sizeof length);
    if (length > bytes.size() - at) {
      return host::Fail(EFI_VOLUME_CORRUPTED, "package list at file offset " + std::to_string(at) + ": PackageLength " +
                                                  std::to_string(length) + " runs past the file (" +
                                                  std::to_string(bytes.size() - at) + " bytes left)");
    }
    std::vector<std::vector<uint8_t>> packages;
    std::string why;
    if (length < kHeader || !host::SplitPackageList(bytes.data() + at, length, &packages, &why)) {
      if (length < kHeader) why = "PackageLength " + std::to_string(length) + " is shorter than its header";
      return host::Fail(EFI_VOLUME_CORRUPTED, "package list at file offset " + std::to_string(at) + " refused: " + why);
    }
    lists.push_back(
        {std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + length), "file offset " + std::to_string(at)});
    at += length;
  }
  if (lists.empty()) return host::Fail(EFI_VOLUME_CORRUPTED, "the file is empty: no package list");
  return lists;
}

// The package list an image carries as its "HII" resource, cut to its own length (the
// resource may be padded); EFI_NOT_FOUND when it carries none.
host::Result<PackageListSource> CarriedList(const std::vector<uint8_t> &image) {
  host::Result<ImageInspection> inspected = InspectImage(image);
  if (!inspected) return host::Fail(EFI_NOT_FOUND, inspected.Error().message);
  if (!inspected->resourceProblem.empty()) return host::Fail(EFI_VOLUME_CORRUPTED, inspected->resourceProblem);
  const std::string where = "the HII resource at RVA " + Hex(inspected->hiiResourceRva);
  std::vector<uint8_t> bytes = std::move(inspected->hiiResource);
  if (bytes.empty()) return host::Fail(EFI_NOT_FOUND, "no HII resource");
  uint32_t length = 0;
  if (bytes.size() >= sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    std::memcpy(&length, bytes.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), sizeof length);
    if (length <= bytes.size()) bytes.resize(length);
  }
  host::Result<std::vector<PackageListSource>> read = ReadPackageListFile(bytes);
  if (!read) return host::Fail(EFI_VOLUME_CORRUPTED, where + ": " + read.Error().message);
  PackageListSource list = std::move(read->front());
  list.origin = "carried in the image (" + where + ")";
  return list;
}

host::Result<HiiImageResult> PackageListsOfImage(const std::vector<uint8_t> &image, const std::string &name,
                                                 const HiiImageOptions &options) {
  host::Result<Collected> collected = RunHiiMachine([&](host::MachineLink &link) {
    host::Platform platform;
    {
      host::SamplePlatform sample(platform);
      std::string why;
      if (sample.Prepare({std::string(), options.pcdDir}, &why) != EFI_SUCCESS) {
        link.Send(kHiiError, "the sample platform could not be set up: " + why);
        return;
      }
      if (std::string error = LanguageError(platform, options.language); !error.empty()) {
        link.Send(kHiiError, error);
        return;
      }
      std::set<EFI_HII_HANDLE> before;
      for (EFI_HII_HANDLE h : host::browser_hii::PackageLists()) before.insert(h);
      // The image's code runs from here on: fenced in, and its prints kept off the
      // command's output.
      dup2(STDERR_FILENO, STDOUT_FILENO);
      if (!ConfineDriverProcess(&why)) {
        link.Send(kHiiError, why + ": the image was not run unconfined");
        return;
      }
      EFI_HANDLE handle = nullptr;
      EFI_STATUS status = platform.LoadImageFromBuffer(image.data(), image.size(), nullptr, nullptr, &handle);
      if (status != EFI_SUCCESS) {
        link.Send(kHiiError, "the platform would not load the image: LoadImage = " + host::StatusName(status));
        return;
      }
      platform.SetImageName(handle, name);
      status = platform.StartImage(handle);
      if (EFI_ERROR(status)) {
        link.Send(kHiiError, "its entry point returned " + host::StatusName(status));
        return;
      }
      sample.ConnectAll();
      std::vector<EFI_HII_HANDLE> registered;
      for (EFI_HII_HANDLE h : host::browser_hii::PackageLists()) {
        if (before.count(h) != 0) continue;
        registered.push_back(h);
        std::vector<uint8_t> list = host::browser_hii::ExportList(h);
        EFI_HANDLE driver = host::browser_hii::DriverHandle(h);
        std::string origin = driver == handle ? "registered on the image handle" : "registered on a handle it made";
        link.Send(kHiiList, host::MessageWriter()
                                .Text(origin)
                                .Text(std::string_view(reinterpret_cast<const char *>(list.data()), list.size()))
                                .Bytes());
      }
      if (!options.screenForm.empty() && !registered.empty()) {
        std::string error;
        std::string screen = DrawForm(platform, registered, options, &error);
        link.Send(error.empty() ? kHiiScreen : kHiiScreenError, error.empty() ? screen : error);
      }
      for (const std::string &fault : platform.TakeFaults()) link.Send(kHiiNote, "platform fault: " + fault);
    }
    for (const std::string &fault : platform.TakeFaults()) link.Send(kHiiNote, "platform fault: " + fault);
  });
  if (!collected) return collected.Error();
  HiiImageResult result;
  // The list the file carries comes first; what the run registered follows.
  host::Result<PackageListSource> carried = CarriedList(image);
  if (!carried && carried.Status() != EFI_NOT_FOUND) return carried.Error();
  if (carried) result.lists.push_back(std::move(*carried));
  const bool ran = collected->error.empty();
  if (!ran && result.lists.empty()) return host::Fail(EFI_INVALID_PARAMETER, collected->error);
  if (!ran) result.notes.push_back("not run on the platform: " + collected->error);
  if (ran && collected->lists.empty()) {
    if (result.lists.empty()) {
      return host::Fail(EFI_NOT_FOUND,
                        "it carries no HII resource and registered no package list when started on the sample "
                        "platform and its controllers connected");
    }
    result.notes.push_back("it registered no package list when started");
  }
  for (auto &list : collected->lists) result.lists.push_back(std::move(list));
  for (auto &note : collected->notes) result.notes.push_back(std::move(note));
  if (!options.screenForm.empty()) {
    if (!collected->lists.empty()) {
      if (!collected->screenError.empty()) return host::Fail(EFI_NOT_FOUND, collected->screenError);
      result.screen = std::move(collected->screen);
    } else {
      // Only the carried list: drawn with nothing behind its storage.
      host::Result<std::string> drawn = DrawFormOfLists({result.lists.front()}, options);
      if (!drawn) return drawn.Error();
      result.screen = std::move(*drawn);
    }
  }
  return result;
}

host::Result<std::string> DrawFormOfLists(const std::vector<PackageListSource> &lists, const HiiImageOptions &options) {
  host::Result<Collected> collected = RunHiiMachine([&](host::MachineLink &link) {
    host::Platform platform;
    {
      std::unique_ptr<host::HiiServices> hii = host::InstallHiiServices(platform);
      if (!hii) {
        link.Send(kHiiError, "the platform refused the HII services");
        return;
      }
      if (std::string error = LanguageError(platform, options.language); !error.empty()) {
        link.Send(kHiiError, error);
        return;
      }
      // Each list on a handle of its own, with no device path and no driver: nothing
      // answers for the storage.
      std::vector<EFI_HII_HANDLE> handles;
      std::vector<EFI_HANDLE> owners;
      for (const PackageListSource &list : lists) {
        EFI_HANDLE owner = nullptr;
        static const EFI_GUID kOwnerGuid = {
            0x5e1f0a2b, 0x9c3d, 0x4e7f, {0x8a, 0x61, 0x2b, 0x4c, 0x9d, 0x0e, 0x7f, 0x13}};
        platform.InstallProtocol(&owner, kOwnerGuid, nullptr);
        EFI_HII_HANDLE handle = nullptr;
        EFI_STATUS status = hii->Database().AddPackageList(
            reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.bytes.data()), owner, &handle);
        if (status != EFI_SUCCESS) {
          link.Send(kHiiError, "the HII database refused the list at " + list.origin + ": " + host::StatusName(status));
          return;
        }
        handles.push_back(handle);
        owners.push_back(owner);
      }
      std::string error;
      std::string screen = DrawForm(platform, handles, options, &error);
      link.Send(error.empty() ? kHiiScreen : kHiiError, error.empty() ? screen : error);
      platform.TakeFaults();
    }
    platform.TakeFaults();
  });
  if (!collected) return collected.Error();
  if (!collected->error.empty()) return host::Fail(EFI_NOT_FOUND, collected->error);
  return collected->screen;
}

std::string HiiText(const std::vector<PackageListSource> &lists) {
  std::string out;
  for (size_t i = 0; i < lists.size(); ++i) ListText(Decode(lists[i]), i, lists.size(), out);
  return out;
}

nlohmann::json HiiJson(const std::vector<PackageListSource> &lists) {
  nlohmann::json all = nlohmann::json::array();
  for (const PackageListSource &list : lists) all.push_back(ListJson(Decode(list)));
  return {{"packageLists", all}};
}

}  // namespace vesk::tool
