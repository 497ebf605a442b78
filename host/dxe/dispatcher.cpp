#include "host/dxe/dispatcher.h"

#include <cstring>
#include <deque>
#include <set>

#include "host/dxe/dependency.h"
#include "host/helpers/names.h"
#include "support/memory.h"
#include "uefi/pi-dependency.h"
#include "uefi/pi-firmware-volume.h"

namespace vesk::host {

namespace {

// Files of other types never become candidates, so Find returns null for them even when the volume
// holds them; RunApriori and Explain both rely on that.
bool IsDxeDriverFile(const FvFile &file) {
  return file.type == EFI_FV_FILETYPE_DRIVER || file.type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
}

bool IsVolumeFile(const FvFile &file) { return file.type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE; }

std::string NameList(const std::vector<EFI_GUID> &guids) {
  std::string text;
  for (const EFI_GUID &guid : guids) text += (text.empty() ? "" : ", ") + ProtocolName(guid);
  return text;
}

// A driver file (or a FIRMWARE_VOLUME_IMAGE file) and what its DXE_DEPEX section says.
struct Candidate {
  const FvFile *file;
  size_t volume;  // which of the dispatcher's volumes it lies in
  DriverDispatchResult result;
  // kAlways: a volume file without an expression, opened at once.
  enum class Rule { kArchitectural, kAlways, kExpression, kRefused } rule = Rule::kArchitectural;
  DependencyExpression expression;
  std::string refusal;  // kRefused: why it never starts, in a sentence
  bool done = false;    // dispatched, or being dispatched
};

// A volume being dispatched: the one handed over, or one a volume file opened.
struct OpenedVolume {
  const FirmwareVolume *volume;
  EFI_HANDLE handle;
  std::string from;  // the volume file it came from, by name; empty for the one handed over
};

class Dispatcher {
 public:
  Dispatcher(Platform &platform, const FirmwareVolume &volume, const DriverLoader &load, const DispatchOptions &options)
      : platform_(platform), volume_(volume), load_(load), options_(options) {}

  DispatchReport Run() {
    AddVolume(volume_, options_.volumeHandle, {});
    // Candidates join as volume files open: indices, not iterators, and a deque, whose
    // elements stay where they are as it grows.
    for (;;) {
      std::vector<size_t> ready;
      for (size_t i = 0; i < candidates_.size(); ++i)
        if (!candidates_[i].done && Ready(candidates_[i])) ready.push_back(i);
      if (ready.empty()) break;
      for (size_t i : ready)
        if (!candidates_[i].done) StartWithCompanions(candidates_[i]);
    }

    for (Candidate &c : candidates_) {
      if (c.done) continue;
      Explain(c);
      report_.drivers.push_back(std::move(c.result));
    }
    return std::move(report_);
  }

 private:
  // Takes a volume's driver and volume files as candidates, then starts the drivers its
  // a priori file names.
  void AddVolume(const FirmwareVolume &volume, EFI_HANDLE handle, const std::string &from) {
    const size_t index = volumes_.size();
    volumes_.push_back({&volume, handle, from});
    for (const FvFile &file : volume.files)
      if (IsDxeDriverFile(file) || IsVolumeFile(file)) candidates_.push_back(Describe(file, index));
    RunApriori(index);
  }

