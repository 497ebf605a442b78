/*
 * Checks driver images in two ways and gathers the results in one CheckReport per driver.
 * CheckFile splits its input into a bare image or the driver files of a volume; for each,
 * InspectFile judges the bytes and RunChecked then starts a machine in which RunOnPlatform loads,
 * starts, connects, opens, disconnects and unloads the driver. The machine's Reporter sends steps
 * and findings as messages, which RunChecked's server puts into the report, so what was learned
 * survives a driver that brings the machine down. CheckReportText and CheckReportJson only format
 * the finished report.
 */
#include "tools/vesk/driver-check.h"

#include "tools/vesk/driver-confinement.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "host/boot/sample-platform.h"
#include "host/boot/screen-console.h"
#include "host/browser-hii/form-browser-hii.h"
#include "host/browser/form-browser.h"
#include "host/core/platform.h"
#include "host/device-path/device-path-text.h"
#include "host/dxe/dispatcher.h"
#include "host/files/file-reader.h"
#include "host/helpers/names.h"
#include "host/hii/hii-package-list-check.h"
#include "host/ifr/ifr-parser.h"
#include "host/machine/machine.h"
#include "host/pi/firmware-volume.h"
#include "support/memory.h"
#include "uefi/driver-binding.h"
#include "uefi/form-browser2.h"
#include "uefi/hii-package.h"
#include "uefi/pe-image.h"

namespace vesk::tool {

namespace {

using host::Platform;

// ---- The rules, in words ------------------------------------------------------------

struct FaultRule {
  // A piece of the fault's text that must occur somewhere in it. The match depends on the
  // platform's wording, so a reworded fault silently loses its rule line.
  const char *contains;
  const char *also;  // a second fragment the fault must hold; null: none
  const char *rule;
};

// The platform's faults by what their text holds, first match wins. A fault none of
// these matches is reported with its own words and no rule line.
const FaultRule kFaultRules[] = {
    {"RaiseTPL(", nullptr,
     "RaiseTPL only raises the level, to TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY or "
     "TPL_HIGH_LEVEL"},
    {"RestoreTPL(", nullptr, "RestoreTPL only lowers the level, back to one a RaiseTPL came from"},
    {" and returned at ", nullptr, "a function the platform calls returns at the level it was called at"},
    {"pool ", ", above TPL_NOTIFY", "pool is allocated and freed at TPL_NOTIFY or below"},
    {"pages ", ", above TPL_NOTIFY", "pages are allocated and freed at TPL_NOTIFY or below"},
    {" called at ", ", above ", "a service is called at or below the highest level its table allows"},
    {" called at ", ", not below ", "a service is called below the level its table names"},
    {"FreePool", nullptr, "FreePool takes only a block AllocatePool handed out, once"},
    {"a write past the end of a pool block", nullptr, "a driver writes only inside the pool blocks it has"},
    {"went with its", nullptr, "an image uninstalls its protocols before it goes"},
    {"went with an event", nullptr, "an image closes its events before it goes"},
    {"went with configuration table", nullptr, "an image removes its configuration tables before it goes"},
    {"a raised level was never restored", nullptr, "every RaiseTPL is followed by its RestoreTPL"},
};

// The rule strings from here on go with findings that this file makes itself. Faults raised by the
// platform get theirs from kFaultRules through RuleOfFault.
const char kLeakRule[] = "an image frees what it allocated before it goes";
const char kSectionRule[] =
    "no section is writable and executable: a platform that protects images maps code read-only and data "
    "non-executable, and refuses an image it cannot";
const char kImportRule[] =
    "an EFI image imports nothing: firmware has no dynamic linker, so a call through the import table jumps to an "
    "address nobody filled in";
const char kInstructionRule[] =
    "driver code uses general-purpose registers only: firmware may start an image with SSE disabled and the FPU "
    "untouched, where these instructions fault";
const char kRelocationRule[] = "an image carries DIR64 base relocations only, so firmware can place it at any address";
const char kFormatRule[] = "an image for this platform is PE32+ for AMD64 (machine 0x8664)";
const char kSubsystemRule[] = "a DXE driver is an EFI boot service or runtime driver (subsystem 11 or 12)";
const char kEntryRule[] =
    "a driver's entry point succeeds on a platform that has what it needs; one that fails is unloaded and never "
    "runs";
const char kDisconnectRule[] = "Stop lets go of the controller Start took, closing every open Start made";
const char kUnloadRule[] = "an unload handler that succeeds has withdrawn everything; one that fails keeps the image";
const char kFormsRule[] = "a forms package reads to its end: every form set complete and every opcode whole";

// ---- Messages from the machine ------------------------------------------------------

enum : uint8_t {
  // Starts at the first number the machine link leaves to its users, so these kinds do not collide
  // with the link's own. A new kind needs a Reporter method and a case in RunChecked's server,
  // which ignores kinds it does not know.
  kCheckStep = host::kFirstMachineMessage,
  kCheckField,
  kCheckItem,
  kCheckBroken,
  kCheckNotChecked,
};

// The sending half of the protocol, used inside the machine; the receiving half is the server in
// RunChecked. Fields of a message have no names, so the order in which a method writes its texts
// must be the order in which the server reads them.
class Reporter {
 public:
  explicit Reporter(host::MachineLink &link) : link_(link) {}
  void Step(const std::string &step) {
    // Kept here to label later Broken messages, and also sent at once: if the driver stops the
    // machine, the receiving side still knows which step was running.
    step_ = step;
    link_.Send(kCheckStep, step);
  }
  void Field(const std::string &key, const std::string &value) {
    link_.Send(kCheckField, host::MessageWriter().Text(key).Text(value).Bytes());
  }
  void Item(const std::string &list, const std::string &value) {
    link_.Send(kCheckItem, host::MessageWriter().Text(list).Text(value).Bytes());
  }
  void Broken(const std::string &check, const std::string &text, const std::string &rule) {
    // Four texts in the order check, step, text, rule. The step is added here, so a caller has to
    // call Step before it reports anything that belongs to a new step.
    link_.Send(kCheckBroken, host::MessageWriter().Text(check).Text(step_).Text(text).Text(rule).Bytes());
  }
  void NotChecked(const std::string &text) { link_.Send(kCheckNotChecked, text); }
  // The platform's faults since the last call, each a broken rule of this step.
  void Faults(Platform &platform) {
    // TakeFaults hands over the faults gathered so far and they are labelled with the current
    // step. Call this before moving on with Step, or the faults of one step are booked under the
    // next.
    for (const std::string &fault : platform.TakeFaults()) Broken("platform", fault, RuleOfFault(fault));
  }

