// vesk fv build / vesk fv list: PI firmware volumes of driver images.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "host/dxe/dependency.h"
#include "host/dxe/dxe-volume.h"
#include "host/files/file-reader.h"
#include "host/files/output-files.h"
#include "host/helpers/names.h"
#include "host/pi/firmware-volume.h"
#include "host/pi/option-rom.h"
#include "support/memory.h"
#include "tools/vesk/fv-layout.h"
#include "tools/vesk/help-pages.h"
#include "uefi/pe-image.h"

namespace vesk::tool {

// Usage prints this one text for help and for usage errors alike, so a change to the options
// parsed in Build, List or Extract has to be made here too. The default GUID it quotes is written
// out by hand and has to stay in step with host::kDxeVolumeName, which is what Build starts from.
const char kFvHelp[] =
    "usage: vesk fv build -o OUT.fv [--drivers DIR --pcd-raw FILE] [--file ENTRY]...\n"
    "                     [--nest ENTRY]... [--depex NAME=FILE]... [--apriori NAME]...\n"
    "                     [--compress lzma] [--name GUID]\n"
    "       vesk fv list IMAGE [--offset N] [--json]\n"
    "       vesk fv extract IMAGE FILE [--offset N] [--section TYPE[:N]] -o OUT\n"
    "\n"
    "build    writes an FFS2 firmware volume of DXE driver files. --drivers DIR adds the\n"
    "         platform's four drivers from DIR/<name>.efi; --pcd-raw FILE (needed with\n"
    "         it) gives pcd-database-driver its RAW section, the DXE PCD database image.\n"
    "         --file GUID=IMAGE.efi[,raw=FILE][,name=TEXT][,depex=FILE] adds any other\n"
    "         driver file; IMAGE may be a PCI option ROM, whose x64 EFI driver is\n"
    "         taken. Every image must be a loadable PE32+ driver and every file\n"
    "         name unique. --depex NAME=FILE gives the file NAME (its name or GUID) the\n"
    "         DXE_DEPEX section FILE describes (a dependency description, see the\n"
    "         README); --apriori NAME adds it to the volume's a priori file, whose\n"
    "         drivers a DXE dispatcher starts first, in the order given.\n"
    "         --nest GUID=VOLUME.fv[,name=TEXT][,depex=FILE] adds a\n"
    "         FIRMWARE_VOLUME_IMAGE file holding the volume VOLUME.fv (one the loader\n"
    "         accepts, such as another fv build's) in a FIRMWARE_VOLUME_IMAGE section:\n"
    "         a DXE dispatcher makes it a volume of its own and dispatches its drivers.\n"
    "         --compress lzma keeps each file's sections in one LZMA-compressed\n"
    "         GUID-defined section, as vendor volumes do. --name GUID names the volume\n"
    "         (default 3B6E0F1C-9D42-4A7B-8E15-6C2F90A4D357); a volume it holds must be\n"
    "         named otherwise.\n"
    "list     shows each volume of IMAGE (a volume file, or a flash image with volumes at\n"
    "         8-byte-aligned offsets; --offset N reads only the one at N) as it lies:\n"
    "         header, each file's offset, size, type, state and checksums (values and\n"
    "         checks), its sections with compressed and GUID-defined ones opened and\n"
    "         dependency expressions decoded, the volume a FIRMWARE_VOLUME_IMAGE\n"
    "         section holds listed under it, the a priori file's list, the free space,\n"
    "         data that could not be parsed, and the padding between volumes; --json\n"
    "         for scripts.\n"
    "extract  writes one file (by GUID or user-interface name, from the first volume\n"
    "         that has it) as stored, header included, or with --section the body of\n"
    "         its N-th (default first) section of TYPE (PE32, RAW, USER_INTERFACE, ...\n"
    "         or a number), looking inside encapsulations too. A file of a volume that\n"
    "         a FIRMWARE_VOLUME_IMAGE section holds is found too, after the files of\n"
    "         the volume around it; OUTER/FILE takes FILE from the volumes the file\n"
    "         OUTER (its GUID or name) holds.\n"
    "-o -     (build, extract) writes the bytes to standard output, unless it is a\n"
    "         terminal.\n"
    "\n"
    "exit status: 0 success, 1 the input is invalid (list: no volume, or the loader\n"
    "refuses one), 2 a usage error or a file that cannot be read or written.\n";

namespace {

const char *const kUsage = kFvHelp;

// Writes one output: a file, written whole or not at all, or with "-" standard output
// (which main checks as it ends). "" or why not.
std::string WriteOutput(const std::string &path, const std::vector<uint8_t> &bytes) {
  // The "" return means success for both kinds of output, so callers test the string and not a
  // code. The terminal test applies to "-" alone and comes before the first byte is written.
  if (path != "-") return host::WriteOutputSet({{path, bytes}});
  if (isatty(STDOUT_FILENO)) return "-o -: standard output is a terminal; send the bytes to a file or a pipe";
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return {};
}

// "-o" once: a second one would silently win.
std::string TakeOutput(std::string *output, const char *value) {
  // An empty string stands for "no -o seen yet", the same test Build and Extract use after their
  // loops to demand an output.
  if (!output->empty()) return "-o is given twice ('" + *output + "' and '" + value + "'): give it once";
  *output = value;
  return {};
}

// A null problem means help was asked for: the text goes to standard output and the status is 0.
// With a problem, the message and the text both go to standard error and the status is 2, so a
// script reading standard output never receives usage text as data.
int Usage(const char *problem) {
  if (problem != nullptr) std::fprintf(stderr, "vesk fv: %s\n", problem);
  std::fputs(kUsage, problem != nullptr ? stderr : stdout);
  return problem != nullptr ? kExitUsageOrIo : kExitSuccess;
}

// Puts the path in front of the cause, so callers print the error with just their command name
// before it. On success error is left as it was.
bool ReadBytes(const std::string &path, std::vector<uint8_t> *bytes, std::string *error) {
  std::string cause;
  if (host::ReadFileBytes(path, bytes, &cause)) return true;
  *error = path + ": " + cause;
  return false;
}

// A dependency description still to be compiled, for the file named `target`.
struct PendingDepex {
  // An entry from depex= inside --file or --nest holds the GUID text given there, and one from
  // --depex holds whatever the user typed. FindEntry resolves both once the volume's files are all
  // known.
  std::string target;  // a file's name or GUID text
  std::string path;
};

// --file GUID=IMAGE[,raw=FILE][,name=TEXT][,depex=FILE], or with `nest`
// --nest GUID=VOLUME.fv[,name=TEXT][,depex=FILE].
// `invalid`: the image is there but not one a volume can hold (an option ROM without an
// x64 EFI driver).
bool ParseFileArgument(const std::string &argument, bool nest, host::DxeVolumeEntry *entry,
                       std::vector<PendingDepex> *depex, std::string *error, bool *invalid) {
  // Results go straight into entry and depex, so on a false return they may be partly filled;
  // Build drops them by exiting. It expects error to be empty and invalid to be false on entry,
  // since it sets invalid just for bad content and tests error for emptiness below.
  const std::string option = nest ? "--nest " : "--file ";
  // Splits at the first '=', so the path after it may hold further '=' signs, while the GUID
  // before it cannot.
  size_t eq = argument.find('=');
  if (eq == std::string::npos || !host::ParseGuidText(argument.substr(0, eq), &entry->fileName)) {
    *error = option + argument + ": expected " +
             (nest ? "GUID=VOLUME.fv[,name=TEXT][,depex=FILE]" : "GUID=IMAGE.efi[,raw=FILE][,name=TEXT][,depex=FILE]");
    return false;
  }
  // Cuts the rest at commas: "a.efi,raw=b.bin,name=X" gives "a.efi", "raw=b.bin" and "name=X". The
  // list has at least one part, which makes parts[0] below valid even for "GUID=". A path with a
  // comma in it would be cut as well, and a trailing comma leaves an empty part that is refused as
  // unknown.
  std::vector<std::string> parts;
  std::string rest = argument.substr(eq + 1);
  size_t start = 0;
  while (true) {
    size_t comma = rest.find(',', start);
    parts.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // One reference lets the read below serve both options; an entry has its volume or its image
  // filled, depending on nest.
  std::vector<uint8_t> &content = nest ? entry->volume : entry->image;
  // The empty-path test runs first, so nothing is read then and error is still empty; that is how
  // the next line tells a missing path from a failed read, whose message is already set.
  if (parts[0].empty() || !ReadBytes(parts[0], &content, error)) {
    if (error->empty()) *error = option + argument + (nest ? ": no volume" : ": no image");
    return false;
  }
  // The file could be read but holds nothing, so this counts as invalid content (status 1) and not
  // as a file problem (status 2).
  if (nest && content.empty()) {
    *error = parts[0] + ": the file is empty, not a firmware volume";
    *invalid = true;
    return false;
  }
  // A card's option ROM is taken for the x64 EFI driver it carries, as firmware takes it.
  if (!nest && host::LooksLikeOptionRom(entry->image.data(), entry->image.size())) {
    host::Result<std::vector<uint8_t>> driver =
        host::OptionRomEfiImage(entry->image.data(), entry->image.size(), EFI_IMAGE_MACHINE_X64);
    if (!driver) {
      *error = parts[0] + ": " + driver.Error().message;
      *invalid = true;
      return false;
    }
    // From here on the entry holds just the extracted EFI image, and the ROM around it is dropped.
    entry->image = std::move(*driver);
  }
  // The default name is the file name without directory or last extension: "out/Foo.efi" gives
  // "Foo". It is set before the loop so that a name= part can replace it.
  entry->uiName = std::filesystem::path(parts[0]).stem().string();
  // Starts at 1 because part 0 is the path. Each part is known by its prefix, and the substr
  // positions 4, 5 and 6 are the lengths of "raw=", "name=" and "depex=". With nest, raw= falls
  // through to the unknown-part error, as does a depex= with no path after it. A repeated raw= or
  // name= replaces the earlier value.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].rfind("raw=", 0) == 0 && !nest) {
      if (!ReadBytes(parts[i].substr(4), &entry->raw, error)) return false;
    } else if (parts[i].rfind("name=", 0) == 0) {
      entry->uiName = parts[i].substr(5);
    } else if (parts[i].rfind("depex=", 0) == 0 && parts[i].size() > 6) {
      // Kept for later instead of compiled here, because a description may name files that come
      // further along the command line. The target is the GUID text, so it still finds this file
      // whatever name= says.
      depex->push_back({argument.substr(0, eq), parts[i].substr(6)});
    } else {
      *error = option + argument + ": unknown part '" + parts[i] + "'";
      return false;
    }
  }
  return true;
}

// The entry a --depex or --apriori argument names: by GUID, else by name.
host::DxeVolumeEntry *FindEntry(std::vector<host::DxeVolumeEntry> &entries, const std::string &name) {
  // Text that parses as a GUID is compared with file GUIDs and not with names. The first match in
  // entry order wins, so of two files sharing a name the later one can be reached by its GUID. The
  // returned pointer goes into the vector and is good until the vector grows or is moved.
  EFI_GUID guid;
  bool byGuid = host::ParseGuidText(name, &guid);
  for (auto &entry : entries)
    if (byGuid ? GuidEquals(entry.fileName, guid) : entry.uiName == name) return &entry;
  return nullptr;
}

// Compiles each description into its file's DXE_DEPEX section. False with `error`;
// `invalid` tells a description that does not compile from a file that cannot be read.
bool AddDependencyExpressions(std::vector<host::DxeVolumeEntry> &entries, const std::vector<PendingDepex> &depex,
                              std::string *error, bool *invalid) {
  // Lets the compiler turn a file name in a description into that file's GUID. It returns false
  // for an unknown name and leaves guid untouched, and it searches the same entries as --depex
  // does.
  auto fileByName = [&entries](const std::string &name, EFI_GUID *guid) {
    host::DxeVolumeEntry *entry = FindEntry(entries, name);
    if (entry != nullptr) *guid = entry->fileName;
    return entry != nullptr;
  };
  *invalid = false;
  for (const auto &item : depex) {
    host::DxeVolumeEntry *entry = FindEntry(entries, item.target);
    // A non-empty depex means an earlier item already compiled into this file. Items from depex=
    // and --depex share one list, so using both for one file is refused here too. Since invalid
    // stays false, Build reports it with status 2.
    if (entry == nullptr || !entry->depex.empty()) {
      *error = "--depex " + item.target + (entry == nullptr ? ": no such file in the volume" : ": given twice");
      return false;
    }
    std::string text, why;
    if (!host::ReadFileText(item.path, &text, &why)) {
      *error = item.path + ": " + why;
      return false;
    }
    // Compiles straight into the entry's section bytes. This failure is the one that sets invalid,
    // which turns the exit status into 1, because the file was read but its content is wrong.
    if (!host::CompileDependencyDescription(text, fileByName, &entry->depex, &why)) {
      *error = item.path + ": " + why;
      *invalid = true;
      return false;
    }
  }
  return true;
}

// Works in three stages: read the options, check the combination, then gather entries, resolve
// names and write. Files named by --file and --nest are read during the first stage; the platform
// drivers, the PCD database and the dependency descriptions are read after the combination is
// known to be usable. The output is touched last, so no earlier failure leaves a volume behind.
int Build(int argc, char **argv) {
  std::string output;
  std::string driversDir;
  std::string pcdRaw;
  std::vector<host::DxeVolumeEntry> extra;
  std::vector<PendingDepex> depex;
  std::vector<std::string> apriori;
  std::string error;
  bool lzma = false;
  // Holds the default name until --name overwrites it. Whether that happened is tracked in named,
  // since the value alone cannot tell: a user may pass the default GUID.
  EFI_GUID volumeName = host::kDxeVolumeName;
  bool named = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    // Checks for a missing value in one place, which is what makes argv[++i] in the branches below
    // stay inside the array. An option with a value that is added later has to be listed here as
    // well.
    if ((arg == "-o" || arg == "--output" || arg == "--drivers" || arg == "--pcd-raw" || arg == "--file" ||
         arg == "--nest" || arg == "--depex" || arg == "--apriori" || arg == "--compress" || arg == "--name") &&
        !hasValue) {
      return Usage((arg + " needs a value").c_str());
    }
    if (arg == "-o" || arg == "--output") {
      if (std::string twice = TakeOutput(&output, argv[++i]); !twice.empty()) return Usage(twice.c_str());
    } else if (arg == "--drivers") {
      driversDir = argv[++i];
    } else if (arg == "--pcd-raw") {
      pcdRaw = argv[++i];
    } else if (arg == "--file" || arg == "--nest") {
      host::DxeVolumeEntry entry;
      bool invalid = false;
      // The files are read here, while options are still being parsed, so a bad path is reported
      // before a mistake further along the command line.
      if (!ParseFileArgument(argv[++i], arg == "--nest", &entry, &depex, &error, &invalid)) {
        std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
        return invalid ? kExitInvalidInput : kExitUsageOrIo;
      }
      extra.push_back(std::move(entry));
    } else if (arg == "--depex") {
      std::string value = argv[++i];
      size_t eq = value.find('=');
      // Both sides must be non-empty: "=x" and "Foo=" are refused. "Foo=a=b" splits at the first
      // '=' and gives the path "a=b".
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        return Usage(("build: --depex " + value + ": expected NAME=FILE").c_str());
      }
      depex.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else if (arg == "--apriori") {
      apriori.push_back(argv[++i]);
    } else if (arg == "--name") {
      std::string value = argv[++i];
      // Tested before parsing, so a second --name is refused even if its GUID is malformed.
      if (named) return Usage("build: --name is given twice: give it once");
      if (!host::ParseGuidText(value, &volumeName))
        return Usage(("build: --name " + value + ": expected the volume's name GUID").c_str());
      named = true;
    } else if (arg == "--compress") {
      std::string method = argv[++i];
      if (method != "lzma") return Usage(("build: --compress " + method + ": the method is lzma").c_str());
      lzma = true;
    } else {
      return Usage(
          ("build: " + (arg.rfind('-', 0) == 0 ? UnknownOption("fv build", arg) : "unexpected argument '" + arg + "'"))
              .c_str());
    }
  }
  // These checks wait until all arguments are read, so the options may come in any order, such as
  // --pcd-raw before --drivers.
  if (output.empty()) return Usage("build needs -o OUT.fv, the volume to write");
  if (!pcdRaw.empty() && driversDir.empty())
    return Usage("build: --pcd-raw gives the PCD driver's section, so it needs --drivers");
  if (driversDir.empty() && extra.empty()) {
    return Usage(
        "build has nothing to put in the volume: give --drivers DIR, --file GUID=IMAGE.efi or --nest GUID=VOLUME.fv");
  }
  if (!driversDir.empty() && pcdRaw.empty()) {
    return Usage(
        "build: --drivers puts pcd-database-driver in the volume, and without --pcd-raw FILE (the dxe.bin of vesk "
        "pcd build) it has no database and fails with Not Found at boot");
  }

