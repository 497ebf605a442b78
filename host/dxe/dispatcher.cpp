#include "host/dxe/dispatcher.h"

#include <cstring>
#include <set>

#include "host/dxe/dependency.h"
#include "host/helpers/names.h"
#include "support/memory.h"
#include "uefi/pi-dependency.h"
#include "uefi/pi-firmware-volume.h"

namespace vesk::host {

namespace {

bool IsDxeDriverFile(const FvFile &file) {
  return file.type == EFI_FV_FILETYPE_DRIVER || file.type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
}

std::string NameList(const std::vector<EFI_GUID> &guids) {
  std::string text;
  for (const EFI_GUID &guid : guids) text += (text.empty() ? "" : ", ") + ProtocolName(guid);
  return text;
}

// A driver file and what its DXE_DEPEX section says.
struct Candidate {
  const FvFile *file;
  DriverDispatchResult result;
  enum class Rule { kArchitectural, kExpression, kRefused } rule = Rule::kArchitectural;
  DependencyExpression expression;
  std::string refusal;
  bool done = false;  // dispatched, or being dispatched
};

class Dispatcher {
 public:
  Dispatcher(Platform &platform, const FirmwareVolume &volume, const DriverLoader &load, const DispatchOptions &options)
      : platform_(platform), volume_(volume), load_(load), options_(options) {}

  DispatchReport Run() {
    for (const FvFile &file : volume_.files)
      if (IsDxeDriverFile(file)) candidates_.push_back(Describe(file));

    RunApriori();
    for (;;) {
      std::vector<Candidate *> ready;
      for (Candidate &c : candidates_)
        if (!c.done && Ready(c)) ready.push_back(&c);
      if (ready.empty()) break;
      for (Candidate *c : ready)
        if (!c->done) StartWithCompanions(*c);
    }

    for (Candidate &c : candidates_) {
      if (c.done) continue;
      Explain(c);
      report_.drivers.push_back(std::move(c.result));
    }
    return std::move(report_);
  }