 private:
  host::MachineLink &link_;
  std::string step_;
};

// Faults of platforms that go with faults not taken: the check takes every fault itself,
// so these are the ones raised as the platform goes (a level left raised).
std::vector<std::string> *gLateFaults = nullptr;
// The sink receives nothing but the fault's text, so the list it fills is reached through
// gLateFaults; while that is null the fault is dropped.
void CollectLateFault(const std::string &fault) {
  if (gLateFaults != nullptr) gLateFaults->push_back(fault);
}

// The browser's console while a form set is looked at: the screen is drawn, Esc leaves
// the form set, and then the input ends.
class LookConsole : public host::Console {
 public:
  // Nothing is shown: the check wants the callbacks and faults that opening a form set causes, not
  // its picture.
  void Show(const host::Screen &) override {}
  host::Key ReadKey() override {
    host::Key key;
    // The first read after Reset gives Esc and all later ones give the end of input. The browser
    // therefore cannot wait for ever, even if one Esc is not enough to leave the form set.
    key.code = reads_++ == 0 ? host::Key::kEscape : host::Key::kEnd;
    return key;
  }
  void Note(const std::string &) override {}
  // Has to be called before each SendForm. Without it the second form set would get the end of
  // input at its first read and not the Esc that leaves it normally.
  void Reset() { reads_ = 0; }

