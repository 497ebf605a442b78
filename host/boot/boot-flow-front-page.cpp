// The boot manager's front page: the platform's setup form sets and "Reset".
#include <algorithm>

#include "host/boot/boot-flow.h"
#include "host/browser/form-browser-hii.h"
#include "host/ifr/ifr-parser.h"
#include "uefi/runtime-services.h"

namespace vesk::host {

namespace {

struct SetupPage {
  EFI_HII_HANDLE hii = nullptr;
  EFI_GUID guid{};
  std::u16string title;
  std::u16string help;
};

// Setup form sets in HII database order, a list's form sets in package order.
std::vector<SetupPage> SetupPages() {
  std::vector<SetupPage> pages;
  for (EFI_HII_HANDLE hii : browser_hii::PackageLists()) {
    std::string language = browser_hii::BestLanguage(browser_hii::Languages(hii), browser_hii::PlatformLanguage());
    for (const auto &package : browser_hii::FormsPackages(browser_hii::ExportList(hii))) {
      IfrParseResult parsed = ParseFormPackage(package.data(), package.size());
      for (const IfrFormSet &fs : parsed.formSets) {
        if (!fs.HasClass(EFI_HII_PLATFORM_SETUP_FORMSET_GUID)) continue;
        SetupPage page{hii, fs.guid, browser_hii::String(hii, fs.title, language),
                       browser_hii::String(hii, fs.help, language)};
        if (page.title.empty()) page.title = u"(untitled setup page)";
        pages.push_back(std::move(page));
      }
    }
  }
  return pages;
}

// The name a language code is shown by on the front page.
std::u16string LanguageName(const std::string &code) {
  if (code == "en-US") return u"English";
  if (code == "fr-FR") return u"Fran\u00e7ais";
  return std::u16string(code.begin(), code.end());
}

// The page itself. Returns true when the user asked for a reset.
bool ShowFrontPage(BootContext &c) {
  Screen screen;
  size_t selected = 0;
  std::u16string status;
  // A boot after a reset looks like the one before it; say which one this is.
  if (c.bootNumber > 1) status = u"Boot " + Ucs2(std::to_string(c.bootNumber)) + u": the platform was reset.";
  for (;;) {
    const std::vector<SetupPage> pages = SetupPages();
    MenuView view;
    view.title = u"Front Page";
    for (const SetupPage &p : pages) view.entries.push_back(p.title);
    view.entries.push_back(u"");
    // As a setup browser's language entry: the platform languages in turn, kept in
    // PlatformLang (and Lang), so every page shows in the language chosen.
    view.entries.push_back(u"Language: " + LanguageName(c.platform.PlatformLanguage()));
    const size_t languageEntry = view.entries.size() - 1;
    view.entries.push_back(u"Reset");
    const size_t resetEntry = view.entries.size() - 1;
    if (selected >= view.entries.size() || view.entries[selected].empty()) selected = pages.empty() ? resetEntry : 0;
    view.selected = selected;
    view.help = selected == resetEntry      ? u"Reset the platform (warm reset) and boot again."
                : selected == languageEntry ? u"The language of the setup pages. Enter chooses the next one."
                                            : pages[selected].help;
    view.status = status;
    view.hints = "Up/Down=Move  Enter=Select  Esc=Leave the front page";
    screen = ScreenFor(&c.console);
    DrawMenu(screen, view);
    c.console.Show(screen);
    Key key = c.console.ReadKey();
    if (key.code == Key::kRedraw) continue;  // the terminal's size changed
    status.clear();
    switch (key.code) {
      case Key::kEnd:
      case Key::kEscape:
        return false;
      case Key::kReset:
        return true;
      case Key::kUp:
        selected = MoveMenuSelection(view.entries, selected, -1);
        break;
      case Key::kDown:
        selected = MoveMenuSelection(view.entries, selected, 1);
        break;
      case Key::kHome:
      case Key::kPageUp:
        selected = MoveMenuSelection(view.entries, static_cast<size_t>(-1), 1);  // the first entry
        break;
      case Key::kEndKey:
      case Key::kPageDown:
        selected = MoveMenuSelection(view.entries, view.entries.size(), -1);  // the last entry
        break;
      case Key::kEnter: {
        if (selected == resetEntry) return true;
        if (selected == languageEntry) {
          const std::vector<std::string> codes = c.platform.PlatformLanguages();
          auto at = std::find(codes.begin(), codes.end(), c.platform.PlatformLanguage());
          if (!codes.empty()) {
            const std::string next = at == codes.end() || at + 1 == codes.end() ? codes.front() : *(at + 1);
            if (c.platform.SetPlatformLanguage(next) != EFI_SUCCESS) status = u"The language could not be changed.";
          }
          break;
        }
        EFI_HII_HANDLE handle = pages[selected].hii;
        EFI_GUID guid = pages[selected].guid;
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        EFI_FORM_BROWSER2_PROTOCOL *fb = c.browser.Protocol();
        EFI_STATUS st = fb->SendForm(fb, &handle, 1, &guid, 0, nullptr, &request);
        if (st != EFI_SUCCESS) status = u"The page could not be shown.";
        if (request == EFI_BROWSER_ACTION_REQUEST_RESET) return true;
        if (c.browser.InputEnded()) return false;
        break;
      }
      case Key::kFormSet: {
        // Sent by GUID, whichever package list holds it (it need not be a setup page).
        std::vector<EFI_HII_HANDLE> lists = browser_hii::PackageLists();
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        EFI_FORM_BROWSER2_PROTOCOL *fb = c.browser.Protocol();
        EFI_STATUS st = lists.empty()
                            ? EFI_NOT_FOUND
                            : fb->SendForm(fb, lists.data(), lists.size(), &key.formSet, 0, nullptr, &request);
        if (st != EFI_SUCCESS) status = u"The form set could not be shown.";
        if (request == EFI_BROWSER_ACTION_REQUEST_RESET) return true;
        if (c.browser.InputEnded()) return false;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

void RunFrontPage(BootContext &c) {
  // ResetSystem ends the boot's machine from here; it never returns.
  if (ShowFrontPage(c)) c.platform.RuntimeServices()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
}

}  // namespace vesk::host