  std::vector<host::DxeVolumeEntry> entries;
  if (!driversDir.empty()) {
    // Iterates by reference because the test below compares addresses: the database goes to the
    // entry that is element 0 of the table, so pcd-database-driver has to stay first there. For
    // the others the && stops early and the raw file is not read again.
    for (const auto &driver : host::kDxeDriverFiles) {
      host::DxeVolumeEntry entry;
      entry.fileName = driver.fileName;
      entry.uiName = driver.imageName;
      if (!ReadBytes(driversDir + "/" + driver.imageName + ".efi", &entry.image, &error) ||
          (&driver == &host::kDxeDriverFiles[0] && !pcdRaw.empty() && !ReadBytes(pcdRaw, &entry.raw, &error))) {
        std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
        return kExitUsageOrIo;
      }
      entries.push_back(std::move(entry));
    }
  }
  // The platform drivers come first and the --file and --nest entries follow in command-line
  // order. This is also the search order of FindEntry, so a platform driver wins over an extra
  // file with the same name.
  for (auto &entry : extra) entries.push_back(std::move(entry));
  for (auto &entry : entries) entry.lzma = lzma;
  bool invalid = false;
  // Needs the finished entry list, because both the targets and the names inside a description may
  // refer to any file of the volume. The compiler callback looks into this vector, so nothing may
  // be added to it meanwhile.
  if (!AddDependencyExpressions(entries, depex, &error, &invalid)) {
    std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
    return invalid ? kExitInvalidInput : kExitUsageOrIo;
  }
  std::vector<EFI_GUID> aprioriNames;
  for (const auto &name : apriori) {
    const host::DxeVolumeEntry *entry = FindEntry(entries, name);
    bool twice = false;
    // Compares GUIDs and not the text given, so naming a file once by name and once by GUID still
    // counts as twice. For an unknown name entry is null and the loop leaves twice false.
    for (const EFI_GUID &listed : aprioriNames)
      twice = twice || (entry != nullptr && GuidEquals(listed, entry->fileName));
    if (entry == nullptr || twice) {
      return Usage(
          ("build: --apriori " + name + (entry == nullptr ? ": no such file in the volume" : ": named twice")).c_str());
    }
    aprioriNames.push_back(entry->fileName);
  }