  Candidate Describe(const FvFile &file, size_t volume) {
    Candidate c{&file, volume, {}, Candidate::Rule::kArchitectural, {}, {}, false};
    c.result.name = FileDisplayName(file);
    c.result.fileName = file.name;
    c.result.volume = volumes_[volume].handle;
    c.result.volumeImage = IsVolumeFile(file);
    if (c.result.volumeImage) {
      c.rule = Candidate::Rule::kAlways;
      if (file.volumes.empty()) {
        c.rule = Candidate::Rule::kRefused;
        c.refusal = "it holds no firmware volume the platform reads";
        return c;
      }
      if (!options_.openVolume) {
        c.rule = Candidate::Rule::kRefused;
        c.refusal = "the platform opens no volume inside a volume";
        return c;
      }
    }
    const FvSection *depex = nullptr;
    for (const FvSection &section : file.sections) {
      if (section.type != EFI_SECTION_DXE_DEPEX) continue;
      if (depex != nullptr) {
        c.rule = Candidate::Rule::kRefused;
        c.refusal = "dependency expression refused: the file holds more than one DXE_DEPEX section";
        return c;
      }
      depex = &section;
    }
    if (depex == nullptr) return c;
    std::string reason;
    if (ParseDependencyExpression(depex->data.data(), depex->data.size(), &c.expression, &reason)) {
      c.rule = Candidate::Rule::kExpression;
    } else {
      c.rule = Candidate::Rule::kRefused;
      c.refusal = "dependency expression refused: " + reason;
    }
    return c;
  }

  // Goes by the status alone. InstallArchitecturalProtocols installs null interfaces, so a null
  // pointer here does not mean the protocol is absent.
  bool Installed(const EFI_GUID &guid) {
    VOID *interface = nullptr;
    return platform_.BootServices()->LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS;
  }

  // The list is fixed for the whole dispatch, so an SOR driver missing from it can start only
  // through the a priori file.
  bool Scheduled(const Candidate &c) const {
    for (const EFI_GUID &name : options_.scheduled)
      if (GuidEquals(name, c.file->name)) return true;
    return false;
  }

  // Whether a pass starts the driver on its own (BEFORE and AFTER drivers start only
  // beside their file's driver).
  bool Ready(const Candidate &c) {
    switch (c.rule) {
      case Candidate::Rule::kRefused:
        return false;
      case Candidate::Rule::kAlways:
        return true;
      case Candidate::Rule::kArchitectural:
        for (const EFI_GUID &guid : options_.architecturalProtocols)
          if (!Installed(guid)) return false;
        return true;
      case Candidate::Rule::kExpression:
        if (c.expression.kind != DependencyKind::kExpression) return false;
        if (c.expression.scheduleOnRequest && !Scheduled(c)) return false;
        return EvaluateDependencyExpression(c.expression, [this](const EFI_GUID &g) { return Installed(g); });
    }
    return false;
  }

  void RunApriori(size_t volume) {
    const FvFile *apriori = volumes_[volume].volume->Find(EFI_APRIORI_GUID);
    if (apriori == nullptr) return;
    // The top volume's notes read as before; a nested volume's say which volume.
    const std::string of = volume == 0 ? "" : " of the volume in " + volumes_[volume].from;
    std::vector<EFI_GUID> names;
    std::string reason;
    if (!ReadAprioriFile(*apriori, &names, &reason)) {
      report_.notes.push_back("a priori file" + of + " ignored: " + reason);
      return;
    }
    for (const EFI_GUID &name : names) {
      Candidate *c = FindIn(volume, name);
      if (c == nullptr) {
        report_.notes.push_back("a priori file" + of + " names " + GuidText(name) +
                                ", which is no driver file of the volume");
        continue;
      }
      if (c->done) continue;  // named twice, or started beside an earlier one
      c->result.apriori = true;
      StartWithCompanions(*c);
    }
  }

  // A file of any volume: the companions of BEFORE and AFTER.
  Candidate *Find(const EFI_GUID &name) {
    for (Candidate &c : candidates_)
      if (GuidEquals(c.file->name, name)) return &c;
    return nullptr;
  }

  Candidate *FindIn(size_t volume, const EFI_GUID &name) {
    for (Candidate &c : candidates_)
      if (c.volume == volume && GuidEquals(c.file->name, name)) return &c;
    return nullptr;
  }

  bool IsCompanion(const Candidate &c, DependencyKind kind, const EFI_GUID &of) const {
    return c.rule == Candidate::Rule::kExpression && c.expression.kind == kind && GuidEquals(c.expression.file, of);
  }

