// vesk fv build / vesk fv list: PI firmware volumes of driver images.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "host/core/names.h"
#include "host/pi/dependency.h"
#include "host/pi/dispatcher.h"
#include "host/pi/dxe-volume.h"
#include "host/pi/firmware-volume.h"
#include "uefi/pi-dependency.h"

namespace vesk::tool {

namespace {

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vesk fv build -o OUT.fv [--drivers DIR] [--pcd-raw FILE] [--file ENTRY]...\n"
               "                     [--depex NAME=FILE]... [--apriori NAME]...\n"
               "       vesk fv list FILE.fv\n"
               "\n"
               "build: writes an FFS2 firmware volume of DXE driver files. --drivers DIR adds\n"
               "the platform's four drivers from DIR/<name>.efi; --pcd-raw FILE gives\n"
               "pcd-database-driver its RAW section (the DXE PCD database image).\n"
               "--file GUID=IMAGE.efi[,raw=FILE][,name=TEXT][,depex=FILE] adds any other\n"
               "driver file. --depex NAME=FILE gives the file named NAME (its name or GUID)\n"
               "the dependency expression FILE describes; --apriori NAME adds it to the a\n"
               "priori file, whose drivers start first, in the order given.\n"
               "list: prints every file of a volume with its sections, dependency\n"
               "expressions decoded and the a priori file's list.\n");
}

bool ReadBytes(const std::string &path, std::vector<uint8_t> *bytes, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open file";
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

// Writes beside the target, then renames, so a failed run never leaves half a volume.
bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes, std::string *error) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      *error = temp + ": cannot create file";
      return false;
    }
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      *error = temp + ": write error";
      std::filesystem::remove(temp);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    *error = path + ": " + ec.message();
    std::filesystem::remove(temp);
    return false;
  }
  return true;
}

// A dependency description still to be compiled, for the file named `target`.
struct PendingDepex {
  std::string target;  // a file's name or GUID text
  std::string path;
};

// GUID=IMAGE[,raw=FILE][,name=TEXT][,depex=FILE]
bool ParseFileArgument(const std::string &argument, host::DxeVolumeEntry *entry, std::vector<PendingDepex> *depex,
                       std::string *error) {
  size_t eq = argument.find('=');
  if (eq == std::string::npos || !host::ParseGuidText(argument.substr(0, eq), &entry->fileName)) {
    *error = "--file " + argument + ": expected GUID=IMAGE.efi[,raw=FILE][,name=TEXT][,depex=FILE]";
    return false;
  }
  std::vector<std::string> parts;
  std::string rest = argument.substr(eq + 1);
  size_t start = 0;
  while (true) {
    size_t comma = rest.find(',', start);
    parts.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts[0].empty() || !ReadBytes(parts[0], &entry->image, error)) {
    if (error->empty()) *error = "--file " + argument + ": no image";
    return false;
  }
  entry->uiName = std::filesystem::path(parts[0]).stem().string();
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].rfind("raw=", 0) == 0) {
      if (!ReadBytes(parts[i].substr(4), &entry->raw, error)) return false;
    } else if (parts[i].rfind("name=", 0) == 0) {
      entry->uiName = parts[i].substr(5);
    } else if (parts[i].rfind("depex=", 0) == 0) {
      depex->push_back({argument.substr(0, eq), parts[i].substr(6)});
    } else {
      *error = "--file " + argument + ": unknown part '" + parts[i] + "'";
      return false;
    }
  }
  return true;
}

// The entry a --depex or --apriori argument names: by GUID, else by name.
host::DxeVolumeEntry *FindEntry(std::vector<host::DxeVolumeEntry> &entries, const std::string &name) {
  EFI_GUID guid;
  bool byGuid = host::ParseGuidText(name, &guid);
  for (auto &entry : entries)
    if (byGuid ? host::SameGuid(entry.fileName, guid) : entry.uiName == name) return &entry;
  return nullptr;
}

