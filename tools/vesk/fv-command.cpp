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
#include "host/pi/dxe-volume.h"
#include "host/pi/firmware-volume.h"

namespace vesk::tool {

namespace {

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vesk fv build -o OUT.fv [--drivers DIR] [--pcd-raw FILE] [--file ENTRY]...\n"
               "       vesk fv list FILE.fv\n"
               "\n"
               "build: writes an FFS2 firmware volume of DXE driver files. --drivers DIR adds\n"
               "the platform's four drivers from DIR/<name>.efi in dispatch order; --pcd-raw\n"
               "FILE gives pcd-database-driver its RAW section (the DXE PCD database image).\n"
               "--file GUID=IMAGE.efi[,raw=FILE][,name=TEXT] adds any other driver file.\n"
               "list: prints every file of a volume with its sections.\n");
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

// GUID=IMAGE[,raw=FILE][,name=TEXT]
bool ParseFileArgument(const std::string &argument, host::DxeVolumeEntry *entry, std::string *error) {
  size_t eq = argument.find('=');
  if (eq == std::string::npos || !host::ParseGuidText(argument.substr(0, eq), &entry->fileName)) {
    *error = "--file " + argument + ": expected GUID=IMAGE.efi[,raw=FILE][,name=TEXT]";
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
    } else {
      *error = "--file " + argument + ": unknown part '" + parts[i] + "'";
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
      if (!ParseFileArgument(argv[++i], &entry, &error)) {
        std::fprintf(stderr, "vesk fv build: %s\n", error.c_str());
        return 2;
      }
      extra.push_back(std::move(entry));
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

  std::vector<uint8_t> volume;
  if (!host::BuildDxeVolume(entries, &volume, &error) || !WriteBytes(output, volume, &error)) {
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
  for (const auto &file : volume.files) {
    std::string ui;
    for (const auto &section : file.sections)
      if (section.type == EFI_SECTION_USER_INTERFACE) ui = host::UserInterfaceText(section);
    std::printf("%s  type 0x%02X  %zu bytes%s%s\n", host::GuidText(file.name).c_str(), file.type,
                file.data.size(), ui.empty() ? "" : "  ", ui.c_str());
    for (const auto &section : file.sections)
      std::printf("    %-16s %zu bytes\n", SectionTypeName(section.type), section.data.size());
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