  // A refusal by the builder concerns the content given, so the status is 1. A failed write
  // further down gives 2.
  host::Result<std::vector<uint8_t>> volume = host::BuildDxeVolume(entries, aprioriNames, volumeName);
  if (!volume) {
    std::fprintf(stderr, "vesk fv build: refused: %s\n", volume.Error().message.c_str());
    return kExitInvalidInput;
  }
  error = WriteOutput(output, *volume);
  if (!error.empty()) {
    std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
    return kExitUsageOrIo;
  }
  return kExitSuccess;
}

// --offset N: decimal or 0x hex, inside the file.
bool ParseOffset(const std::string &text, uint64_t *offset) {
  // errno is cleared first because strtoull sets it on overflow but does not reset it on success.
  // The test for a leading '-' is needed since strtoull accepts "-1" and returns 2^64-1. "0x48"
  // gives 72, while "48k" is refused because end does not reach the terminator. Whether the offset
  // lies inside the file is checked by List and Extract, which know the size.
  char *end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0) return false;
  *offset = n;
  return true;
}

// The volumes of the input: the one at --offset, or every one a scan finds.
host::FlashImage Volumes(const std::vector<uint8_t> &bytes, bool atOffset, uint64_t offset) {
  // The two sources differ for callers: VolumeAt returns exactly one volume, readable or not,
  // while a scan may return none.
  return atOffset ? VolumeAt(bytes, offset) : host::ScanFlashImage(bytes.data(), bytes.size());
}