  // The drivers that must start just before this one, then it, then those just after.
  // Each is marked before anything else starts, so a ring of BEFOREs cannot come back.
  void StartWithCompanions(Candidate &c) {
    c.done = true;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      Candidate &other = candidates_[i];
      if (!other.done && IsCompanion(other, DependencyKind::kBefore, c.file->name)) StartWithCompanions(other);
    }
    Start(c);
    for (size_t i = 0; i < candidates_.size(); ++i) {
      Candidate &other = candidates_[i];
      if (!other.done && IsCompanion(other, DependencyKind::kAfter, c.file->name)) StartWithCompanions(other);
    }
  }

  void Start(Candidate &c) {
    if (c.result.volumeImage) {
      OpenVolumes(c);
      return;
    }
    DriverDispatchResult &result = c.result;
    result.dispatched = true;
    result.loadStatus = load_(*c.file, volumes_[c.volume].handle, &result.image);
    if (result.loadStatus == EFI_SUCCESS) {
      auto snapshot = platform_.InstalledProtocols();
      std::set<InstalledProtocol> before(snapshot.begin(), snapshot.end());
      result.entryStatus = platform_.StartImage(result.image);
      for (const auto &entry : platform_.InstalledProtocols())
        if (before.count(entry) == 0) result.installed.push_back(ProtocolName(entry.guid));
    }
    report_.drivers.push_back(result);
  }

  // A volume file: each volume it holds gets a handle of its own, and its drivers join
  // the dispatch. The file's line comes before its drivers' in the report.
  void OpenVolumes(Candidate &c) {
    c.result.dispatched = true;
    c.result.loadStatus = EFI_SUCCESS;
    const size_t line = report_.drivers.size();
    report_.drivers.push_back(c.result);
    const EFI_HANDLE parent = volumes_[c.volume].handle;
    for (const FirmwareVolume &volume : c.file->volumes) {
      EFI_HANDLE handle = nullptr;
      EFI_STATUS status = options_.openVolume(volume, *c.file, parent, &handle);
      if (status != EFI_SUCCESS) {
        report_.drivers[line].loadStatus = status;
        report_.drivers[line].notOpened.push_back(status);
        continue;
      }
      report_.drivers[line].volumes.push_back(handle);
      report_.drivers[line].files += volume.files.size();
      AddVolume(volume, handle, c.result.name);
    }
  }

  void Explain(Candidate &c) {
    DriverDispatchResult &result = c.result;
    auto installed = [this](const EFI_GUID &g) { return Installed(g); };
    switch (c.rule) {
      case Candidate::Rule::kRefused:
        result.notStarted = c.refusal;
        return;
      case Candidate::Rule::kAlways:
        return;  // always ready: dispatched in the first pass
      case Candidate::Rule::kArchitectural:
        for (const EFI_GUID &guid : options_.architecturalProtocols)
          if (!Installed(guid)) result.waitingFor.push_back(guid);
        result.notStarted =
            "no dependency expression; waits for the architectural protocols " + NameList(result.waitingFor);
        return;
      case Candidate::Rule::kExpression:
        break;
    }
    const DependencyExpression &e = c.expression;
    if (e.kind != DependencyKind::kExpression) {
      const Candidate *target = Find(e.file);
      const FvFile *file = target != nullptr ? target->file : volumes_[c.volume].volume->Find(e.file);
      std::string which = file != nullptr ? FileDisplayName(*file) : GuidText(e.file);
      const char *why = target != nullptr ? ", which never started"
                        : file != nullptr ? ", which is no driver"
                                          : ", which is not in the volume";
      result.notStarted =
          std::string(e.kind == DependencyKind::kBefore ? "to start before " : "to start after ") + which + why;
      return;
    }
    const bool value = EvaluateDependencyExpression(e, installed, &result.waitingFor);
    std::string waits =
        result.waitingFor.empty() ? "its dependency expression is false" : "waits for " + NameList(result.waitingFor);
    if (e.scheduleOnRequest && !Scheduled(c)) {
      result.notStarted = "scheduled on request, and never requested" + (value ? "" : "; " + waits);
    } else {
      result.notStarted = waits;
    }
  }

