/*
 * Turns the raw bytes of a firmware volume into a VolumeLayout and renders that as text or JSON.
 * ReadVolumeLayout checks the volume header first and gives up there on a fault; otherwise it
 * walks the files from front to back, and ReadSections walks the sections inside each file that
 * has them. Only after that walk does DecodeDispatchSections run, because it names files by
 * user-interface names that may belong to later files. FormatVolumeLayout and VolumeLayoutJson
 * work from the finished layout alone and take the loader's verdict as a separate string, so it
 * can disagree with what the walk found.
 */
#include "tools/vesk/fv-layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/core/names.h"
#include "host/core/records.h"
#include "host/dxe/dependency.h"
#include "host/pi/firmware-volume.h"
#include "support/memory.h"
#include "uefi/pi-dependency.h"
#include "uefi/pi-firmware-volume.h"

namespace vesk::tool {

namespace {

// Works by division, so a need not be a power of two but must not be zero. AlignUp(0x75, 4) is
// 0x78, and a value already aligned comes back unchanged.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// digits is a minimum, padded with zeros: Hex(5, 2) gives "0x05" and Hex(0x1234, 2) gives
// "0x1234". The longest result, "0x" and 16 digits, fits the buffer with its terminator.
std::string Hex(uint64_t v, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return text;
}

// UCS-2 text up to its terminator; units outside ASCII as '?'.
std::string Ucs2Text(const uint8_t *p, uint64_t size) {
  std::string text;
  // Testing i + 1 keeps the two-byte read inside size; an odd last byte is ignored.
  for (uint64_t i = 0; i + 1 < size; i += 2) {
    uint16_t c = uint16_t(p[i] | (p[i + 1] << 8));
    if (c == 0) break;
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text;
}

// The contents of these two types are not a section stream, so walking them would report false
// damage.
bool FileHasSections(uint8_t type) { return type != EFI_FV_FILETYPE_RAW && type != EFI_FV_FILETYPE_FFS_PAD; }

// Appends the sections of one file, whose offset, headerSize and size must already be checked
// against the volume. On a malformed section it clears sectionsValid and stops; the sections
// before it stay in the list and the bad one is left out.
void ReadSections(const std::vector<uint8_t> &bytes, FileLayout &file) {
  uint64_t pos = file.offset + file.headerSize;
  const uint64_t end = file.offset + file.size;
  while (true) {
    // Padding between sections belongs to neither size: a section at 0x60 of size 0x15 ends at
    // 0x75, and the next starts at 0x78. Files start on 8-byte boundaries, so aligning the volume
    // offset also aligns the offset within the file. Reaching the end here is the normal way out.
    pos = AlignUp(pos, 4);
    if (pos >= end) return;
    if (end - pos < sizeof(EFI_COMMON_SECTION_HEADER)) {
      file.sectionsValid = false;
      return;
    }
    SectionLayout s;
    s.offset = pos;
    s.type = bytes[pos + 3];
    s.headerSize = 4;
    s.size = FfsUint24(&bytes[pos]);
    // A 24-bit size of all ones says that the real size is in the 32-bit field after the common
    // header, which makes the header 8 bytes long.
    if (s.size == 0xFFFFFF) {
      if (end - pos < 8) {
        file.sectionsValid = false;
        return;
      }
      s.headerSize = 8;
      s.size = host::ReadRecord<uint32_t>(&bytes[pos + 4]);
    }
    // A size below the header would never advance the walk.
    if (s.size < s.headerSize || s.size > end - pos) {
      file.sectionsValid = false;
      return;
    }
    if (s.type == EFI_SECTION_USER_INTERFACE) {
      s.text = Ucs2Text(&bytes[pos + s.headerSize], s.size - s.headerSize);
      // The first user-interface section names the file; later ones keep only their own text.
      if (file.uiName.empty()) file.uiName = s.text;
    } else if (s.type == EFI_SECTION_VERSION && s.size >= s.headerSize + 2) {
      // A 16-bit build number precedes the version string and is skipped. The size test above
      // keeps this unsigned subtraction from wrapping; a shorter section is still listed, without
      // text.
      s.text = Ucs2Text(&bytes[pos + s.headerSize + 2], s.size - s.headerSize - 2);
    }
    file.sections.push_back(std::move(s));
    // Reads the size from the stored element because s has just been moved from.
    pos += file.sections.back().size;
  }
}

// What the DXE dispatcher reads: each dependency expression, decoded, and the a priori
// file's list. Files are named by GUID and, where the volume has one, by user-interface
// name.
void DecodeDispatchSections(const std::vector<uint8_t> &bytes, VolumeLayout &v) {
  // Looks through the whole volume for the first file with this GUID and a user-interface name,
  // and falls back to the bare GUID. It needs every uiName filled in, so this function must follow
  // the file walk.
  auto fileName = [&v](const EFI_GUID &guid) {
    std::string text = host::GuidText(guid);
    for (const FileLayout &f : v.files)
      if (GuidEquals(f.name, guid) && !f.uiName.empty()) return text + " " + f.uiName;
    return text;
  };
  for (FileLayout &f : v.files) {
    for (SectionLayout &s : f.sections) {
      if (s.type != EFI_SECTION_DXE_DEPEX) continue;
      s.expression = host::DecodeDependencyExpression(&bytes[s.offset + s.headerSize], s.size - s.headerSize, fileName);
    }
    if (!GuidEquals(f.name, EFI_APRIORI_GUID)) continue;
    f.apriori = true;
    // Only the first RAW section counts as the list.
    const SectionLayout *raw = nullptr;
    for (const SectionLayout &s : f.sections)
      if (s.type == EFI_SECTION_RAW && raw == nullptr) raw = &s;
    // Cannot wrap, since ReadSections keeps no section smaller than its header. A RAW section of
    // 0x24 bytes with a 4-byte header holds 32 bytes, which is two GUIDs. An empty list passes the
    // checks below and gives no entries and no problem.
    const uint64_t listSize = raw != nullptr ? raw->size - raw->headerSize : 0;
    if (f.type != EFI_FV_FILETYPE_FREEFORM) {
      f.aprioriProblem = "not a FREEFORM file";
    } else if (raw == nullptr) {
      f.aprioriProblem = "no RAW section";
    } else if (listSize % sizeof(EFI_GUID) != 0) {
      f.aprioriProblem = "the list is " + std::to_string(listSize) + " bytes, not a whole number of GUIDs";
    } else {
      for (uint64_t at = 0; at < listSize; at += sizeof(EFI_GUID))
        f.aprioriList.push_back(fileName(host::ReadRecord<EFI_GUID>(&bytes[raw->offset + raw->headerSize + at])));
    }
  }
}

// State bits are set one after another as a file ages, so the highest one tells its present state.
// With erase polarity 1 a set bit is stored as 0: 0xF8 inverts to 0x07, and the result is 0x04.
// The mask drops the two top bits, which are not states; 0 means that no state bit is set.
uint8_t HighestStateBit(uint8_t stored, bool erasePolarity) {
  uint8_t bits = uint8_t((erasePolarity ? ~stored : stored) & 0x3F);
  for (uint8_t b = 0x20; b != 0; b >>= 1)
    if ((bits & b) != 0) return b;
  return 0;
}

}  // namespace

// Header faults return early with headerProblem set and headerValid still false. Faults in a file
// instead end the walk with walkProblem, and the files before it are kept. Checksum mismatches are
// only recorded and stop nothing.
VolumeLayout ReadVolumeLayout(const std::vector<uint8_t> &bytes) {
  VolumeLayout v;
  if (bytes.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    v.headerProblem = "shorter than a volume header (" + std::to_string(bytes.size()) + " bytes)";
    return v;
  }
  auto h = host::ReadRecord<EFI_FIRMWARE_VOLUME_HEADER>(bytes.data());
  // These are copied before any check, so they may hold nonsense while headerValid is false.
  v.fileSystem = h.FileSystemGuid;
  v.length = h.FvLength;
  v.headerLength = h.HeaderLength;
  v.attributes = h.Attributes;
  if (h.Signature != EFI_FVH_SIGNATURE) {
    v.headerProblem = "no _FVH signature";
    return v;
  }
  if (h.Revision != EFI_FVH_REVISION) {
    v.headerProblem = "header revision " + std::to_string(h.Revision) + ", not 2";
    return v;
  }
  // From here on, any offset below FvLength is also inside bytes; the walk relies on this and
  // compares with FvLength alone.
  if (h.FvLength > bytes.size()) {
    v.headerProblem = "FvLength " + Hex(h.FvLength) + " is past the end of the file (" + Hex(bytes.size()) + ")";
    return v;
  }
  // The upper bound keeps the checksum and the block map loop within the volume.
  if (h.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY) ||
      h.HeaderLength > h.FvLength) {
    v.headerProblem = "header length " + std::to_string(h.HeaderLength) + " does not fit the volume";
    return v;
  }
  // The header includes its own checksum field, chosen so that the 16-bit words add up to zero.
  v.headerChecksumValid = host::Sum16(bytes.data(), h.HeaderLength) == 0;
  v.trailing = bytes.size() - h.FvLength;
  // The map ends at an all-zero entry or at the header's end. Counts are added over all entries,
  // but the block size is the first non-zero one: entries of 4 x 0x1000 and 2 x 0x200 give
  // blockCount 6 and blockSize 0x1000.
  for (uint64_t pos = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
       pos + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= h.HeaderLength; pos += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    auto e = host::ReadRecord<EFI_FV_BLOCK_MAP_ENTRY>(&bytes[pos]);
    if (e.NumBlocks == 0 && e.Length == 0) break;
    if (v.blockSize == 0) v.blockSize = e.Length;
    v.blockCount += e.NumBlocks;
  }
  v.headerValid = true;