 private:
  int reads_ = 0;
};

// Empty when the handle carries no device path or the path cannot be turned into text. Callers
// that list handles put words of their own in its place.
std::string PathText(Platform &platform, EFI_HANDLE handle) {
  auto *path =
      static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(platform.GetInterface(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  if (path == nullptr) return {};
  auto text = host::DevicePathToText(path, true);
  return text ? host::Utf8(*text) : std::string();
}

// The controllers `agent` (a driver binding's handle) holds open BY_DRIVER, in handle
// order.
std::vector<EFI_HANDLE> ControllersOf(Platform &platform, EFI_HANDLE agent) {
  // Goes through every installed protocol and its open records, since a driver may hold a
  // controller through any protocol on it. Used after connecting, to learn what was taken, and
  // after disconnecting, to see whether it was let go.
  std::vector<EFI_HANDLE> found;
  for (const host::InstalledProtocol &entry : platform.InstalledProtocols()) {
    // Looking at the last handle found is enough to avoid duplicates as long as the entries of one
    // handle stand next to each other in the list.
    if (!found.empty() && found.back() == entry.handle) continue;
    for (const auto &open : platform.OpenRecords(entry.handle, entry.guid)) {
      // All three must hold: opened by this driver, opened BY_DRIVER, and opened for the handle
      // itself. Opens with other attributes, such as a mere GET_PROTOCOL, do not make the driver
      // the controller's manager.
      if (open.AgentHandle == agent && (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
          open.ControllerHandle == entry.handle) {
        found.push_back(entry.handle);
        break;
      }
    }
  }
  return found;
}

std::string LevelText(EFI_TPL tpl) {
  const char *name = host::TplName(tpl);
  // A level without a name is given as its number: if TplName has none for 20, the text is "level
  // 20".
  return name != nullptr ? name : "level " + std::to_string(tpl);
}

// Describes the pool that still has `image` as its owner, or returns an empty string when there is
// none, which callers take as no leak. It is called once the image is gone, so the handle is only
// compared, not used.
std::string LeakText(Platform &platform, EFI_HANDLE image) {
  size_t blocks = 0, bytes = 0;
  std::string sizes;
  for (const host::PoolBlockInfo &block : platform.OutstandingBlockList()) {
    if (block.owner != image) continue;
    ++blocks;
    bytes += block.size;
    // Lists at most the first 8 sizes, while the count and the sum cover all blocks. Three blocks
    // of 16, 32 and 64 bytes read "3 pool blocks of 112 bytes ... (sizes 16, 32, 64)"; a ninth
    // block would add ", ..." to the list.
    if (blocks <= 8) sizes += (sizes.empty() ? "" : ", ") + std::to_string(block.size);
  }
  if (blocks == 0) return {};
  if (blocks > 8) sizes += ", ...";
  return std::to_string(blocks) + " pool block" + (blocks == 1 ? "" : "s") + " of " + std::to_string(bytes) +
         " bytes still allocated by the image after it went (sizes " + sizes + ")";
}

// What one run needs. Exactly one of `image` and `file` is set by CheckFile, and RunOnPlatform
// tests `file` to choose between them. The pointers are borrowed: the report's bytes and the
// parsed volume must stay in place until RunChecked returns.
struct MachineInput {
  const std::vector<uint8_t> *image = nullptr;  // a bare image, or
  const host::FvFile *file = nullptr;           // a file of `volumePath`
  std::string volumePath;
  // When `file` lies in a nested volume: the volumes to open first, outermost first, each
  // with the FIRMWARE_VOLUME_IMAGE file that holds it.
  std::vector<std::pair<const host::FvFile *, const host::FirmwareVolume *>> nesting;
  // Given to the loaded image only when it comes from a bare file.
  std::string name;
  std::string pcdDir;
};

// The run on the platform, in the machine.
int RunOnPlatform(const MachineInput &input, host::MachineLink &link) {
  Reporter report(link);
  std::vector<std::string> lateFaults;
  // The list is declared outside the block below, so it still exists while the platform is
  // destroyed and raises its last faults.
  gLateFaults = &lateFaults;
  host::SetPlatformFaultSink(CollectLateFault);
  {
    // The platform is declared first and so destroyed last, after the objects that were built on
    // it.
    Platform platform;
    host::SamplePlatform sample(platform);
    host::FormBrowser browser(platform);
    LookConsole console;
    report.Step("platform");
    std::string why;
    // A bare image passes an empty volume path. If the set-up fails, nothing can be said about the
    // driver, so this is noted as not checked and not as a broken rule.
    if (sample.Prepare({input.file != nullptr ? input.volumePath : std::string(), input.pcdDir}, &why) != EFI_SUCCESS ||
        browser.Install() != EFI_SUCCESS) {
      report.NotChecked("the sample platform could not be set up (" + why + "): nothing was run");
      report.Faults(platform);
      // Findings travel as messages, so the return value carries none of them and is 0 on all
      // paths.
      return 0;
    }
    // The browser keeps a pointer to this local console, which is why it is taken away again at
    // the end of the block.
    browser.SetConsole(&console);
    // A driver of a nested volume is loaded from that volume's handle, as dispatch loads
    // it: the volumes around it are opened first, each on its parent's handle.
    EFI_HANDLE volume = sample.VolumeHandle();
    for (const auto &[holder, nested] : input.nesting) {
      EFI_HANDLE opened = nullptr;
      // Each volume is opened on the handle of the one around it. With volume A holding B and B
      // holding C, the loop opens B on A's handle, then C on B's, and `volume` ends as C's handle,
      // the one the driver is loaded from.
      EFI_STATUS status = sample.OpenVolume(*nested, *holder, volume, &opened);
      if (status != EFI_SUCCESS) {
        report.NotChecked("the volume in " + host::FileDisplayName(*holder) + " could not be opened (" +
                          host::StatusName(status) + "): nothing was run");
        report.Faults(platform);
        return 0;
      }
      volume = opened;
    }
    // Takes the faults of the set-up while the step is still "platform", so they are not booked
    // under the image's load.
    report.Faults(platform);
    // From here on the image's code runs: the machine is fenced in first.
    if (!ConfineDriverProcess(&why)) {
      report.NotChecked(why + ": the image was not run unconfined, so nothing of it was checked on the platform");
      return 0;
    }

    report.Step("load");
    // The package lists that are there before the driver runs. Only lists missing from this set
    // are later taken as the driver's own.
    std::set<EFI_HII_HANDLE> listsBefore;
    for (EFI_HII_HANDLE h : host::browser_hii::PackageLists()) listsBefore.insert(h);
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = EFI_NOT_FOUND;
    if (input.file != nullptr) {
      status = sample.LoadDriverFile(*input.file, volume, &image);
    } else {
      // A bare image is loaded from its bytes alone, with no volume behind it. This is why a
      // driver that reads its own file's sections can fail here and yet work from its volume.
      status = platform.LoadImageFromBuffer(input.image->data(), input.image->size(), nullptr, nullptr, &image);
      if (status == EFI_SUCCESS) platform.SetImageName(image, input.name);
    }
    report.Field("load", host::StatusName(status));
    report.Faults(platform);
    if (status != EFI_SUCCESS) {
      report.Broken("load", "LoadImage = " + host::StatusName(status) + ": the platform would not load the image",
                    "an image the platform loads is a well-formed PE32+ image it can place and protect");
      // Every later step needs a loaded image, so the report names what was left out before the
      // run ends.
      report.NotChecked("the image did not load: the entry point, bindings, forms and unload were not checked");
      return 0;
    }
    auto *loaded = platform.LoadedImage(image);
    // Read before the image starts, while its loaded-image data is sure to be there. It is used
    // further down to leave the remark about a missing driver binding to drivers.
    const bool isDriver = loaded != nullptr && (loaded->ImageCodeType == EfiBootServicesCode ||
                                                loaded->ImageCodeType == EfiRuntimeServicesCode);

    report.Step("entry point");
    // The state before the entry point. Whatever is installed afterwards and not in this set is
    // reported as installed by the driver.
    auto before = platform.InstalledProtocols();
    std::set<host::InstalledProtocol> had(before.begin(), before.end());
    status = platform.StartImage(image);
    report.Field("entry", host::StatusName(status));
    for (const host::InstalledProtocol &entry : platform.InstalledProtocols()) {
      if (had.count(entry) != 0) continue;
      // Names the place in this order: the image's own handle, the handle's device path, or, when
      // it has none, "a handle of its own".
      std::string where = entry.handle == image ? "the image handle" : PathText(platform, entry.handle);
      if (where.empty()) where = "a handle of its own";
      report.Item("installed", host::ProtocolName(entry.guid) + " on " + where);
    }
    report.Faults(platform);
    // Either sign means that the image is gone: the handle no longer exists, or it no longer
    // carries a loaded image. The steps below would use that handle, so the run ends in this
    // branch.
    if (!platform.IsValidHandle(image) || platform.LoadedImage(image) == nullptr) {
      // Gone: an entry point that failed, or an application that returned.
      if (EFI_ERROR(status)) {
        report.Broken("entry", "the entry point returned " + host::StatusName(status), kEntryRule);
      }
      // The image is already gone here, so any pool it still owns can no longer be freed by it.
      // This applies to a failed entry point and to an application that returned alike.
      if (std::string leak = LeakText(platform, image); !leak.empty()) report.Broken("pool", leak, kLeakRule);
      // Added only for a bare file, where the missing volume may be the cause of the failure.
      if (EFI_ERROR(status) && input.file == nullptr) {
        report.NotChecked(
            "it was loaded from a file, not from a firmware volume: a driver that reads its own "
            "file's sections (as the PCD database does) finds none; check the volume that holds it");
      }
      report.NotChecked(EFI_ERROR(status) ? "the entry point failed: bindings, forms and unload were not checked"
                                          : "the image went when its entry point returned (an application): "
                                            "bindings and unload were not checked");
      report.Faults(platform);
      return 0;
    }

    // Its driver bindings: those whose image handle is this image.
    std::vector<EFI_DRIVER_BINDING_PROTOCOL *> bindings;
    // The platform may hold bindings of other images too, so they are told apart by ImageHandle.
    // The binding's own handle does not matter for this, since a driver may install a binding on a
    // handle other than its image's.
    for (EFI_HANDLE h : platform.HandlesWithProtocol(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
      auto *binding =
          static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(platform.GetInterface(h, EFI_DRIVER_BINDING_PROTOCOL_GUID));
      if (binding != nullptr && binding->ImageHandle == image) bindings.push_back(binding);
    }
    report.Field("bindings", std::to_string(bindings.size()));

    report.Step("connect");
    sample.ConnectAll();
    report.Faults(platform);
    // Remembers which binding took which controller, so that the disconnect step undoes just these
    // pairs and leaves other drivers' controllers alone.
    std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> bound;  // controller, binding handle
    for (EFI_DRIVER_BINDING_PROTOCOL *binding : bindings) {
      for (EFI_HANDLE controller : ControllersOf(platform, binding->DriverBindingHandle)) {
        bound.emplace_back(controller, binding->DriverBindingHandle);
        std::string path = PathText(platform, controller);
        report.Item("controllers", path.empty() ? "a controller without a device path" : path);
      }
    }
    // Two different gaps: a driver that offers a binding but took nothing, and one that offers
    // none. Neither breaks a rule, so both are noted as not checked.
    if (!bindings.empty() && bound.empty()) {
      report.NotChecked(
          "its driver binding took no controller of the sample platform (its Supported refused every "
          "one: a device the platform does not model?): Start, Stop and what it publishes per "
          "controller were not checked");
    } else if (bindings.empty() && isDriver) {
      report.NotChecked("it publishes no driver binding: there was no controller to start or stop");
    }

    // Every form set of every package list it registered, opened once.
    size_t formSets = 0;
    for (EFI_HII_HANDLE hii : host::browser_hii::PackageLists()) {
      if (listsBefore.count(hii) != 0) continue;
      // The list is exported and parsed from its bytes, so the check works on what the driver
      // registered and not on the browser's reading of it.
      for (const auto &package : host::browser_hii::FormsPackages(host::browser_hii::ExportList(hii))) {
        host::IfrParseResult parsed = host::ParseFormPackage(package.data(), package.size());
        // Errors and form sets are both looked at: a package that is damaged in one place still
        // has its readable form sets opened.
        for (const std::string &error : parsed.errors) {
          // Set again for each error, because the loop below may have left the step at the
          // previous package's form set.
          report.Step("forms");
          report.Broken("forms", "forms package of the list it registered: " + error, kFormsRule);
        }
        for (const host::IfrFormSet &set : parsed.formSets) {
          ++formSets;
          const std::string guid = host::GuidText(set.guid);
          report.Step("form set " + guid);
          // The title is looked up in that one of the list's languages which suits the platform
          // language best, so a driver without the current language still shows a title.
          std::string title = host::Utf8(
              host::browser_hii::String(hii, set.title,
                                        host::browser_hii::BestLanguage(host::browser_hii::Languages(hii),
                                                                        host::browser_hii::PlatformLanguage())));
          report.Item("formSets", guid + " \"" + title + "\"");
          console.Reset();
          EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
          EFI_FORM_BROWSER2_PROTOCOL *protocol = browser.Protocol();
          // One package list and one form set, with form id 0, which asks for the set's first
          // form. The call returns after LookConsole's Esc, so callbacks for opening, retrieving
          // and leaving have run before the faults are taken.
          status = protocol->SendForm(protocol, &hii, 1, &set.guid, 0, nullptr, &request);
          // A refused SendForm is noted as not checked, because the status alone does not tell
          // that the driver broke a rule. Faults raised meanwhile still count.
          if (EFI_ERROR(status)) report.NotChecked("form set " + guid + ": SendForm = " + host::StatusName(status));
          report.Faults(platform);
        }
      }
    }
    if (formSets == 0) report.NotChecked("it registered no form set: there was no form to open");

    report.Step("disconnect");
    for (const auto &[controller, agent] : bound) {
      // Letting go of one controller may remove the child handles a driver made on it, and such a
      // child can stand later in the list.
      if (!platform.IsValidHandle(controller)) continue;
      // Naming the agent restricts the call to this driver, and the null child asks it to let go
      // of the controller itself with all its children.
      status = platform.BootServices()->DisconnectController(controller, agent, nullptr);
      std::string path = PathText(platform, controller);
      if (EFI_ERROR(status)) {
        report.Broken("disconnect", "DisconnectController(" + path + ") = " + host::StatusName(status),
                      kDisconnectRule);
      } else {
        // A success status is not taken at its word: the open records are read again, and a
        // controller still held BY_DRIVER means that Stop did not close what Start opened.
        std::vector<EFI_HANDLE> held = ControllersOf(platform, agent);
        if (std::find(held.begin(), held.end(), controller) != held.end()) {
          report.Broken("disconnect", "the controller " + path + " is still held after Stop", kDisconnectRule);
        }
      }
      report.Faults(platform);
    }

    report.Step("unload");
    // Fetched anew, since the driver's code has run since the first look and may have set its
    // unload handler in the meantime.
    loaded = platform.LoadedImage(image);
    const bool hasUnload = loaded != nullptr && loaded->Unload != nullptr;
    report.Field("hasUnload", hasUnload ? "yes" : "no");
    if (!hasUnload) {
      report.NotChecked(
          "it has no unload handler: it stays for the rest of boot, so what it would leave behind at "
          "unload was not checked");
    } else {
      // The outcome decides what is judged next: after a failure the image is still loaded and may
      // rightly own pool, so leaked blocks are looked for only after a success.
      status = platform.UnloadImage(image);
      report.Field("unload", host::StatusName(status));
      report.Faults(platform);
      if (EFI_ERROR(status)) {
        report.Broken("unload", "UnloadImage = " + host::StatusName(status) + ": the image stays loaded", kUnloadRule);
      } else if (std::string leak = LeakText(platform, image); !leak.empty()) {
        report.Broken("pool", leak, kLeakRule);
      }
    }
    report.Step("end");
    // The driver's functions are expected to leave the level as they found it, so after all steps
    // it must be back at TPL_APPLICATION, where the boot began.
    if (platform.CurrentTpl() != TPL_APPLICATION) {
      report.Broken("platform", "the boot ended at " + LevelText(platform.CurrentTpl()),
                    "every RaiseTPL is followed by its RestoreTPL");
    }
    report.Faults(platform);
    // `console` is destroyed before `browser`, being declared after it, so the browser must not
    // keep the pointer.
    browser.SetConsole(nullptr);
  }
  // Runs after the block has destroyed the platform, when the faults raised by that are in the
  // list. They are booked under the step "end".
  for (const std::string &fault : lateFaults) report.Broken("platform", fault, RuleOfFault(fault));
  gLateFaults = nullptr;
  return 0;
}

// What the file shows, into `report`.
void InspectFile(CheckReport &report, const CheckOptions &options, const std::string &diskPath) {
  // Judges the bytes in the report without running them. Findings made here have an empty step,
  // which is how the printed report tells them from findings of the run. `diskPath` must hold the
  // same bytes, since the disassembler reads a file and not memory.
  host::Result<ImageInspection> inspected = InspectImage(report.bytes);
  if (!inspected) {
    report.notImage = inspected.Error().message;
    // Bytes that do not read as an image leave isImage false, and CheckFile then does not start a
    // machine for them.
    report.broken.push_back({"format", "", inspected.Error().message, kFormatRule});
    return;
  }
  report.isImage = true;
  report.image = *inspected;
  const ImageInspection &image = report.image;
  if (!image.pe32Plus || image.machine != EFI_IMAGE_MACHINE_X64) {
    char machine[16];
    std::snprintf(machine, sizeof machine, "0x%04x", image.machine);
    report.broken.push_back(
        {"format", "", std::string(image.pe32Plus ? "PE32+" : "not PE32+") + ", machine " + machine, kFormatRule});
    // The rules below are meant for AMD64 PE32+ images, so another format gets this one finding
    // and not a series of follow-up ones. isImage is already true, so the image is still tried on
    // the platform.
    return;
  }
  if (image.subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
      image.subsystem != EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    report.broken.push_back({"subsystem", "", SubsystemName(image.subsystem), kSubsystemRule});
  }
  for (const ImageSection &s : image.sections) {
    // Either permission alone is fine; one finding is made for each section that has both.
    if (s.writable && s.executable) {
      report.broken.push_back({"sections", "", "section " + s.name + " is " + s.Permissions(), kSectionRule});
    }
  }
  for (const ImageImport &import : image.imports) {
    std::string functions;
    // Names at most 8 functions of a library. With 10 imported functions the finding says 10,
    // lists the first 8 and ends in ", ...".
    for (size_t i = 0; i < import.functions.size() && i < 8; ++i)
      functions += (i == 0 ? "" : ", ") + import.functions[i];
    if (import.functions.size() > 8) functions += ", ...";
    report.broken.push_back({"imports", "",
                             "imports " + std::to_string(import.functions.size()) + " function" +
                                 (import.functions.size() == 1 ? "" : "s") + " from " + import.dll +
                                 (functions.empty() ? "" : " (" + functions + ")"),
                             kImportRule});
  }
  if (image.delayImportSize != 0) {
    report.broken.push_back({"imports", "", "has a delay-import directory", kImportRule});
  }
  for (const std::string &problem : image.tableProblems) {
    report.broken.push_back({"format", "", problem, "an image's tables lie inside the file and end"});
  }
  for (const std::string &odd : image.oddRelocations) {
    report.broken.push_back({"relocations", "", "relocation " + odd, kRelocationRule});
  }
  // An image without fixups needs no relocations; one whose header says they were
  // stripped has addresses nobody can fix up.
  if (image.relocationEntries == 0 && (image.fileCharacteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0) {
    char base[24];
    std::snprintf(base, sizeof base, "0x%llx", static_cast<unsigned long long>(image.imageBase));
    report.broken.push_back({"relocations", "",
                             std::string("relocations stripped: the image runs only at its preferred base ") + base,
                             kRelocationRule});
  }
  if (!image.resourceProblem.empty()) {
    report.broken.push_back({"format", "", image.resourceProblem, "an image's tables lie inside the file and end"});
  }
  if (!image.hiiResource.empty()) {
    // Firmware hands such a list to the driver through a protocol on its image handle,
    // which the simulated platform does not install.
    report.notChecked.push_back("it carries an HII package list of " + std::to_string(image.hiiResource.size()) +
                                " bytes as a resource (vesk hii shows it); the platform does not hand it over, so "
                                "forms the driver would register from it were not opened");
  }
  // Last, because it is the only part that needs an outside tool. Returning early from here on
  // loses the instruction findings and nothing else.
  if (options.objdump.empty()) {
    report.notChecked.push_back(
        "SSE/MMX/x87 instructions: llvm-objdump is not installed (Debian: llvm), so the code was not disassembled");
    return;
  }
  host::Result<InstructionScan> scan = ScanInstructions(options.objdump, diskPath);
  if (!scan) {
    report.notChecked.push_back("SSE/MMX/x87 instructions: " + scan.Error().message);
    return;
  }
  report.instructionsScanned = true;
  report.instructionsListed = scan->instructions;
  // Grouped so that a driver full of such instructions gives one finding per kind. Twelve of one
  // kind and one of another make two findings, with the counts 12 and 1, each quoting its first
  // line.
  std::map<InstructionKind, std::vector<std::string>> byKind;
  for (const InstructionFinding &f : scan->found) byKind[f.kind].push_back(f.line);
  for (const auto &[kind, lines] : byKind) {
    report.broken.push_back({"instructions", "",
                             std::to_string(lines.size()) + " " + InstructionKindName(kind) + " instruction" +
                                 (lines.size() == 1 ? "" : "s") + " in code, the first: " + lines.front(),
                             kInstructionRule});
  }
}

// Faults the machine hands to this process's sink: a driver's own fault reports, and a
// leak the sanitizer found in the machine. Each is a broken rule of the step it came in.
std::vector<std::pair<std::string, std::string>> *gHostFaults = nullptr;  // step, fault
// Points at RunChecked's own step variable and is read when a fault arrives, so the fault gets the
// step that is current at that moment.
const std::string *gHostStep = nullptr;
void CollectHostFault(const std::string &fault) {
  if (gHostFaults != nullptr) gHostFaults->emplace_back(gHostStep != nullptr ? *gHostStep : "", fault);
}

// Runs one image in a machine of its own and adds what it reports. The finding for a stopped
// machine is made here and not in the machine, which by then can no longer send. It sets
// process-wide pointers and the fault sink for the time of the run, so two calls must not overlap.
void RunChecked(CheckReport &report, const MachineInput &input) {
  std::string step;
  std::vector<std::pair<std::string, std::string>> hostFaults;
  gHostFaults = &hostFaults;
  gHostStep = &step;
  // The sink that was set before is kept and put back after the run, as faults reported later
  // belong to whoever set it.
  host::PlatformFaultSink previousSink = host::SetPlatformFaultSink(CollectHostFault);
  const host::MachineServer serve = [&](uint8_t kind, const std::string &bytes) -> std::string {
    // Set by the first message of any kind, so it says that the machine came up and reported, not
    // that the image was loaded or started.
    report.ran = true;
    host::MessageReader reader(bytes);
    switch (kind) {
      case kCheckStep:
        step = bytes;
        break;
      case kCheckField: {
        std::string key = reader.Text();
        std::string value = reader.Text();
        // Keys are compared as text with those that RunOnPlatform passes to Field. One that
        // matches none of them is dropped without a word, so a new field has to be added in both
        // places.
        if (key == "load") report.loadStatus = value;
        if (key == "entry") report.entryStatus = value;
        if (key == "unload") report.unloadStatus = value;
        if (key == "hasUnload") report.hasUnload = value == "yes";
        // The machine ran the image's code: a count that is no number (which std::stoul
        // would throw on) reads 0.
        if (key == "bindings") report.bindings = std::strtoul(value.c_str(), nullptr, 10);
        break;
      }
      case kCheckItem: {
        std::string list = reader.Text();
        std::string value = reader.Text();
        if (list == "installed") report.installed.push_back(value);
        if (list == "controllers") report.controllers.push_back(value);
        if (list == "formSets") report.formSets.push_back(value);
        break;
      }
      case kCheckBroken: {
        // Read in the order in which Reporter::Broken writes: check, step, text, rule.
        CheckFinding f;
        f.check = reader.Text();
        f.step = reader.Text();
        f.text = reader.Text();
        f.rule = reader.Text();
        report.broken.push_back(std::move(f));
        break;
      }
      case kCheckNotChecked:
        report.notChecked.push_back(bytes);
        break;
      default:
        break;
    }
    // The machine's reports expect no answer, so the reply is empty for every kind.
    return {};
  };
  // What the machine writes on standard error is read back: the platform's own report of
  // a fault that ends it (a write to the image's code, with the address) belongs in the
  // finding; anything else is passed on.
  std::FILE *errors = std::tmpfile();
  host::Result<host::MachineEnd> end = host::RunMachine(
      [&](host::MachineLink &link) {
        // Standard output is the report's: what the image prints goes with its errors.
        if (errors != nullptr) {
          dup2(fileno(errors), STDERR_FILENO);
          dup2(fileno(errors), STDOUT_FILENO);
        }
        return RunOnPlatform(input, link);
      },
      serve);
  host::SetPlatformFaultSink(previousSink);
  gHostFaults = nullptr;
  gHostStep = nullptr;
  // Added after the run, so these stand behind the findings the machine sent itself, each with the
  // step noted when it arrived.
  for (auto &[at, fault] : hostFaults) report.broken.push_back({"platform", at, fault, RuleOfFault(fault)});
  std::string told;
  if (errors != nullptr) {
    // The machine wrote through the same open file, so reading has to start again from its
    // beginning.
    std::rewind(errors);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, errors)) > 0;) told.append(chunk, n);
    std::fclose(errors);
  }
  std::string platformSaid;
  // Splits the text into lines and copes with a last line that has no newline. In "a\nbc" the
  // first stop is 1 and `at` becomes 2; then no newline is found, stop is 4, "bc" is taken, and
  // `at` becomes 5, which ends the loop.
  for (size_t at = 0; at < told.size();) {
    size_t stop = told.find('\n', at);
    if (stop == std::string::npos) stop = told.size();
    std::string line = told.substr(at, stop - at);
    at = stop + 1;
    const std::string prefix = "vesk: platform fault: ";
    if (line.rfind(prefix, 0) == 0) {
      // The prefix is cut off and several faults are joined by "; ", to be placed in front of the
      // description of how the machine ended.
      platformSaid += (platformSaid.empty() ? "" : "; ") + line.substr(prefix.size());
    } else if (!line.empty()) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  if (!end) {
    report.notChecked.push_back("the platform could not be started: " + end.Error().message);
    return;
  }
  // A stop is a broken rule and also a gap: the finding says what happened, and the note says that
  // the steps after this one did not run.
  if (end->how == host::MachineEnd::How::kStopped) {
    report.broken.push_back(
        {"machine", step,
         (platformSaid.empty() ? "" : platformSaid + ": ") + "the platform stopped, " + end->Describe(),
         "a driver touches only memory it owns and never writes its own code or constants"});
    report.notChecked.push_back("the platform stopped during \"" + step + "\": the later steps were not run");
  } else if (end->how == host::MachineEnd::How::kReset) {
    // A reset is a service that a driver may call, so it is only noted as cutting the check short
    // and not counted as a broken rule.
    report.notChecked.push_back("the image reset the platform during \"" + step + "\": the later steps were not run");
  }
}

bool IsVolume(const std::vector<uint8_t> &bytes) {
  constexpr size_t kSignatureOffset = 40;  // "_FVH" in the volume header
  // The length is tested first, so the comparison does not read past the end: 40 + 4 means that at
  // least 44 bytes are needed. Anything else is treated as a bare image, and InspectFile then
  // decides whether it is one.
  return bytes.size() >= kSignatureOffset + 4 && std::memcmp(bytes.data() + kSignatureOffset, "_FVH", 4) == 0;
}

}  // namespace

// Walks the table from the top, so its order is part of the logic: the rows for pool and pages
// above TPL_NOTIFY stand before the general " called at " rows and win where both fit. An empty
// result means that no rule is known, and the report then leaves out the rule line.
std::string RuleOfFault(const std::string &fault) {
  for (const FaultRule &r : kFaultRules) {
    if (fault.find(r.contains) == std::string::npos) continue;
    if (r.also != nullptr && fault.find(r.also) == std::string::npos) continue;
    return r.rule;
  }
  return {};
}

// Gives one report for a bare image and one per driver file for a volume. It fails only when the
// input as a whole is of no use; faults of a single driver go into that driver's report.
host::Result<std::vector<CheckReport>> CheckFile(const std::string &path, const CheckOptions &options) {
  std::vector<uint8_t> bytes;
  std::string cause;
  if (!host::ReadFileBytes(path, &bytes, &cause)) return host::Fail(EFI_NOT_FOUND, path + ": " + cause);
  std::vector<CheckReport> reports;
  if (!IsVolume(bytes)) {
    CheckReport report;
    report.path = path;
    // The file name without folder and last extension: "out/Sample.efi" becomes "Sample".
    report.name = std::filesystem::path(path).stem().string();
    report.bytes = std::move(bytes);
    InspectFile(report, options, path);
    if (report.isImage) {
      MachineInput input;
      // Points into this report, so the report must not be moved until RunChecked has returned; it
      // goes into the list afterwards.
      input.image = &report.bytes;
      input.name = report.name;
      input.pcdDir = options.pcdDir;
      RunChecked(report, input);
    } else {
      report.notChecked.push_back("not a PE image: nothing was run");
    }
    reports.push_back(std::move(report));
    return reports;
  }
  host::FirmwareVolume volume;
  EFI_STATUS status = host::ParseFirmwareVolume(bytes.data(), bytes.size(), &volume);
  if (status != EFI_SUCCESS) {
    // Fails with EFI_VOLUME_CORRUPTED whatever the parser returned, because RunCheckCommand tells
    // invalid input (exit status 1) from other failures (2) by this one code. The parser's own
    // status is kept in the message.
    return host::Fail(EFI_VOLUME_CORRUPTED, path + ": not a valid firmware volume (" + host::StatusName(status) + ")");
  }
  // The driver files in volume order, those of a nested volume in the place of the
  // FIRMWARE_VOLUME_IMAGE file that holds it, as dispatch finds them.
  using Nesting = std::vector<std::pair<const host::FvFile *, const host::FirmwareVolume *>>;
  // Holds pointers into `volume`, which therefore has to stay alive and unchanged until the last
  // driver has been run.
  std::vector<std::pair<const host::FvFile *, Nesting>> drivers;
  // A lambda cannot call itself by name, so it is passed to itself as `self`. Files of types other
  // than driver and volume image are passed over.
  auto collect = [&drivers](auto &self, const host::FirmwareVolume &from, const Nesting &nesting) -> void {
    for (const host::FvFile &file : from.files) {
      if (file.type == EFI_FV_FILETYPE_DRIVER) drivers.emplace_back(&file, nesting);
      if (file.type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) continue;
      for (const host::FirmwareVolume &inner : file.volumes) {
        // Each inner volume gets its own copy of the path, so volumes side by side do not see each
        // other's entries. A driver two levels down has two pairs, the outermost first, as
        // RunOnPlatform opens them.
        Nesting deeper = nesting;
        deeper.emplace_back(&file, &inner);
        self(self, inner, deeper);
      }
    }
  };
  collect(collect, volume, {});
  for (const auto &[driver, nesting] : drivers) {
    const host::FvFile &file = *driver;
    const host::FvSection *pe32 = nullptr;
    for (const host::FvSection &section : file.sections)
      if (section.type == EFI_SECTION_PE32 && pe32 == nullptr) pe32 = &section;
    CheckReport report;
    report.path = path;
    report.name = host::FileDisplayName(file);
    // A driver file without code still gets a report with a broken rule, so it does not vanish
    // from the result, and the next driver follows.
    if (pe32 == nullptr) {
      report.notImage = "the driver file has no PE32 section";
      report.broken.push_back({"format", "", report.notImage, kFormatRule});
      reports.push_back(std::move(report));
      continue;
    }
    // A copy, used for the static checks alone: for the run the driver is loaded from its file in
    // the volume, together with its other sections.
    report.bytes = pe32->data;
    // llvm-objdump reads a file: the section goes into a temporary one.
    char scratch[] = "/tmp/vesk-check-XXXXXX";
    int fd = mkstemp(scratch);
    bool written =
        fd >= 0 && write(fd, report.bytes.data(), report.bytes.size()) == static_cast<ssize_t>(report.bytes.size());
    if (fd >= 0) close(fd);
    CheckOptions fileOptions = options;
    // The copy is disassembled only if it was written whole. Clearing the tool's path in this
    // driver's own options makes InspectFile leave out the scan, and the next driver starts from
    // the caller's options again.
    if (!written) fileOptions.objdump.clear();
    InspectFile(report, fileOptions, scratch);
    // The copy is needed just for InspectFile, so it is removed before the driver runs.
    if (fd >= 0) unlink(scratch);
    if (report.isImage) {
      MachineInput input;
      input.file = &file;
      // The machine prepares its platform from the outer volume's path, even for a driver of a
      // nested volume; `nesting` then leads it inwards.
      input.volumePath = path;
      input.nesting = nesting;
      input.name = report.name;
      input.pcdDir = options.pcdDir;
      RunChecked(report, input);
    }
    reports.push_back(std::move(report));
  }
  // Every driver file leaves a report, even one without code, so an empty list means that the
  // volume holds no driver file at all. An error is returned, so that such a volume does not pass
  // as checked.
  if (reports.empty()) return host::Fail(EFI_NOT_FOUND, path + ": the volume holds no DXE driver file");
  return reports;
}

// Prints facts first, then broken rules, then gaps, then a summary line. Parts that were not
// reached are left out instead of being shown empty.
std::string CheckReportText(const CheckReport &r) {
  std::string out = r.name + " (" + r.path + ")\n";
  auto line = [&out](const std::string &key, const std::string &value) {
    char head[32];
    // Pads the key to 12 columns so that the values line up: "load" is followed by 8 blanks of
    // padding and one more. A key longer than 12 would push its value to the right.
    std::snprintf(head, sizeof head, "  %-12s ", key.c_str());
    out += head + value + "\n";
  };
  if (r.isImage) {
    const ImageInspection &i = r.image;
    char text[160];
    std::snprintf(text, sizeof text, "%llu bytes in the file, %u in memory, entry at RVA 0x%x",
                  static_cast<unsigned long long>(i.fileSize), i.sizeOfImage, i.entryRva);
    line("size", text);
    line("subsystem", SubsystemName(i.subsystem));
    std::string sections;
    for (const ImageSection &s : i.sections)
      sections += (sections.empty() ? "" : ", ") + s.name + " " + s.Permissions();
    line("sections", sections.empty() ? "none" : sections);
    std::string imports;
    for (const ImageImport &im : i.imports) imports += (imports.empty() ? "" : ", ") + im.dll;
    line("imports", imports.empty() ? "none" : imports);
    line("relocations", std::to_string(i.relocationEntries) + " DIR64 in " + std::to_string(i.relocationBlocks) +
                            " block" + (i.relocationBlocks == 1 ? "" : "s"));
    if (r.instructionsScanned) line("instructions", std::to_string(r.instructionsListed) + " disassembled");
    if (!i.hiiResource.empty()) line("hii", "a package list of " + std::to_string(i.hiiResource.size()) + " bytes");
  }
  if (r.ran) {
    line("load", r.loadStatus);
    // Empty when the image did not load. The same test guards the bindings line, because a count
    // of 0 would look like a result although nobody counted.
    if (!r.entryStatus.empty()) line("entry", r.entryStatus);
    for (const std::string &p : r.installed) line("installed", p);
    if (!r.entryStatus.empty()) line("bindings", std::to_string(r.bindings));
    for (const std::string &c : r.controllers) line("controller", c);
    for (const std::string &f : r.formSets) line("form set", f);
    if (!r.unloadStatus.empty()) line("unload", r.unloadStatus);
  }
  for (const CheckFinding &f : r.broken) {
    // The step stands in brackets only for findings of the run; those made from the file's bytes
    // have none.
    out += "  BROKEN " + f.check + (f.step.empty() ? "" : " (" + f.step + ")") + ": " + f.text + "\n";
    if (!f.rule.empty()) out += "         rule: " + f.rule + "\n";
  }
  for (const std::string &n : r.notChecked) out += "  NOT CHECKED: " + n + "\n";
  out +=
      "  result: " +
      (r.broken.empty() ? std::string("no rule broken")
                        : std::to_string(r.broken.size()) + " rule" + (r.broken.size() == 1 ? "" : "s") + " broken") +
      (r.notChecked.empty() ? "" : ", " + std::to_string(r.notChecked.size()) + " not checked") + "\n";
  return out;
}

// Carries much the same facts as the text report, for programs to read. "image" and "platform" are
// there only if the bytes were an image and the machine reported, so a reader must test for them;
// "broken" and "notChecked" are present even when empty.
nlohmann::json CheckReportJson(const CheckReport &r) {
  nlohmann::json j;
  j["path"] = r.path;
  j["name"] = r.name;
  // Looks at broken rules alone: a report with gaps in "notChecked" is still ok, so a reader who
  // wants full coverage has to look at that list too.
  j["ok"] = r.broken.empty();
  if (r.isImage) {
    const ImageInspection &i = r.image;
    nlohmann::json sections = nlohmann::json::array();
    for (const ImageSection &s : i.sections) {
      sections.push_back({{"name", s.name},
                          {"rva", s.rva},
                          {"virtualSize", s.virtualSize},
                          {"rawSize", s.rawSize},
                          {"permissions", s.Permissions()}});
    }
    nlohmann::json imports = nlohmann::json::array();
    for (const ImageImport &im : i.imports) imports.push_back({{"dll", im.dll}, {"functions", im.functions}});
    j["image"] = {{"fileSize", i.fileSize},
                  {"sizeOfImage", i.sizeOfImage},
                  {"entryRva", i.entryRva},
                  {"subsystem", i.subsystem},
                  {"subsystemName", SubsystemName(i.subsystem)},
                  {"machine", i.machine},
                  {"sections", sections},
                  {"imports", imports},
                  {"relocations", {{"blocks", i.relocationBlocks}, {"dir64", i.relocationEntries}}}};
    // Left out when no scan was made, so a missing number is not mistaken for code with zero
    // instructions.
    if (r.instructionsScanned) j["image"]["instructionsDisassembled"] = r.instructionsListed;
    j["image"]["hiiResourceSize"] = i.hiiResource.size();
  }
  if (r.ran) {
    nlohmann::json platform = {{"load", r.loadStatus},         {"entry", r.entryStatus},
                               {"installed", r.installed},     {"bindings", r.bindings},
                               {"controllers", r.controllers}, {"formSets", r.formSets},
                               {"unloadHandler", r.hasUnload}};
    // Present only if an unload was tried. "entry", in contrast, is always in the object and is an
    // empty string when the image did not load.
    if (!r.unloadStatus.empty()) platform["unload"] = r.unloadStatus;
    j["platform"] = platform;
  }
  nlohmann::json broken = nlohmann::json::array();
  for (const CheckFinding &f : r.broken) {
    nlohmann::json b = {{"check", f.check}, {"text", f.text}, {"rule", f.rule}};
    // Findings made from the file's bytes have no step, and the key is then missing rather than
    // empty.
    if (!f.step.empty()) b["step"] = f.step;
    broken.push_back(b);
  }
  j["broken"] = broken;
  j["notChecked"] = r.notChecked;
  return j;
}

}  // namespace vesk::tool
