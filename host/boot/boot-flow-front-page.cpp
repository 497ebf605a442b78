// The boot manager's front page: the platform's setup form sets and "Reset".
#include <algorithm>

#include "host/boot/boot-flow.h"
#include "host/browser-hii/form-browser-hii.h"
#include "host/browser/form-view.h"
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

// What F1 shows on the front page.
const char16_t kFrontPageKeys[] =
    u"Up/Down         move to the previous or next entry\n"
    u"PgUp/Home       go to the first entry\n"
    u"PgDn/End        go to the last entry\n"
    u"Enter           open the setup page, change the language or reset\n"
    u"Esc             end the run (after asking)\n"
    u"Ctrl-C          end the run at once\n"
    u"F1              show this help";

std::vector<std::u16string> PopupLines(const std::u16string &text, const char16_t *last) {
  std::vector<std::u16string> lines(1);
  for (char16_t ch : text) {
    if (ch == u'\n') {
      lines.emplace_back();
    } else {
      lines.back() += ch;
    }
  }
  lines.push_back(u"");
  lines.push_back(last);
  return lines;
}

// What is shown over the page.
enum class Popup { kNone, kKeys, kConfirmEnd };

// The page itself. Returns true when the user asked for a reset.
bool ShowFrontPage(BootContext &c) {
  Screen screen;
  size_t selected = 0;
  std::u16string status;
  Popup popup = Popup::kNone;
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
    view.hints = "Up/Down=Move  Enter=Select  F1=Keys  Esc=Leave the front page";
    screen = ScreenFor(&c.console);
    DrawMenu(screen, view);
    if (popup == Popup::kKeys) {
      browser::DrawPopup(screen, PopupLines(kFrontPageKeys, u"Press any key to continue."), browser::kNoSelection,
                         false);
    } else if (popup == Popup::kConfirmEnd) {
      browser::DrawPopup(screen,
                         PopupLines(u"End the run? The platform is left as it is.", u"Y = end   N or Esc = stay"),
                         browser::kNoSelection, false);
    }
    c.console.Show(screen);
    Key key = c.console.ReadKey();
    if (key.code == Key::kRedraw) continue;  // the terminal's size changed
    status.clear();
    if (popup != Popup::kNone && key.code != Key::kEnd && key.code != Key::kReset) {
      // A popup takes the key: any dismisses the keys; only Y ends the run.
      const bool yes = key.code == Key::kChar && (key.ch == u'y' || key.ch == u'Y');
      if (popup == Popup::kConfirmEnd && yes) return false;
      popup = Popup::kNone;
      continue;
    }
    popup = Popup::kNone;
    switch (key.code) {
      case Key::kEnd:
        return false;
      case Key::kEscape:
        popup = Popup::kConfirmEnd;
        break;
      case Key::kF1:
        popup = Popup::kKeys;
        break;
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