// Prints the layout to standard output first and the verdicts to standard error after it, so a
// damaged image can still be inspected and JSON output stays parseable. The status is 1 as soon as
// one volume of the image is refused, even when others are accepted.
int List(int argc, char **argv) {
  std::string path;
  bool asJson = false, atOffset = false;
  uint64_t offset = 0;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    if (arg == "--json") {
      asJson = true;
    } else if (arg == "--offset") {
      if (i + 1 >= argc || !ParseOffset(argv[i + 1], &offset))
        return Usage("list: --offset needs a byte offset (decimal or 0x hex)");
      atOffset = true;
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("list: " + UnknownOption("fv list", arg)).c_str());
    } else if (path.empty()) {
      path = arg;
    } else {
      return Usage("list takes one volume");
    }
  }
  if (path.empty()) return Usage("list needs a volume file");
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadBytes(path, &bytes, &error)) {
    std::fprintf(stderr, "vesk fv list: %s\n", error.c_str());
    return kExitUsageOrIo;
  }
  // An offset equal to the size is refused too, as no byte is left to read there: for a 0x100-byte
  // file the last accepted offset is 0xFF.
  if (atOffset && offset >= bytes.size()) {
    std::fprintf(stderr, "vesk fv list: %s: --offset %s is past the file's %zu bytes\n", path.c_str(),
                 std::to_string(offset).c_str(), bytes.size());
    return kExitUsageOrIo;
  }
  host::FlashImage image = Volumes(bytes, atOffset, offset);
  if (asJson) {
    std::printf("%s\n", FlashImageJson(image).dump(2).c_str());
  } else {
    std::fputs(FormatFlashImage(image).c_str(), stdout);
  }
  // An image without volumes counts as refused, since the loop below would not run and could not
  // set it.
  bool refused = image.volumes.empty();
  if (image.volumes.empty()) std::fprintf(stderr, "vesk fv list: %s: no firmware volume found\n", path.c_str());
  for (const host::FlashVolume &volume : image.volumes) {
    // An empty verdict means the loader accepts the volume. The loop covers the image's own
    // volumes; the verdict on a nested one is part of the printed layout.
    std::string verdict = LoaderVerdict(volume.walk);
    if (verdict.empty()) continue;
    refused = true;
    std::fprintf(stderr, "vesk fv list: %s: volume at 0x%llX: not a valid firmware volume: %s\n", path.c_str(),
                 static_cast<unsigned long long>(volume.offset), verdict.c_str());
  }
  return refused ? kExitInvalidInput : kExitSuccess;
}