  Platform &platform_;
  const FirmwareVolume &volume_;
  const DriverLoader &load_;
  const DispatchOptions &options_;
  std::vector<OpenedVolume> volumes_;
  std::deque<Candidate> candidates_;
  DispatchReport report_;
};

// The single source of the set: what is listed here is installed, uninstalled and, by default,
// waited for by drivers without an expression.
const EFI_GUID kArchitectural[] = {EFI_VARIABLE_ARCH_PROTOCOL_GUID, EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,
                                   EFI_RESET_ARCH_PROTOCOL_GUID, EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID,
                                   EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID};

}  // namespace

// Built on first use and kept for the life of the program, so callers may hold the reference.
const std::vector<EFI_GUID> &ArchitecturalProtocols() {
  static const std::vector<EFI_GUID> protocols(std::begin(kArchitectural), std::end(kArchitectural));
  return protocols;
}

EFI_STATUS InstallArchitecturalProtocols(Platform &platform) {
  EFI_HANDLE handle = platform.PlatformHandle();
  for (const EFI_GUID &guid : ArchitecturalProtocols()) {
    EFI_STATUS status = platform.InstallProtocol(&handle, guid, nullptr);
    if (status != EFI_SUCCESS) {
      // Clears the set again, so a failure part-way does not leave the handle with only some of
      // the protocols.
      UninstallArchitecturalProtocols(platform);
      return status;
    }
  }
  return EFI_SUCCESS;
}

void UninstallArchitecturalProtocols(Platform &platform) {
  EFI_HANDLE handle = platform.PlatformHandle();
  // The platform handle may no longer exist, and then there is nothing to remove from it.
  if (!platform.IsValidHandle(handle)) return;
  // Each may be missing (a failed install); the refusal to remove it then changes nothing.
  for (const EFI_GUID &guid : ArchitecturalProtocols()) platform.UninstallProtocol(handle, guid, nullptr);
}

DispatchReport DispatchVolume(Platform &platform, const FirmwareVolume &volume, const DriverLoader &load,
                              const DispatchOptions &options) {
  return Dispatcher(platform, volume, load, options).Run();
}

bool ReadAprioriFile(const FvFile &file, std::vector<EFI_GUID> *names, std::string *reason) {
  // Cleared first and filled only after all checks, so a refused file leaves an empty list.
  names->clear();
  if (file.type != EFI_FV_FILETYPE_FREEFORM) {
    *reason = "it is not a FREEFORM file";
    return false;
  }
  const FvSection *raw = nullptr;
  for (const FvSection &section : file.sections) {
    if (section.type == EFI_SECTION_RAW) {
      // The first RAW section is the list; later ones are ignored.
      raw = &section;
      break;
    }
  }
  if (raw == nullptr) {
    *reason = "it holds no RAW section";
    return false;
  }
  // A GUID takes 16 bytes: 48 bytes give three names, 40 leave 8 over and are refused. An empty
  // section passes and gives an empty list.
  if (raw->data.size() % sizeof(EFI_GUID) != 0) {
    *reason = "its list is " + std::to_string(raw->data.size()) + " bytes, not a whole number of GUIDs";
    return false;
  }
  for (size_t at = 0; at < raw->data.size(); at += sizeof(EFI_GUID)) {
    EFI_GUID name;
    // Copied out because section bytes need not be aligned for an EFI_GUID.
    std::memcpy(&name, raw->data.data() + at, sizeof name);
    names->push_back(name);
  }
  return true;
}

std::string FileDisplayName(const FvFile &file) {
  for (const auto &section : file.sections) {
    if (section.type == EFI_SECTION_USER_INTERFACE) return UserInterfaceText(section);
  }
  return GuidText(file.name);
}

}  // namespace vesk::host