// Compiles each description into its file's DXE_DEPEX section.
bool AddDependencyExpressions(std::vector<host::DxeVolumeEntry> &entries, const std::vector<PendingDepex> &depex,
                              std::string *error) {
  auto fileByName = [&entries](const std::string &name, EFI_GUID *guid) {
    host::DxeVolumeEntry *entry = FindEntry(entries, name);
    if (entry != nullptr) *guid = entry->fileName;
    return entry != nullptr;
  };
  for (const auto &item : depex) {
    host::DxeVolumeEntry *entry = FindEntry(entries, item.target);
    if (entry == nullptr) {
      *error = "--depex " + item.target + ": no such file in the volume";
      return false;
    }
    if (!entry->depex.empty()) {
      *error = "--depex " + item.target + ": the file has a dependency expression already";
      return false;
    }
    std::vector<uint8_t> text;
    if (!ReadBytes(item.path, &text, error)) return false;
    std::string why;
    if (!host::CompileDependencyDescription(std::string(text.begin(), text.end()), fileByName, &entry->depex,
                                            &why)) {
      *error = item.path + ": " + why;
      return false;
    }
  }
  return true;
}

int Build(int argc, char **argv) {
  std::string output;
  std::string driversDir;
  std::string pcdRaw;
  std::vector<host::DxeVolumeEntry> extra;
  std::vector<PendingDepex> depex;
  std::vector<std::string> apriori;
  std::string error;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if ((arg == "-o" || arg == "--output") && hasValue) {
      output = argv[++i];
    } else if (arg == "--drivers" && hasValue) {
      driversDir = argv[++i];
    } else if (arg == "--pcd-raw" && hasValue) {
      pcdRaw = argv[++i];
    } else if (arg == "--file" && hasValue) {
      host::DxeVolumeEntry entry;
      if (!ParseFileArgument(argv[++i], &entry, &depex, &error)) {
        std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
        return 2;
      }
      extra.push_back(std::move(entry));
    } else if (arg == "--depex" && hasValue) {
      std::string value = argv[++i];
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        std::fprintf(stderr, "vesk fv build: --depex %s: expected NAME=FILE\n", value.c_str());
        return 2;
      }
      depex.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else if (arg == "--apriori" && hasValue) {
      apriori.push_back(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "vesk fv build: unexpected argument '%s'\n", arg.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  if (output.empty() || (driversDir.empty() && extra.empty())) {
    PrintUsage(stderr);
    return 2;
  }
  if (!pcdRaw.empty() && driversDir.empty()) {
    std::fprintf(stderr, "vesk fv build: --pcd-raw needs --drivers\n");
    return 2;
  }

  std::vector<host::DxeVolumeEntry> entries;
  if (!driversDir.empty()) {
    for (const auto &driver : host::kDxeDriverFiles) {
      host::DxeVolumeEntry entry;
      entry.fileName = driver.fileName;
      entry.uiName = driver.imageName;
      if (!ReadBytes(driversDir + "/" + driver.imageName + ".efi", &entry.image, &error)) {
        std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
        return 2;
      }
      if (&driver == &host::kDxeDriverFiles[0] && !pcdRaw.empty() && !ReadBytes(pcdRaw, &entry.raw, &error)) {
        std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
        return 2;
      }
      entries.push_back(std::move(entry));
    }
  }
  for (auto &entry : extra) entries.push_back(std::move(entry));
  if (!AddDependencyExpressions(entries, depex, &error)) {
    std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
    return 2;
  }
  std::vector<EFI_GUID> aprioriNames;
  for (const auto &name : apriori) {
    const host::DxeVolumeEntry *entry = FindEntry(entries, name);
    if (entry == nullptr) {
      std::fprintf(stderr, "vesk fv build: --apriori %s: no such file in the volume\n", name.c_str());
      return 2;
    }
    for (const EFI_GUID &listed : aprioriNames) {
      if (host::SameGuid(listed, entry->fileName)) {
        std::fprintf(stderr, "vesk fv build: --apriori %s: named twice\n", name.c_str());
        return 2;
      }
    }
    aprioriNames.push_back(entry->fileName);
  }

  std::vector<uint8_t> volume;
  if (!host::BuildDxeVolume(entries, &volume, &error, aprioriNames) || !WriteBytes(output, volume, &error)) {
    std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

const char *SectionTypeName(EFI_SECTION_TYPE type) {
  switch (type) {
    case EFI_SECTION_PE32: return "PE32";
    case EFI_SECTION_RAW: return "RAW";
    case EFI_SECTION_USER_INTERFACE: return "USER_INTERFACE";
    case EFI_SECTION_VERSION: return "VERSION";
    case EFI_SECTION_DXE_DEPEX: return "DXE_DEPEX";
    case EFI_SECTION_TE: return "TE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_COMPRESSION: return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED: return "GUID_DEFINED";
    default: return "OTHER";
  }
}

std::string UiName(const host::FvSection &section) {
  std::string name;
  for (size_t i = 0; i + 1 < section.data.size(); i += 2) {
    uint16_t c = static_cast<uint16_t>(section.data[i] | (section.data[i + 1] << 8));
    if (c == 0) break;
    name += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return name;
}

int List(int argc, char **argv) {
  if (argc != 1 || std::strcmp(argv[0], "--help") == 0) {
    PrintUsage(argc == 1 ? stdout : stderr);
    return argc == 1 ? 0 : 2;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadBytes(argv[0], &bytes, &error)) {
    std::fprintf(stderr, "vesk fv list: %s\n", error.c_str());
    return 2;
  }
  host::FirmwareVolume volume;
  EFI_STATUS status = host::ParseFirmwareVolume(bytes.data(), bytes.size(), &volume);
  if (status != EFI_SUCCESS) {
    std::fprintf(stderr, "vesk fv list: %s: not a valid firmware volume (%s)\n", argv[0],
                 host::StatusName(status).c_str());
    return 2;
  }
  std::printf("volume %s, %llu bytes, %zu files%s%s\n", host::GuidText(volume.fileSystem).c_str(),
              static_cast<unsigned long long>(volume.length), volume.files.size(),
              volume.named ? ", name " : "", volume.named ? host::GuidText(volume.name).c_str() : "");
  // Files by their names where they have one, for BEFORE, AFTER and the a priori list.
  auto fileName = [&volume](const EFI_GUID &guid) {
    const host::FvFile *file = volume.Find(guid);
    std::string text = host::GuidText(guid);
    if (file == nullptr) return text;
    std::string name = host::FileDisplayName(*file);
    return name == text ? text : text + " " + name;
  };
  for (const auto &file : volume.files) {
    std::string ui;
    for (const auto &section : file.sections)
      if (section.type == EFI_SECTION_USER_INTERFACE) ui = UiName(section);
    const bool apriori = host::SameGuid(file.name, EFI_APRIORI_GUID);
    if (apriori && ui.empty()) ui = "(a priori file)";
    std::printf("%s  type 0x%02X  %zu bytes%s%s\n", host::GuidText(file.name).c_str(), file.type,
                file.data.size(), ui.empty() ? "" : "  ", ui.c_str());
    for (const auto &section : file.sections) {
      std::printf("    %-16s %zu bytes\n", SectionTypeName(section.type), section.data.size());
      if (section.type == EFI_SECTION_DXE_DEPEX) {
        for (const auto &line : host::DecodeDependencyExpression(section.data.data(), section.data.size(), fileName))
          std::printf("      %s\n", line.c_str());
      }
    }
    if (apriori) {
      std::vector<EFI_GUID> names;
      std::string reason;
      if (!host::ReadAprioriFile(file, &names, &reason)) {
        std::printf("      malformed a priori file: %s\n", reason.c_str());
      } else {
        for (size_t i = 0; i < names.size(); ++i) std::printf("      %zu. %s\n", i + 1, fileName(names[i]).c_str());
      }
    }
  }
  return 0;
}

}  // namespace

int RunFvCommand(int argc, char **argv) {
  if (argc >= 1 && std::strcmp(argv[0], "build") == 0) return Build(argc - 1, argv + 1);
  if (argc >= 1 && std::strcmp(argv[0], "list") == 0) return List(argc - 1, argv + 1);
  PrintUsage(argc >= 1 && std::strcmp(argv[0], "--help") == 0 ? stdout : stderr);
  return argc >= 1 && std::strcmp(argv[0], "--help") == 0 ? 0 : 2;
}

}  // namespace vesk::tool