// TYPE[:N]: a section type name or number, and which of that type (1 = the first).
bool ParseSectionChoice(const std::string &text, uint8_t *type, size_t *instance) {
  // Without a colon the whole text is the type and the instance is 1. "PE32:2" gives the name
  // "PE32" and instance 2; ":2" leaves an empty name, which is refused at the end. type and
  // instance may already be changed when it returns false.
  std::string name = text;
  *instance = 1;
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    name = text.substr(0, colon);
    char *end = nullptr;
    unsigned long n = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // The first comparison catches "PE32:" with no digits, the second catches trailing text such
    // as "2x". Zero is refused because instances count from 1.
    if (end == text.c_str() + colon + 1 || *end != '\0' || n == 0 || n > 0xFFFF) return false;
    *instance = n;
  }
  // Tries each code against SectionTypeName, so the names accepted here are those the listing
  // prints, with no second table to maintain. The counter is wider than a byte on purpose: a
  // uint8_t would wrap from 0xFF to 0 and the loop would not end.
  for (unsigned t = 1; t <= 0xFF; ++t) {
    if (SectionTypeName(static_cast<uint8_t>(t)) == name) {
      *type = static_cast<uint8_t>(t);
      return true;
    }
  }
  char *end = nullptr;
  // Not a known name, so it is read as a number; base 0 takes "25" and "0x19" alike. Zero and
  // anything above a byte are refused.
  unsigned long n = std::strtoul(name.c_str(), &end, 0);
  if (name.empty() || *end != '\0' || n == 0 || n > 0xFF) return false;
  *type = static_cast<uint8_t>(n);
  return true;
}