 private:
  Candidate Describe(const FvFile &file) {
    Candidate c{&file, {}, Candidate::Rule::kArchitectural, {}, {}, false};
    c.result.name = FileDisplayName(file);
    c.result.fileName = file.name;
    const FvSection *depex = nullptr;
    for (const FvSection &section : file.sections) {
      if (section.type != EFI_SECTION_DXE_DEPEX) continue;
      if (depex != nullptr) {
        c.rule = Candidate::Rule::kRefused;
        c.refusal = "the file holds more than one DXE_DEPEX section";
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
      c.refusal = reason;
    }
    return c;
  }

  bool Installed(const EFI_GUID &guid) {
    VOID *interface = nullptr;
    return platform_.BootServices()->LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS;
  }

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

  void RunApriori() {
    const FvFile *apriori = volume_.Find(EFI_APRIORI_GUID);
    if (apriori == nullptr) return;
    std::vector<EFI_GUID> names;
    std::string reason;
    if (!ReadAprioriFile(*apriori, &names, &reason)) {
      report_.notes.push_back("a priori file ignored: " + reason);
      return;
    }
    for (const EFI_GUID &name : names) {
      Candidate *c = Find(name);
      if (c == nullptr) {
        report_.notes.push_back("a priori file names " + GuidText(name) + ", which is no driver file of the volume");
        continue;
      }
      if (c->done) continue;  // named twice, or started beside an earlier one
      c->result.apriori = true;
      StartWithCompanions(*c);
    }
  }

  Candidate *Find(const EFI_GUID &name) {
    for (Candidate &c : candidates_)
      if (GuidEquals(c.file->name, name)) return &c;
    return nullptr;
  }

  bool IsCompanion(const Candidate &c, DependencyKind kind, const EFI_GUID &of) const {
    return c.rule == Candidate::Rule::kExpression && c.expression.kind == kind && GuidEquals(c.expression.file, of);
  }

  // The drivers that must start just before this one, then it, then those just after.
  // Each is marked before anything else starts, so a ring of BEFOREs cannot come back.
  void StartWithCompanions(Candidate &c) {
    c.done = true;
    for (Candidate &other : candidates_)
      if (!other.done && IsCompanion(other, DependencyKind::kBefore, c.file->name)) StartWithCompanions(other);
    Start(c);
    for (Candidate &other : candidates_)
      if (!other.done && IsCompanion(other, DependencyKind::kAfter, c.file->name)) StartWithCompanions(other);
  }

  void Start(Candidate &c) {
    DriverDispatchResult &result = c.result;
    result.dispatched = true;
    result.loadStatus = load_(*c.file, &result.image);
    if (result.loadStatus == EFI_SUCCESS) {
      auto snapshot = platform_.InstalledProtocols();
      std::set<InstalledProtocol> before(snapshot.begin(), snapshot.end());
      result.entryStatus = platform_.StartImage(result.image);
      for (const auto &entry : platform_.InstalledProtocols())
        if (before.count(entry) == 0) result.installed.push_back(ProtocolName(entry.guid));
    }
    report_.drivers.push_back(result);
  }

  void Explain(Candidate &c) {
    DriverDispatchResult &result = c.result;
    auto installed = [this](const EFI_GUID &g) { return Installed(g); };
    switch (c.rule) {
      case Candidate::Rule::kRefused:
        result.notStarted = "dependency expression refused: " + c.refusal;
        return;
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
      const FvFile *file = target != nullptr ? target->file : volume_.Find(e.file);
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
  std::vector<Candidate> candidates_;
  DispatchReport report_;
};

const EFI_GUID kArchitectural[] = {EFI_VARIABLE_ARCH_PROTOCOL_GUID, EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,
                                   EFI_RESET_ARCH_PROTOCOL_GUID, EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID,
                                   EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID};

}  // namespace

const std::vector<EFI_GUID> &ArchitecturalProtocols() {
  static const std::vector<EFI_GUID> protocols(std::begin(kArchitectural), std::end(kArchitectural));
  return protocols;
}

EFI_STATUS InstallArchitecturalProtocols(Platform &platform) {
  EFI_HANDLE handle = platform.PlatformHandle();
  for (const EFI_GUID &guid : ArchitecturalProtocols()) {
    EFI_STATUS status = platform.InstallProtocol(&handle, guid, nullptr);
    if (status != EFI_SUCCESS) {
      UninstallArchitecturalProtocols(platform);
      return status;
    }
  }
  return EFI_SUCCESS;
}

void UninstallArchitecturalProtocols(Platform &platform) {
  EFI_HANDLE handle = platform.PlatformHandle();
  if (!platform.IsValidHandle(handle)) return;
  // Each may be missing (a failed install); the refusal to remove it then changes nothing.
  for (const EFI_GUID &guid : ArchitecturalProtocols()) platform.UninstallProtocol(handle, guid, nullptr);
}

DispatchReport DispatchVolume(Platform &platform, const FirmwareVolume &volume, const DriverLoader &load,
                              const DispatchOptions &options) {
  return Dispatcher(platform, volume, load, options).Run();
}

bool ReadAprioriFile(const FvFile &file, std::vector<EFI_GUID> *names, std::string *reason) {
  names->clear();
  if (file.type != EFI_FV_FILETYPE_FREEFORM) {
    *reason = "it is not a FREEFORM file";
    return false;
  }
  const FvSection *raw = nullptr;
  for (const FvSection &section : file.sections) {
    if (section.type == EFI_SECTION_RAW) {
      raw = &section;
      break;
    }
  }
  if (raw == nullptr) {
    *reason = "it holds no RAW section";
    return false;
  }
  if (raw->data.size() % sizeof(EFI_GUID) != 0) {
    *reason = "its list is " + std::to_string(raw->data.size()) + " bytes, not a whole number of GUIDs";
    return false;
  }
  for (size_t at = 0; at < raw->data.size(); at += sizeof(EFI_GUID)) {
    EFI_GUID name;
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
