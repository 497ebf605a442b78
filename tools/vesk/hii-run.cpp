// vesk hii on the platform: the lists an image carries and registers, and forms drawn
// by the form browser (tools/vesk/hii-dump.h).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "host/boot/sample-platform.h"
#include "host/boot/screen-console.h"
#include "host/browser-hii/form-browser-hii.h"
#include "host/browser/form-browser.h"
#include "host/core/platform.h"
#include "host/helpers/names.h"
#include "host/hii/hii-package-list-check.h"
#include "host/hii/hii-services.h"
#include "host/ifr/ifr-parser.h"
#include "host/machine/machine.h"
#include "tools/vesk/driver-confinement.h"
#include "tools/vesk/hii-dump.h"
#include "tools/vesk/image-inspection.h"
#include "uefi/hii-package.h"

namespace vesk::tool {

namespace {

using host::IfrFormSet;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Both ends of the link use these numbers: the bodies given to RunHiiMachine send them and
// Collector switches on them, so a new kind needs a case there too. kHiiList carries two fields,
// the origin and the list; each other kind is plain text filling the whole message.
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
  // Later redraws are ignored, so the text is the form as first drawn. It stays empty when nothing
  // was shown, which DrawForm takes as a failure.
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

// True only when the whole text is one number: "4096" and "0x1000" both give 4096, "12ab" is
// refused at the 'a'. `value` is written only on success.
bool ParseNumber(const std::string &text, uint64_t *value) {
  // strtoull converts nothing in an empty text and leaves `end` on its NUL, so without this line
  // "" would pass as 0.
  if (text.empty()) return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the value round, hence the test for one.
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *value = v;
  return true;
}

std::string Lower(std::string text) {
  // The cast is needed because tolower is undefined for negative values, which the bytes of
  // non-ASCII UTF-8 are where char is signed.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Draws the form `options` names among the form sets of `hii` (the current platform's
// lists), through the platform's form browser. "" and `error` when it is not found.
std::string DrawForm(host::Platform &platform, const std::vector<EFI_HII_HANDLE> &lists, const HiiImageOptions &options,
                     std::string *error) {
  // The GUID is parsed before any list is read, so a mistyped --form-set is told as such and not
  // as a form that was not found.
  EFI_GUID wantedSet{};
  const bool setGiven = !options.formSet.empty();
  if (setGiven && !host::ParseGuidText(options.formSet, &wantedSet)) {
    *error = "--form-set " + options.formSet + " is not a GUID";
    return {};
  }
  uint64_t wantedId = 0;
  // A text that reads as a number is an id and is never compared with titles: a form titled "2024"
  // has to be named by its id.
  const bool byId = ParseNumber(options.screenForm, &wantedId);
  struct Match {
    EFI_HII_HANDLE hii;
    EFI_GUID set;
    EFI_FORM_ID form;
    std::string title;
  };
  std::vector<Match> matches;
  // Each form looked at, matching or not, so that the message for a form not found can offer what
  // there is. With --form-set it holds that set's forms only.
  std::vector<std::string> known;
  for (EFI_HII_HANDLE hii : lists) {
    // Titles are read in the language picked here for each list, so a title given in another
    // language does not match. The platform language must be set before this function runs.
    const std::string language =
        host::browser_hii::BestLanguage(host::browser_hii::Languages(hii), host::browser_hii::PlatformLanguage());
    for (const auto &package : host::browser_hii::FormsPackages(host::browser_hii::ExportList(hii))) {
      for (const IfrFormSet &set : host::ParseFormPackage(package.data(), package.size()).formSets) {
        if (setGiven && std::memcmp(&set.guid, &wantedSet, sizeof wantedSet) != 0) continue;
        for (const host::IfrForm &form : set.forms) {
          std::string title = host::Utf8(host::browser_hii::String(hii, form.title, language));
          known.push_back(std::to_string(form.id) + " \"" + title + "\"");
          // The id is compared at 64 bits, not cut to the width of a form id: 0x10001 does not
          // pick form 1. Titles match whole, with case ignored.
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
  // Comparing each match with the first is enough to tell whether they all agree.
  for (const Match &m : matches) {
    oneSet = oneSet && std::memcmp(&m.set, &matches.front().set, sizeof m.set) == 0;
    oneForm = oneForm && m.form == matches.front().form;
  }
  // Form 1 in sets A and B stops here. With --form-set the search above kept one GUID only, so the
  // matches cannot differ in it.
  if (!oneSet && !setGiven) {
    std::string sets;
    for (const Match &m : matches) sets += (sets.empty() ? "" : ", ") + host::GuidText(m.set);
    *error = "form " + options.screenForm + " is in more than one form set (" + sets + "): name one with --form-set";
    return {};
  }
  // Only a title can get here, as matches found by id all have the same id.
  if (oneSet && !oneForm) {
    std::string ids;
    // A form set published for several controllers matches once per list; the set names each id
    // once.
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
  // Asks for one form of one list, so the handle array has a single entry. The status is used only
  // in the message below: a screen that was drawn is returned even when SendForm reports an error.
  EFI_STATUS status =
      protocol->SendForm(protocol, &hii, 1, &matches.front().set, matches.front().form, nullptr, &request);
  // `capture` is destroyed before `browser`, being declared after it, so the browser must let go
  // of the pointer first.
  browser.SetConsole(nullptr);
  if (capture.Text().empty()) {
    *error = "the browser drew nothing (SendForm = " + host::StatusName(status) + ")";
    return {};
  }
  return capture.Text();
}

// What the caller's side has gathered from the machine's messages. An empty `error` is how
// PackageListsOfImage and DrawFormOfLists know that the run went through.
struct Collected {
  std::vector<PackageListSource> lists;
  std::string screen;
  std::string error;        // the run failed
  std::string screenError;  // the run went, the form was not drawn
  std::vector<std::string> notes;
};

// The handler keeps a reference to `c`, which must outlive the run. It answers each message with
// an empty reply.
host::MachineServer Collector(Collected &c) {
  return [&c](uint8_t kind, const std::string &bytes) -> std::string {
    host::MessageReader reader(bytes);
    switch (kind) {
      case kHiiList: {
        // The machine ran the image's code: what it sends is checked as a file's lists
        // are before anything decodes it.
        PackageListSource list;
        // The fields are read in the order PackageListsOfImage writes them: origin first, then the
        // bytes of the list.
        list.origin = reader.Text();
        std::string data = reader.Text();
        list.bytes.assign(data.begin(), data.end());
        std::vector<std::vector<uint8_t>> packages;
        std::string why;
        // Only the verdict and its reason are wanted; the split packages are dropped. A damaged
        // list costs a note, and the lists after it are still taken.
        if (!host::SplitPackageList(list.bytes.data(), list.bytes.size(), &packages, &why)) {
          c.notes.push_back("a list " + list.origin + " came back damaged, and is left out: " + why);
          break;
        }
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
// The sink gets no context argument, so the place to collect into is the global gFaults. A fault
// that comes while it is null is dropped.
void CollectFault(const std::string &fault) {
  if (gFaults != nullptr) gFaults->push_back(fault);
}

// Runs `body` in a machine and gathers its messages through Collector. Nothing the body computes
// comes back except by link.Send. A machine that could not run, or a platform that stopped, gives
// a Failure; an error the body itself sent comes back in Collected::error, for the caller to
// judge.
host::Result<Collected> RunHiiMachine(const std::function<void(host::MachineLink &)> &body) {
  Collected collected;
  // Faults the machine hands to this process (a driver's own reports) are notes too.
  std::vector<std::string> hostFaults;
  // Set before the sink is installed, so that the first fault already has somewhere to go.
  gFaults = &hostFaults;
  host::PlatformFaultSink previousSink = host::SetPlatformFaultSink(CollectFault);
  host::Result<host::MachineEnd> end = host::RunMachine(
      [&](host::MachineLink &link) {
        // Faults raised inside the machine need a list of their own there, as they reach the
        // caller only as messages. They are sent once the body has returned.
        std::vector<std::string> faults;
        gFaults = &faults;
        host::SetPlatformFaultSink(CollectFault);
        body(link);
        for (const std::string &fault : faults) link.Send(kHiiNote, "platform fault: " + fault);
        // `faults` ends with this lambda, and gFaults must not be left pointing at it.
        gFaults = nullptr;
        return 0;
      },
      Collector(collected));
  // The earlier sink is put back before any of the returns below, so a failed run does not leave
  // CollectFault installed.
  host::SetPlatformFaultSink(previousSink);
  gFaults = nullptr;
  for (const std::string &fault : hostFaults) collected.notes.push_back("fault: " + fault);
  if (!end) return end.Error();
  // A stopped platform fails the run even when lists had already arrived.
  if (end->how == host::MachineEnd::How::kStopped) {
    return host::Fail(EFI_ABORTED, "the platform stopped while the image ran: " + end->Describe());
  }
  // A reset is accepted once an error or at least one list has come back, since there is then
  // something to tell.
  if (end->how == host::MachineEnd::How::kReset && collected.error.empty() && collected.lists.empty()) {
    return host::Fail(EFI_ABORTED, "the image reset the platform before its package lists could be read");
  }
  return collected;
}

// Also sets the language, and so has to run before DrawForm. Returns "" when the language was
// accepted or none was asked for, which leaves the platform's default.
std::string LanguageError(host::Platform &platform, const std::string &language) {
  if (language.empty() || platform.SetPlatformLanguage(language) == EFI_SUCCESS) return {};
  std::string offered;
  for (const std::string &code : platform.PlatformLanguages()) offered += (offered.empty() ? "" : ", ") + code;
  return "--language " + language + ": the platform offers " + offered;
}

// The package list an image carries as its "HII" resource, cut to its own length (the
// resource may be padded); EFI_NOT_FOUND when it carries none.
host::Result<PackageListSource> CarriedList(const std::vector<uint8_t> &image) {
  // An image that cannot be inspected counts as carrying no list: the caller goes on after
  // EFI_NOT_FOUND, and the platform's own loader gives the verdict. Any other status ends the
  // command.
  host::Result<ImageInspection> inspected = InspectImage(image);
  if (!inspected) return host::Fail(EFI_NOT_FOUND, inspected.Error().message);
  if (!inspected->resourceProblem.empty()) return host::Fail(EFI_VOLUME_CORRUPTED, inspected->resourceProblem);
  const std::string where = "the HII resource at RVA " + Hex(inspected->hiiResourceRva);
  std::vector<uint8_t> bytes = std::move(inspected->hiiResource);
  if (bytes.empty()) return host::Fail(EFI_NOT_FOUND, "no HII resource");
  uint32_t length = 0;
  if (bytes.size() >= sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    // A resource of 4096 bytes whose list says 4000 is cut to 4000; the 96 bytes of padding would
    // otherwise be read as a second list following the first. A length beyond the resource is left
    // as it is, for ReadPackageListFile to judge.
    std::memcpy(&length, bytes.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), sizeof length);
    if (length <= bytes.size()) bytes.resize(length);
  }
  host::Result<std::vector<PackageListSource>> read = ReadPackageListFile(bytes);
  if (!read) return host::Fail(EFI_VOLUME_CORRUPTED, where + ": " + read.Error().message);
  PackageListSource list = std::move(read->front());
  list.origin = "carried in the image (" + where + ")";
  return list;
}

}  // namespace

// Joins two sources: the lists the image registers when run in a machine, and the one it carries
// as a resource. Either alone is enough for a result. When the image does not run but carries a
// list, the reason becomes a note instead of a Failure.
host::Result<HiiImageResult> PackageListsOfImage(const std::vector<uint8_t> &image, const std::string &name,
                                                 const HiiImageOptions &options) {
  host::Result<Collected> collected = RunHiiMachine([&](host::MachineLink &link) {
    host::Platform platform;
    {
      // The inner block ends the sample platform before `platform` itself, and faults are taken
      // both inside the block and after it, so those raised while it is torn down are told too.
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
      // The sample platform may have lists of its own; only handles that are not in this set count
      // as the image's.
      std::set<EFI_HII_HANDLE> before;
      for (EFI_HII_HANDLE h : host::browser_hii::PackageLists()) before.insert(h);
      // The image's code runs from here on: fenced in, and its prints kept off the
      // command's output.
      dup2(STDERR_FILENO, STDOUT_FILENO);
      // Has to succeed before the image is loaded, let alone started; otherwise the run ends here.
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
      // Only error codes count. An entry point that returns a warning status is taken as started.
      if (EFI_ERROR(status)) {
        link.Send(kHiiError, "its entry point returned " + host::StatusName(status));
        return;
      }
      // Drivers following the UEFI driver model often publish their forms only when they are bound
      // to a controller, so the lists are read after connecting.
      sample.ConnectAll();
      std::vector<EFI_HII_HANDLE> registered;
      for (EFI_HII_HANDLE h : host::browser_hii::PackageLists()) {
        if (before.count(h) != 0) continue;
        registered.push_back(h);
        std::vector<uint8_t> list = host::browser_hii::ExportList(h);
        EFI_HANDLE driver = host::browser_hii::DriverHandle(h);
        std::string origin = driver == handle ? "registered on the image handle" : "registered on a handle it made";
        // The length goes with the view because a package list is binary and holds zero bytes.
        link.Send(kHiiList, host::MessageWriter()
                                .Text(origin)
                                .Text(std::string_view(reinterpret_cast<const char *>(list.data()), list.size()))
                                .Bytes());
      }
      // Drawn inside the machine, while the driver that registered the lists is still there to
      // answer. With nothing registered no screen is sent, and the caller draws the carried list.
      if (!options.screenForm.empty() && !registered.empty()) {
        std::string error;
        std::string screen = DrawForm(platform, registered, options, &error);
        // A form that is not found is sent apart from kHiiError, so that the run still counts as
        // good.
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
  // No resource is an ordinary case; one that is there but damaged fails the command, whatever the
  // run gave.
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
    // A run that failed sent its error before any list, so it too takes the second branch. The
    // carried list is then present, as the returns above have dealt with having neither.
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

// The bytes of each list are handed to the database as a package list header, so they should come
// from ReadPackageListFile or an equal check. Unlike PackageListsOfImage, any error sent by the
// body becomes a Failure here.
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
        // Installing a protocol on a null handle makes a new handle. The protocol has no interface
        // and serves only to bring the owner into being.
        EFI_HANDLE owner = nullptr;
        static const EFI_GUID kOwnerGuid = {
            0x5e1f0a2b, 0x9c3d, 0x4e7f, {0x8a, 0x61, 0x2b, 0x4c, 0x9d, 0x0e, 0x7f, 0x13}};
        platform.InstallProtocol(&owner, kOwnerGuid, nullptr);
        EFI_HII_HANDLE handle = nullptr;
        EFI_STATUS status = hii->Database().AddPackageList(
            reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.bytes.data()), owner, &handle);
        // One refused list ends the drawing, even if the form wanted is in another.
        if (status != EFI_SUCCESS) {
          link.Send(kHiiError, "the HII database refused the list at " + list.origin + ": " + host::StatusName(status));
          return;
        }
        handles.push_back(handle);
        owners.push_back(owner);
      }
      std::string error;
      std::string screen = DrawForm(platform, handles, options, &error);
      // The form is all that was asked for, so a drawing error is sent as the error of the run.
      link.Send(error.empty() ? kHiiScreen : kHiiError, error.empty() ? screen : error);
      platform.TakeFaults();
    }
    platform.TakeFaults();
  });
  if (!collected) return collected.Error();
  if (!collected->error.empty()) return host::Fail(EFI_NOT_FOUND, collected->error);
  return collected->screen;
}

}  // namespace vesk::tool