// Borrowed pointers into the FlashImage that was searched, which has to outlive them. The walk is
// kept beside the file because offsets and streams belong to the volume that directly holds the
// file, which may be a nested one.
struct FoundFile {
  const host::FvWalk *walk = nullptr;
  const host::FvWalkFile *file = nullptr;
};

// A file of `walk` by GUID or user-interface name (a live copy before a deleted one),
// else one of the volumes its files' FIRMWARE_VOLUME_IMAGE sections hold, in order.
bool FindFile(const host::FvWalk &walk, const std::string &which, FoundFile *found) {
  // Expects found to be empty on entry: the first match is taken when file is null. The recursion
  // keeps to that, since it goes deeper only if this volume had no match.
  EFI_GUID guid{};
  const bool byGuid = host::ParseGuidText(which, &guid);
  for (const host::FvWalkFile &f : walk.files) {
    if (!(byGuid ? GuidEquals(f.name, guid) : f.uiName == which)) continue;
    // A later match replaces the first one only if it is live and the held one is not. With copies
    // deleted, live, live the second is chosen; with deleted copies alone, the first.
    if (found->file == nullptr || (f.live && !found->file->live)) *found = {&walk, &f};
  }
  if (found->file != nullptr) return true;
  // Depth first: a nested volume and what it holds are searched before the next section. A match
  // in this volume, even a deleted one, has already ended the search above.
  for (const host::FvWalkFile &f : walk.files)
    for (const host::FvWalkSection &s : f.sections)
      if (s.volume && FindFile(*s.volume, which, found)) return true;
  return false;
}

