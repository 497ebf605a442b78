// The global language variables, as firmware keeps them: the codes it supports
// (volatile, made anew at every start-up, read-only to drivers) and the language chosen
// (non-volatile, kept in the variable store). A stored choice the platform does not
// support, or none at all, gives way to the default at start-up; SetVariable takes only
// a supported one, and keeps PlatformLang and Lang naming the same language.
#include <algorithm>

#include "host/core/core.h"
#include "uefi/runtime-services.h"

namespace vesk::host {

namespace {

constexpr UINT32 kCodesAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kChoiceAttributes = EFI_VARIABLE_NON_VOLATILE | kCodesAttributes;

struct Language {
  const char *rfc4646;  // PlatformLang form
  const char *iso639;   // Lang form: three letters
};

// In the order PlatformLangCodes and LangCodes list them; the first is the default.
constexpr Language kLanguages[] = {{"en-US", "eng"}, {"fr-FR", "fra"}};

std::vector<uint8_t> AsciiZ(const std::string &text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// The ASCII string a language variable holds: its bytes up to the terminator, which
// must be there; nullopt otherwise.
std::optional<std::string> StoredText(const internal::Core &c, const std::u16string &name) {
  auto it = c.variables.find(internal::VariableKey{EFI_GLOBAL_VARIABLE_GUID, name});
  if (it == c.variables.end()) return std::nullopt;
  const std::vector<uint8_t> &data = it->second.data;
  auto end = std::find(data.begin(), data.end(), 0);
  if (end == data.end()) return std::nullopt;
  return std::string(data.begin(), end);
}

const Language *ByRfc4646(const std::string &code) {
  for (const Language &l : kLanguages) {
    if (code == l.rfc4646) return &l;
  }
  return nullptr;
}

const Language *ByIso639(const std::string &code) {
  for (const Language &l : kLanguages) {
    if (code == l.iso639) return &l;
  }
  return nullptr;
}

void Store(internal::Core &c, const std::u16string &name, UINT32 attributes, const std::string &text) {
  c.variables[internal::VariableKey{EFI_GLOBAL_VARIABLE_GUID, name}] = internal::Variable{attributes, AsciiZ(text)};
}

}  // namespace

namespace internal {

void Core::EnsureLanguageVariables() {
  std::string platformCodes, codes;
  for (const Language &l : kLanguages) {
    platformCodes += (platformCodes.empty() ? "" : ";") + std::string(l.rfc4646);
    codes += l.iso639;
  }
  Store(*this, u"PlatformLangCodes", kCodesAttributes, platformCodes);
  Store(*this, u"LangCodes", kCodesAttributes, codes);
  auto platformLang = StoredText(*this, u"PlatformLang");
  if (!platformLang || ByRfc4646(*platformLang) == nullptr) {
    Store(*this, u"PlatformLang", kChoiceAttributes, kLanguages[0].rfc4646);
  }
  auto lang = StoredText(*this, u"Lang");
  if (!lang || ByIso639(*lang) == nullptr) Store(*this, u"Lang", kChoiceAttributes, kLanguages[0].iso639);
}

bool Core::IsLanguageCodes(const VariableKey &key) const {
  return GuidEquals(key.guid, EFI_GLOBAL_VARIABLE_GUID) &&
         (key.name == u"PlatformLangCodes" || key.name == u"LangCodes");
}

// Firmware keeps the two choices in step: PlatformLang fr-FR goes with Lang fra, and a
// choice outside the codes is refused rather than stored and then ignored.
EFI_STATUS Core::CheckLanguageChange(std::vector<VariableChange> *changes) const {
  const VariableChange &change = changes->front();
  if (!GuidEquals(change.key.guid, EFI_GLOBAL_VARIABLE_GUID)) return EFI_SUCCESS;
  const bool platformForm = change.key.name == u"PlatformLang";
  if (!platformForm && change.key.name != u"Lang") return EFI_SUCCESS;
  VariableChange twin{VariableKey{EFI_GLOBAL_VARIABLE_GUID, platformForm ? u"Lang" : u"PlatformLang"}, std::nullopt};
  if (change.value) {
    const std::vector<uint8_t> &data = change.value->data;
    // The code and its terminator, nothing more.
    if (data.empty() || data.back() != 0) return EFI_INVALID_PARAMETER;
    const std::string code(data.begin(), data.end() - 1);
    const Language *language = platformForm ? ByRfc4646(code) : ByIso639(code);
    if (language == nullptr) return EFI_INVALID_PARAMETER;
    twin.value = Variable{change.value->attributes, AsciiZ(platformForm ? language->iso639 : language->rfc4646)};
  }
  changes->push_back(std::move(twin));
  return EFI_SUCCESS;
}

}  // namespace internal

std::string Platform::PlatformLanguage() const {
  auto stored = StoredText(*core_, u"PlatformLang");
  return stored && ByRfc4646(*stored) != nullptr ? *stored : kLanguages[0].rfc4646;
}

std::vector<std::string> Platform::PlatformLanguages() const {
  std::vector<std::string> out;
  for (const Language &l : kLanguages) out.push_back(l.rfc4646);
  return out;
}

EFI_STATUS Platform::SetPlatformLanguage(const std::string &code) {
  const Language *language = ByRfc4646(code);
  if (language == nullptr) return EFI_UNSUPPORTED;
  PutVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, kChoiceAttributes, AsciiZ(language->rfc4646));
  PutVariable(u"Lang", EFI_GLOBAL_VARIABLE_GUID, kChoiceAttributes, AsciiZ(language->iso639));
  return EFI_SUCCESS;
}

}  // namespace vesk::host