  const bool erasePolarity = (h.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint8_t erased = erasePolarity ? 0xFF : 0x00;
  const bool ffs3 = GuidEquals(h.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  uint64_t pos = h.HeaderLength;
  // An offset of 0 means there is no extended header. One that fits gives the volume its name, but
  // moves the start of the walk only if its own size is plausible too: at 0x60 with size 0x14 it
  // ends at 0x74, and the first file is sought at 0x78. Otherwise the walk starts right after the
  // main header.
  if (h.ExtHeaderOffset != 0 && h.ExtHeaderOffset >= h.HeaderLength && h.ExtHeaderOffset < h.FvLength &&
      h.FvLength - h.ExtHeaderOffset >= sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
    auto e = host::ReadRecord<EFI_FIRMWARE_VOLUME_EXT_HEADER>(&bytes[h.ExtHeaderOffset]);
    v.named = true;
    v.name = e.FvName;
    if (e.ExtHeaderSize >= sizeof e && e.ExtHeaderSize <= h.FvLength - h.ExtHeaderOffset)
      pos = h.ExtHeaderOffset + e.ExtHeaderSize;
  }

  while (true) {
    // File headers lie on 8-byte boundaries counted from the volume's start.
    pos = AlignUp(pos, 8);
    if (pos >= h.FvLength || h.FvLength - pos < sizeof(EFI_FFS_FILE_HEADER)) {
      // Aligning can step past FvLength, so pos is clamped. A tail too short for a file header
      // counts as free space.
      pos = std::min<uint64_t>(pos, h.FvLength);
      break;
    }
    const uint8_t *fh = &bytes[pos];
    // A header made up of erased bytes marks the start of free space; nothing after it is
    // examined.
    bool allErased = true;
    for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER) && allErased; ++i) allErased = fh[i] == erased;
    if (allErased) break;

    FileLayout f;
    auto header = host::ReadRecord<EFI_FFS_FILE_HEADER>(fh);
    f.offset = pos;
    f.name = header.Name;
    f.type = header.Type;
    f.attributes = header.Attributes;
    f.state = HighestStateBit(header.State, erasePolarity);
    f.headerSize = sizeof(EFI_FFS_FILE_HEADER);
    f.size = FfsUint24(header.Size);
    // Large files exist only in FFS3 volumes. Their longer header carries a 64-bit size that
    // replaces the 24-bit one, so the room for it is checked before it is read.
    if ((header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      if (!ffs3 || h.FvLength - pos < sizeof(EFI_FFS_FILE_HEADER2)) {
        v.walkProblem = "file at " + Hex(pos) + " claims a large-file header it cannot have";
        break;
      }
      f.headerSize = sizeof(EFI_FFS_FILE_HEADER2);
      f.size = host::ReadRecord<EFI_FFS_FILE_HEADER2>(fh).ExtendedSize;
    }
    // This must come before the checksums and ReadSections: they subtract headerSize from size and
    // read that many bytes. Without a usable size the next file cannot be found either, so the
    // walk ends.
    if (f.size < f.headerSize || f.size > h.FvLength - pos) {
      v.walkProblem = "file at " + Hex(pos) + " has size " + Hex(f.size) + ", which does not fit the volume";
      break;
    }
    // The header checksum counts State and the file checksum as zero.
    uint8_t sum = uint8_t(host::Sum8(fh, f.headerSize) - header.State - header.IntegrityCheck.Checksum.File);
    // The cast keeps the low byte: if the header sums to 0xA2 with State 0xF8 and file checksum
    // 0xAA, 0xA2 - 0xF8 - 0xAA is -0x100, which gives 0 and so a valid header.
    f.headerChecksumValid = sum == 0;
    f.dataChecksummed = (header.Attributes & FFS_ATTRIB_CHECKSUM) != 0;
    // A real checksum covers only the bytes after the header, and together with them sums to zero
    // modulo 256.
    f.dataChecksumValid =
        f.dataChecksummed
            ? uint8_t(host::Sum8(fh + f.headerSize, f.size - f.headerSize) + header.IntegrityCheck.Checksum.File) == 0
            : header.IntegrityCheck.Checksum.File == FFS_FIXED_CHECKSUM;
    // State is not consulted: deleted files and files with bad checksums are read and listed like
    // the others.
    if (FileHasSections(f.type)) ReadSections(bytes, f);
    v.files.push_back(std::move(f));
    pos += v.files.back().size;  // size >= header size > 0: the walk always advances
  }
  // pos is wherever the walk stopped, which after a walkProblem is the start of the file it could
  // not step over.
  v.freeOffset = pos;
  v.freeSize = h.FvLength > pos ? h.FvLength - pos : 0;
  DecodeDispatchSections(bytes, v);
  return v;
}

// Named types are matched before the ranges, so a pad file reads "PAD" although its code lies in
// the FFS range.
std::string FileTypeName(uint8_t type) {
  switch (type) {
    case EFI_FV_FILETYPE_RAW:
      return "RAW";
    case EFI_FV_FILETYPE_FREEFORM:
      return "FREEFORM";
    case EFI_FV_FILETYPE_SECURITY_CORE:
      return "SECURITY_CORE";
    case EFI_FV_FILETYPE_PEI_CORE:
      return "PEI_CORE";
    case EFI_FV_FILETYPE_DXE_CORE:
      return "DXE_CORE";
    case EFI_FV_FILETYPE_PEIM:
      return "PEIM";
    case EFI_FV_FILETYPE_DRIVER:
      return "DXE_DRIVER";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      return "COMBINED_PEIM_DRIVER";
    case EFI_FV_FILETYPE_APPLICATION:
      return "APPLICATION";
    case EFI_FV_FILETYPE_MM:
      return "MM";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
      return "COMBINED_MM_DXE";
    case EFI_FV_FILETYPE_MM_CORE:
      return "MM_CORE";
    case EFI_FV_FILETYPE_MM_STANDALONE:
      return "MM_STANDALONE";
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE:
      return "MM_CORE_STANDALONE";
    case EFI_FV_FILETYPE_FFS_PAD:
      return "PAD";
    default:
      break;
  }
  // The ranges are tested in ascending order, and the last needs no upper bound because a uint8_t
  // ends there.
  if (type >= EFI_FV_FILETYPE_OEM_MIN && type <= EFI_FV_FILETYPE_OEM_MAX) return "OEM (" + Hex(type, 2) + ")";
  if (type >= EFI_FV_FILETYPE_DEBUG_MIN && type <= EFI_FV_FILETYPE_DEBUG_MAX) return "DEBUG (" + Hex(type, 2) + ")";
  if (type >= EFI_FV_FILETYPE_FFS_MIN) return "FFS (" + Hex(type, 2) + ")";
  return "UNKNOWN (" + Hex(type, 2) + ")";
}

std::string SectionTypeName(uint8_t type) {
  switch (type) {
    case EFI_SECTION_COMPRESSION:
      return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED:
      return "GUID_DEFINED";
    case EFI_SECTION_DISPOSABLE:
      return "DISPOSABLE";
    case EFI_SECTION_PE32:
      return "PE32";
    case EFI_SECTION_PIC:
      return "PIC";
    case EFI_SECTION_TE:
      return "TE";
    case EFI_SECTION_DXE_DEPEX:
      return "DXE_DEPEX";
    case EFI_SECTION_VERSION:
      return "VERSION";
    case EFI_SECTION_USER_INTERFACE:
      return "USER_INTERFACE";
    case EFI_SECTION_COMPATIBILITY16:
      return "COMPATIBILITY16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
      return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_RAW:
      return "RAW";
    case 0x1B:
      return "PEI_DEPEX";
    case 0x1C:
      return "MM_DEPEX";
    default:
      return "UNKNOWN (" + Hex(type, 2) + ")";
  }
}

// Expects a single bit, as HighestStateBit returns. A raw State byte with several bits set, such
// as 0x07, would come out as "NONE", just as 0 does.
std::string FileStateName(uint8_t state) {
  switch (state) {
    case EFI_FILE_HEADER_CONSTRUCTION:
      return "HEADER_CONSTRUCTION";
    case EFI_FILE_HEADER_VALID:
      return "HEADER_VALID";
    case EFI_FILE_DATA_VALID:
      return "DATA_VALID";
    case EFI_FILE_MARKED_FOR_UPDATE:
      return "MARKED_FOR_UPDATE";
    case EFI_FILE_DELETED:
      return "DELETED";
    case EFI_FILE_HEADER_INVALID:
      return "HEADER_INVALID";
    default:
      return "NONE";
  }
}

namespace {

// "0x6E44 (28228)": sizes in hex, as offsets are, and in decimal.
std::string Size(uint64_t v) { return Hex(v) + " (" + std::to_string(v) + ")"; }

// The name is for display; a volume with an unknown file system is still walked.
std::string FileSystemName(const EFI_GUID &guid) {
  if (GuidEquals(guid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) return "FFS2";
  if (GuidEquals(guid, EFI_FIRMWARE_FILE_SYSTEM3_GUID)) return "FFS3";
  return "unknown file system";
}

// The two flags give four outcomes, since dataChecksumValid means a matching sum for a checksummed
// file and the fixed byte for any other.
std::string DataCheck(const FileLayout &f) {
  if (f.dataChecksummed) return f.dataChecksumValid ? "data checksum valid" : "data checksum INVALID";
  return f.dataChecksumValid ? "data unchecked (0xAA)" : "data checksum byte INVALID (not 0xAA)";
}

}  // namespace

// With an invalid header the result is that one problem line, and loaderVerdict is not used.
std::string FormatVolumeLayout(const VolumeLayout &v, const std::string &loaderVerdict) {
  std::string o;
  if (!v.headerValid) return "volume header: " + v.headerProblem + "\n";
  char line[512];
  // The strings behind these c_str() pointers are temporaries that live until the call has
  // finished. The buffer is shared by the later lines, so each is appended to the result before
  // the next is formatted.
  std::snprintf(line, sizeof line, "Volume %s (%s)  offset 0x0  size %s  header %s  blocks %llu x %s\n",
                host::GuidText(v.fileSystem).c_str(), FileSystemName(v.fileSystem).c_str(), Size(v.length).c_str(),
                Hex(v.headerLength).c_str(), static_cast<unsigned long long>(v.blockCount), Hex(v.blockSize).c_str());
  o += line;
  o += "  header checksum " + std::string(v.headerChecksumValid ? "valid" : "INVALID") + ", attributes " +
       Hex(v.attributes, 8) + ", erase polarity " + ((v.attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? "1" : "0") + "\n";
  if (v.named) o += "  name " + host::GuidText(v.name) + "\n";
  o += "  " + std::to_string(v.files.size()) + " files, free space " + Size(v.freeSize) + " at " + Hex(v.freeOffset) +
       "\n";
  for (const FileLayout &f : v.files) {
    std::snprintf(line, sizeof line, "\n%s  %s  %s\n", host::GuidText(f.name).c_str(), FileTypeName(f.type).c_str(),
                  f.uiName.empty() ? "-" : f.uiName.c_str());
    o += line;
    std::snprintf(line, sizeof line, "  offset %s  size %s  header %s  attributes %s  state %s\n",
                  Hex(f.offset).c_str(), Size(f.size).c_str(), Hex(f.headerSize).c_str(), Hex(f.attributes, 2).c_str(),
                  FileStateName(f.state).c_str());
    o += line;
    o += "  header checksum " + std::string(f.headerChecksumValid ? "valid" : "INVALID") + ", " + DataCheck(f) + "\n";
    for (const SectionLayout &s : f.sections) {
      std::snprintf(line, sizeof line, "    %-16s offset %s  size %s  header %s%s%s\n", SectionTypeName(s.type).c_str(),
                    Hex(s.offset).c_str(), Size(s.size).c_str(), Hex(s.headerSize).c_str(), s.text.empty() ? "" : "  ",
                    s.text.empty() ? "" : ("\"" + s.text + "\"").c_str());
      o += line;
      for (const std::string &op : s.expression) o += "      " + op + "\n";
    }
    if (!f.sectionsValid) o += "    (sections malformed after this point)\n";
    if (f.apriori) {
      if (!f.aprioriProblem.empty()) {
        o += "  a priori file, malformed: " + f.aprioriProblem + "\n";
      } else {
        o += "  a priori file: " + std::to_string(f.aprioriList.size()) +
             (f.aprioriList.size() == 1 ? " driver" : " drivers") + " to start first\n";
        // Numbered from 1 in stored order, which is the order of the list in the file.
        for (size_t i = 0; i < f.aprioriList.size(); ++i)
          o += "    " + std::to_string(i + 1) + ". " + f.aprioriList[i] + "\n";
      }
    }
  }
  if (!v.walkProblem.empty()) o += "\nwalk ended: " + v.walkProblem + "\n";
  if (v.trailing != 0) o += "\n" + Hex(v.trailing) + " bytes after the volume's end\n";
  o += loaderVerdict.empty() ? "\nthe loader accepts this volume\n"
                             : "\nthe loader refuses this volume: " + loaderVerdict + "\n";
  return o;
}

// Sizes and offsets are plain numbers here, not hex text. Keys for optional facts, such as name,
// ui_name or walk_problem, are left out when they do not apply, so a reader must test for them.
// With an invalid header the object holds only header_valid and header_problem.
nlohmann::json VolumeLayoutJson(const VolumeLayout &v, const std::string &loaderVerdict) {
  using nlohmann::json;
  json out;
  out["header_valid"] = v.headerValid;
  if (!v.headerValid) {
    out["header_problem"] = v.headerProblem;
    return out;
  }
  out["file_system"] = host::GuidText(v.fileSystem);
  out["offset"] = 0;
  out["size"] = v.length;
  out["header_size"] = v.headerLength;
  out["header_checksum_valid"] = v.headerChecksumValid;
  out["attributes"] = v.attributes;
  out["erase_polarity"] = (v.attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 1 : 0;
  out["block_size"] = v.blockSize;
  out["block_count"] = v.blockCount;
  if (v.named) out["name"] = host::GuidText(v.name);
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  out["free_space"] = {{"offset", v.freeOffset}, {"size", v.freeSize}};
  json files = json::array();
  for (const FileLayout &f : v.files) {
    json sections = json::array();
    for (const SectionLayout &s : f.sections) {
      json section = {{"type", SectionTypeName(s.type)},
                      {"type_code", s.type},
                      {"offset", s.offset},
                      {"size", s.size},
                      {"header_size", s.headerSize}};
      if (!s.text.empty()) section["text"] = s.text;
      // Chosen by type and not by content, so a dependency section with no decoded lines still has
      // an empty array.
      if (s.type == EFI_SECTION_DXE_DEPEX) section["expression"] = s.expression;
      sections.push_back(section);
    }
    json file = {{"name", host::GuidText(f.name)},
                 {"type", FileTypeName(f.type)},
                 {"type_code", f.type},
                 {"offset", f.offset},
                 {"size", f.size},
                 {"header_size", f.headerSize},
                 {"attributes", f.attributes},
                 {"state", FileStateName(f.state)},
                 {"header_checksum_valid", f.headerChecksumValid},
                 {"data_checksummed", f.dataChecksummed},
                 {"data_checksum_valid", f.dataChecksumValid},
                 {"sections", sections}};
    if (!f.uiName.empty()) file["ui_name"] = f.uiName;
    if (!f.sectionsValid) file["sections_malformed"] = true;
    if (f.apriori) {
      if (f.aprioriProblem.empty()) {
        // An empty but well-formed list is written as an empty array, which keeps it distinct from
        // a file that is not an a priori file.
        file["apriori"] = f.aprioriList;
      } else {
        file["apriori_problem"] = f.aprioriProblem;
      }
    }
    files.push_back(file);
  }
  out["files"] = files;
  if (!v.walkProblem.empty()) out["walk_problem"] = v.walkProblem;
  if (v.trailing != 0) out["trailing_bytes"] = v.trailing;
  out["loader_accepts"] = loaderVerdict.empty();
  if (!loaderVerdict.empty()) out["loader_problem"] = loaderVerdict;
  return out;
}

}  // namespace vesk::tool