// NAME, or OUTER/NAME: NAME inside the volumes the file OUTER holds (a name that holds a
// slash itself is matched whole first).
bool FindFilePath(const host::FvWalk &walk, const std::string &which, FoundFile *found) {
  if (FindFile(walk, which, found)) return true;
  // Splits at the first slash and lets the recursion handle the rest: "A/B/C" looks for "B/C" in
  // the volumes held by A, where B is then the outer file. An empty part on either side ends the
  // search.
  const size_t slash = which.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == which.size()) return false;
  FoundFile outer;
  if (!FindFile(walk, which.substr(0, slash), &outer)) return false;
  // A file's sections form a flat list that includes those inside encapsulations, so a volume
  // within a compressed section is reached as well.
  for (const host::FvWalkSection &s : outer.file->sections)
    if (s.volume && FindFilePath(*s.volume, which.substr(slash + 1), found)) return true;
  return false;
}

// Checks the options and the section choice before reading the image, then finds the file, narrows
// it to a section if asked, and writes. The first plain argument is the image and the second the
// file to take.
int Extract(int argc, char **argv) {
  std::string path, which, output, section;
  bool atOffset = false;
  uint64_t offset = 0;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    if ((arg == "-o" || arg == "--output" || arg == "--section") && i + 1 >= argc) {
      return Usage((arg + " needs a value").c_str());
    }
    if (arg == "-o" || arg == "--output") {
      if (std::string twice = TakeOutput(&output, argv[++i]); !twice.empty()) return Usage(twice.c_str());
    } else if (arg == "--section") {
      section = argv[++i];
    } else if (arg == "--offset") {
      if (i + 1 >= argc || !ParseOffset(argv[i + 1], &offset))
        return Usage("extract: --offset needs a byte offset (decimal or 0x hex)");
      atOffset = true;
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("extract: " + UnknownOption("fv extract", arg)).c_str());
    } else if (path.empty()) {
      path = arg;
    } else if (which.empty()) {
      which = arg;
    } else {
      return Usage("extract takes one volume and one file");
    }
  }
  if (path.empty() || which.empty()) return Usage("extract needs a volume and the file to take from it");
  if (output.empty()) return Usage("extract needs -o OUT, where to write what it takes");
  // Both stay 0 when no --section was given; the code below tests the section text to know, and
  // not these values.
  uint8_t sectionType = 0;
  size_t instance = 0;
  if (!section.empty() && !ParseSectionChoice(section, &sectionType, &instance)) {
    return Usage(
        ("extract: --section " + section + ": expected a section type (PE32, RAW, ...) and an optional :N").c_str());
  }

  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadBytes(path, &bytes, &error)) {
    std::fprintf(stderr, "vesk fv extract: %s\n", error.c_str());
    return kExitUsageOrIo;
  }
  if (atOffset && offset >= bytes.size()) {
    std::fprintf(stderr, "vesk fv extract: %s: --offset %s is past the file's %zu bytes\n", path.c_str(),
                 std::to_string(offset).c_str(), bytes.size());
    return kExitUsageOrIo;
  }
  host::FlashImage image = Volumes(bytes, atOffset, offset);
  bool readable = false;
  // One readable volume is enough to go on, so a damaged volume in a flash image does not stop
  // extraction from the others.
  for (const host::FlashVolume &volume : image.volumes) readable = readable || volume.walk.headerReadable;
  if (!readable) {
    std::string why = image.volumes.empty() ? "no _FVH signature at any 8-byte-aligned offset"
                                            : image.volumes.front().walk.problems.front().text;
    std::fprintf(stderr, "vesk fv extract: %s: not a firmware volume: %s\n", path.c_str(), why.c_str());
    return kExitInvalidInput;
  }
  // The file: by GUID or user-interface name, in the first volume that has it, nested
  // volumes after their outer one's own files; OUTER/NAME inside the file OUTER.
  FoundFile found;
  for (const host::FlashVolume &volume : image.volumes)
    if (FindFilePath(volume.walk, which, &found)) break;
  const host::FvWalk *walk = found.walk;
  const host::FvWalkFile *file = found.file;
  if (file == nullptr) {
    // Parsed again just to word the message; the GUID itself is not used.
    EFI_GUID guid{};
    std::fprintf(stderr, "vesk fv extract: %s: no file %s %s\n", path.c_str(),
                 host::ParseGuidText(which, &guid) ? "named" : "with the user-interface name", which.c_str());
    return kExitInvalidInput;
  }
  // Stream 0 holds the volume's own bytes, and file->offset counts from the volume's start, not
  // the image's. That is why the walk from FoundFile is needed here and not the outermost one. The
  // span borrows from image, which lives to the end of the function.
  std::span<const uint8_t> taken(walk->streams[0].data() + file->offset, file->size);
  if (!section.empty()) {
    const host::FvWalkSection *found = nullptr;
    size_t seen = 0;
    for (const host::FvWalkSection &s : file->sections) {
      // The count goes up just for matching types because && stops early, so "RAW:2" picks the
      // second RAW section whatever lies between. If the loop runs out, seen is the total the
      // error message reports.
      if (s.type == sectionType && ++seen == instance) {
        found = &s;
        break;
      }
    }
    if (found == nullptr) {
      std::fprintf(stderr, "vesk fv extract: %s: file %s has %zu %s section%s, not %zu\n", path.c_str(), which.c_str(),
                   seen, SectionTypeName(sectionType).c_str(), seen == 1 ? "" : "s", instance);
      return kExitInvalidInput;
    }
    // Body is asked of the same walk, since a section inside an encapsulation lies in one of that
    // walk's decoded streams and not in the bytes taken above.
    taken = walk->Body(*found);
  }
  error = WriteOutput(output, std::vector<uint8_t>(taken.begin(), taken.end()));
  if (!error.empty()) {
    std::fprintf(stderr, "vesk fv extract: %s\n", error.c_str());
    return kExitUsageOrIo;
  }
  return kExitSuccess;
}

}  // namespace

// argv[0] is the subcommand, not the program name, and each handler gets the arguments after it.
// With none, the argc test keeps argv[0] from being read. The handler's return value is the exit
// status.
int RunFvCommand(int argc, char **argv) {
  if (argc < 1) return Usage("expected build, list or extract");
  std::string sub = argv[0];
  if (sub == "build") return Build(argc - 1, argv + 1);
  if (sub == "list") return List(argc - 1, argv + 1);
  if (sub == "extract") return Extract(argc - 1, argv + 1);
  if (sub == "--help" || sub == "-h" || sub == "help") return Usage(nullptr);
  return Usage(("unknown fv command '" + sub + "'" + host::DidYouMean(sub, SubcommandNames("fv"))).c_str());
}

}  // namespace vesk::tool
